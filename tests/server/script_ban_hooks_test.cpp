// The ban functions over the server's ban list: a connected player's ban,
// and bans added, removed and listed as script tables.
#include "server/script_ban_hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "../script/failing_natives.h"
#include "../script/host_fixture.h"
#include "../support/failing_allocations.h"
#include "script/script_interrupts.h"
#include "server/ban_json.h"
#include "server/script_server_events.h"
#include "server/server_events.h"
#include "ban_list_access.h"
#include "world/after_change.h"
#include "world/character_manager.h"
#include "world/remote_player.h"
#include "world/world_services.h"

// A ban as a failed check shows it: as the file has it.
static void PrintTo(const Ban& ban, std::ostream* os) { *os << banFileText(std::vector<Ban>{ban}); }

namespace {

class ScriptBanHooksTest : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    saveOf(list) = [this] {
      ++saves;
      return true;
    };
    connectScriptBanHooks(host->hooks, list);
    ASSERT_TRUE(host->init(false));
  }

  BanList list{"bans.json"};
  int saves = 0;
  jvx::DaedalusNPC hero;
};

TEST_F(ScriptBanHooksTest, APlayersBanNamesEveryIdentifierAndItsEnd) {
  RemotePlayer player(netkit::SystemAddress(0x7F000001, 5000, 0), nullptr);
  player.name = "Bob";
  player.clientInfo = {"AA-BB", "SERIAL", "UID"};
  EXPECT_EQ(host->hooks.banPlayer(player, 0, "spam"), 0u);
  ASSERT_EQ(list.bans().size(), 1u);
  const Ban ban = list.bans()[0];
  EXPECT_EQ(ban.name, "Bob");
  EXPECT_EQ(ban.ip, "127.0.0.1");
  EXPECT_EQ(ban.mac, "AA-BB");
  EXPECT_EQ(ban.serial, "SERIAL");
  EXPECT_EQ(ban.uid, "UID");
  EXPECT_EQ(ban.reason, "spam");
  EXPECT_EQ(ban.timestamp, 0u);
  EXPECT_EQ(saves, 1);

  // An equal ban is refused but its end is still answered; minutes count from now.
  EXPECT_EQ(host->hooks.banPlayer(player, 0, "spam"), 0u);
  EXPECT_EQ(list.bans().size(), 1u);
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  const uint32_t end = host->hooks.banPlayer(player, 2, "spam");
  EXPECT_GE(end, now + 120);
  EXPECT_LE(end, now + 125);
  EXPECT_EQ(list.bans().size(), 2u);
  EXPECT_EQ(list.bans()[1].timestamp, end);
}

TEST_F(ScriptBanHooksTest, TablesAddRemoveAndList) {
  check({
      {"return getBans().len()", "0"},
      {"return addBan({})", "error: at least one primitive property is required"},
      {"return addBan({name = \"Bob\", reason = \"spam\", timestamp = 4000000000, meta = {level = 3}})", "true"},
      {"return addBan({name = \"Bob\", reason = \"spam\", timestamp = 4000000000, meta = {level = 3}})", "false"},
      {"return addBan({ip = \"10.0.0.1\"})", "true"},
      {"local b = getBans(); return b.len() + \" \" + b[0].name + \" \" + b[0].timestamp + \" \" + b[0].meta.level + "
       "\" \" + b[1].ip",
       "2 Bob 4000000000 3 10.0.0.1"},
      {"return removeBan({})", "error: at least one primitive property is required"},
      {"return removeBan({name = \"Nobody\"})", "0"},
  });
  EXPECT_EQ(saves, 2) << "a removal of nothing does not save";
  Ban other;
  other.name = "Bob";
  other.reason = "other";
  ASSERT_TRUE(list.add(other));
  check({
      {"return removeBan({name = \"Bob\"}, true)", "1"},
      {"return getBans().len()", "2"},
      {"return removeBan({name = \"Bob\"})", "1"},
      {"local b = getBans(); return b.len() + \" \" + b[0].ip", "1 10.0.0.1"},
  });
}

