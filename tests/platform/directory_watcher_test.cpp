// Following the paths: which changes of a watched file, or of the names on
// its way, are reported, and how.
#include <gtest/gtest.h>

#include "directory_watcher_fixture.h"

namespace {

using namespace watcher_test;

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

// A change of a file's permissions is reported as a change of attributes: a
// file made readable after a save that left it unreadable has a text to read
// now, and one readable before has the text it had.
TEST_F(DirectoryWatcherTest, AChangeOfAFilesPermissionsIsReported) {
  writeText(root / "a.nut", "0");
  writeText(root / "other.nut", "0");
  ASSERT_TRUE(watch({"a.nut"}));
  run({{"made unreadable", [&] { fs::permissions(root / "a.nut", fs::perms::none); }, {"a.nut (attributes)"}},
       {"made readable", [&] { fs::permissions(root / "a.nut", fs::perms(0644)); }, {"a.nut (attributes)"}},
       {"another file's", [&] { fs::permissions(root / "other.nut", fs::perms::none); }, {}}});
}

// A file opened for writing is written only when it is: `touch` opens it so
// to set its times, and closes it unwritten. A close after a write through a
// mapping, which tells nothing until then, reports the change it finds.
TEST_F(DirectoryWatcherTest, AFileOpenedForWritingIsReportedAsWrittenOnlyWhenItChanged) {
  writeText(root / "a.nut", "a text");
  ASSERT_TRUE(watch({"a.nut"}));
  const std::string file = (root / "a.nut").string();
  // As `touch` does: opened for writing (made if missing), its times set to now.
  const auto touch = [&](const timespec* times) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::futimens(fd, times), 0) << std::strerror(errno);
    ::close(fd);
  };
  const timespec longAgo[2] = {{946684800, 0}, {946684800, 0}};
  run({
      {"touched", [&] { touch(nullptr); }, {"a.nut (attributes)"}},
      {"touched with a time long ago", [&] { touch(longAgo); }, {"a.nut (attributes)"}},
      {"opened for writing, closed unwritten",
       [&] {
         const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0) << std::strerror(errno);
         ::close(fd);
       },
       {}},
      {"written through a mapping, as long",
       [&] {
         const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
         ASSERT_GE(fd, 0) << std::strerror(errno);
         void* mapped = ::mmap(nullptr, 6, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
         ASSERT_NE(mapped, MAP_FAILED) << std::strerror(errno);
         std::memcpy(mapped, "A TEXT", 6);
         ::munmap(mapped, 6);
         ::close(fd);
       },
       {"a.nut"}},
  });
}

// What changes attributes alone (permissions, owner, times, of the file or of
// a folder on its way) is told apart from what may change its text: a folder's
// change reports the file as changed only when it is another or was written
// since it was last reported, also after the folder could not be listed.
TEST_F(DirectoryWatcherTest, AChangeOfAttributesIsToldApartFromAChangeOfTheFile) {
  const fs::path scripts = root / "scripts";
  writeText(scripts / "a.nut", "0");
  writeText(scripts / "b.nut", "0");
  // Another user's folder, which a mode of 0700 locks to the watcher.
  ASSERT_EQ(::chown(scripts.c_str(), 65534, 65534), 0);
  fs::permissions(scripts, fs::perms(0755));
  const auto same = [](const fs::path& path) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_EQ(::chmod(path.c_str(), st.st_mode & 07777), 0);
    ASSERT_EQ(::chown(path.c_str(), st.st_uid, st.st_gid), 0);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const auto lock = [&] { ASSERT_EQ(::chmod(scripts.c_str(), 0700), 0); };
  const auto unlock = [&] { ASSERT_EQ(::chmod(scripts.c_str(), 0755), 0); };
  bool started = false;
  {
    // The watcher's thread starts with these capabilities and keeps them.
    testsupport::FolderPermissionsApply apply;
    ASSERT_TRUE(apply.ok());
    started = watch({"scripts/a.nut", "scripts/b.nut"});
  }
  ASSERT_TRUE(started);
  const Paths both = {"scripts/a.nut (attributes)", "scripts/b.nut (attributes)"};
  run({
      {"the file's mode, owner and times set to theirs", [&] { same(scripts / "a.nut"); },
       {"scripts/a.nut (attributes)"}, false},
      {"the folder's", [&] { same(scripts); }, both, false},
      {"the file written in place", [&] { writeText(scripts / "a.nut", "a longer text"); }, {"scripts/a.nut"}, false},
      {"then the folder's mode set to its own", [&] { unlock(); }, both},
      {"the folder locked", lock, {}},
      {"and unlocked, nothing changed meanwhile", unlock, both},
      {"locked, a file saved meanwhile",
       [&] {
         lock();
         renameOver(scripts / "a.nut", "1");
       },
       {}},
      {"and unlocked", unlock, {"scripts/a.nut", "scripts/b.nut (attributes)"}},
  });
}

// A folder or a pipe put in the file's place is reported as a change of the
// file (its reader tells why it cannot be read), and so is the file put back.
TEST_F(DirectoryWatcherTest, AFolderOrAPipePutInTheFilesPlaceIsReported) {
  writeText(root / "a.nut", "0");
  ASSERT_TRUE(watch({"a.nut"}));
  run({
      {"a folder put in its place",
       [&] {
         fs::rename(root / "a.nut", root / "a.nut.keep");
         fs::create_directory(root / "a.nut");
       },
       {"a.nut"}},
      {"a file made in that folder", [&] { writeText(root / "a.nut/x.nut", "1"); }, {}},
      {"the folder's mode changed", [&] { fs::permissions(root / "a.nut", fs::perms(0700)); }, {"a.nut (attributes)"}},
      {"the file put back",
       [&] {
         fs::remove_all(root / "a.nut");
         fs::rename(root / "a.nut.keep", root / "a.nut");
       },
       {"a.nut"}},
      {"a pipe put in its place",
       [&] {
         fs::remove(root / "a.nut");
         ASSERT_EQ(::mkfifo((root / "a.nut").c_str(), 0644), 0) << std::strerror(errno);
       },
       {"a.nut"}},
      {"a file saved over it", [&] { renameOver(root / "a.nut", "2"); }, {"a.nut"}},
  });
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
      {"a file put in its place, and written",
       [&] {
         writeText(root / "scripts", "0");
         writeText(root / "scripts", "1");
       },
       {}},
      {"the one whose name begins as it, saved", [&] { writeText(root / "scripts-client/b.nut", "2"); },
       {"scripts-client/b.nut"}, false},
      {"the folder moved back",
       [&] {
         fs::remove(root / "scripts");
         fs::rename(top / "moved-scripts", root / "scripts");
       },
       {"scripts/a.nut"}},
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

}  // namespace
