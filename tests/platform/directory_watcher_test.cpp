#include "platform/directory_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "../support/failing_allocations.h"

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
    }, [this](const char* why) {
      std::lock_guard<std::mutex> lock(mutex);
      missed = why;  // within the room made for it: no allocation
      changed.notify_all();
    }));
    missed.reserve(64);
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
  std::string missed;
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

// Editors, sed -i, rsync and deployment tools save by renaming a new file over
// the old one: the file moved into place is reported under its new name,
// wherever it came from; its old name, a deleted file and a file moved away
// are not.
TEST_F(DirectoryWatcherTest, AFileMovedIntoPlaceIsReportedUnderItsNewName) {
  const std::filesystem::path outside = root.string() + "-outside";
  std::filesystem::create_directories(outside);
  write("x.nut", "1");
  write("sub/gone.nut", "1");
  write("sub/away.nut", "1");
  std::ofstream(outside / "from-outside.tmp") << "1";
  // One write can report more than once; events arrive in order, so once a
  // later file is seen every report before it is in. That later file's own
  // second report may still come, so it is never among the names checked.
  write("w.nut", "1");
  ASSERT_TRUE(waitFor("w.nut"));
  {
    std::lock_guard<std::mutex> lock(mutex);
    seen.clear();
  }
  std::filesystem::rename(root / "x.nut", root / "y.nut");
  std::filesystem::rename(root / "sub/away.nut", outside / "away.nut");
  std::filesystem::remove(root / "sub/gone.nut");
  std::filesystem::rename(outside / "from-outside.tmp", root / "sub/placed.nut");
  write("z.nut", "marker");
  ASSERT_TRUE(waitFor("z.nut"));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(seen, (std::set<std::string>{"y.nut", "sub/placed.nut", "z.nut"}));
  std::filesystem::remove_all(outside);
}

// A folder swapped in (a deployment's new scripts folder renamed into place)
// brings its files as changed; a folder moved away stops reporting under the
// path it had.
TEST_F(DirectoryWatcherTest, AFolderMovedInBringsItsFilesAndOneMovedAwayIsForgotten) {
  const std::filesystem::path outside = root.string() + "-outside";
  std::filesystem::create_directories(outside / "new/deeper");
  std::ofstream(outside / "new/a.nut") << "1";
  std::ofstream(outside / "new/deeper/b.nut") << "1";
  std::filesystem::rename(root / "sub", outside / "old");
  std::filesystem::rename(outside / "new", root / "sub");
  ASSERT_TRUE(waitFor("sub/a.nut"));
  ASSERT_TRUE(waitFor("sub/deeper/b.nut"));
  // Both folders are watched by their inode: a write in the one moved away
  // must not pass for a write in the one now in its place.
  std::ofstream(outside / "old/c.nut") << "1";
  write("sub/deeper/d.nut", "1");
  ASSERT_TRUE(waitFor("sub/deeper/d.nut"));
  write("marker.nut", "1");
  ASSERT_TRUE(waitFor("marker.nut"));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(seen.count("sub/c.nut"), 0u);
  std::filesystem::remove_all(outside);
}

// Memory running short while changes are handled costs those changes, said
// once through the second callback; the thread goes on and sees the next.
// Short for large blocks only, and with none at all for the watcher's thread.
TEST_F(DirectoryWatcherTest, ChangesMissedForWantOfMemoryAreSaidAndTheWatchGoesOn) {
  namespace fa = failing_allocations;
  struct Case {
    const char* name;
    void (*fail)();
  } cases[] = {
      {"allocations above 40 bytes fail", [] { fa::failAbove(40); }},
      {"every allocation of the watcher's thread fails", [] { fa::failOnOtherThreads(); }},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A name too long for a string's inner buffer, so naming it allocates;
    // the file is written with system calls, which allocate nothing.
    const std::string longName = "a-name-long-enough-to-need-its-own-buffer-" + std::to_string(++row) + ".nut";
    const std::string full = (root / longName).string();
    {
      std::lock_guard<std::mutex> lock(mutex);
      missed.clear();
    }
    c.fail();
    const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool wrote = fd >= 0 && ::write(fd, "1", 1) == 1;
    if (fd >= 0) ::close(fd);
    bool told = false;
    {
      std::unique_lock<std::mutex> lock(mutex);
      told = changed.wait_for(lock, std::chrono::seconds(5), [&] { return !missed.empty(); });
    }
    fa::disarm();
    ASSERT_TRUE(wrote);
    ASSERT_TRUE(told);
    EXPECT_EQ(missed, "not enough memory");
    write(longName, "2");
    EXPECT_TRUE(waitFor(longName));
  }
}

}  // namespace
