#include "platform/directory_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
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
#include <vector>

#include "../support/failing_allocations.h"
#include "../support/folder_permissions.h"

namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Saves as editors do: a new file written beside it, renamed over it.
void renameOver(const fs::path& file, const std::string& text, const std::string& temp = ".save.tmp") {
  writeText(file.parent_path() / temp, text);
  fs::rename(file.parent_path() / temp, file);
}

// Points the link at `target` in one step, as `ln -sfn` does: a new link
// renamed over the old one.
void swapLink(const fs::path& link, const fs::path& target) {
  fs::create_symlink(target, link.parent_path() / ".link.tmp");
  fs::rename(link.parent_path() / ".link.tmp", link);
}

// The kernel watches of this process's inotify instances.
size_t kernelWatches() {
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

const std::vector<SaveWay>& saveWays() {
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
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "harrowmere-watch-XXXXXX").string();
    top = mkdtemp(tmpl.data());
    root = top / "work";
    writeText(root / "marker.nut", "0");
  }
  void TearDown() override {
    watcher.stop();
    std::error_code ec;
    fs::remove_all(top, ec);
  }

  // Watches `paths` from the root, and the marker.
  bool watch(Paths paths) {
    paths.push_back("marker.nut");
    return watcher.start(
        root.string(), paths,
        [this](const std::string& path) {
          if (onReport) onReport(path);
          std::lock_guard<std::mutex> lock(mutex);
          reports.push_back(path);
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

  fs::path top;   // the test's own folder
  fs::path root;  // the folder relative paths start from, in `top`
  // After a miss, the paths are followed again at the next change on one
  // (the marker's): never while a test makes its changes.
  platform::DirectoryWatcher watcher{int64_t{24} * 3600 * 1000};
  Paths unwatched;  // "path: why", as told
  std::function<void(const std::string&)> onReport;  // on the watcher's thread, before recording
  std::mutex mutex;
  std::condition_variable changed;
  Paths reports;
  std::string missed;
  int misses = 0;
};

TEST_F(DirectoryWatcherTest, APathInAnyFormIsReportedForEverySaveOfItsFile) {
  fs::create_directories(top / "rel/v1");
  fs::create_directory_symlink(top / "rel/v1", root / "lnk");
  fs::create_directories(root / "sub/deeper");
  const std::string absolute = (top / "abs/e.nut").string();
  const struct {
    std::string path;
    fs::path file;
  } forms[] = {
      {"./a.nut", root / "a.nut"},
      {"sub//b.nut", root / "sub/b.nut"},
      {"sub/../c.nut", root / "c.nut"},
      {"sub/deeper/../../f.nut", root / "f.nut"},             // two ".." in a row
      {"sub/deeper/../../../outside/g.nut", top / "outside/g.nut"},  // and a third above the root
      {"sub/deeper/../../sub/h.nut", root / "sub/h.nut"},
      {"../outside/d.nut", top / "outside/d.nut"},
      {absolute, top / "abs/e.nut"},
      {"lnk/../up.nut", top / "rel/up.nut"},  // ".." from the folder the link leads to
      {"lnk/../../top.nut", top / "top.nut"},
  };
  Paths paths;
  for (const auto& form : forms) {
    writeText(form.file, "0");
    paths.push_back(form.path);
  }
  ASSERT_TRUE(watch(paths));
  EXPECT_TRUE(unwatched.empty());
  EXPECT_EQ(settle(), Paths{}) << "files present at start are not reported";
  for (const SaveWay& way : saveWays()) {
    for (const auto& form : forms) {
      way.save(form.file, way.name);
      expectReports(settle(), {form.path}, way.once, form.path + ", " + way.name);
    }
  }
}

// A change of a file's permissions is reported: a file made readable after a
// save that left it unreadable has a text to read now.
TEST_F(DirectoryWatcherTest, AChangeOfAFilesPermissionsIsReported) {
  writeText(root / "a.nut", "0");
  writeText(root / "other.nut", "0");
  ASSERT_TRUE(watch({"a.nut"}));
  run({{"made unreadable", [&] { fs::permissions(root / "a.nut", fs::perms::none); }, {"a.nut"}},
       {"made readable", [&] { fs::permissions(root / "a.nut", fs::perms(0644)); }, {"a.nut"}},
       {"another file's", [&] { fs::permissions(root / "other.nut", fs::perms::none); }, {}}});
}

TEST_F(DirectoryWatcherTest, ALinkedFileOrFolderIsReportedWhenItsTargetIsSavedOrTheLinkSwapped) {
  writeText(top / "outside/target.nut", "0");
  writeText(top / "outside/other.nut", "0");
  fs::create_symlink(top / "outside/target.nut", root / "file.nut");
  for (const char* release : {"v1", "v2", "v3"}) writeText(top / "rel" / release / "f.nut", "0");
  fs::create_directory_symlink("../rel/v1", root / "scripts");  // read from the link's folder
  ASSERT_TRUE(watch({"file.nut", "scripts/f.nut"}));
  EXPECT_EQ(settle(), Paths{});
  run({
      {"the file a link names, written in place", [&] { writeText(top / "outside/target.nut", "1"); }, {"file.nut"},
       false},
      {"the file a link names, renamed over", [&] { renameOver(top / "outside/target.nut", "2"); }, {"file.nut"}},
      {"the file link swapped", [&] { swapLink(root / "file.nut", top / "outside/other.nut"); }, {"file.nut"}},
      {"the file the link named before, written", [&] { writeText(top / "outside/target.nut", "3"); }, {}},
      {"the file link's new target, written", [&] { writeText(top / "outside/other.nut", "4"); }, {"file.nut"}, false},
      {"a file in a linked folder, written in place", [&] { writeText(top / "rel/v1/f.nut", "1"); },
       {"scripts/f.nut"}, false},
      {"a file in a linked folder, renamed over", [&] { renameOver(top / "rel/v1/f.nut", "2"); }, {"scripts/f.nut"}},
      {"a file written through the folder link", [&] { writeText(root / "scripts/f.nut", "3"); }, {"scripts/f.nut"},
       false},
      {"the folder link swapped", [&] { swapLink(root / "scripts", "../rel/v2"); }, {"scripts/f.nut"}},
      {"the release swapped out, written", [&] { writeText(top / "rel/v1/f.nut", "4"); }, {}},
      {"the folder link deleted and made anew",
       [&] {
         fs::remove(root / "scripts");
         fs::create_directory_symlink("../rel/v3", root / "scripts");
       },
       {"scripts/f.nut"}},
      {"the new release, renamed over", [&] { renameOver(top / "rel/v3/f.nut", "5"); }, {"scripts/f.nut"}},
      {"an earlier release, written", [&] { writeText(top / "rel/v2/f.nut", "6"); }, {}},
  });
}

TEST_F(DirectoryWatcherTest, ASiblingWithASharedPrefixLeavesAWatchedPathAlone) {
  writeText(root / "scripts/a.nut", "0");
  writeText(root / "scripts-client/b.nut", "0");
  ASSERT_TRUE(watch({"scripts/a.nut", "scripts-client/b.nut"}));
  run({
      {"names that begin as a watched one, written",
       [&] {
         writeText(root / "scripts/a.nutx", "1");
         renameOver(root / "scripts/a.nut.bak", "1");
         writeText(root / "scripts-clientx/b.nut", "1");
       },
       {}},
      {"a folder moved away", [&] { fs::rename(root / "scripts", top / "moved-scripts"); }, {}},
      {"the one whose name begins as it, saved", [&] { writeText(root / "scripts-client/b.nut", "2"); },
       {"scripts-client/b.nut"}, false},
      {"the folder moved back", [&] { fs::rename(top / "moved-scripts", root / "scripts"); }, {"scripts/a.nut"}},
      {"the other folder moved away", [&] { fs::rename(root / "scripts-client", top / "moved-client"); }, {}},
      {"the first one's file saved", [&] { renameOver(root / "scripts/a.nut", "3"); }, {"scripts/a.nut"}},
      {"the folder moved away, written", [&] { writeText(top / "moved-client/b.nut", "3"); }, {}},
  });
}

TEST_F(DirectoryWatcherTest, TheWatchesOfFoldersLeftBehindAreLetGo) {
  writeText(top / "rel/r0/f.nut", "0");
  fs::create_directory_symlink(top / "rel/r0", root / "scripts");
  writeText(root / "game/g.nut", "0");
  ASSERT_TRUE(watch({"scripts/f.nut", "game/g.nut"}));
  EXPECT_EQ(settle(), Paths{});
  const size_t before = kernelWatches();
  EXPECT_GT(before, 0u);
  for (int i = 1; i <= 20; ++i) {
    const std::string n = std::to_string(i);
    writeText(top / "rel" / ("r" + n) / "f.nut", n);
    swapLink(root / "scripts", top / "rel" / ("r" + n));
    writeText(top / ("game" + n) / "g.nut", n);
    fs::rename(root / "game", top / ("old-game" + n));
    fs::rename(top / ("game" + n), root / "game");
    expectReports(settle(), {"scripts/f.nut", "game/g.nut"}, true, "swap " + n);
  }
  EXPECT_EQ(kernelWatches(), before);
}

TEST_F(DirectoryWatcherTest, PathsThatCannotBeWatchedAreNamedAndAMissingOneIsWaitedFor) {
  fs::create_symlink("loop.nut", root / "loop.nut");
  writeText(root / "locked/x.nut", "0");
  fs::permissions(root / "locked", fs::perms(0311));  // searched, not read: no watch
  writeText(root / "fine.nut", "0");
  bool started = false;
  {
    testsupport::FolderPermissionsApply apply;
    ASSERT_TRUE(apply.ok());
    started = watch({"loop.nut", "locked/x.nut", "later/y.nut", "fine.nut"});
  }
  ASSERT_TRUE(started);
  EXPECT_EQ(unwatched, (Paths{"loop.nut: " + std::generic_category().message(ELOOP),
                          "locked/x.nut: " + std::generic_category().message(EACCES)}));
  EXPECT_EQ(settle(), Paths{});
  run({
      {"the missing one made", [&] { writeText(root / "later/y.nut", "1"); }, {"later/y.nut"}, false},
      {"a watched one beside them, saved", [&] { renameOver(root / "fine.nut", "1"); }, {"fine.nut"}},
  });
}

// A link swapped, while the watcher runs, to a folder it cannot list: the
// path is named once, however often a name on its way changes meanwhile,
// and followed again when that folder is made listable; named again when it
// is made unlistable again.
TEST_F(DirectoryWatcherTest, ALinkSwappedToAFolderThatCannotBeListedIsNamedAndFollowedOnceItCanBe) {
  const struct {
    const char* name;
    void (*lock)(const fs::path& folder);
  } rows[] = {
      {"another user's, 0700",
       [](const fs::path& folder) {
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0) << std::strerror(errno);
         fs::permissions(folder, fs::perms(0700));
       }},
      {"searched, not read", [](const fs::path& folder) { fs::permissions(folder, fs::perms(0311)); }},
  };
  const std::string denied = "game/f.nut: " + std::generic_category().message(EACCES);
  int row = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path rel = top / ("rel" + std::to_string(++row));
    writeText(rel / "v1/f.nut", "0");
    writeText(rel / "v2/f.nut", "0");
    std::error_code gone;
    fs::remove(root / "game", gone);
    fs::create_directory_symlink(rel / "v1", root / "game");
    bool started = false;
    {
      // The watcher's thread starts with these capabilities and keeps them.
      testsupport::FolderPermissionsApply apply;
      ASSERT_TRUE(apply.ok());
      started = watch({"game/f.nut"});
    }
    ASSERT_TRUE(started);
    EXPECT_EQ(settle(), Paths{});
    r.lock(rel / "v2");
    const auto told = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      return unwatched;
    };
    run({{"the link swapped to the folder", [&] { swapLink(root / "game", rel / "v2"); }, {}}});
    EXPECT_EQ(told(), Paths{denied});
    run({
        {"its permissions changed, still unlistable", [&] { fs::permissions(rel / "v2", fs::perms(0301)); }, {}},
        {"a file in it saved", [&] { renameOver(rel / "v2/f.nut", "1"); }, {}},
        {"the folder made listable", [&] { fs::permissions(rel / "v2", fs::perms(0755)); }, {"game/f.nut"}},
        {"then a file in it saved", [&] { renameOver(rel / "v2/f.nut", "2"); }, {"game/f.nut"}},
        {"and written in place", [&] { writeText(rel / "v2/f.nut", "3"); }, {"game/f.nut"}, false},
    });
    EXPECT_EQ(told(), Paths{denied}) << "named once";
    run({
        {"made unlistable again", [&] { fs::permissions(rel / "v2", fs::perms(0311)); }, {}},
        {"the file saved meanwhile", [&] { renameOver(rel / "v2/f.nut", "4"); }, {}},
    });
    EXPECT_EQ(told(), (Paths{denied, denied}));
    watcher.stop();
    unwatched.clear();
  }
}