// A meta value a restart would not give back is refused with an error
// naming its key, and nothing is added or saved: the file has no number for
// NaN or an infinity, and a key is cut at a NUL byte.
TEST_F(ScriptBanHooksTest, MetaTheFileCannotKeepIsRefusedNamingTheKey) {
  check({
      {"local inf = 1e30 * 1e30; return addBan({name = \"A\", meta = {f = 1.5, i = inf}})",
       "error: the meta value \"i\" is not a finite number, which a ban cannot keep"},
      {"local inf = 1e30 * 1e30; return addBan({name = \"A\", meta = {n = inf - inf}})",
       "error: the meta value \"n\" is not a finite number, which a ban cannot keep"},
      {"return addBan({name = \"A\", meta = {i = -(1e30 * 1e30)}})",
       "error: the meta value \"i\" is not a finite number, which a ban cannot keep"},
      {"return addBan({name = \"A\", meta = {[\"cut\\0here\"] = 1}})",
       "error: the meta key \"cut\\0here\" holds a NUL byte, which a ban cannot keep"},
      {"return getBans().len()", "0"},
      {"return addBan({name = \"A\", meta = {f = 1.5, cut = 1}})", "true"},
      {"return removeBan({name = \"A\", meta = {[\"cut\\0here\"] = 1}})",
       "error: the meta key \"cut\\0here\" holds a NUL byte, which a ban cannot keep"},
      {"return getBans().len()", "1"},
  });
  EXPECT_EQ(saves, 1);
}

// Numbers a ban cannot hold are refused with an error naming the field or
// key, rather than cut to another number: a meta integer wider than 32 bits,
// a timestamp outside 0 to 2^32-1. A removal is refused the same way, since
// the cut number would name another ban.
TEST_F(ScriptBanHooksTest, NumbersABanCannotHoldAreRefusedNamingTheField) {
  auto meta = [](const std::string& key, const std::string& value) {
    return "error: the meta value \"" + key + "\" is " + value +
           ", which a ban cannot keep (integers from -2147483648 to 2147483647)";
  };
  auto timestamp = [](const std::string& value) {
    return "error: the timestamp " + value + " is not a time a ban can keep (seconds since 1970 from 0 to 4294967295)";
  };
  check({
      {"return addBan({name = \"A\", meta = {big = 5000000000}})", meta("big", "5000000000")},
      {"return addBan({name = \"A\", meta = {small = -5000000000}})", meta("small", "-5000000000")},
      {"return addBan({name = \"A\", meta = {above = 2147483648}})", meta("above", "2147483648")},
      {"return addBan({name = \"A\", meta = {below = -2147483649}})", meta("below", "-2147483649")},
      {"return addBan({name = \"A\", meta = {unsigned = 3000000000}})", meta("unsigned", "3000000000")},
      {"return addBan({name = \"A\", timestamp = 4294967396})", timestamp("4294967396")},
      {"return addBan({name = \"A\", timestamp = 4294967296})", timestamp("4294967296")},
      {"return addBan({name = \"A\", timestamp = -1})", timestamp("-1")},
      {"return getBans().len()", "0"},
      {"return addBan({name = \"A\", timestamp = 4294967295, meta = {hi = 2147483647, lo = -2147483648, cut = "
       "705032704}})",
       "true"},
      {"local b = getBans()[0]; return b.timestamp + \" \" + b.meta.hi + \" \" + b.meta.lo", "4294967295 2147483647 "
                                                                                             "-2147483648"},
      {"return removeBan({meta = {cut = 5000000000}})", meta("cut", "5000000000")},
      {"return removeBan({name = \"A\", timestamp = 4294967396})", timestamp("4294967396")},
      {"return getBans().len()", "1"},
  });
  EXPECT_EQ(saves, 1);
}

// A stop request (Ctrl+C) while onUnban handlers run ends a removal: the
// ban whose handler saw it stays, no handler runs after it.
TEST_F(ScriptBanHooksTest, AStopEndsARemovalWithHandlers) {
  struct Stopper : ServerEvents {
    int calls = 0;
    bool onUnban(const Ban&) override {
      if (++calls == 3) script_interrupts::requestStop();
      return false;
    }
  } stopper;
  for (int i = 0; i < 10; ++i) {
    Ban ban;
    ban.name = "p" + std::to_string(i);
    ban.reason = "bulk";
    ASSERT_TRUE(list.add(ban));
  }
  setServerEvents(&stopper);
  Ban query;
  query.reason = "bulk";
  const uint32_t removed = list.remove(query, false);
  script_interrupts::clearStop();
  setServerEvents(nullptr);
  EXPECT_EQ(removed, 2u);
  EXPECT_EQ(stopper.calls, 3);
  EXPECT_EQ(list.size(), 8u);
}

