// One id space for players and NPCs: players in their connection slots, NPC
// ids after the slots, freed NPC ids reused oldest first; and the manager as
// the network's directory of joined players.
#include <gtest/gtest.h>

#include "world/character_manager.h"
#include "world_test_fixture.h"

using namespace worldtest;

namespace {

// Creates NPCs of the hero instance and returns their ids in creation order.
class CharacterManagerTest : public WorldTest {
 protected:
  std::vector<int32_t> createNpcs(int n) {
    std::vector<int32_t> ids;
    for (int i = 0; i < n; ++i) ids.push_back(manager().createNpc(hero)->id);
    return ids;
  }
};

TEST_F(CharacterManagerTest, NpcIdsFollowTheSlotsAndAreReusedOldestFirst) {
  resetManager(32);
  // With 32 slots, the first NPC ids are 32 and 33. A freed 32 is given out again before any new
  // id.
  EXPECT_EQ(createNpcs(2), (std::vector<int32_t>{32, 33}));
  EXPECT_TRUE(manager().remove(32));
  EXPECT_EQ(createNpcs(1), (std::vector<int32_t>{32}));

  resetManager(8);
  EXPECT_EQ(createNpcs(7), (std::vector<int32_t>{8, 9, 10, 11, 12, 13, 14}));
  EXPECT_TRUE(manager().remove(12));
  EXPECT_TRUE(manager().remove(10));
  // Freed ids come back in the order they were freed, 12 before 10. Only then does a new id, 15,
  // follow, and slotCount() then covers ids 0 to 15.
  EXPECT_EQ(createNpcs(3), (std::vector<int32_t>{12, 10, 15}));
  EXPECT_EQ(manager().slotCount(), 16u);
  EXPECT_EQ(manager().npcs.size(), 8u);
  // A null instance creates nothing.
  EXPECT_EQ(manager().createNpc(nullptr), nullptr);
}

TEST_F(CharacterManagerTest, PlayersTakeTheirConnectionSlot) {
  auto p = join(3);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, 3);
  EXPECT_EQ(manager().get(3), p);
  EXPECT_EQ(manager().getPlayer(3), p);
  EXPECT_EQ(manager().getNpc(3), nullptr);

  struct Case {
    const char* what;
    uint16_t slot;
    jvx::DaedalusNPC* instance;
  } refused[] = {
      {"taken slot", 3, hero},
      {"null instance", 4, nullptr},
      {"beyond the slots", 8, hero},  // the kit's two extra connections
      {"far beyond", 9, hero},
  };
  // Each refusal leaves one player in the list and slot 3's player in place.
  for (const Case& k : refused)
    EXPECT_EQ(manager().createPlayer(nettest::slotAddress(k.slot), k.instance), nullptr) << k.what;
  EXPECT_EQ(manager().players.size(), 1u);
  EXPECT_EQ(manager().get(3), p);  // not replaced

  // A removed player's id is not given to NPCs.
  EXPECT_TRUE(manager().remove(3));
  EXPECT_FALSE(manager().remove(3));
  // The next NPC id is 8, the first after the slots, not the freed 3. Slot 3 can then take a
  // player again.
  EXPECT_EQ(createNpcs(1), (std::vector<int32_t>{8}));
  EXPECT_TRUE(manager().players.empty());
  EXPECT_TRUE(join(3));
}

TEST_F(CharacterManagerTest, LookupsOfIdsWithoutACharacterAreEmpty) {
  join(0);
  const int32_t npc = createNpcs(1)[0];
  EXPECT_TRUE(manager().remove(npc));
  // Ids with nothing behind them: a negative id, an empty player slot, a freed NPC id, one past
  // the last slot, and the int32 extremes.
  const int32_t ids[] = {-1, 1, npc, static_cast<int32_t>(manager().slotCount()), INT32_MAX, INT32_MIN};
  for (int32_t id : ids) {
    EXPECT_EQ(manager().get(id), nullptr) << id;
    EXPECT_EQ(manager().getPlayer(id), nullptr) << id;
    EXPECT_EQ(manager().getNpc(id), nullptr) << id;
    EXPECT_FALSE(manager().remove(id)) << id;
  }
  // An NPC on the next id is found as an NPC and never as a player.
  const int32_t again = createNpcs(1)[0];
  EXPECT_EQ(manager().getPlayer(again), nullptr);
  EXPECT_EQ(manager().getNpc(again)->kind(), CharacterKind::kNpc);
}