// Changes that came while the queue of the kernel was full are lost: that is
// said, and every path is followed again (the watches go where a link
// swapped meanwhile leads, and the file it leads to is reported).
TEST_F(DirectoryWatcherTest, AnOverflowOfTheKernelQueueIsSaidAndEveryPathFollowedAgain) {
  long kept = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> kept;
  if (kept <= 0 || kept > 1000000) GTEST_SKIP() << "the kernel keeps " << kept << " events";
  writeText(root / "gate.nut", "0");
  for (const char* release : {"v1", "v2"}) writeText(top / "rel" / release / "f.nut", "0");
  fs::create_directory_symlink("../rel/v1", root / "scripts");
  // The watcher's thread is held in the report of the gate while the queue fills.
  std::mutex gateMutex;
  std::condition_variable gateChanged;
  bool held = false, open = false;
  onReport = [&](const std::string& path) {
    if (path != "gate.nut") return;
    std::unique_lock<std::mutex> lock(gateMutex);
    held = true;
    gateChanged.notify_all();
    gateChanged.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
  };
  // Whatever fails, the thread is let go and stopped before these go.
  const auto release = [&] {
    std::lock_guard<std::mutex> lock(gateMutex);
    open = true;
    gateChanged.notify_all();
  };
  struct Stop {
    std::function<void()> release;
    platform::DirectoryWatcher& watcher;
    ~Stop() {
      release();
      watcher.stop();
    }
  } stop{release, watcher};
  ASSERT_TRUE(watch({"gate.nut", "scripts/f.nut"}));
  renameOver(root / "gate.nut", "1");
  {
    std::unique_lock<std::mutex> lock(gateMutex);
    ASSERT_TRUE(gateChanged.wait_for(lock, std::chrono::seconds(20), [&] { return held; }));
  }
  // Two events a file (made, closed), each under a name of its own.
  for (long i = 0; i < kept / 2 + 100; ++i) {
    const std::string name = (root / ("flood-" + std::to_string(i))).string();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  swapLink(root / "scripts", "../rel/v2");
  release();
  {
    // The overflow comes after every event the queue kept.
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return !missed.empty(); }));
    EXPECT_EQ(missed, "more came at once than the kernel keeps");
  }
  expectReports(settle(), {"gate.nut", "scripts/f.nut"}, true, "after the overflow");
  run({
      {"the release linked meanwhile, written", [&] { writeText(top / "rel/v2/f.nut", "1"); }, {"scripts/f.nut"},
       false},
      {"the release swapped out, written", [&] { writeText(top / "rel/v1/f.nut", "1"); }, {}},
  });
}

