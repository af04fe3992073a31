// Script timers on a fake clock.
#include <gtest/gtest.h>

#include "failing_natives.h"
#include "host_fixture.h"
#include "script/registration.h"
#include "script/timer_manager.h"

namespace {

uint64_t* g_clock = nullptr;

// advanceClock(ms): a callback that takes time.
SQInteger advanceClock(HSQUIRRELVM v) {
  SQInteger ms = 0;
  sq_getinteger(v, 2, &ms);
  *g_clock += static_cast<uint64_t>(ms);
  return 0;
}

class TimersTest : public HostFixture {
protected:
  void SetUp() override {
    HostFixture::SetUp();
    host->clock = [this] { return now; };
    ASSERT_TRUE(host->init(false));
    g_clock = &now;
    registerFunction(host->vm, "advanceClock", advanceClock, 2, ".i");
    eval("::runs <- []");
  }
  // Advances the clock to t and runs the timers once.
  void tickAt(uint64_t t) {
    now = t;
    host->timerManager->process();
  }
  std::string runs() {
    return eval("local s = \"\"; foreach (x in ::runs) s += x + \" \"; ::runs.clear(); return s");
  }

  uint64_t now = 1000;
};

TEST_F(TimersTest, CountsIntervalsAndIds) {
  check({
      {"return setTimer(function() {}, 49, 1)", "-1"},
      {"return setTimer(function() {}, 2147483648, 1)", "-1"},
      {"return setTimer(function() {}, 4294967295, 1)", "-1"},
      {"return setTimer(function(a, b) { ::runs.push(\"three:\" + a + b) }, 100, 3, \"x\", 2)", "0"},
      {"return setTimer(function() { ::runs.push(\"forever\") }, 250, 0)", "1"},
      {"return getTimerExecuteTimes(0)", "3"},
      {"return getTimerInterval(2.9)", "-1"},
      {"return getTimerInterval(4294967297)", "250"},
  });
  tickAt(1099);
  EXPECT_EQ(runs(), "");
  tickAt(1100);
  EXPECT_EQ(runs(), "three:x2 ");
  EXPECT_EQ(eval("return getTimerExecuteTimes(0)"), "2");
  tickAt(1150);
  EXPECT_EQ(runs(), "");
  tickAt(1250);
  EXPECT_EQ(runs(), "three:x2 forever ");
  tickAt(1350);
  EXPECT_EQ(runs(), "three:x2 ");
  EXPECT_EQ(eval("return getTimerExecuteTimes(0)"), "-1");
  EXPECT_EQ(eval("return getTimerExecuteTimes(1)"), "0");
  // A late tick never catches up: one call, rescheduled from the clock after it.
  tickAt(5000);
  EXPECT_EQ(runs(), "forever ");
  tickAt(5249);
  EXPECT_EQ(runs(), "");
  eval("killTimer(1)");
  tickAt(9000);
  EXPECT_EQ(runs(), "");
  EXPECT_EQ(eval("return setTimer(function() {}, 50, 1)"), "0");  // the oldest freed id first
}

TEST_F(TimersTest, SettingTheCountToZeroMakesATimerUnlimited) {
  EXPECT_EQ(eval("return setTimer(function() { ::runs.push(\"t\") }, 100, 1)"), "0");
  eval("setTimerExecuteTimes(0, -1)");  // refused
  EXPECT_EQ(eval("return getTimerExecuteTimes(0)"), "1");
  eval("setTimerExecuteTimes(0, 0)");
  EXPECT_EQ(eval("return getTimerExecuteTimes(0)"), "0");
  for (uint32_t t = 1100; t <= 1400; t += 100) tickAt(t);
  EXPECT_EQ(runs(), "t t t t ");
  EXPECT_EQ(eval("return getTimerExecuteTimes(0)"), "0");
}

TEST_F(TimersTest, TheNextDueTimeCountsFromTheEndOfTheCall) {
  eval("setTimer(function() { ::runs.push(\"slow\"); advanceClock(70) }, 100, 0)");
  tickAt(1100);  // the call ends at 1170
  EXPECT_EQ(runs(), "slow ");
  tickAt(1269);
  EXPECT_EQ(runs(), "");
  tickAt(1270);
  EXPECT_EQ(runs(), "slow ");
}

TEST_F(TimersTest, DueTimesAreComparedAcrossTheWrap) {
  const uint64_t wrap = uint64_t{1} << 32;
  now = 0xFFFFFF00u;
  EXPECT_EQ(eval("return setTimer(function() { ::runs.push(\"w\") }, 1000, 0)"), "0");
  tickAt(0xFFFFFFF0u);
  EXPECT_EQ(runs(), "");
  tickAt(wrap + 0x100u);  // before the due time past the 32-bit wrap, wrap + 0x2E8
  EXPECT_EQ(runs(), "");
  tickAt(wrap + 0x2E8u);
  EXPECT_EQ(runs(), "w ");
  tickAt(wrap + 0x300u);
  EXPECT_EQ(runs(), "");
}

// A tick that lasted weeks (the watchdog reports such a stall) leaves the
// timers due, not waiting for weeks more.
TEST_F(TimersTest, ATimerDueLongAgoRunsAtTheNextTick) {
  const uint64_t half = 0x80000000u, wrap = uint64_t{1} << 32;
  EXPECT_EQ(eval("return setTimer(function() { ::runs.push(\"w\") }, 1000, 0)"), "0");
  for (const uint64_t late : {uint64_t{0}, half - 1, half, half + 1000, wrap - 1, wrap + 1000}) {
    SCOPED_TRACE(late);
    tickAt(now + 999);
    EXPECT_EQ(runs(), "");
    tickAt(now + 1 + late);
    EXPECT_EQ(runs(), "w ");
  }
}

TEST_F(TimersTest, KillAndCreateInsideTheLastCallKeepsTheNewTimer) {
  eval("::first <- setTimer(function() { killTimer(::first);"
       " ::second <- setTimer(function() { ::runs.push(\"second\") }, 100, 0) }, 100, 1)");
  tickAt(1100);
  EXPECT_EQ(eval("return ::second == ::first"), "true");
  EXPECT_EQ(eval("return getTimerInterval(::second)"), "100");
  tickAt(1200);
  EXPECT_EQ(runs(), "second ");
}

TEST_F(TimersTest, AFailingCallIsReportedAndCounts) {
  eval("setTimer(function(a) {}, 100, 2)");
  console.str("");
  tickAt(1100);
  EXPECT_NE(console.str().find("[squirrel] Error runtime: 'case' (Ln: 1): Timer cannot call function, wrong "
                               "numbers of parameters!\n\n"),
            std::string::npos)
      << console.str();
  EXPECT_EQ(eval("return getTimerExecuteTimes(0)"), "1");
  // Any other failure is named as it is, e.g. memory that ran out.
  eval("setTimer(function() { array(1 << 60) }, 100, 1)");
  console.str("");
  tickAt(1200);
  EXPECT_NE(console.str().find("[squirrel] Error runtime: 'case' (Ln: 1): Timer function failed: not enough memory\n\n"),
            std::string::npos)
      << console.str();
}

// Wherever memory runs out, setTimer either fails leaving no timer and no
// hold on its function, or gives the timer.
TEST_F(TimersTest, ASetTimerThatFindsNoMemoryLeavesNoTimerBehind) {
  failing_natives::registerAll(host->vm);
  bool ranThrough = false;
  std::string id;
  for (long n = 0; !ranThrough && n < 1000; ++n) {
    eval("::f <- function() { ::runs.push(\"ran\") }; ::w <- ::f.weakref()");
    id = failing_natives::callFailingAfter([this](const std::string& code) { return eval(code); },
                                           "setTimer(::f, 100, 1)", n);
    ranThrough = !failing_allocations::failed();
    if (id == "not enough memory") {
      EXPECT_EQ(eval("::f = null; return ::w == null"), "true") << n << ": the function is still held";
    } else if (!ranThrough) {
      eval("killTimer(" + id + ")");
    }
  }
  ASSERT_TRUE(ranThrough);
  EXPECT_EQ(id, "0") << "an id was taken by a timer that never came";
  tickAt(now + 100);
  EXPECT_EQ(runs(), "ran ");
  tickAt(now + 100);
  EXPECT_EQ(runs(), "");
}

}  // namespace
