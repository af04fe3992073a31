// A connected player's own behaviour (respawn, world change, hand items) and
// the server-side NPC's respawn, with a recording streamer.
#include <gtest/gtest.h>

#include "network/packets/player_state_packets.h"
#include "world/remote_npc.h"
#include "world/remote_player.h"
#include "world_test_fixture.h"

using namespace worldtest;

namespace {

// Records each streamer call as text so tests can compare the order of calls and whether notify
// was set. remove always reports success.
class RecordingStreamer : public CharacterStreaming {
 public:
  bool remove(NPC& character, Network&, bool notify) override {
    calls.push_back("remove(" + std::to_string(character.id) + (notify ? ",notify)" : ")"));
    return true;
  }
  void updateVisibleFor(RemotePlayer& player, Network&) override {
    calls.push_back("updateVisibleFor(" + std::to_string(player.id) + ")");
  }
  std::vector<std::string> calls;
};

// Installs the recording streamer and gives the hero 100 maximum health, which a respawn restores.
// The player joins in slot 2.
class RemotePlayerTest : public WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    worldServices().streamer = &streamer;
    hero->max_health = 100;
    player = join(2);
    drain();
  }
  // The player dead at `fakeNow`, spawned or not.
  void kill(bool spawned) {
    // Marks the model spawned and posts the spawn, so the network thread's peer state also reads
    // spawned.
    if (spawned) {
      player->markSpawned();
      player->sync.spawn();
    }
    // Death at fakeNow starts the respawn wait. The clear leaves only later events for the test.
    player->setHealth(0);
    drain();
    events.seen.clear();
  }
  RecordingStreamer streamer;
  std::shared_ptr<RemotePlayer> player;
};

TEST_F(RemotePlayerTest, IsItsConnection) {
  EXPECT_EQ(player->kind(), CharacterKind::kPlayer);
  EXPECT_EQ(player->getSystemAddress(), nettest::slotAddress(2));
  EXPECT_EQ(player->context, (std::array<int32_t, 2>{-1, -1}));
  player->cameraPosition = {1, 2, 3};
  EXPECT_EQ(player->getViewPosition().y, 2.0f);
}

TEST_F(RemotePlayerTest, RespawnSendsTheNewGenerationAndUnspawns) {
  const uint64_t died = 0xFFFFF000u;  // the wait crosses the 32-bit clock's wrap
  fakeNow = died;
  kill(true);
  // One millisecond short of the 10000 ms wait.
  player->tick(died + 9999);
  EXPECT_TRUE(drain().empty());
  player->tick(died + 10000);
  const auto sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, packettest::hex("9B 01"));  // kPlayerRespawn, generation 1
  EXPECT_EQ(sent[0].to, nettest::slotAddress(2));
  EXPECT_EQ(sent[0].priority, netkit::LOW_PRIORITY);
  EXPECT_EQ(sent[0].reliability, netkit::RELIABLE_ORDERED);
  EXPECT_EQ(sent[0].channel, 0);
  EXPECT_EQ(player->sync.generation, 1);
  // The network thread's sync context takes the new generation.
  EXPECT_EQ(net.threadState().peers[2].syncContext, 1);
  EXPECT_FALSE(net.threadState().peers[2].spawned);  // the unspawn command ran
  EXPECT_FALSE(player->spawned);
  EXPECT_EQ(player->attributes.health, 100);
  // With no handler spawning the player again, it ends unspawned and carries no respawned mark.
  EXPECT_EQ(player->sync.changeMask & PlayerSync::kRespawned, 0u);
  EXPECT_EQ(events.seen, (std::vector<std::string>{"onPlayerRespawn(2)"}));
  EXPECT_EQ(streamer.calls, (std::vector<std::string>{"updateVisibleFor(2)"}));
  // Alive again: no further respawn.
  player->tick(died + 30000);
  EXPECT_TRUE(drain().empty());
}

// A handler that spawns the player inside onPlayerRespawn keeps it on its viewers and leaves the
// respawned and instance-changed marks for the next state.
TEST_F(RemotePlayerTest, RespawnHandlerThatSpawnsKeepsThePlayerAndMarksTheRespawn) {
  kill(true);
  events.handler = [&](const std::string& e) {
    if (e == "onPlayerRespawn") player->markSpawned();
  };
  player->respawn();
  drain();
  EXPECT_TRUE(player->spawned);
  EXPECT_TRUE(net.threadState().peers[2].spawned);  // no unspawn command
  EXPECT_NE(player->sync.changeMask & PlayerSync::kRespawned, 0u);
  EXPECT_NE(player->sync.changeMask & PlayerSync::kInstanceChanged, 0u);
}

TEST_F(RemotePlayerTest, RespawnOfAnUnspawnedPlayerMarksTheRespawn) {
  kill(false);
  player->respawn();
  drain();
  EXPECT_NE(player->sync.changeMask & PlayerSync::kRespawned, 0u);
}