// Memory running short while changes are handled costs those changes, said
// once through the second callback; the thread goes on, and follows every
// path again once memory is back, so a link swapped meanwhile leads its
// watches along and the file it leads to is reported.
TEST_F(DirectoryWatcherTest, ChangesMissedForWantOfMemoryAreSaidAndTheWatchGoesOn) {
  namespace fa = failing_allocations;
  // Short for large blocks only, and with none at all for the watcher's
  // thread (its report then must need none).
  const struct {
    const char* name;
    void (*fail)();
  } rows[] = {
      {"allocations above 40 bytes fail", [] { fa::failAbove(40); }},
      {"every allocation of the watcher's thread fails", [] { fa::failOnOtherThreads(); }},
  };
  missed.reserve(64);  // the report is taken within this room: no allocation
  int row = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A name too long for a string's inner buffer, so following it allocates;
    // the link is swapped with system calls, which allocate nothing.
    const std::string longName = "a-name-long-enough-to-need-its-own-buffer-" + std::to_string(++row);
    const fs::path releases = top / ("rel" + std::to_string(row));
    for (const char* release : {"v1", "v2"}) writeText(releases / release / "f.nut", "0");
    fs::create_directory_symlink(releases / "v1", root / longName);
    ASSERT_TRUE(watch({longName + "/f.nut"}));
    {
      std::lock_guard<std::mutex> lock(mutex);
      missed.clear();
    }
    const std::string target = (releases / "v2").string(), temp = (root / "l").string(),
                      link = (root / longName).string();
    r.fail();
    const bool swapped = ::symlink(target.c_str(), temp.c_str()) == 0 && ::rename(temp.c_str(), link.c_str()) == 0;
    bool told = false;
    {
      std::unique_lock<std::mutex> lock(mutex);
      told = changed.wait_for(lock, std::chrono::seconds(20), [&] { return !missed.empty(); });
    }
    fa::disarm();
    ASSERT_TRUE(swapped);
    ASSERT_TRUE(told);
    EXPECT_EQ(missed, "not enough memory");
    expectReports(settle(), {longName + "/f.nut"}, true, "after the shortage");
    run({
        {"the release linked meanwhile, written", [&] { renameOver(releases / "v2/f.nut", "1"); },
         {longName + "/f.nut"}},
        {"the release swapped out, written", [&] { renameOver(releases / "v1/f.nut", "1"); }, {}},
    });
  }
}