// Memory runs out while removeBan raises onUnban for the second of three
// matches, at each allocation in turn from there (the handler's argument
// table among them). The script sees "not enough memory" and the first ban
// stays removed; the file holds the list after the wait, or the list says
// that it lags and the stop saves it.
TEST_F(ScriptBanHooksTest, ARemovalCutShortByMemoryRunningOutReachesTheFile) {
  namespace fa = failing_allocations;
  struct FailingFromTheSecondRaise : ServerEvents {
    long n = 0;
    int raised = 0;
    bool onUnban(const Ban& ban) override {
      if (++raised == 2) fa::failAfterOnThisThread(n);
      return scriptServerEvents().onUnban(ban);
    }
  };
  ASSERT_EQ(eval("addEventHandler(\"onUnban\", function(ban) { print(ban.reason) }); return 1"), "1");
  auto ban = [](const std::string& name, const std::string& reason) {
    Ban b;
    b.name = name;
    b.reason = reason;
    return b;
  };
  const std::string player = "a player banned three times";  // long texts: every copy allocates
  const std::vector<Ban> before = {ban(player, "the first reason"), ban("another player", "kept"),
                                   ban(player, "the second reason"), ban(player, "the third reason")};
  const std::string path = dir.file("bans.json");
  auto fileBans = [&] {
    BanList again(path, *log);
    EXPECT_TRUE(again.load());
    return again.bans();
  };
  bool completed = false;
  int outOfMemory = 0;
  for (long n = 0; n < 5000 && !completed; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " from the second raise failing");
    dir.write("bans.json", banFileText(before));
    BanList bans(path, *log);
    ASSERT_TRUE(bans.load());
    connectScriptBanHooks(host->hooks, bans);
    FailingFromTheSecondRaise raiser;
    raiser.n = n;
    setServerEvents(&raiser);
    const std::string result = eval("return removeBan({name = \"" + player + "\"})");
    fa::disarm();
    completed = !fa::failed();
    setServerEvents(nullptr);
    const std::vector<Ban> held = bans.bans();
    if (result == "error: not enough memory") {
      ++outOfMemory;
      EXPECT_EQ(std::find(held.begin(), held.end(), before[0]), held.end()) << "the first ban is back";
    }
    if (completed) {
      EXPECT_EQ(result, "3");
    }
    if (bans.wait()) {
      EXPECT_EQ(fileBans(), held) << "saved while the file lacks a change";
    } else {
      EXPECT_TRUE(bans.unsaved());
    }
    EXPECT_TRUE(bans.close());
    EXPECT_EQ(fileBans(), held);
  }
  connectScriptBanHooks(host->hooks, list);
  EXPECT_TRUE(completed);
  EXPECT_GT(outOfMemory, 0);
}

// Once addBan has stored its ban it answers true, whatever dropping the
// connected players the ban names meets (here no memory for the long name of
// the player, the one block refused): that failure is said apart.
TEST_F(ScriptBanHooksTest, AStoredBanIsAnsweredTrueWhateverDroppingThePlayersMeets) {
  failing_natives::registerAll(host->vm);
  worldServices().log = log.get();
  resetAfterChangeReports();
  CharacterManager& characters = CharacterManager::instance();
  characters.init(1);
  auto player = characters.createPlayer(netkit::SystemAddress(0x7F000001, 5000, 0), &hero);
  ASSERT_TRUE(player);
  player->name = std::string(400000, 'x');
  EXPECT_EQ(eval("failAbove(200000); local r; try { r = addBan({ip = \"127.0.0.1\", reason = \"r\"}) }"
                 " catch (e) { r = e } disarm(); return r"),
            "true");
  failing_allocations::disarm();
  EXPECT_TRUE(failing_allocations::failed());
  EXPECT_EQ(list.bans().size(), 1u);
  EXPECT_NE(console.str().find("[error] Dropping the players named by a new ban failed (not enough memory)"),
            std::string::npos)
      << console.str();
  worldServices().log = nullptr;
  characters.clear();
  characters.init(0);
}

}  // namespace