TEST_F(CharacterManagerTest, RemovalKeepsTheOtherEntries) {
  for (uint16_t s : {0, 1, 2, 3}) join(s);
  createNpcs(3);
  manager().remove(1);
  manager().remove(9);
  std::vector<int32_t> players, npcs;
  for (auto& p : manager().players) players.push_back(p->id);
  for (auto& n : manager().npcs) npcs.push_back(n->id);
  // The last entry takes the removed one's place: removing 1 from 0, 1, 2, 3 leaves 0, 3, 2, and
  // removing 9 from 8, 9, 10 leaves 8, 10.
  EXPECT_EQ(players, (std::vector<int32_t>{0, 3, 2}));
  EXPECT_EQ(npcs, (std::vector<int32_t>{8, 10}));
  // A removed character lives on while someone holds it.
  auto held = manager().get(0);
  manager().clear();
  // The shared pointer keeps player 0 alive after clear().
  EXPECT_EQ(held->id, 0);
  EXPECT_EQ(manager().slotCount(), 0u);
  EXPECT_TRUE(manager().players.empty());
  EXPECT_TRUE(manager().npcs.empty());
  // The freed id 9 went with its slot: new NPCs count from the slots again.
  ASSERT_TRUE(manager().freeNpcIds.empty());
  // Once cleared and set up again with 8 slots, NPC numbering starts at 8.
  manager().init(8);
  EXPECT_EQ(createNpcs(1), (std::vector<int32_t>{8}));
}

TEST_F(CharacterManagerTest, UniquePlayersByAddressWithPortSerialAndUid) {
  struct Player {
    uint16_t slot;
    uint32_t ip;
    uint16_t port;
    const char* serial;
    const char* uid;
  };
  // The key joins address, port, serial and uid without separators, so two players count as one
  // whenever the joined texts match.
  struct Case {
    const char* what;
    std::vector<Player> players;
    uint32_t want;
  } cases[] = {
      {"none", {}, 0},
      {"same machine, ports differ", {{0, 0x0A000005, 61234, "S", "U"}, {1, 0x0A000005, 61235, "S", "U"}}, 2},
      {"same key twice", {{0, 0x0A000005, 61234, "S", "U"}, {1, 0x0A000005, 61234, "S", "U"}}, 1},
      {"serial differs", {{0, 0x0A000005, 61234, "S", "U"}, {1, 0x0A000005, 61234, "T", "U"}}, 2},
      // The key runs the parts together: "S"+"UX" equals "SU"+"X".
      {"no separators", {{0, 0x0A000005, 61234, "S", "UX"}, {1, 0x0A000005, 61234, "SU", "X"}}, 1},
  };
  for (const Case& k : cases) {
    resetManager(kSlots);
    for (const Player& p : k.players) {
      // Each player sits on its own slot, with the row's address and port.
      auto player = manager().createPlayer({p.ip, p.port, p.slot}, hero);
      player->setClientInfo({"mac", p.serial, p.uid});
    }
    EXPECT_EQ(manager().countUniquePlayers(), k.want) << k.what;
  }
}

TEST_F(CharacterManagerTest, GroupSendsReachTheJoinedPlayers) {
  auto a = join(0);
  auto b = join(2);
  join(5);
  auto npc = manager().createNpc(hero);
  b->markSpawned();
  a->visibleTo = {2, 5};
  npc->visibleTo = {0, 2};

  netkit::SystemAddress address;
  bool spawned = true;
  // findPlayer answers only for joined players: an NPC id and the empty slot 1 both give false.
  EXPECT_FALSE(manager().findPlayer(npc->id, address, spawned));
  EXPECT_FALSE(manager().findPlayer(1, address, spawned));
  ASSERT_TRUE(manager().findPlayer(2, address, spawned));
  EXPECT_EQ(address, nettest::slotAddress(2));
  EXPECT_TRUE(spawned);

  NetStream s;
  s.writeU8(140);
  EXPECT_TRUE(net.sendToAll(s, netkit::LOW_PRIORITY, netkit::RELIABLE, 0));
  EXPECT_TRUE(net.sendToAllExcept(s, netkit::LOW_PRIORITY, netkit::RELIABLE, 0, *a));
  EXPECT_TRUE(net.sendToStreamed(s, netkit::LOW_PRIORITY, netkit::RELIABLE, 0, *a));  // only 2 is spawned
  EXPECT_TRUE(net.sendToStreamed(s, netkit::LOW_PRIORITY, netkit::RELIABLE, 0, *npc));
  std::vector<uint16_t> to;
  for (auto& sent : drain()) to.push_back(sent.to.systemIndex);
  // sendToAll reaches 0, 2 and 5, and all-but-a reaches 2 and 5. a's viewers are 2 and 5, of which
  // only 2 has spawned. The NPC's viewers are 0 and 2, and 0 has not spawned, so only 2 again.
  EXPECT_EQ(to, (std::vector<uint16_t>{0, 2, 5, 2, 5, 2, 2}));
}

}  // namespace
