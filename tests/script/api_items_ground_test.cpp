// Ground items from scripts: ItemsGround.create/getById/destroy, the
// ItemGround handle, what reaches the players, and the drop and take events.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "api_world_fixture.h"
#include "failing_natives.h"
#include "network/packets/item_ground_packets.h"
#include "world/world_events.h"

namespace {

// Fixture for the ground-item API: it adds a reader of the packet ids per player slot and a script
// that formats an item handle, on top of the world that ApiWorldFixture provides.
class ItemsGroundApiTest : public ApiWorldFixture {
protected:
  // The packet ids sent to `slot`.
  std::vector<uint8_t> idsTo(uint16_t slot) {
    // drain() hands back every send recorded so far and empties the record, so sends to other
    // slots are dropped here too. Each packet's id is its first byte.
    std::vector<uint8_t> out;
    for (const nettest::Sent& s : drain())
      if (s.to.systemIndex == slot) out.push_back(s.bytes.at(0));
    return out;
  }
  // Item fields as one line: "id instance amount physics (x,y,z) (x,y,z) world vw".
  static constexpr const char* kShow =
      "::show <- function(i) { local p = i.getPosition(), r = i.getRotation();"
      " return i.id + \" \" + i.instance + \" \" + i.amount + \" \" + i.physicsEnabled + \" (\" + p.x + \",\" + p.y"
      " + \",\" + p.z + \") (\" + r.x + \",\" + r.y + \",\" + r.z + \") \" + i.world + \" \" + i.virtualWorld }";
};

TEST_F(ItemsGroundApiTest, CreateReadsItsSettings) {
  eval(kShow);
  const std::string w = kWorld;
  check({
      {"return show(ItemsGround.getById(ItemsGround.create({instance = \"itfo_apple\"})))",
       "0 ITFO_APPLE 1 false (0,0,0) (0,0,0) " + w + " 0"},
      {"return show(ItemsGround.getById(ItemsGround.create({instance = \"ITFO_APPLE\", amount = 3.9,"
       " physicsEnabled = true, position = Vec3(1, 2, 3), rotation = {x = 90}, world = \"other.zen\","
       " virtualWorld = 4})))",
       "1 ITFO_APPLE 3 true (1,2,3) (90,0,0) other.zen 4"},
      {"return show(ItemsGround.getById(ItemsGround.create({instance = \"ITFO_APPLE\", amount = -2,"
       " physicsEnabled = 1, position = {x = 5, y = \"no\"}, world = 7})))",
       "2 ITFO_APPLE -2 false (5,0,0) (0,0,0) " + w + " 0"},
      {"return ItemsGround.getById(ItemsGround.create({instance = \"ITFO_APPLE\", amount = 0})).amount", "0"},
      {"return ItemsGround.create({instance = \"PC_HERO\"})", "-1"},
      {"return ItemsGround.create({instance = \"NO_SUCH\"})", "-1"},
      {"return ItemsGround.create({})", "error: the index 'instance' does not exist"},
      {"return ItemsGround.create({instance = 5})",
       "error: parameter 1 value under index 'instance' has an invalid type 'integer'; expected: 'string'"},
      {"return ItemsGround.create(5)", "error: parameter 1 has an invalid type 'integer' ; expected: 'table'"},
  });
  // Only the four rows that returned an id added an item. The -1 and error rows left the container
  // untouched.
  EXPECT_EQ(items.count, 4u);
}

// Fields a delegate's _get makes on the spot are held by nothing else: create
// must keep them alive while it reads them.
TEST_F(ItemsGroundApiTest, CreateReadsFieldsThatADelegateMakes) {
  // The delegate's _get builds each value as it is asked for: a fresh Vec3, a fresh delegated
  // table, and a string joined at run time. A key it refuses (throw null) reads as absent, so that
  // field takes its default.
  eval(kShow);
  check({
      {"local made = { instance = \"ITFO_APPLE\" }.setdelegate({ _get = function(k) {"
       " if (k == \"rotation\") return Vec3(1, 2, 3);"
       " if (k == \"position\") return { x = 4.5, y = 5, z = -6 }.setdelegate({});"
       " if (k == \"world\") return \"made\" + \"-on-the-spot.zen\";"
       " throw null; } });"
       " return show(ItemsGround.getById(ItemsGround.create(made)))",
       "0 ITFO_APPLE 1 false (4.5,5,-6) (1,2,3) made-on-the-spot.zen 0"},
      {"local made = {}.setdelegate({ _get = function(k) {"
       " if (k == \"instance\") return \"ITFO_\" + \"APPLE\";"
       " if (k == \"position\") return Vec3(7, 8, 9);"
       " throw null; } });"
       " return show(ItemsGround.getById(ItemsGround.create(made)))",
       "1 ITFO_APPLE 1 false (7,8,9) (0,0,0) " + std::string(kWorld) + " 0"},
  });
}

// The second player is moved to virtual world 1, so only slot 0 shares the item's place and should
// hear of it.
TEST_F(ItemsGroundApiTest, ACreatedItemIsAnnouncedAndItsRemovalToo) {
  join(0);
  auto elsewhere = join(1);
  elsewhere->virtualWorld = 1;
  // This clears the traffic left by the two joins, so only what the create sends is counted.
  drain();
  ASSERT_EQ(eval("return ItemsGround.create({instance = \"ITFO_APPLE\", amount = 2})"), "0");
  const auto sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to.systemIndex, 0);
  // The stream starts past byte 0, which holds the packet id checked on the next lines.
  NetStream s(sent[0].bytes.data() + 1, sent[0].bytes.size() - 1, false);
  PacketItemGroundCreate created;
  ASSERT_EQ(sent[0].bytes[0], PacketItemGroundCreate::id);
  ASSERT_TRUE(created.read(s));
  ASSERT_EQ(created.entries.size(), 1u);
  EXPECT_EQ(created.entries[0].instance, kAppleIndex);
  EXPECT_EQ(created.entries[0].amount, 2);

