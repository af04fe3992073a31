// The event manager through its script functions.
#include <gtest/gtest.h>

#include <functional>
#include <new>

#include "../support/failing_allocations.h"
#include "failing_natives.h"
#include "host_fixture.h"
#include "script/binding.h"
#include "script/event_raisers.h"
#include "script/registration.h"

namespace {

namespace fa = failing_allocations;

// raiseWithoutMemory(name): raises the event as the server does, the raise's
// first allocation (its walk's copy of the handlers) failing.
SQInteger raiseWithoutMemory(HSQUIRRELVM v) {
  ScriptArgs args;
  args.pushRootTable(v);
  const std::string name = sqbind::getStringArg(v, 2);
  fa::failAfterOnThisThread(0);
  try {
    const bool cancelled = ScriptHost::instance()->eventManager->callEvent(name, args);
    fa::disarm();
    sq_pushbool(v, cancelled);
    return 1;
  } catch (...) {
    fa::disarm();
    throw;
  }
}

class EventsTest : public HostFixture {
protected:
  void SetUp() override {
    HostFixture::SetUp();
    ASSERT_TRUE(host->init(false));
    eval("::trace <- []");
  }
  // The calls recorded by handlers since the last look.
  std::string trace() {
    const std::string t = eval("local s = \"\"; foreach (x in ::trace) s += x + \" \"; ::trace.clear(); return s");
    return t;
  }
};

TEST_F(EventsTest, PrioritiesCancelNestingAndChangesDuringARaise) {
  struct Case {
    const char* setup;
    const char* raise;
    const char* expected;
  } cases[] = {
      // Smaller priorities first, compared unsigned: -1 runs last; equal ones keep their order.
      {"addEvent(\"e1\"); addEventHandler(\"e1\", function() { ::trace.push(\"default\") });"
       "addEventHandler(\"e1\", function() { ::trace.push(\"last\") }, -1);"
       "addEventHandler(\"e1\", function() { ::trace.push(\"five\") }, 5);"
       "addEventHandler(\"e1\", function() { ::trace.push(\"five2\") }, 5.9);",
       "return callEvent(\"e1\")", "five five2 default last "},
      // A cancel does not stop the walk; later handlers see it; the next raise starts clean.
      {"addEvent(\"e2\"); addEventHandler(\"e2\", function() { cancelEvent(); ::trace.push(\"c\") });"
       "addEventHandler(\"e2\", function() { ::trace.push(isEventCancelled().tostring()) });",
       "local r = callEvent(\"e2\"); ::trace.push(isEventCancelled().tostring()); return r", "c true false "},
      // Arguments follow the caller's this.
      {"addEvent(\"e3\"); addEventHandler(\"e3\", function(a, b) { ::trace.push(a + \"-\" + b) });",
       "return callEvent(\"e3\", 1, \"x\")", "1-x "},
      {"", "return callEvent(\"missing\")", ""},
      {"addEvent(\"e4\"); addEventHandler(\"e4\", function() { ::trace.push(\"on\") }); toggleEvent(\"e4\", false);",
       "return callEvent(\"e4\")", ""},
      // A nested raise of another event keeps its own cancel flag.
      {"addEvent(\"a\"); addEvent(\"b\");"
       "addEventHandler(\"b\", function() { cancelEvent() });"
       "addEventHandler(\"a\", function() { ::trace.push(callEvent(\"b\").tostring());"
       "  ::trace.push(isEventCancelled().tostring()) });",
       "return callEvent(\"a\")", "true false "},
      // A nested raise of the same event does not consume the outer cancel.
      {"addEvent(\"n\"); ::depth <- 0;"
       "addEventHandler(\"n\", function() { if (::depth++ == 0) { cancelEvent(); callEvent(\"n\") } });",
       "return callEvent(\"n\")", ""},
      // Removed by an earlier handler: not called; added during the raise: not called in it.
      {"addEvent(\"r\"); ::later <- function() { ::trace.push(\"later\") };"
       "addEventHandler(\"r\", function() { removeEventHandler(\"r\", ::later);"
       "  addEventHandler(\"r\", function() { ::trace.push(\"added\") }) });"
       "addEventHandler(\"r\", ::later);",
       "callEvent(\"r\"); ::trace.push(\"|\"); return callEvent(\"r\")", "| added "},
      // The same closure twice: removing it removes only the first entry.
      {"addEvent(\"t\"); ::twice <- function() { ::trace.push(\"t\") };"
       "addEventHandler(\"t\", ::twice); addEventHandler(\"t\", ::twice); removeEventHandler(\"t\", ::twice);",
       "return callEvent(\"t\")", "t "},
      // During a raise, the same closure added twice and removed twice is gone
      // (each removal takes the next entry); a third removal finds nothing.
      {"addEvent(\"u\"); ::dup <- function() { ::trace.push(\"dup\") };"
       "addEventHandler(\"u\", function() { local r = \"\";"
       "  for (local k = 0; k < 3; ++k) r += removeEventHandler(\"u\", ::dup) ? \"1\" : \"0\";"
       "  ::trace.push(r) });"
       "addEventHandler(\"u\", ::dup); addEventHandler(\"u\", ::dup);",
       "callEvent(\"u\"); return callEvent(\"u\")", "110 000 "},
      // Removing the event while it runs.
      {"addEvent(\"gone\"); addEventHandler(\"gone\", function() { removeEvent(\"gone\"); ::trace.push(\"1\") });"
       "addEventHandler(\"gone\", function() { ::trace.push(\"2\") });",
       "callEvent(\"gone\"); return callEvent(\"gone\")", "1 "},
      {"", "return addEvent(\"onInit\")", ""},
      {"", "cancelEvent(); return isEventCancelled()", ""},
      {"addEvent(\"p\")", "return addEventHandler(\"p\", function() {}, 1, 2)", ""},
  };
  const char* results[] = {"false", "true", "false", "false", "false", "false", "true",
                           "false", "false", "false", "false", "false", "false", "error: wrong number of parameters"};
  size_t i = 0;
  for (const Case& c : cases) {
    eval(c.setup);
    EXPECT_EQ(eval(c.raise), results[i]) << c.raise;
    EXPECT_EQ(trace(), c.expected) << c.setup;
    ++i;
  }
}

TEST_F(EventsTest, FailedHandlersAreReportedAfterTheRaise) {
  eval("addEvent(\"bad\"); function namedHandler() { throw \"named\" }"
       "addEventHandler(\"bad\", namedHandler); addEventHandler(\"bad\", function() { ::trace.push(\"ran\") })");
  console.str("");
  EXPECT_EQ(eval("return callEvent(\"bad\")"), "false");
  EXPECT_EQ(trace(), "ran ");
  const std::string out = console.str();
  const size_t report = out.find("[squirrel] Runtime error: case:1 named");
  const size_t failed = out.find("[squirrel] Failed to call event \"bad\" in handler \"namedHandler(0x");
  ASSERT_NE(report, std::string::npos) << out;
  ASSERT_NE(failed, std::string::npos) << out;
  EXPECT_LT(report, failed);
  EXPECT_NE(out.find(")\": named\n", failed), std::string::npos) << out;
}

TEST_F(EventsTest, BuiltinEventsAndRaisers) {
  eval("addEventHandler(\"onTime\", function(d, h, m) { ::trace.push(d + \":\" + h + \":\" + m); cancelEvent() })");
  EXPECT_TRUE(events::onTime(1, 2, 3));
  EXPECT_EQ(trace(), "1:2:3 ");
  eval("toggleEvent(\"onTime\", false)");
  EXPECT_FALSE(events::onTime(1, 2, 3));
  EXPECT_EQ(trace(), "");
  EXPECT_EQ(eval("local n = 0; foreach (name in [\"onInit\", \"onPlayerConnect\", \"onNpcActionSent\"])"
                 " if (addEvent(name)) ++n; return n"),
            "0");
}

// A raise whose walk finds no memory fails as a whole: no handler runs, the
// failure is passed on (to the server as std::bad_alloc, to a script as "not
// enough memory"), and the event is left as before the raise: no raise of it
// running, an outer raise's cancel and the event being raised as they were.
// Handlers removed or added during an outer raise are then dropped and called
// as after any raise: removed ones never again, added ones from the next.
TEST_F(EventsTest, ARaiseWhoseWalkFindsNoMemoryFailsAndLeavesTheEventAsItWas) {
  registerFunction(host->vm, "raiseWithoutMemory", raiseWithoutMemory, 2, ".s");
  // A handler held by the event alone, then removed: whether it was let go of.
  const auto removeAndTellIfFreed = [this](const std::string& event, const std::string& handler) {
    EXPECT_EQ(eval("::ref <- ::" + handler + ".weakref(); removeEventHandler(\"" + event + "\", ::" + handler + "); ::" +
         handler + " = null"), "null");
    return eval("return ::ref == null");  // a weak reference in a table reads as its value
  };

  // Raised by the server.
  eval("addEvent(\"e\"); addEventHandler(\"e\", function() { ::trace.push(\"h\") });"
       "::gone <- function() { ::trace.push(\"gone\") }; addEventHandler(\"e\", ::gone)");
  ScriptArgs args;
  args.pushRootTable(host->vm);
  fa::failAfterOnThisThread(0);
  EXPECT_THROW(host->eventManager->callEvent("e", args), std::bad_alloc);
  fa::disarm();
  EXPECT_TRUE(fa::failed());
  EXPECT_EQ(trace(), "");
  EXPECT_EQ(eval("cancelEvent(); return isEventCancelled()"), "false") << "the failed raise is still the current one";
  EXPECT_EQ(removeAndTellIfFreed("e", "gone"), "true") << "a raise of the event still counts as running";
  EXPECT_EQ(eval("return callEvent(\"e\")"), "false");
  EXPECT_EQ(trace(), "h ");

  // Raised by a script, inside a cancelled raise of the same event that
  // removed one handler and added another before it.
  eval("addEvent(\"n\"); ::first <- true;"
       "::removed <- function() { ::trace.push(\"removed\") };"
       "addEventHandler(\"n\", function() {"
       "  if (!::first) return; ::first = false;"
       "  cancelEvent(); removeEventHandler(\"n\", ::removed);"
       "  addEventHandler(\"n\", function() { ::trace.push(\"added\") });"
       "  try { raiseWithoutMemory(\"n\") } catch (e) { ::trace.push(e) }"
       "  ::trace.push(isEventCancelled().tostring()) });"
       "addEventHandler(\"n\", ::removed);"
       "addEventHandler(\"n\", function() { ::trace.push(\"last\") })");
  EXPECT_EQ(eval("return callEvent(\"n\")"), "true") << "the outer raise lost its cancel";
  EXPECT_EQ(trace(), "not enough memory true last ");
  EXPECT_EQ(removeAndTellIfFreed("n", "removed"), "true") << "the removed handler is still held";
  EXPECT_EQ(eval("return callEvent(\"n\")"), "false");
  EXPECT_EQ(trace(), "last added ");
}

// A held raise (its arguments made and its walk's room taken beforehand)
// needs no memory, however many handlers walk: all of them run with none at
// all. Handlers added during it wait for the next raise, and their room is
// taken as it ends, so that raise needs none either. When that room could
// not be taken (memory short as the raise ended), the next raise fails
// before any handler ran, never part-way, and with memory runs them all.
TEST_F(EventsTest, AHeldRaiseNeedsNoMemoryAndNeverFailsPartWay) {
  failing_natives::registerAll(host->vm);
  eval("addEvent(\"h\"); ::n <- 0;"
       "for (local i = 0; i < 4000; ++i) addEventHandler(\"h\", function() { ::n++ })");
  ScriptArgs args;
  args.pushRootTable(host->vm);
  EventManager& events = *host->eventManager;
  events.reserveWalk("h");
  // Whether the held raise threw, with `arm`'s shortage while it runs.
  const auto raise = [&](const std::function<void()>& arm) {
    arm();
    try {
      events.callHeld("h", args);
    } catch (const std::bad_alloc&) {
      fa::disarm();
      return true;
    }
    fa::disarm();
    return false;
  };
  EXPECT_FALSE(raise([] { fa::failAbove(0); }));
  EXPECT_FALSE(fa::failed()) << "the raise took memory";
  EXPECT_EQ(eval("return ::n"), "4000");

  // A handler that adds 5000 more when asked to, then leaves memory short
  // when asked to.
  eval("::n = 0; ::adds <- 1; ::shortAfter <- false; addEventHandler(\"h\", function() {"
       "  if (::adds == 0) return; ::adds--;"
       "  for (local i = 0; i < 5000; ++i) addEventHandler(\"h\", function() { ::n++ });"
       "  if (::shortAfter) failAbove(0) })");
  EXPECT_FALSE(raise([] {}));
  EXPECT_EQ(eval("return ::n"), "4000") << "handlers ran in the raise that added them";
  EXPECT_FALSE(raise([] { fa::failAbove(0); }));
  EXPECT_FALSE(fa::failed()) << "the raise after the one that added handlers took memory";
  EXPECT_EQ(eval("return ::n"), "13000");

  eval("::n = 0; ::adds = 1; ::shortAfter = true");
  EXPECT_FALSE(raise([] {}));
  EXPECT_EQ(eval("return ::n"), "9000");
  EXPECT_TRUE(raise([] { fa::failAfterOnThisThread(0); }));
  EXPECT_EQ(eval("return ::n"), "9000") << "a handler ran";
  EXPECT_FALSE(raise([] {}));
  EXPECT_EQ(eval("return ::n"), "23000");

  // A handler added between raises (as a game mode adds one while a player
  // is in) brings its room along: the raise after needs none.
  eval("::n = 0; addEventHandler(\"h\", function() { ::n++ })");
  EXPECT_FALSE(raise([] { fa::failAbove(0); }));
  EXPECT_FALSE(fa::failed()) << "the raise after a handler was added took memory";
  EXPECT_EQ(eval("return ::n"), "14001");
}

}  // namespace
