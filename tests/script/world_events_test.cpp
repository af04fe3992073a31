// The world's events as the scripts see them: each raised through the world's
// seam reaches its script handlers with its arguments in order.
#include <gtest/gtest.h>

#include <functional>

#include "host_fixture.h"
#include "world/daedalus_records.h"
#include "world/world_events.h"

namespace {

// Starts a host and defines a ::record handler that logs each call's arguments into ::trace.
// trace() drains that log, so each check sees only the calls made since the previous one.
class WorldEventsTest : public HostFixture {
protected:
  void SetUp() override {
    HostFixture::SetUp();
    // Stops the test if the host cannot start, since every later eval depends on it.
    ASSERT_TRUE(host->init(false));
    // Every argument after `this`, joined with commas (null and bools as tostring gives them).
    eval("::trace <- []; ::record <- function(...) { local s = \"\"; foreach (i, a in vargv)"
         " s += (i ? \",\" : \"\") + a; ::trace.push(s) }");
  }
  // Each logged call ends with ';', so two calls read like "3;3;" and no call at all reads as the
  // empty string. The log is cleared on the way out.
  std::string trace() {
    return eval("local s = \"\"; foreach (x in ::trace) s += x + \";\"; ::trace.clear(); return s");
  }
};

// Each case is raised four times: with no handler, with ::record, with ::canceller added as well,
// and with the event toggled off. Only the pass with ::canceller returns true, and record's
// arguments are still logged in that pass. Worked: a null item reaches the script as null, and
// 0xFFFFFFFF arrives as -1.
TEST_F(WorldEventsTest, SeamRaisesReachScriptHandlersWithTheirArguments) {
  jvx::DaedalusItem arrow;
  arrow.name = "ITRW_ARROW";
  jvx::DaedalusItem fireball;
  fireball.name = "ITRU_INSTANTFIREBALL";
  WorldEvents& w = worldEvents();
  struct Case {
    const char* event;
    std::function<bool()> raise;
    const char* expected;
  } cases[] = {
      {"onPlayerJoin", [&] { return w.onPlayerJoin(3); }, "3;"},
      {"onPlayerDisconnect", [&] { return w.onPlayerDisconnect(3, 2); }, "3,2;"},
      {"onPlayerUseCheat", [&] { return w.onPlayerUseCheat(4, 0); }, "4,0;"},
      {"onNpcActionSent", [&] { return w.onNpcActionSent(500, 2, 17); }, "500,2,17;"},
      {"onNpcActionFinished", [&] { return w.onNpcActionFinished(500, 2, 17, false); }, "500,2,17,false;"},
      {"onNpcChangeHostPlayer", [&] { return w.onNpcChangeHostPlayer(500, -1, 7); }, "500,-1,7;"},
      {"onPlayerMessage", [&] { return w.onPlayerMessage(1, "hello there"); }, "1,hello there;"},
      {"onPlayerCommand", [&] { return w.onPlayerCommand(1, "kick", ""); }, "1,kick,;"},
      {"onPlayerCommand", [&] { return w.onPlayerCommand(1, "pm", "2 hi"); }, "1,pm,2 hi;"},
      {"onPlayerShoot", [&] { return w.onPlayerShoot(2, &arrow); }, "2,ITRW_ARROW;"},
      {"onPlayerShoot", [&] { return w.onPlayerShoot(2, nullptr); }, "2,null;"},
      {"onPlayerEnterWorld", [&] { return w.onPlayerEnterWorld(5, "NEWWORLD\\NEWWORLD.ZEN"); },
       "5,NEWWORLD\\NEWWORLD.ZEN;"},
      {"onPlayerChangeWorld", [&] { return w.onPlayerChangeWorld(5, "OLDWORLD\\OLDWORLD.ZEN", "START"); },
       "5,OLDWORLD\\OLDWORLD.ZEN,START;"},
      {"onPlayerSpellCast", [&] { return w.onPlayerSpellCast(6, &fireball, 3); }, "6,ITRU_INSTANTFIREBALL,3;"},
      {"onPlayerSpellCast", [&] { return w.onPlayerSpellCast(6, &fireball, 0xFFFFFFFFu); },
       "6,ITRU_INSTANTFIREBALL,-1;"},
      {"onPlayerMobInteract", [&] { return w.onPlayerMobInteract(7, 0, 1); }, "7,0,1;"},
      {"onPlayerTeleport", [&] { return w.onPlayerTeleport(8, "TOT"); }, "8,TOT;"},
  };
  for (const Case& c : cases) {
    const std::string name = c.event;
    // Without a handler nothing runs and nothing is cancelled.
    EXPECT_FALSE(c.raise()) << name;
    EXPECT_EQ(trace(), "") << name;

    eval("addEventHandler(\"" + name + "\", ::record)");
    EXPECT_FALSE(c.raise()) << name;
    EXPECT_EQ(trace(), c.expected) << name;

    // A cancelling handler is reported back to the world.
    eval("::canceller <- function(...) { cancelEvent() }; addEventHandler(\"" + name + "\", ::canceller)");
    EXPECT_TRUE(c.raise()) << name;
    EXPECT_EQ(trace(), c.expected) << name;

    // A disabled event builds and calls nothing.
    eval("toggleEvent(\"" + name + "\", false)");
    EXPECT_FALSE(c.raise()) << name;
    EXPECT_EQ(trace(), "") << name;
    // Re-enabling the event and removing both handlers lets a later case reuse the same event name
    // from a clean state, as onPlayerCommand, onPlayerShoot and onPlayerSpellCast do.
    eval("toggleEvent(\"" + name + "\", true); removeEventHandler(\"" + name + "\", ::record);"
         "removeEventHandler(\"" + name + "\", ::canceller)");
  }
}

}  // namespace
