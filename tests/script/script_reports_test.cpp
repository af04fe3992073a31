// A script function's failure is reported however short memory is: each
// allocation of its call and of its report fails in turn, and the report is
// there, whole or as its fixed text, and the host goes on.
#include "script/script_reports.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>

#include "../support/failing_allocations.h"
#include "host_fixture.h"
#include "script/event_raisers.h"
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

}  // namespace