// The respawn handler removes the player. tick must not touch it afterwards, and the player is
// destroyed once the local lock is gone.
TEST_F(RemotePlayerTest, RespawnHandlerMayDestroyThePlayer) {
  kill(true);
  events.handler = [&](const std::string& e) {
    if (e == "onPlayerRespawn") manager().remove(2);
  };
  std::weak_ptr<RemotePlayer> weak = player;
  player.reset();  // the manager holds the only reference
  weak.lock()->tick(fakeNow + 10000);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(manager().get(2), nullptr);
}

// Handlers destroy, create and change characters while a setter runs, with
// the manager as the only owner of the character.
TEST_F(RemotePlayerTest, HandlersMayDestroyTheCharacterInsideItsSetters) {
  // Each case names the event at which the handler removes player 4, creates NPCs and rejoins slot
  // 4. The setter must return safely while the old object expires and a new player holds the slot.
  struct Case {
    const char* what;
    const char* event;
    std::function<void(RemotePlayer&)> call;
  } cases[] = {
      {"death", "onPlayerChangeHealth", [](RemotePlayer& p) { p.setHealth(0); }},
      {"dead handler", "onPlayerDead", [](RemotePlayer& p) { p.setHealth(0); }},
      {"face animation", "onPlayerToggleFaceAni", [](RemotePlayer& p) {
         p.playFaceAni(1, 0);
         p.playFaceAni(2, 0);
       }},
      {"hand item", "onPlayerEquipHandItem", [](RemotePlayer& p) { p.setHandItem(0, nullptr); }},
  };
  for (const Case& k : cases) {
    resetManager(kSlots);
    std::weak_ptr<RemotePlayer> weak = join(4);
    jvx::DaedalusItem torch;
    // A torch in hand 0 makes setHandItem(0, nullptr) a real change, so its event fires.
    weak.lock()->handItems[0] = &torch;
    events.handler = [&](const std::string& e) {
      if (e != k.event) return;
      manager().remove(4);
      for (int i = 0; i < 40; ++i) manager().createNpc(hero)->setPosition({1, 2, 3});  // the lists grow
      join(4);  // a new player in the same slot
    };
    k.call(*weak.lock());
    events.handler = nullptr;
    EXPECT_TRUE(weak.expired()) << k.what;
    EXPECT_NE(manager().get(4), nullptr) << k.what;
  }
}

// Setting the same item again raises no event, and slot 2 raises none. setInstance(nullptr) fails
// and keeps the hands. A real instance empties both hands without events but keeps the spell
// setup.
TEST_F(RemotePlayerTest, InstanceSwitchEmptiesTheHandsSilently) {
  jvx::DaedalusItem torch;
  torch.name = "ITLSTORCH";
  player->setHandItem(0, &torch);
  player->setHandItem(1, &torch);
  player->setHandItem(1, &torch);
  player->setHandItem(2, &torch);
  player->setSpellSetup(&torch);
  player->setSpellSetup(&torch);
  EXPECT_EQ(events.seen, (std::vector<std::string>{"onPlayerEquipHandItem(2,0,ITLSTORCH)",
                                                    "onPlayerEquipHandItem(2,1,ITLSTORCH)",
                                                    "onPlayerSpellSetup(2,ITLSTORCH)"}));
  events.seen.clear();
  EXPECT_FALSE(player->setInstance(nullptr));
  EXPECT_EQ(player->handItems[0], &torch);
  EXPECT_TRUE(player->setInstance(hero));
  EXPECT_EQ(player->handItems[0], nullptr);
  EXPECT_EQ(player->handItems[1], nullptr);
  EXPECT_EQ(player->spellSetup, &torch);
  EXPECT_TRUE(events.seen.empty());
}

// A world change removes the player from the streamer with notices to its viewers.
TEST_F(RemotePlayerTest, WorldChangeLeavesTheStreamerWithNotices) {
  player->setWorld("NEWWORLD.ZEN");
  EXPECT_EQ(player->world, "NEWWORLD.ZEN");
  EXPECT_EQ(streamer.calls, (std::vector<std::string>{"remove(2,notify)"}));
}

TEST_F(RemotePlayerTest, SyncObjectPostsSpawnsAndGenerations) {
  EXPECT_TRUE(player->sync.spawn());
  drain();
  EXPECT_TRUE(net.threadState().peers[2].spawned);
  player->sync.generation = 255;
  // The one-byte generation wraps from 255 to 0.
  player->sync.nextGeneration();
  EXPECT_EQ(player->sync.generation, 0);
  // Bit 40 checks that unspawn clears the full 64-bit mask.
  player->sync.changeMask = PlayerSync::kRespawned | (1ull << 40);
  player->sync.pendingOverlays[3] = true;
  EXPECT_TRUE(player->sync.unspawn());
  drain();
  EXPECT_FALSE(net.threadState().peers[2].spawned);
  EXPECT_EQ(net.threadState().peers[2].syncContext, 0);
  EXPECT_EQ(player->sync.changeMask, 0u);
  EXPECT_TRUE(player->sync.pendingOverlays.empty());
  // Without a network, spawn fails, but the generation still advances.
  worldServices().network = nullptr;
  EXPECT_FALSE(player->sync.spawn());
  player->sync.nextGeneration();
  EXPECT_EQ(player->sync.generation, 1);
}

}  // namespace
