// The main-loop watchdog on a clock the test sets.
#include "server/tick_watchdog.h"

#include <gtest/gtest.h>
#include <squirrel.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "script/script_interrupts.h"
#include "script/script_reports.h"
#include "work_dir_test.h"

namespace {

TEST(TickWatchdogTest, WarnsAfterFiveSecondsWithoutATickThenEveryThirty) {
  uint32_t now = 0xFFFFF000u;  // the stamps wrap on the way
  std::vector<uint32_t> stalls;
  TickWatchdog dog([&](uint32_t ms) { stalls.push_back(ms); }, [&] { return now; });
  dog.tickDone();
  struct Step {
    uint32_t after;  // ms since the last tick
    bool tick;       // a tick finishes at this time
    std::vector<uint32_t> expected;
  } steps[] = {
      {4999, false, {}},
      {5000, false, {5000}},
      {6000, false, {5000}},
      {34999, false, {5000}},
      {35000, false, {5000, 35000}},
      {64999, false, {5000, 35000}},
      {65000, true, {5000, 35000, 65000}},
      // a new stall after a tick is reported at once after 5 s
      {65000 + 4999, false, {5000, 35000, 65000}},
      {65000 + 5000, false, {5000, 35000, 65000, 5000}},
  };
  const uint32_t start = now;
  for (const Step& s : steps) {
    now = start + s.after;
    dog.check();
    if (s.tick) dog.tickDone();
    EXPECT_EQ(stalls, s.expected) << s.after;
  }
}

// The main thread may stamp a tick just after the watchdog read the clock: that
// tick is newer than the watchdog's now, which is no stall (not one of 49 days).
TEST(TickWatchdogTest, ATickStampedAfterTheClockWasReadIsNoStall) {
  for (uint32_t start : {0u, 1000u, 0x7FFFFFFFu, 0xFFFFFFF0u}) {
    uint32_t now = start;
    std::vector<uint32_t> stalls;
    TickWatchdog dog([&](uint32_t ms) { stalls.push_back(ms); }, [&] { return now; });
    now = start + 10;
    dog.tickDone();
    now = start + 9;
    dog.check();
    EXPECT_EQ(stalls, std::vector<uint32_t>{}) << start;
  }
}

class StallWarningTest : public WorkDirTest {
protected:
  void TearDown() override {
    setScriptReportLogger(nullptr);
    script_interrupts::clearStop();
    script_interrupts::withdrawPosition();
    WorkDirTest::TearDown();
  }
};

// The server's stall handler on a watchdog with a clock the test sets. Outside
// script code nothing answers the question, and a plain warning says so; a
// script that runs (here on a thread of its own) answers for itself.
TEST_F(StallWarningTest, OutsideScriptCodeAPlainWarningElseTheScriptSaysWhereItIs) {
  uint32_t now = 1000;
  TickWatchdog idle([&](uint32_t ms) { warnOfStall(*log_, ms); }, [&] { return now; });
  idle.tickDone();
  now += 4999;
  idle.check();
  EXPECT_EQ(console_.str(), "");
  now += 1;
  idle.check();
  EXPECT_EQ(console_.str(), "[warn] The main loop has not finished a tick for 5 s (it is not running script code)\n");
  EXPECT_FALSE(script_interrupts::positionPending());

  HSQUIRRELVM vm = sq_open(1024);
  script_interrupts::install(vm);
  setScriptReportLogger(log_.get());
  const std::string code = "local n = 0\nwhile (true) n++\n";
  ASSERT_TRUE(SQ_SUCCEEDED(sq_compilebuffer(vm, code.c_str(), static_cast<SQInteger>(code.size()), "stall", SQFalse)));
  std::thread script([vm] {
    sq_pushroottable(vm);
    sq_call(vm, 1, SQFalse, SQFalse);
  });
  console_.str("");
  TickWatchdog busy([&](uint32_t ms) { warnOfStall(*log_, ms); }, [&] { return now; });
  busy.tickDone();
  now += 7000;
  busy.check();
  script_interrupts::requestStop();
  script.join();
  sq_close(vm);
  EXPECT_EQ(console_.str(),
            "[warn] The main loop has not finished a tick for 7 s: the script function \"main\" is running at "
            "stall:2\n");
}

TEST(TickWatchdogTest, ItsThreadLooksByItself) {
  std::atomic<uint32_t> now{1000};
  std::atomic<int> calls{0};
  TickWatchdog dog([&](uint32_t) { ++calls; }, [&] { return now.load(); });
  dog.start();
  now = 1000 + TickWatchdog::kFirstWarningMs;
  for (int i = 0; i < 500 && calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  dog.stop();
  EXPECT_EQ(calls, 1);
}

}  // namespace
