// Changes missed (the kernel's queue full, memory short): said, paced, and
// made good by following every path again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "directory_watcher_fixture.h"

namespace {

using namespace watcher_test;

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
  gateAt("gate.nut");
  ASSERT_TRUE(watch({"gate.nut", "scripts/f.nut"}));
  renameOver(root / "gate.nut", "1");
  ASSERT_TRUE(gateHeld());
  // Two events a file (made, closed), each under a name of its own.
  for (long i = 0; i < kept / 2 + 100; ++i) {
    const std::string name = (root / ("flood-" + std::to_string(i))).string();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  swapLink(root / "scripts", "../rel/v2");
  openGate();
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

// The watcher trying again soon after a failure.
class DirectoryWatcherRetryTest : public DirectoryWatcherTest {
protected:
  static constexpr int64_t kRetryMs = 40;
  DirectoryWatcherRetryTest() : DirectoryWatcherTest(kRetryMs) {}
};

// A shortage that lasts: every path is followed again the retry time after
// the last failure, not at once (each try is a failed allocation of the
// watcher's thread, which finds no memory at all), the miss is said once a
// period, and the save made meanwhile is reported once memory is back.
TEST_F(DirectoryWatcherRetryTest, AShortageThatLastsIsTriedAgainAtItsPaceAndSaidOnce) {
  namespace fa = failing_allocations;
  using Clock = std::chrono::steady_clock;
  writeText(root / "a.nut", "0");
  ASSERT_TRUE(watch({"a.nut"}));
  missed.reserve(64);  // the report is taken within this room: no allocation
  const Clock::time_point start = Clock::now();
  fa::failOnOtherThreads();
  renameOver(root / "a.nut", "1");
  // The save's failure, then four tries.
  bool tried = false;
  for (int i = 0; i < 20000 && !tried; ++i) {
    tried = fa::failures() >= 5;
    if (!tried) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const long failures = fa::failures();
  const long long elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  fa::disarm();
  ASSERT_TRUE(tried) << "the watcher did not try again";
  // A try comes at least the retry time after the last failure, by a clock
  // of whole milliseconds.
  EXPECT_LE(failures, 2 + elapsedMs / (kRetryMs - 1)) << failures << " tries in " << elapsedMs << " ms";
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(missed, "not enough memory");
    EXPECT_GE(misses, 1);
    EXPECT_LE(misses, 1 + elapsedMs / platform::DirectoryWatcher::kMissedReportPeriodMs)
        << "said once a period, over " << failures << " failures in " << elapsedMs << " ms";
  }
  expectReports(settle(), {"a.nut"}, true, "after the shortage");
}

// A save made after a shortage, while the retry follows every path again,
// is taken by it before its event is read: reported once, not again for
// its event, nor for the events of the file it replaced (its mode set, or
// opened for writing and closed, before the save) that come between.
TEST_F(DirectoryWatcherRetryTest, ASaveTakenAheadByTheRetryIsReportedOnce) {
  namespace fa = failing_allocations;
  writeText(root / "gate.nut", "0");
  writeText(root / "f.nut", "0");
  // The retry's report of the gate holds the watcher's thread while f.nut is saved.
  gateAt("gate.nut");
  ASSERT_TRUE(watch({"gate.nut", "f.nut"}));  // the gate is followed first
  missed.reserve(64);
  fa::failOnOtherThreads();
  renameOver(root / "gate.nut", "1");  // lost to the shortage
  bool told = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    told = changed.wait_for(lock, std::chrono::seconds(20), [&] { return misses > 0; });
  }
  fa::disarm();
  ASSERT_TRUE(told);
  ASSERT_TRUE(gateHeld());
  const std::string file = (root / "f.nut").string();
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0) << std::strerror(errno);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ::close(fd);
  renameOver(root / "f.nut", "1");
  openGate();
  // The retry may take the marker's save ahead too, before the events of
  // f.nut are read: the second marker comes after all of them.
  Paths seen = settle();
  for (const std::string& path : settle()) seen.push_back(path);
  expectReports(seen, {"gate.nut", "f.nut", "f.nut (attributes)"}, true, "after the retry");
}

// Changes whose events are read only after all were made (the watcher's
// thread busy meanwhile, as on a loaded machine): the first event finds the
// last file, which is reported once, as a change of the file whatever that
// event was of, and not again at a later event.
TEST_F(DirectoryWatcherTest, ChangesMadeBeforeTheirEventsAreReadReportTheFileTheyLeftOnce) {
  const fs::path file = root / "f.nut";
  const struct {
    const char* name;
    std::function<void()> change;
  } rows[] = {
      {"two saves", [&] {
         renameOver(file, "1");
         renameOver(file, "2");
       }},
      {"its mode set, then a save", [&] {
         fs::permissions(file, fs::perms(0644));
         renameOver(file, "3");
       }},
      {"touched, then a save", [&] {
         const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0) << std::strerror(errno);
         EXPECT_EQ(::futimens(fd, nullptr), 0) << std::strerror(errno);
         ::close(fd);
         renameOver(file, "4");
       }},
  };
  writeText(root / "gate.nut", "0");
  writeText(file, "0");
  ASSERT_TRUE(watch({"gate.nut", "f.nut"}));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    gateAt("gate.nut");
    renameOver(root / "gate.nut", row.name);
    ASSERT_TRUE(gateHeld());
    row.change();
    openGate();
    expectReports(settle(), {"gate.nut", "f.nut"}, true, row.name);
  }
}

}  // namespace
