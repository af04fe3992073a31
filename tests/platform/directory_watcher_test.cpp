#include "platform/directory_watcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace {

class DirectoryWatcherTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "harrowmere-watch-XXXXXX").string();
    root = mkdtemp(tmpl.data());
    std::filesystem::create_directories(root / "sub");
    ASSERT_TRUE(watcher.start(root.string(), [this](const std::string& path) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.insert(path);
      changed.notify_all();
    }));
  }
  void TearDown() override {
    watcher.stop();
    std::filesystem::remove_all(root);
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(root / name, std::ios::binary) << text;
  }
  // Waits (bounded) until `path` was reported.
  bool waitFor(const std::string& path) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return seen.count(path) > 0; });
  }

  std::filesystem::path root;
  platform::DirectoryWatcher watcher;
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::string> seen;
};

TEST_F(DirectoryWatcherTest, ReportsWrittenFilesRelativeToTheRoot) {
  write("a.nut", "1");
  EXPECT_TRUE(waitFor("a.nut"));
  write("sub/b.nut", "2");
  EXPECT_TRUE(waitFor("sub/b.nut"));
  std::filesystem::create_directories(root / "later" / "deeper");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  write("later/deeper/c.nut", "3");
  EXPECT_TRUE(waitFor("later/deeper/c.nut"));
}

TEST_F(DirectoryWatcherTest, RenamesAndDeletesReportNothing) {
  write("x.nut", "1");
  ASSERT_TRUE(waitFor("x.nut"));
  // One write can report more than once; events arrive in order, so once a
  // later file is seen every report of x.nut is in. That later file's own
  // second report may still come, so only x.nut and y.nut are checked below.
  write("w.nut", "1");
  ASSERT_TRUE(waitFor("w.nut"));
  {
    std::lock_guard<std::mutex> lock(mutex);
    seen.clear();
  }
  std::filesystem::rename(root / "x.nut", root / "y.nut");
  std::filesystem::remove(root / "y.nut");
  write("z.nut", "marker");
  ASSERT_TRUE(waitFor("z.nut"));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(seen.count("x.nut"), 0u);
  EXPECT_EQ(seen.count("y.nut"), 0u);
}

}  // namespace