  // The handle is taken before destroy so that it can be used after the item is gone. destroy
  // returns null, and getById then finds nothing.
  check({
      {"::held <- ItemsGround.getById(0); return ItemsGround.destroy(0)", "null"},
      {"return ItemsGround.getById(0)", "null"},
      {"return ItemsGround.destroy(0.7)", "null"},  // an empty id is ignored
      // The handle keeps the item's last values, and its setters reach no one.
      {"held.setPosition(1, 2, 3); held.physicsEnabled = true; return held.id + \" \" + held.getPosition().y",
       "0 2"},
  });
  // The handle's setters above added nothing: slot 0 got only the destroy.
  EXPECT_EQ(idsTo(0), std::vector<uint8_t>{PacketItemGroundDestroy::id});
  // No update is left queued for the destroyed item, so the flush below has nothing to send.
  EXPECT_EQ(items.pendingCount(), 0u);
  flushGroundItemUpdates();
  EXPECT_TRUE(drain().empty());
}

// Wherever memory runs out, create and destroy either fail with the items
// as they were or are done, the script knowing the outcome: an item exists
// exactly when it is in its place's index, and a player knows only items
// that exist.
TEST_F(ItemsGroundApiTest, CreateAndDestroyAreWholeOrNothingWhereverMemoryRunsOut) {
  // This installs the script natives used to make allocations fail. Setting the log lets the
  // failures be reported somewhere while the loops run.
  failing_natives::registerAll(host->vm);
  worldServices().log = log.get();
  auto player = join(0);
  // Checked after every attempt. The index for (kWorld, 0) holds exactly items.count ids, a place
  // entry exists only while items exist, and every id the player knows is still found. `n` marks
  // which failure step broke the rule.
  const auto consistent = [&](long n) {
    const std::vector<int32_t>* place = items.idsIn(kWorld, 0);
    EXPECT_EQ(place ? place->size() : 0u, static_cast<size_t>(items.count)) << n;
    EXPECT_EQ(items.worldCount(), items.count ? 1u : 0u) << n;
    for (const int32_t id : player->knownGroundItems) EXPECT_TRUE(items.find(id)) << n;
  };
  // This runs `call` with the allocation failure armed at step `n`, and returns the script's
  // result or its error text.
  const auto attempt = [this](const std::string& call, long n) {
    return failing_natives::callFailingAfter([this](const std::string& code) { return eval(code); }, call, n);
  };
  const std::string create = "ItemsGround.create({instance = \"ITFO_APPLE\"})";
  bool ranThrough = false;
  // n grows until a run sees no failed allocation, meaning the call needed fewer allocations than
  // n. The 1000 cap stops the loop if that never happens.
  for (long n = 0; !ranThrough && n < 1000; ++n) {
    const int32_t before = items.count;
    const std::string id = attempt(create, n);
    ranThrough = !failing_allocations::failed();
    consistent(n);
    // A failed create must leave the count as it was.
    if (id == "not enough memory") {
      EXPECT_EQ(items.count, before) << n;
      continue;
    }
    ASSERT_TRUE(items.find(std::stoi(id))) << n << " " << id;
    EXPECT_EQ(items.count, before + 1) << n;
    // Each success is removed, so the next attempt again starts from an empty place.
    eval("ItemsGround.destroy(" + id + ")");
  }
  EXPECT_TRUE(ranThrough);
  ranThrough = false;
  // Each round creates with no failure armed, then destroys with failure at step n.
  for (long n = 0; !ranThrough && n < 1000; ++n) {
    const std::string id = eval("return " + create);
    const std::string destroyed = attempt("ItemsGround.destroy(" + id + ")", n);
    ranThrough = !failing_allocations::failed();
    consistent(n);
    if (destroyed == "not enough memory") {
      // A destroy that ran out of memory must leave the item in place. It is then destroyed for
      // real, so the next round starts empty.
      ASSERT_TRUE(items.find(std::stoi(id))) << n;
      eval("ItemsGround.destroy(" + id + ")");
      continue;
    }
    EXPECT_EQ(destroyed, "null") << n;
    EXPECT_FALSE(items.find(std::stoi(id))) << n;
    // A completed destroy must also leave the player unaware of the id.
    EXPECT_EQ(player->knownGroundItems.count(std::stoi(id)), 0u) << n;
  }
  EXPECT_TRUE(ranThrough);
}

