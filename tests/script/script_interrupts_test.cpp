// Stop and position requests reaching the scripts of a script host, and the
// reports of calls that fail before or deep inside a script.
#include "script/script_interrupts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "../support/fifo_rescue.h"
#include "host_fixture.h"
#include "script/registration.h"
#include "script/script_args.h"

namespace {

// pressCtrlC(): what the console's stop does, from inside the script itself.
SQInteger pressCtrlC(HSQUIRRELVM) {
  script_interrupts::requestStop();
  return 0;
}
// watchdogAsks(seconds): what the watchdog does when the main loop stalls.
SQInteger watchdogAsks(HSQUIRRELVM v) {
  SQInteger seconds = 0;
  sq_getinteger(v, 2, &seconds);
  script_interrupts::requestPosition(static_cast<uint32_t>(seconds));
  return 0;
}

class ScriptInterruptsTest : public HostFixture {
protected:
  void SetUp() override {
    HostFixture::SetUp();
    ASSERT_TRUE(host->init(false));
    registerFunction(host->vm, "pressCtrlC", pressCtrlC, 1, ".");
    registerFunction(host->vm, "watchdogAsks", watchdogAsks, 2, ".i");
  }
  void TearDown() override {
    script_interrupts::clearStop();
    script_interrupts::withdrawPosition();
    HostFixture::TearDown();
  }
  // Raises the event as the server does, from outside any script.
  void raise(const std::string& name) {
    ScriptArgs args;
    args.pushRootTable(host->vm);
    host->eventManager->callEvent(name, args, {});
  }
  // Each text must be found after the one before it.
  void expectInOrder(const std::vector<std::string>& texts) {
    const std::string out = console.str();
    size_t at = 0;
    for (const std::string& t : texts) {
      const size_t found = out.find(t, at);
      ASSERT_NE(found, std::string::npos) << "missing in order: " << t << "\n" << out;
      at = found + t.size();
    }
  }
};

TEST_F(ScriptInterruptsTest, AStopEndsTheLoopingHandlerAndEveryCallUntilItIsCleared) {
  eval("addEvent(\"spin\"); function looping() { pressCtrlC(); while (true) {} } addEventHandler(\"spin\", looping)");
  eval("addEvent(\"count\"); ::n <- 0; ::plusOne <- function(x) { return x + 1 }"
       "addEventHandler(\"count\", function() { ::n = ::plusOne(::n) })");
  console.str("");
  raise("spin");
  expectInOrder({"[squirrel] Runtime error: case:1 the server is stopping\n", "-== callstack ==-\n",
                 "1: case:1 in \"looping\"\n",
                 "[squirrel] Failed to call event \"spin\" in handler \"looping(0x"});
  EXPECT_TRUE(script_interrupts::stopRequested());
  // Still stopping: the next handler's first call fails too.
  console.str("");
  raise("count");
  EXPECT_NE(console.str().find("Failed to call event \"count\""), std::string::npos) << console.str();
  // The shutdown clears it for the exit handlers.
  script_interrupts::clearStop();
  console.str("");
  raise("count");
  EXPECT_EQ(console.str(), "");
  EXPECT_EQ(eval("return ::n"), "1");
}

TEST_F(ScriptInterruptsTest, TheRunningScriptSaysWhereItIsWhenTheWatchdogAsks) {
  eval("addEvent(\"busy\"); function working() {\n"
       "  watchdogAsks(7)\n"
       "  for (local i = 0; i < 3; i++) {}\n"
       "}\n"
       "addEventHandler(\"busy\", working)");
  console.str("");
  raise("busy");
  EXPECT_EQ(console.str(),
            "[warn] The main loop has not finished a tick for 7 s: the script function \"working\" is running at "
            "case:3\n");
  EXPECT_FALSE(script_interrupts::positionPending());
  // Asked while no script runs: the watchdog takes the request back itself.
  script_interrupts::requestPosition(5);
  EXPECT_TRUE(script_interrupts::withdrawPosition());
  EXPECT_FALSE(script_interrupts::withdrawPosition());
}

// Inside a native function that runs long (here a read that waits for a writer),
// the native answers the watchdog itself, naming the script line that called
// it, and a stop ends it. The file's own methods and those it has of every
// stream are named alike.
TEST_F(ScriptInterruptsTest, ANativeFunctionThatRunsLongSaysWhoCalledIt) {
  struct Case {
    const char* read;
    const char* native;
  };
  const Case cases[] = {{"f.read(\"l\")", "read"}, {"f.readn('i')", "readn"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.native);
    const std::string fifo = dir.file(std::string("fifo-") + c.native);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    eval(std::string("addEvent(\"wait\"); function waiting() {\n"
                     "  local f = file(\"") + fifo + "\", \"r\")\n"
         "  return " + c.read + "\n"
         "}\n"
         "addEventHandler(\"wait\", waiting)");
    console.str("");
    std::thread watchdog([] {
      // From outside, while the script waits: where is it? Then stop it.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      script_interrupts::requestPosition(7);
      for (int i = 0; i < 500 && script_interrupts::positionPending(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      script_interrupts::requestStop();
    });
    {
      testsupport::FifoRescue rescue(fifo, std::chrono::seconds(15));
      raise("wait");
    }
    watchdog.join();
    expectInOrder({std::string("[warn] The main loop has not finished a tick for 7 s: the native function \"") +
                       c.native + "\" is running, called from the script function \"waiting\" at case:3\n",
                   "the server is stopping\n", "[squirrel] Failed to call event \"wait\""});
    script_interrupts::clearStop();
    eval("removeEventHandler(\"wait\", waiting)");
  }
}

TEST_F(ScriptInterruptsTest, HandlersThatCannotRunOrOverflowTheStackAreReportedInFull) {
  eval("addEvent(\"e\"); function needsTwo(a, b) {} function deep() { return deep() + 1 }"
       "addEventHandler(\"e\", needsTwo); addEventHandler(\"e\", deep)");
  console.str("");
  raise("e");
  expectInOrder({
      // refused before it ran: no position, no call stack
      "[squirrel] Runtime error: wrong number of parameters (1 passed, 3 required)\n",
      // 100000 frames: the innermost and outermost ten
      "[squirrel] Runtime error: case:1 stack overflow\n", "-== callstack ==-\n", "1: case:1 in function \"deep\"\n",
      "10: case:1 in function \"deep\"\n", "... ", " frames left out ...\n", "-== locals ==-\n",
      "[squirrel] Failed to call event \"e\" in handler \"needsTwo(0x",
      ")\": wrong number of parameters (1 passed, 3 required)\n",
      "[squirrel] Failed to call event \"e\" in handler \"deep(0x", ")\": stack overflow\n"});
  const std::string out = console.str();
  EXPECT_EQ(out.find("11: case:1"), std::string::npos) << "only the ends of the stack";
}

}  // namespace
