// A script function's failure is reported however short memory is: each
// allocation of its call and of its report fails in turn, and the report is
// there, whole or as its fixed text, and the host goes on.
#include "script/script_reports.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "../support/failing_allocations.h"
#include "../support/shared_console.h"
#include "host_fixture.h"
#include "script/event_raisers.h"
#include "script/script_fallback_lines.h"
#include "script/timer_manager.h"
#include "world/world_events.h"

namespace fa = failing_allocations;

namespace {

class ScriptReportsTest : public HostFixture {
protected:
  void SetUp() override {
    HostFixture::SetUp();
    host->clock = [this] { return now; };
    host->serverModules.emplace_back(TEST_MODULE_PATH, kSideServer);
    ASSERT_TRUE(host->init(false));
    ASSERT_EQ(eval("::calls <- 0; return moduleLoads"), "1");
  }
  void TearDown() override {
    fa::disarm();
    HostFixture::TearDown();
  }

  // Calls the global function `name`; only the calls inside it report errors.
  void callGlobal(const char* name) {
    HSQUIRRELVM v = host->vm;
    const SQInteger top = sq_gettop(v);
    sq_pushroottable(v);
    sq_pushstring(v, name, -1);
    if (SQ_SUCCEEDED(sq_get(v, -2))) {
      sq_pushroottable(v);
      sq_call(v, 1, SQFalse, SQFalse);
    }
    sq_settop(v, top);
  }