// A change to a character's record is told to the players afterwards (its
// own client, its viewers, the ground items of its place): wherever memory
// runs out, the call fails with the character as it was or returns as done,
// and the player knows only items of its place.
TEST_F(ItemsGroundApiTest, ACharacterChangeIsWholeOrNothingWhereverMemoryRunsOut) {
  // Each row's call is retried with allocation failure at every step, checking that the call is
  // all or nothing and that the player still knows only items of its place.
  failing_natives::registerAll(host->vm);
  worldServices().log = log.get();
  auto player = join(0);
  // Two items, one in virtual world 0 and one in virtual world 1. The player starts in world 0, so
  // only item 0 should be known to it.
  ASSERT_EQ(eval("return ItemsGround.create({instance = \"ITFO_APPLE\"})"), "0");
  ASSERT_EQ(eval("return ItemsGround.create({instance = \"ITFO_APPLE\", virtualWorld = 1})"), "1");
  ASSERT_EQ(eval("::npc <- createNpc(\"Guard\"); spawnPlayer(::npc); return isPlayerSpawned(::npc)"), "true");
  // One character change. `undo` puts the state back without failure armed, and `before` and
  // `after` are the texts `state` must return around the call.
  struct Row {
    const char* call;
    const char* result;
    const char* undo;   // back to the state before, with no failure
    const char* state;  // what the call changes
    const char* before;
    const char* after;
  } rows[] = {
      {"setPlayerVirtualWorld(0, 1)", "null", "setPlayerVirtualWorld(0, 0)", "getPlayerVirtualWorld(0)", "0", "1"},
      {"unspawnPlayer(0)", "null", "spawnPlayer(0)", "isPlayerSpawned(0)", "true", "false"},
      {"spawnPlayer(0)", "null", "unspawnPlayer(0)", "isPlayerSpawned(0)", "false", "true"},
      {"setPlayerWorld(0, \"OTHER.ZEN\")", "null", "setPlayerWorld(0, getServerWorld())", "getPlayerWorld(0)",
       "NEWWORLD\\NEWWORLD.ZEN", "OTHER.ZEN"},
      {"setPlayerPosition(0, 1, 2, 3)", "null", "setPlayerPosition(0, 0, 0, 0)", "getPlayerPosition(0).x", "0", "1"},
      {"setPlayerName(0, \"Bob\")", "true", "setPlayerName(0, \"Ann\")", "getPlayerName(0)", "Ann", "Bob"},
      {"setPlayerStrength(0, 50)", "null", "setPlayerStrength(0, 10)", "getPlayerStrength(0)", "10", "50"},
      {"setPlayerColor(0, 1, 2, 3)", "null", "setPlayerColor(0, 255, 255, 255)", "getPlayerColor(0).r", "255", "1"},
      {"unspawnPlayer(::npc)", "null", "spawnPlayer(::npc)", "isPlayerSpawned(::npc)", "true", "false"},
      {"spawnPlayer(::npc)", "null", "unspawnPlayer(::npc)", "isPlayerSpawned(::npc)", "false", "true"},
      {"setPlayerPosition(::npc, 1, 2, 3)", "null", "setPlayerPosition(::npc, 0, 0, 0)", "getPlayerPosition(::npc).x",
       "0", "1"},
      {"setPlayerName(::npc, \"Bob\")", "true", "setPlayerName(::npc, \"Guard\")", "getPlayerName(::npc)", "Guard",
       "Bob"},
  };
  const auto attempt = [this](const std::string& call, long n) {
    return failing_natives::callFailingAfter([this](const std::string& code) { return eval(code); }, call, n);
  };
  // These calls set the player's baseline values to match the `before` columns of the name,
  // strength and colour rows.
  eval("setPlayerName(0, \"Ann\"); setPlayerStrength(0, 10); setPlayerColor(0, 255, 255, 255)");
  for (const Row& r : rows) {
    const std::string state = std::string("return ") + r.state;
    // Each row's last, successful run is left in place, and rows are ordered so that most find
    // their `before` already true. Where one does not, as after setPlayerPosition, its `undo`
    // restores it.
    if (eval(state) != r.before) eval(r.undo);
    ASSERT_EQ(eval(state), r.before) << r.call;
    bool ranThrough = false;
    for (long n = 0; !ranThrough && n < 1000; ++n) {
      const std::string result = attempt(r.call, n);
      ranThrough = !failing_allocations::failed();
      // The invariant for every attempt: each item the player knows shares its virtual world, and
      // the player is spawned whenever it knows any item.
      for (const int32_t id : player->knownGroundItems)
        EXPECT_TRUE(player->spawned && items.find(id)->virtualWorld() == player->virtualWorld) << r.call << " " << n;
      if (result == "not enough memory") {
        EXPECT_EQ(eval(state), r.before) << r.call << " " << n;
        continue;
      }
      EXPECT_EQ(result, r.result) << r.call << " " << n;
      EXPECT_EQ(eval(state), r.after) << r.call << " " << n;
      // A success that still saw a failed allocation is undone, so the next, larger n starts from
      // `before` again.
      if (!ranThrough) eval(r.undo);
    }
    EXPECT_TRUE(ranThrough) << r.call;
  }
}

