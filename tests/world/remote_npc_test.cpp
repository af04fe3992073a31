// A server-side NPC's respawn: its own instance back with full attributes,
// the readied spell and animation reset, its queued actions failed, and
// whether it leaves its viewers or stays marked as respawned; and the
// automatic respawn after the respawn time.
#include "world/remote_npc.h"

#include <gtest/gtest.h>

#include "world/npc_actions.h"
#include "world_test_fixture.h"

namespace {

using namespace worldtest;

class RemoteNpcTest : public WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    jvx::DaedalusNPC wolf;
    wolf.name = "WOLF";
    wolf.index = 77;
    wolf.max_health = 120;
    wolf.strength = 30;
    DaedalusRegistry::addNpc(wolf);
    npc = manager().createNpc(DaedalusRegistry::findNpc("WOLF"));
    net.postCommand(std::make_shared<NetActivateNPCCommand>(npc->id));
    drain();
  }

  // A dead wolf that used a mob, held a spell, played an animation and has
  // one pending (id 0) and one waiting (id 1) action.
  void killWithState() {
    npc->animation = 5;
    npc->readiedSpell = 3;
    npc->mobName = "BENCH";
    npc->mobState = 1;
    npc->overlays = {2};
    npc->actions.push(std::make_shared<NPCPlayAniAction>());
    npc->actions.flush();
    npc->actions.push(std::make_shared<NPCRemoveWeaponAction>());
    npc->setHealth(0);
    events.seen.clear();
  }

  std::shared_ptr<RemoteNPC> npc;
};

TEST_F(RemoteNpcTest, RespawnTable) {
  struct Case {
    const char* name;
    bool spawnedBefore;
    bool handlerSpawnsAgain;
    bool spawnedAfter;
    bool respawnMark;
  };
  const std::vector<Case> cases = {
      {"not spawned", false, false, false, true},
      {"spawned, no handler", true, false, false, false},
      {"spawned, the handler spawns it again", true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    killWithState();
    const uint8_t generation = npc->sync.generation;
    if (c.spawnedBefore) {
      npc->spawned = true;
      net.threadState().peers[npc->id].spawn();
    }
    events.handler = [&](const std::string& name) {
      if (name == "onPlayerRespawn" && c.handlerSpawnsAgain) npc->markSpawned();
    };
    npc->respawn();
    drain();

    EXPECT_EQ(npc->instance, DaedalusRegistry::findNpc("WOLF")) << "keeps its own instance";
    EXPECT_EQ(npc->attributes.health, 120);
    EXPECT_EQ(npc->attributes.strength, 30);
    EXPECT_EQ(npc->readiedSpell, 255);
    EXPECT_EQ(npc->animation, -1);
    EXPECT_EQ(npc->mobName, "BENCH");
    EXPECT_EQ(npc->mobState, 1);
    EXPECT_TRUE(npc->overlays.empty());
    EXPECT_EQ(npc->sync.generation, static_cast<uint8_t>(generation + 1));
    EXPECT_TRUE(npc->actions.waiting.empty());
    EXPECT_TRUE(npc->actions.pending.empty());
    EXPECT_EQ(npc->actions.lastId().value(), 1);
    const std::string id = std::to_string(npc->id);
    EXPECT_EQ(events.seen, (std::vector<std::string>{"onNpcActionFinished(" + id + ",3,0,0)",
                                                     "onNpcActionFinished(" + id + ",12,1,0)",
                                                     "onPlayerRespawn(" + id + ")"}));
    EXPECT_EQ(npc->spawned, c.spawnedAfter);
    EXPECT_EQ((npc->sync.changeMask & NPCRemoteSync::kRespawned) != 0, c.respawnMark);
    // Without the handler's spawn the viewers drop the NPC.
    EXPECT_EQ(net.threadState().peers[npc->id].spawned, c.spawnedBefore && c.spawnedAfter);
  }
}

TEST_F(RemoteNpcTest, RespawnsOnItsOwnAfterTheRespawnTime) {
  npc->respawnTime = 5000;
  fakeNow = 0xFFFFF000u;  // the wait crosses the clock's wrap
  npc->setHealth(0);
  npc->tick(fakeNow + 4999);
  EXPECT_EQ(npc->attributes.health, 0);
  npc->tick(fakeNow + 5000);
  EXPECT_EQ(npc->attributes.health, 120);

  npc->respawnTime = 0;  // no automatic respawn
  npc->setHealth(0);
  npc->tick(fakeNow + 100000);
  EXPECT_EQ(npc->attributes.health, 0);
}

TEST_F(RemoteNpcTest, ViewsOfAnNpc) {
  auto other = manager().createNpc(hero);
  EXPECT_TRUE(npc->getVisibleList().empty());
  EXPECT_EQ(&npc->getVisibleList(), &other->getVisibleList());
  EXPECT_TRUE(npc->getSystemAddress() == netkit::kUnassignedAddress);
  EXPECT_EQ(npc->kind(), CharacterKind::kNpc);
}

}  // namespace