// A following that runs out of memory part-way lets go of the watches it
// took: whichever of its allocations fails, the kernel's watches stay as
// many, and the path is followed right, and reported, once memory is back.
TEST_F(DirectoryWatcherTest, AFollowingCutShortByMemoryLetsGoOfWhatItTook) {
  writeText(top / "rel/r0/f.nut", "0");
  fs::create_directory_symlink(top / "rel/r0", root / "scripts");  // a long chain: "/" down to the release
  ASSERT_TRUE(watch({"scripts/f.nut"}));
  EXPECT_EQ(settle(), Paths{});
  const size_t before = kernelWatches();
  bool failedAny = true;
  for (int n = 0; failedAny && n < 200; ++n) {
    SCOPED_TRACE(n);
    const fs::path release = top / "rel" / ("r" + std::to_string(n + 1));
    writeText(release / "f.nut", "0");
    const std::string target = release.string(), temp = (root / "l").string(), link = (root / "scripts").string();
    {
      std::unique_lock<std::mutex> lock(mutex);
      // Nothing else allocates meanwhile: the swap is made of system calls.
      // The failure is told once a while only: it is looked for itself.
      failing_allocations::failAfter(n);
      const bool swapped = ::symlink(target.c_str(), temp.c_str()) == 0 && ::rename(temp.c_str(), link.c_str()) == 0;
      bool handled = false;
      for (int i = 0; swapped && !handled && i < 20000; ++i)
        handled = changed.wait_for(lock, std::chrono::milliseconds(1),
                                   [&] { return failing_allocations::failed() || !reports.empty(); });
      failedAny = failing_allocations::failed();
      failing_allocations::disarm();
      ASSERT_TRUE(handled);
      EXPECT_EQ(reports.empty(), failedAny);
      reports.clear();
    }
    // Lost to the failure, the swap is taken when the paths are followed
    // again: at the next change on a path (the marker's), if not before.
    expectReports(settle(), failedAny ? Paths{"scripts/f.nut"} : Paths{}, true, "after the swap");
    run({{"the release linked, saved", [&] { renameOver(release / "f.nut", "1"); }, {"scripts/f.nut"}}});
    EXPECT_EQ(kernelWatches(), before);
  }
  EXPECT_FALSE(failedAny) << "every allocation was made to fail";
  EXPECT_GE(misses, 1);
}

}  // namespace
