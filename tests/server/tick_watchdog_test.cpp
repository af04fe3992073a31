// The main-loop watchdog on a clock the test sets.
#include "server/tick_watchdog.h"

#include <gtest/gtest.h>
#include <squirrel.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "../support/failing_allocations.h"
#include "../support/shared_console.h"
#include "script/script_interrupts.h"
#include "script/script_reports.h"
#include "work_dir_test.h"

namespace {

TEST(TickWatchdogTest, WarnsAfterFiveSecondsWithoutATickThenEveryThirty) {
  uint64_t now = 0xFFFFF000u;  // past the 32-bit clock's wrap on the way
  std::vector<uint64_t> stalls;
  TickWatchdog dog([&](uint64_t ms) { stalls.push_back(ms); }, [&] { return now; });
  dog.tickDone();
  struct Step {
    uint64_t after;  // ms since the last tick
    bool tick;       // a tick finishes at this time
    std::vector<uint64_t> expected;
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
  const uint64_t start = now;
  for (const Step& s : steps) {
    now = start + s.after;
    dog.check();
    if (s.tick) dog.tickDone();
    EXPECT_EQ(stalls, s.expected) << s.after;
  }
}

// However long a stall, it is reported with its length: past half the 32-bit
// clock's range, and just past its whole range (which the 32-bit difference
// read as a few seconds, or as a tick in the future).
TEST(TickWatchdogTest, AStallIsReportedHoweverLongItLasts) {
  const uint64_t half = 0x80000000u, wrap = uint64_t{1} << 32;
  for (const uint64_t start : {uint64_t{1000}, uint64_t{0xFFFFF000u}}) {
    for (const uint64_t stalled : {uint64_t{5000}, half - 1, half + 60000, wrap - 1000, wrap + 5000, 3 * wrap}) {
      uint64_t now = start;
      std::vector<uint64_t> stalls;
      TickWatchdog dog([&](uint64_t ms) { stalls.push_back(ms); }, [&] { return now; });
      now = start + stalled;
      dog.check();
      EXPECT_EQ(stalls, std::vector<uint64_t>{stalled}) << start << " + " << stalled;
    }
  }
}

// The main thread may stamp a tick just after the watchdog read the clock: that
// tick is newer than the watchdog's now, which is no stall (not one of weeks).
TEST(TickWatchdogTest, ATickStampedAfterTheClockWasReadIsNoStall) {
  for (const uint64_t start : {uint64_t{0}, uint64_t{1000}, uint64_t{0x7FFFFFFFu}, uint64_t{0xFFFFFFF0u}}) {
    uint64_t now = start;
    std::vector<uint64_t> stalls;
    TickWatchdog dog([&](uint64_t ms) { stalls.push_back(ms); }, [&] { return now; });
    now = start + 10;
    dog.tickDone();
    now = start + 9;
    dog.check();
    EXPECT_EQ(stalls, std::vector<uint64_t>{}) << start;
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
  uint64_t now = 1000;
  TickWatchdog idle([&](uint64_t ms) { warnOfStall(*log_, ms); }, [&] { return now; });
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
  TickWatchdog busy([&](uint64_t ms) { warnOfStall(*log_, ms); }, [&] { return now; });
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

// A native function that looks at no request: it waits until the test lets it go.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
} g_gate;

SQInteger waitAtTheGate(HSQUIRRELVM) {
  std::unique_lock<std::mutex> lock(g_gate.mutex);
  g_gate.entered = true;
  g_gate.changed.notify_all();
  g_gate.changed.wait(lock, [] { return g_gate.open; });
  return 0;
}

// The VM's call of what stands on its stack, made on a thread of its own as
// the main thread would, until it waits at the gate; finish() lets it go,
// waits for it to return and closes the VM.
class GatedCall {
public:
  explicit GatedCall(HSQUIRRELVM vm) : vm_(vm) {
    g_gate.entered = g_gate.open = false;
    thread_ = std::thread([vm] {
      sq_pushroottable(vm);
      sq_call(vm, 1, SQFalse, SQFalse);
    });
    std::unique_lock<std::mutex> lock(g_gate.mutex);
    entered_ = g_gate.changed.wait_for(lock, std::chrono::seconds(30), [] { return g_gate.entered; });
  }
  ~GatedCall() { finish(); }
  bool entered() const { return entered_; }
  void finish() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(g_gate.mutex);
      g_gate.open = true;
    }
    g_gate.changed.notify_all();
    thread_.join();
    sq_close(vm_);
  }

private:
  HSQUIRRELVM vm_;
  std::thread thread_;
  bool entered_ = false;
};

// Such a native cannot answer the watchdog's question, so the VM names it, and the
// script line that called it: directly, through another native, in a thread of the
// VM, or not at all when the server called it. Neither can a script instruction
// whose work grows with its operand: a clone (here its store frees a userdata
// whose release waits) is named with its line.
TEST_F(StallWarningTest, ANativeOrALongInstructionThatLooksAtNoRequestIsNamedWithItsScriptLine) {
  struct Case {
    const char* name;
    std::string script;  // empty: the server calls the native itself
    std::string expected;
  } cases[] = {
      {"from a script", "function f() {\n  waitAtTheGate()\n}\nf()\n",
       "the native function \"waitAtTheGate\" is running, called from the script function \"f\" at stall:2"},
      {"through another native", "function f() {\n  local a = [1]\n  a.map(waitAtTheGate)\n}\nf()\n",
       "the native function \"waitAtTheGate\" is running, called from the script function \"f\" at stall:3"},
      {"in a thread", "function inThread() {\n  waitAtTheGate()\n}\nnewthread(inThread).call()\n",
       "the native function \"waitAtTheGate\" is running, called from the script function \"inThread\" at stall:2"},
      {"by the server", "", "the native function \"waitAtTheGate\" is running, called by the server, not from a script"},
      {"a clone", "function f() {\n  local big = array(1000, 1)\n  {\n    local h = ::held\n    ::held = null\n  }\n"
                  "  local c = clone big\n}\nf()\n",
       "the script function \"f\" is running a long instruction (clone) at stall:7"},
  };
  setScriptReportLogger(log_.get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HSQUIRRELVM vm = sq_open(1024);
    script_interrupts::install(vm);
    sq_pushroottable(vm);
    sq_pushstring(vm, "waitAtTheGate", -1);
    sq_newclosure(vm, waitAtTheGate, 0);
    sq_setnativeclosurename(vm, -1, "waitAtTheGate");
    sq_newslot(vm, -3, SQFalse);
    sq_pushstring(vm, "held", -1);
    sq_newuserdata(vm, 1);
    sq_setreleasehook(vm, -1, [](SQUserPointer, SQInteger) -> SQInteger { return waitAtTheGate(nullptr); });
    sq_newslot(vm, -3, SQFalse);
    sq_pop(vm, 1);
    if (c.script.empty()) {
      sq_newclosure(vm, waitAtTheGate, 0);
      sq_setnativeclosurename(vm, -1, "waitAtTheGate");
    } else {
      ASSERT_TRUE(SQ_SUCCEEDED(
          sq_compilebuffer(vm, c.script.c_str(), static_cast<SQInteger>(c.script.size()), "stall", SQFalse)));
    }
    GatedCall call(vm);
    console_.str("");
    uint64_t now = 1000;
    TickWatchdog dog([&](uint64_t ms) { warnOfStall(*log_, ms); }, [&] { return now; });
    dog.tickDone();
    now += 6000;
    if (call.entered()) dog.check();
    call.finish();
    ASSERT_TRUE(call.entered());
    EXPECT_EQ(console_.str(), "[warn] The main loop has not finished a tick for 6 s: " + c.expected + "\n");
    // returned: nothing left to name
    EXPECT_EQ(script_interrupts::nativePosition(), "");
  }
}

// A logger whose console other threads write to while the test reads it,
// with its file open, as the server's is by the time anything stalls.
struct SharedLog {
  SharedConsole console;
  std::ostream stream{&console};
  Logger log;
  explicit SharedLog(const std::filesystem::path& file) : log(file.string(), stream, false) {
    log.logToFile("opened");
  }
};

// A stall in a native call while the watchdog's thread finds no memory at
// all: a line that needs none says how long it is; once memory is back the
// next report (30 s on) names the native again.
TEST_F(StallWarningTest, AStallWhileTheWatchdogFindsNoMemoryIsToldWithAFixedLine) {
  namespace fa = failing_allocations;
  SharedLog shared(dir_ / "stall.log");
  HSQUIRRELVM vm = sq_open(1024);
  script_interrupts::install(vm);
  sq_newclosure(vm, waitAtTheGate, 0);
  sq_setnativeclosurename(vm, -1, "waitAtTheGate");
  GatedCall call(vm);
  std::atomic<uint64_t> now{1000};
  TickWatchdog dog([&](uint64_t ms) { warnOfStall(shared.log, ms); }, [&] { return now.load(); }, shared.log);
  dog.start();
  fa::failOnOtherThreads();
  now += 6000;
  const bool told = call.entered() && shared.console.waitFor("\n");
  fa::disarm();
  now += TickWatchdog::kRepeatMs;
  const bool toldAgain = call.entered() && shared.console.waitFor("\n", 2);
  dog.stop();
  call.finish();
  ASSERT_TRUE(call.entered());
  EXPECT_TRUE(told && toldAgain) << shared.console.text();
  EXPECT_EQ(shared.console.text(),
            "[warn] The main loop has not finished a tick for 6 s (what it runs could not be told: not enough "
            "memory)\n"
            "[warn] The main loop has not finished a tick for 36 s: the native function \"waitAtTheGate\" is "
            "running, called by the server, not from a script\n");
}

TEST(TickWatchdogTest, ItsThreadLooksByItself) {
  std::atomic<uint64_t> now{1000};
  std::atomic<int> calls{0};
  TickWatchdog dog([&](uint64_t) { ++calls; }, [&] { return now.load(); });
  dog.start();
  now = 1000 + TickWatchdog::kFirstWarningMs;
  for (int i = 0; i < 500 && calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  dog.stop();
  EXPECT_EQ(calls, 1);
}

// A check whose report throws (memory short) costs that report: the thread
// says so with a line that needs no memory and reports the stall again 30 s
// on.
TEST_F(StallWarningTest, ACheckThatThrowsCostsThatReportOnly) {
  SharedLog shared(dir_ / "stall.log");
  std::atomic<uint64_t> now{1000};
  std::atomic<int> calls{0};
  TickWatchdog dog(
      [&](uint64_t) {
        ++calls;
        throw std::bad_alloc();
      },
      [&] { return now.load(); }, shared.log);
  dog.start();
  const std::string line = "[error] The tick watchdog's check failed (not enough memory); it goes on watching\n";
  now += TickWatchdog::kFirstWarningMs;
  EXPECT_TRUE(shared.console.waitFor(line));
  now += TickWatchdog::kRepeatMs;
  EXPECT_TRUE(shared.console.waitFor(line, 2));
  dog.stop();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(shared.console.text(), line + line);
}

}  // namespace
