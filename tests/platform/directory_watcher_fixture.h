#pragma once
// The directory watcher's tests: saving files the ways tools do, and a
// fixture that records what the watcher reports.
#include "platform/directory_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "../support/failing_allocations.h"
#include "../support/folder_permissions.h"

namespace watcher_test {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

inline void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Saves as editors do: a new file written beside it, renamed over it.
inline void renameOver(const fs::path& file, const std::string& text, const std::string& temp = ".save.tmp") {
  writeText(file.parent_path() / temp, text);
  fs::rename(file.parent_path() / temp, file);
}

// Points the link at `target` in one step, as `ln -sfn` does: a new link
// renamed over the old one.
inline void swapLink(const fs::path& link, const fs::path& target) {
  fs::create_symlink(target, link.parent_path() / ".link.tmp");
  fs::rename(link.parent_path() / ".link.tmp", link);
}

// The kernel watches of this process's inotify instances.
inline size_t kernelWatches() {
  size_t n = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream in(fd.path());
    for (std::string line; std::getline(in, line);) n += line.rfind("inotify wd:", 0) == 0;
  }
  return n;
}

// The ways a file is saved; `once`: one report for the save (a write in
// place may report each of its writes).
struct SaveWay {
  const char* name;
  bool once;
  std::function<void(const fs::path& file, const std::string& text)> save;
};

inline const std::vector<SaveWay>& saveWays() {
  static const std::vector<SaveWay> ways = {
      {"written in place", false, [](const fs::path& file, const std::string& text) { writeText(file, text); }},
      {"renamed over it from its folder", true,
       [](const fs::path& file, const std::string& text) { renameOver(file, text); }},
      {"renamed over it from a subfolder", true,
       [](const fs::path& file, const std::string& text) {
         writeText(file.parent_path() / "drafts" / file.filename(), text);
         fs::rename(file.parent_path() / "drafts" / file.filename(), file);
       }},
      {"deleted and written anew", false,
       [](const fs::path& file, const std::string& text) {
         fs::remove(file);
         writeText(file, text);
       }},
  };
  return ways;
}

// A change, and the paths it must report (each once when `once`).
struct Step {
  const char* name;
  std::function<void()> change;
  Paths reported;
  bool once = true;
};

class DirectoryWatcherTest : public ::testing::Test {
protected:
  // After a miss, the paths are followed again at the next change on one
  // (the marker's), or `retryMs` after the last failure.
  explicit DirectoryWatcherTest(int64_t retryMs = int64_t{24} * 3600 * 1000) : watcher(retryMs) {}

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "harrowmere-watch-XXXXXX").string();
    top = mkdtemp(tmpl.data());
    root = top / "work";
    writeText(root / "marker.nut", "0");
  }
  void TearDown() override {
    openGate();  // whatever failed, the watcher's thread is let go before it is stopped
    watcher.stop();
    std::error_code ec;
    fs::remove_all(top, ec);
  }

  // Watches `paths` from the root, and the marker.
  bool watch(Paths paths) {
    paths.push_back("marker.nut");
    return watcher.start(
        root.string(), paths,
        [this](const std::string& path, platform::DirectoryWatcher::Change change) {
          waitAtGate(path);
          std::lock_guard<std::mutex> lock(mutex);
          reports.push_back(change == platform::DirectoryWatcher::Change::kAttributes ? path + kAttributes : path);
          changed.notify_all();
        },
        [this](const char* why, uint64_t) {
          std::lock_guard<std::mutex> lock(mutex);
          missed = why;
          ++misses;
          changed.notify_all();
        },
        [this](const std::string& path, const char* why) {
          std::lock_guard<std::mutex> lock(mutex);
          unwatched.push_back(path + ": " + why);
          changed.notify_all();
        });
  }

  // What was reported since the last call, the marker left out. The marker
  // is renamed into place, which reports it once; the watcher handles events
  // in order, so by then every change made before it was handled.
  Paths settle() {
    renameOver(root / "marker.nut", "m", ".marker.tmp");
    std::unique_lock<std::mutex> lock(mutex);
    const bool marked = changed.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::find(reports.begin(), reports.end(), "marker.nut") != reports.end();
    });
    EXPECT_TRUE(marked) << "the marker was not reported (missed: " << missed << ")";
    Paths seen;
    std::copy_if(reports.begin(), reports.end(), std::back_inserter(seen),
                 [](const std::string& path) { return path != "marker.nut"; });
    EXPECT_EQ(reports.size() - seen.size(), marked ? 1u : 0u)
        << "the marker was reported more than once: " << ::testing::PrintToString(reports);
    reports.clear();
    return seen;
  }

  // Each step's change, then what it reported.
  void run(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      step.change();
      expectReports(settle(), step.reported, step.once, step.name);
    }
  }

  static void expectReports(const Paths& seen, const Paths& expected, bool once, const std::string& what) {
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), std::set<std::string>(expected.begin(), expected.end()))
        << what;
    if (once) {
      EXPECT_EQ(seen.size(), expected.size()) << what << ": reported more than once";
    }
  }

  // How a report of a change of attributes alone is recorded: after its path.
  static constexpr const char* kAttributes = " (attributes)";

  fs::path top;   // the test's own folder
  fs::path root;  // the folder relative paths start from, in `top`
  // By default never while a test makes its changes.
  platform::DirectoryWatcher watcher;
  Paths unwatched;  // "path: why", as told
  // Holds the watcher's thread in its reports of `path` until the gate is
  // opened.
  void gateAt(const std::string& path) {
    std::lock_guard<std::mutex> lock(gateMutex);
    gatePath = path;
    gateReached = false;
    gateOpened = false;
  }
  // Whether the watcher's thread came to the gate within 20 s.
  bool gateHeld() {
    std::unique_lock<std::mutex> lock(gateMutex);
    return gateChanged.wait_for(lock, std::chrono::seconds(20), [&] { return gateReached; });
  }
  void openGate() {
    std::lock_guard<std::mutex> lock(gateMutex);
    gateOpened = true;
    gateChanged.notify_all();
  }
  // On the watcher's thread, before a report is recorded.
  void waitAtGate(const std::string& path) {
    std::unique_lock<std::mutex> lock(gateMutex);
    if (path != gatePath) return;
    gateReached = true;
    gateChanged.notify_all();
    gateChanged.wait_for(lock, std::chrono::seconds(30), [&] { return gateOpened; });
  }
  std::mutex gateMutex;
  std::condition_variable gateChanged;
  std::string gatePath;
  bool gateReached = false, gateOpened = false;
  std::mutex mutex;
  std::condition_variable changed;
  Paths reports;
  std::string missed;
  int misses = 0;
};

}  // namespace watcher_test