  uint64_t now = 1000;
};

TEST_F(ScriptReportsTest, AFailedCallIsReportedWhicheverAllocationFails) {
  struct Case {
    const char* name;
    const char* setup;  // makes a function that counts its call in ::calls and throws
    std::function<void()> raise;
    const char* report;  // how its report line begins, whole or fixed
    const char* whole;   // a piece of the whole report only
  };
  const Case cases[] = {
      {"a timer", "setTimer(function() { ::calls++; throw \"broke\" }, 100, 0)",
       [&] {
         now += 100;
         host->timerManager->process();
       },
       "[squirrel] Error runtime: 'case' (Ln: 1): Timer function failed", "Timer function failed: broke"},
      {"an event handler", "addEventHandler(\"onTick\", function() { ::calls++; throw \"broke\" })",
       [] { events::onTick(); }, "[squirrel] Failed to call event \"onTick\" in ", ")\": broke"},
      {"a command", "addEventHandler(\"onPlayerCommand\", function(id, c, p) { ::calls++; throw \"broke\" })",
       [] { worldEvents().onPlayerCommand(1, "kick", "everyone"); },
       "[squirrel] Failed to call event \"onPlayerCommand\" in ", ")\": broke"},
      {"a module's call", "function callModule() { moduleCall(function() { ::calls++; throw \"broke\" }) }",
       [&] { callGlobal("callModule"); }, "[squirrel] Runtime error: case:1 ", "case:1 broke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(eval(std::string(c.setup) + "; return 1"), "1");
    bool completed = false;
    for (long n = 0; !completed && n < 5000; ++n) {
      // A period after the last attempt: a fixed line is due however many came before.
      now += kFallbackLinePeriodMs;
      const std::string callsBefore = eval("return ::calls");
      console.str("");
      bool threw = false;
      fa::failAfterOnThisThread(n);
      try {
        c.raise();
      } catch (const std::bad_alloc&) {
        threw = true;  // the raiser's caller reports it (the tick's step)
      }
      fa::disarm();
      completed = !fa::failed();
      const bool called = eval("return ::calls") != callsBefore;
      const std::string out = console.str();
      if (called) {
        EXPECT_FALSE(threw) << "allocation " << n << ": the call's failure escaped\n" << out;
        EXPECT_NE(out.find(c.report), std::string::npos) << "allocation " << n << ": no report\n" << out;
      }
      if (completed) {
        EXPECT_TRUE(called);
        EXPECT_NE(out.find(c.whole), std::string::npos) << out;
      }
      // The host goes on.
      ASSERT_EQ(eval("return \"goes\" + \" on\""), "goes on") << "allocation " << n;
    }
    EXPECT_TRUE(completed);
  }
}

// A shortage that lasts fails the same calls at every tick: the fixed lines
// that stand for their reports are said at once, then at most once a period
// with the count held back, and at once again for a shortage that comes when
// memory was back a while; each call still runs, and a report built whole is
// said every time.
class LastingShortageTest : public ScriptReportsTest {
protected:
  void SetUp() override {
    ScriptReportsTest::SetUp();
    // Room made beforehand: the lines arrive while no allocation succeeds.
    console.std::ostream::rdbuf(&shared);
  }
  void TearDown() override {
    fa::disarm();
    console.std::ostream::rdbuf(console.rdbuf());
    ScriptReportsTest::TearDown();
  }

  // The console's lines holding `piece`, of those written since `from` (a size of the text).
  std::vector<std::string> linesWith(const std::string& piece, size_t from) {
    std::vector<std::string> found;
    std::istringstream in(shared.text().substr(from));
    for (std::string line; std::getline(in, line);)
      if (line.find(piece) != std::string::npos) found.push_back(line);
    return found;
  }

  SharedConsole shared;
};

TEST_F(LastingShortageTest, FallbackLinesAreSaidOnceAPeriod) {
  struct Case {
    const char* name;
    const char* setup;  // a function that counts its call in ::calls and throws
    std::function<void()> shortage;
    std::function<void()> raise;
    std::vector<std::string> counted;  // a piece of each fixed line, which ends in the count
    const char* firstLine;             // the runtime error's fixed first line, its whole report's as well
    const char* whole;                 // a piece of the report built whole
  };
  ScriptArgs args;
  args.pushRootTable(host->vm);
  const Case cases[] = {
      {"a timer, no allocation succeeding", "::timer <- setTimer(function() { ::calls++; throw \"broke\" }, 100, 0)",
       [] { fa::failAbove(0); }, [&] { host->timerManager->process(); },
       {"[squirrel] Error runtime: 'case' (Ln: 1): Timer function failed (not enough memory for its report)",
        "-== callstack left out: not enough memory ==-"},
       "[squirrel] Runtime error: case:1 broke", "Timer function failed: broke"},
      {"an event handler, no large block",
       "killTimer(::timer); ::big <- \"\"; for (local i = 0; i < 2000; ++i) ::big += \"x\";"
       "addEvent(\"short\"); addEventHandler(\"short\", function() { ::calls++; throw ::big })",
       [] { fa::failAbove(1024); }, [&] { host->eventManager->callEvent("short", args); },
       {"[squirrel] Failed to call event \"short\" in a handler (not enough memory for its report)",
        "-== callstack left out: not enough memory ==-"},
       "[squirrel] Runtime error: case:1 xxx", "[squirrel] Failed to call event \"short\" in handler \"function(0x"},
  };
  const auto run = [&](const Case& c, int ticks) {
    for (int i = 0; i < ticks; ++i) {
      now += 100;
      c.raise();
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(eval(std::string(c.setup) + "; ::calls = 0; return 1"), "1");
    now += 2 * kFallbackLinePeriodMs;  // the last case's lines are long past

    // 25 s of shortage, a call every 100 ms: a line at once, then two with the count.
    size_t from = shared.text().size();
    c.shortage();
    run(c, 250);
    fa::disarm();
    EXPECT_EQ(eval("return ::calls"), "250");
    EXPECT_EQ(linesWith(c.firstLine, from).size(), 3u);
    for (const std::string& piece : c.counted) {
      const std::vector<std::string> lines = linesWith(piece, from);
      ASSERT_EQ(lines.size(), 3u) << piece << "\n" << shared.text().substr(from, 4000);
      EXPECT_TRUE(lines[1].ends_with(" (99 more failures since the last report)")) << lines[1];
      EXPECT_TRUE(lines[2].ends_with(" (99 more failures since the last report)")) << lines[2];
    }

    // Memory back for a period: each report whole, one a call.
    from = shared.text().size();
    run(c, 100);
    EXPECT_EQ(linesWith(c.whole, from).size(), 100u);
    for (const std::string& piece : c.counted) EXPECT_EQ(linesWith(piece, from).size(), 0u) << piece;

    // A new shortage is said at once, with what the last one held back.
    from = shared.text().size();
    c.shortage();
    run(c, 1);
    fa::disarm();
    EXPECT_EQ(linesWith(c.firstLine, from).size(), 1u);
    for (const std::string& piece : c.counted) {
      const std::vector<std::string> lines = linesWith(piece, from);
      ASSERT_EQ(lines.size(), 1u) << piece << "\n" << shared.text().substr(from, 4000);
      EXPECT_TRUE(lines[0].ends_with(" (49 more failures since the last report)")) << lines[0];
    }
  }
}

}  // namespace