// Two handles from getById are distinct objects (`a == b` is false) that read the same item.
// physicsEnabled takes any value's truth ("no" is true, null is false). getPosition returns a
// separate Vec3, so changing it leaves the item alone. setRotation takes true as 1, so x + z is
// 1.5. A setPosition rejected for its types leaves the position at 4.
TEST_F(ItemsGroundApiTest, HandlesReadAndChangeTheItem) {
  join(0);
  ASSERT_EQ(eval("::a <- ItemsGround.getById(ItemsGround.create({instance = \"ITFO_APPLE\"})); return a.id"), "0");
  drain();
  check({
      {"local b = ItemsGround.getById(0); return (a == b) + \" \" + (a.amount == b.amount) + \" \" + typeof a",
       "false true ItemGround"},
      {"a.physicsEnabled = 1; return a.physicsEnabled", "true"},
      {"a.physicsEnabled = 0; return a.physicsEnabled", "false"},
      {"a.physicsEnabled = \"no\"; return a.physicsEnabled", "true"},
      {"a.physicsEnabled = null; return a.physicsEnabled", "false"},
      {"a.setPosition(4, 5, 6); local p = a.getPosition(); p.x = 100; return a.getPosition().x", "4"},
      {"a.setRotation(true, 0, 0.5); return a.getRotation().x + a.getRotation().z", "1.5"},
      {"a.setPosition(1, 2)", "error: wrong number of parameters"},
      {"a.setPosition(1, 2, 3, 4)", "error: wrong number of parameters"},
      {"a.setPosition(\"x\", 2, 3); return 0", "error: wrong type (float expected, got string)"},
      {"return a.getPosition().x", "4"},
      {"a.id = 5", "error: the index 'id' does not exist"},
      {"a.world = \"x\"", "error: the index 'world' does not exist"},
      {"return a.nothing", "error: the index 'nothing' does not exist"},
      {"return ItemGround()", "error: ItemGround constructing is not allowed"},
      {"return clone a", "error: ItemGround cloning is not allowed"},
      {"return ItemGround.getPosition.call(Vec3())", "error: wrong type (ItemGround expected, got Vec3)"},
      {"class Mine extends ItemGround { constructor() {} } return Mine().id",
       "error: got unconstructed native class (call base.constructor in the constructor of Squirrel classes that "
       "extend native classes)"},
      {"return ItemsGround.getById(1)", "null"},
      {"return ItemsGround.getById(-1)", "null"},
  });
  // The changes go out once, with the next synchronisation pass.
  EXPECT_TRUE(drain().empty());
  // All the setter calls above are sent as one update packet to slot 0.
  flushGroundItemUpdates();
  EXPECT_EQ(idsTo(0), std::vector<uint8_t>{PacketItemGroundUpdate::id});
}

// This fills the container from C++ to kMaxItems. A script create then returns -1 and raises no
// error.
TEST_F(ItemsGroundApiTest, AFullContainerRefusesNewItems) {
  const jvx::DaedalusItem* apple = DaedalusRegistry::findItem("ITFO_APPLE");
  for (int32_t i = 0; i < GroundItemContainer::kMaxItems; ++i)
    createGroundItem(items, apple, 1, false, {}, {}, kWorld, 0);
  EXPECT_EQ(eval("return ItemsGround.create({instance = \"ITFO_APPLE\"})"), "-1");
}

// The item is made in C++ with amount 3 at z = 3, and is the first item, so its id is 0.
TEST_F(ItemsGroundApiTest, DropAndTakeEventsHandTheItemToHandlers) {
  const jvx::DaedalusItem* apple = DaedalusRegistry::findItem("ITFO_APPLE");
  const int32_t id = createGroundItem(items, apple, 3, true, {1, 2, 3}, {}, kWorld, 0);
  const std::shared_ptr<CItemGround> item = items.find(id);
  eval("::seen <- []; ::cancel <- false;"
       " foreach (name in [\"onPlayerDropItem\", \"onPlayerTakeItem\"]) addEventHandler(name, function(pid, item) {"
       " ::seen.push(pid + \" \" + typeof item + \" \" + item.id + \" \" + item.amount); if (::cancel) cancelEvent() })");
  // Each event returns true only when a handler called cancelEvent. Every handler gets the player
  // id and an ItemGround handle to the same item.
  WorldEvents& w = worldEvents();
  EXPECT_FALSE(w.onPlayerDropItem(2, item));
  EXPECT_FALSE(w.onPlayerTakeItem(4, item));
  eval("::cancel = true");
  EXPECT_TRUE(w.onPlayerTakeItem(5, item));
  EXPECT_EQ(eval("local s = \"\"; foreach (x in ::seen) s += x + \";\"; return s"),
            "2 ItemGround 0 3;4 ItemGround 0 3;5 ItemGround 0 3;");
  // A handler's instance keeps the item after the container dropped it.
  eval("::kept <- null; addEventHandler(\"onPlayerDropItem\", function(pid, item) { ::kept = item })");
  // This raises the event again, then removes the item from the container, so only the handler's
  // instance is left holding it.
  w.onPlayerDropItem(1, item);
  items.destroy(id);
  EXPECT_EQ(eval("return ::kept.amount + \" \" + ::kept.getPosition().z"), "3 3");
}

}  // namespace
