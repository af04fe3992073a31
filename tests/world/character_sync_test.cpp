// The per-character sync objects: what their periodic passes send and when,
// the change marks, the event packets, and the per-tick pass over all
// characters with handlers that change the world while it runs.
#include "world/character_sync.h"

#include <gtest/gtest.h>

#include <functional>

#include "network/packets/character_packets.h"
#include "network/packets/connection_packets.h"
#include "network/packets/npc_packets.h"
#include "network/packets/player_state_packets.h"
#include "network/packets/player_sync_packets.h"
#include "world/npc_lifecycle.h"
#include "world/player_sync_holder.h"
#include "world_test_fixture.h"

namespace {

using namespace worldtest;
using packettest::decode;

// An NPC action of type 30 that does nothing when finished. The 30 it returns is the second field
// of every onNpcActionSent and onNpcActionFinished event these tests expect, and serialize writes
// only that type as two little-endian bytes.
class TestAction : public INPCAction {
 public:
  uint16_t getType() const override { return 30; }
  void onFinished(NPC&, bool) override {}
  void serialize(PacketNPCActions& packet) const override { packet.actions.writeLe16(30); }
};

// An action whose writing runs script code, as a script action's onSerialize does.
class ScriptedAction : public TestAction {
 public:
  // The callback runs before the base bytes are written. This lets a test destroy the NPC, or make
  // a new one with its id, while the actions packet for that NPC is still being built.
  explicit ScriptedAction(std::function<void()> onSerialize) : onSerialize_(std::move(onSerialize)) {}
  void serialize(PacketNPCActions& packet) const override {
    // An empty std::function is skipped, so a ScriptedAction built without a callback writes
    // exactly like a TestAction.
    if (onSerialize_) onSerialize_();
    TestAction::serialize(packet);
  }

 private:
  std::function<void()> onSerialize_;
};

// Fixture whose helpers tick one sync object at a chosen now and keep only the packets of one id,
// so each check sees only what that single pass sent.
class SyncTest : public WorldTest {
 protected:
  // A spawned player seen by a spawned viewer in slot 7.
  std::shared_ptr<RemotePlayer> seenPlayer(uint16_t slot) {
    auto p = join(slot, "P" + std::to_string(slot));
    // The viewer is joined only on the first call and reused after that, so every seen player
    // shares the one viewer in slot 7 and no second join takes that slot.
    viewer = viewer ? viewer : join(7, "Viewer");
    viewer->spawned = true;
    p->spawned = true;
    // Putting slot 7 in visibleTo is what makes the passes address the viewer; the tests then
    // check 7 as the receiver's system index.
    p->visibleTo.insert(7);
    return p;
  }
  // Packets with this id among those sent.
  static std::vector<nettest::Sent> only(const std::vector<nettest::Sent>& sent, uint8_t id) {
    std::vector<nettest::Sent> out;
    // An empty send is skipped before bytes[0] is read, since reading it would index past the end.
    for (const auto& s : sent)
      if (!s.bytes.empty() && s.bytes[0] == id) out.push_back(s);
    return out;
  }
  // drain() returns everything sent since its last call, so the result holds only this pass's
  // packets as long as the previous step drained too.
  std::vector<nettest::Sent> tickAt(NPCSync& sync, uint64_t now) {
    sync.tick(now);
    return drain();
  }

  std::shared_ptr<RemotePlayer> viewer;
};

// A pass's pacing: due `period` ms after its last mark, however long ago
// that was; a mark newer than the now it is asked with was just made.
TEST(SyncPacerTest, DueOnceThePeriodHasPassedSinceTheLastMark) {
  // half is 2^31 and wrap is 2^32. Traced with the 200 ms period: 1000 to 1199 is 199 ms, so not
  // due, and 1200 is due. wrap - 100 to wrap + 99 is also 199 ms across the wrap, and 1000 to 1000
  // + wrap + 100 is still due. From 1000 to 998 the mark lies in the future, so it is not due.
  const uint64_t half = 0x80000000u, wrap = uint64_t{1} << 32;
  const struct Row {
    uint64_t marked, now;
    bool due;
  } rows[] = {
      {1000, 1199, false},
      {1000, 1200, true},
      {wrap - 100, wrap + 99, false},  // across the 32-bit clock's wrap
      {wrap - 100, wrap + 100, true},
      {1000, 1000 + half, true},
      {1000, 1000 + wrap + 100, true},
      {1000, 998, false},
      {wrap + 1000, wrap + 998, false},
  };
  for (const Row& r : rows) {
    // A fresh pacer per row, checked before any mark, shows that a pacer never marked is due at
    // any now.
    SyncPacer pacer;
    EXPECT_TRUE(pacer.due(r.now, 200)) << "never marked";
    pacer.mark(r.marked);
    EXPECT_EQ(pacer.due(r.now, 200), r.due) << r.marked << " -> " << r.now;
  }
}

// Setting 50 and then going back clears the strength bit instead of leaving it set, so the pass at
// 1000 has no state packet to send.
TEST_F(SyncTest, AValueChangedAndBackBeforeThePassSendsNothing) {
  auto p = seenPlayer(1);
  p->sync.trackStrength(50);
  p->sync.trackStrength(10);  // the last sent value
  EXPECT_EQ(p->sync.changeMask, 0u);
  EXPECT_TRUE(only(tickAt(p->sync, 1000), packets::kPlayerState).empty());
}

// The first pass at 1000 is due at once and sends only the strength bit. The dexterity change then
// waits until 1200, 200 ms after that send, and the pass at 1199 sends nothing.
TEST_F(SyncTest, PlayerStateGoesToViewersAtMostEvery200Ms) {
  auto p = seenPlayer(1);
  p->attributes.strength = 50;
  p->sync.trackStrength(50);
  auto sent = only(tickAt(p->sync, 1000), packets::kPlayerState);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to.systemIndex, 7);
  PacketPlayerState state;
  ASSERT_TRUE(decode(sent[0].bytes, state));
  EXPECT_EQ(state.mask, 1ull << PlayerSync::kStrengthBit);

  p->attributes.dexterity = 30;
  p->sync.trackDexterity(30);
  EXPECT_TRUE(only(tickAt(p->sync, 1199), packets::kPlayerState).empty()) << "199 ms after the last";
  EXPECT_EQ(only(tickAt(p->sync, 1200), packets::kPlayerState).size(), 1u);
  // The value just sent is the new reference.
  p->sync.trackDexterity(30);
  EXPECT_EQ(p->sync.changeMask, 0u);
}

// At 1000 nothing goes out while the player is unspawned, but both bits stay marked. At 1001, only
// 1 ms later, the packet goes out, so the held pass did not start the 200 ms wait.
TEST_F(SyncTest, AnUnspawnedPlayerKeepsItsChangesUntilItSpawns) {
  auto p = seenPlayer(1);
  p->spawned = false;
  p->sync.trackMaxHealth(99);
  p->sync.trackOverlay(5, true);
  EXPECT_TRUE(only(tickAt(p->sync, 1000), packets::kPlayerState).empty());
  p->spawned = true;
  auto sent = only(tickAt(p->sync, 1001), packets::kPlayerState);
  ASSERT_EQ(sent.size(), 1u);
  PacketPlayerState state;
  ASSERT_TRUE(decode(sent[0].bytes, state));
  EXPECT_EQ(state.mask, (1ull << PlayerSync::kMaxHealthBit) | (1ull << PlayerSync::kOverlaysBit));
  // Unspawning drops what is pending.
  p->sync.trackMaxMana(77);
  p->sync.unspawn();
  EXPECT_EQ(p->sync.changeMask, 0u);
}

// Unlike the unspawned case, a spawned player with an empty visibleTo has its bits cleared by the
// pass even though no state packet is sent, so a later pass has nothing of them to send.
TEST_F(SyncTest, ChangesNobodySeesAreConsumedWithoutAPacket) {
  auto p = join(1, "Alone");
  p->spawned = true;
  p->sync.trackStrength(40);
  EXPECT_TRUE(only(tickAt(p->sync, 1000), packets::kPlayerState).empty());
  EXPECT_EQ(p->sync.changeMask, 0u);
}

// After resetState and markRespawned the sent mask is exactly kInstanceChanged and changeMask is
// zero afterwards. The pass consumes the respawn mark without putting it in the packet.
TEST_F(SyncTest, TheRespawnMarkNeverGoesOnTheWire) {
  auto p = seenPlayer(1);
  p->sync.resetState();
  p->sync.markRespawned();
  auto sent = only(tickAt(p->sync, 1000), packets::kPlayerState);
  ASSERT_EQ(sent.size(), 1u);
  PacketPlayerState state;
  ASSERT_TRUE(decode(sent[0].bytes, state));
  EXPECT_EQ(state.mask, PlayerSync::kInstanceChanged);
  EXPECT_EQ(p->sync.changeMask, 0u);
}

// Applying overlay 5 twice keeps one pending entry, and removing it before a pass deletes that
// entry instead of queueing a removal. A face animation started and stopped leaves no bit.
TEST_F(SyncTest, OverlaysAndFaceAnimationsCancelOut) {
  auto p = seenPlayer(1);
  p->sync.trackOverlay(5, true);
  p->sync.trackOverlay(5, true);
  EXPECT_EQ(p->sync.pendingOverlays.size(), 1u);
  p->sync.trackOverlay(5, false);
  EXPECT_TRUE(p->sync.pendingOverlays.empty());
  p->sync.trackFaceAni(3, true);
  p->sync.trackFaceAni(3, false);
  EXPECT_EQ(p->sync.changeMask, 0u);
}

// Each equipment slot has its own bit counted from kEquipmentBit, so slot 1 sets kEquipmentBit +
// 1. The bit follows whether the slot's item differs from the last one sent, which is why
// unequipping the sword and then equipping null ends at zero.
TEST_F(SyncTest, EquipmentMarksFollowTheLastSentItems) {
  auto p = seenPlayer(1);
  jvx::DaedalusItem sword;
  p->sync.trackEquipped(1, &sword);
  EXPECT_EQ(p->sync.changeMask, 1ull << (PlayerSync::kEquipmentBit + 1));
  p->sync.trackUnequipped(1, &sword);  // the sword left again: nothing differs
  p->sync.trackEquipped(1, nullptr);
  EXPECT_EQ(p->sync.changeMask, 0u);
  p->sync.trackEquipped(16, &sword);  // no such slot
  p->sync.trackHandItem(2, &sword);   // no such hand
  EXPECT_EQ(p->sync.changeMask, 0u);
}

// Name and colour go out in one character info packet carrying both flags, sent to each joined
// player, so P1 and the viewer make two. The next packet is held until 1500, 500 ms after the send
// at 1000. A name changed away and back before the pass at 3000 sends nothing.
TEST_F(SyncTest, NameAndColourGoOutTogetherAtMostEvery500Ms) {
  auto p = seenPlayer(1);
  p->name = "Renamed";
  p->sync.nameChanged(p->name);
  p->color = zCOLOR(1, 2, 3, 255);
  p->sync.colorChanged(p->color);
  auto sent = only(tickAt(p->sync, 1000), packets::kCharacterInfo);
  ASSERT_EQ(sent.size(), 2u) << "to every player";
  PacketCharacterInfo info;
  ASSERT_TRUE(decode(sent[0].bytes, info));
  EXPECT_EQ(info.flags, PacketCharacterInfo::kName | PacketCharacterInfo::kColor);
  EXPECT_EQ(info.name, "Renamed");

  p->name = "Again";
  p->sync.nameChanged(p->name);
  EXPECT_TRUE(only(tickAt(p->sync, 1499), packets::kCharacterInfo).empty());
  EXPECT_EQ(only(tickAt(p->sync, 1500), packets::kCharacterInfo).size(), 2u);

  p->sync.nameChanged("Other");
  p->sync.nameChanged("Again");  // undone before the pass
  EXPECT_TRUE(only(tickAt(p->sync, 3000), packets::kCharacterInfo).empty());
}

// 255 advances to 0 on the teleport. The packet goes first to the player itself in slot 1 and then
// to the viewer in slot 7, with type 0 and the waypoint name as target.
TEST_F(SyncTest, TeleportCarriesTheAdvancedGenerationAcrossTheWrap) {
  auto p = seenPlayer(1);
  p->sync.generation = 255;
  p->sync.sendTeleport("WP_START");
  EXPECT_EQ(p->sync.generation, 0);
  auto sent = only(drain(), packets::kPlayerTeleport);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].to.systemIndex, 1) << "the player itself first";
  EXPECT_EQ(sent[1].to.systemIndex, 7);
  PacketPlayerTeleport t;
  ASSERT_TRUE(decode(sent[0].bytes, t));
  EXPECT_EQ(t.body.type, 0);
  EXPECT_EQ(t.body.target, "WP_START");
}

// With no viewer the pass sends nothing and leaves both actions waiting. Once slot 7 sees the NPC,
// one actions packet carries both and each is reported sent, numbered 0 and 1 in push order, then
// held as pending.
TEST_F(SyncTest, NpcActionsWaitForAViewerAndFailWhenTheNpcDies) {
  auto npc = manager().createNpc(hero);
  ASSERT_TRUE(npc);
  npc->spawned = true;
  npc->actions.push(std::make_shared<TestAction>());
  npc->actions.push(std::make_shared<TestAction>());
  tickAt(npc->sync, 1000);
  EXPECT_TRUE(events.seen.empty()) << "nobody sees it: nothing is sent";
  EXPECT_EQ(npc->actions.waiting.size(), 2u);

  viewer = join(7, "Viewer");
  viewer->spawned = true;
  npc->visibleTo.insert(7);
  auto sent = only(tickAt(npc->sync, 1250), packets::kNPCActions);
  EXPECT_EQ(sent.size(), 1u);
  const std::string id = std::to_string(npc->id);
  EXPECT_EQ(events.seen, (std::vector<std::string>{"onNpcActionSent(" + id + ",30,0)",
                                                   "onNpcActionSent(" + id + ",30,1)"}));
  EXPECT_EQ(npc->actions.pending.size(), 2u);

  events.seen.clear();
  npc->actions.push(std::make_shared<TestAction>());
  // Health 0 fails every action at once, the pending ones and the one still waiting alike. Each is
  // reported finished in push order with 0 as the last field.
  npc->sync.trackHealth(0);
  EXPECT_EQ(events.seen, (std::vector<std::string>{"onNpcActionFinished(" + id + ",30,0,0)",
                                                   "onNpcActionFinished(" + id + ",30,1,0)",
                                                   "onNpcActionFinished(" + id + ",30,2,0)"}));
  EXPECT_TRUE(npc->actions.pending.empty());
  EXPECT_TRUE(npc->actions.waiting.empty());
}

// All three actions go out in one pass. The handler clears the actions right after the report of
// number 1, so number 2 is reported finished without ever being reported sent.
TEST_F(SyncTest, AnActionReportedFinishedIsNeverReportedSentAfterwards) {
  auto npc = manager().createNpc(hero);
  npc->spawned = true;
  for (int i = 0; i < 3; ++i) npc->actions.push(std::make_shared<TestAction>());
  viewer = join(7, "Viewer");
  viewer->spawned = true;
  npc->visibleTo.insert(7);
  const std::string id = std::to_string(npc->id);
  events.handler = [&](const std::string& name) {
    // The event is already at the back of events.seen when the handler runs, which is how the
    // handler tells which action was just reported.
    if (name == "onNpcActionSent" && events.seen.back() == "onNpcActionSent(" + id + ",30,1)")
      npc->facade.clearActions();
  };
  tickAt(npc->sync, 1000);
  EXPECT_EQ(events.seen, (std::vector<std::string>{
                             "onNpcActionSent(" + id + ",30,0)", "onNpcActionSent(" + id + ",30,1)",
                             "onNpcActionFinished(" + id + ",30,0,0)", "onNpcActionFinished(" + id + ",30,1,0)",
                             "onNpcActionFinished(" + id + ",30,2,0)"}));
  EXPECT_TRUE(npc->actions.pending.empty());
  ASSERT_EQ(npc->actions.waiting.size(), 1u);  // the clear-queue action, for the next pass
  // The clear action takes the next number after the three pushed ones, 3.
  EXPECT_EQ(npc->actions.waiting.front().id.value(), 3);
}

// Script code run while the waiting actions are written, or by the first
// onNpcActionSent, destroys the NPC, and perhaps makes a new one that takes
// its id. Destroying an NPC drops its actions unreported: none is reported
// sent on the gone NPC, nor on the new one, which never had them.
TEST_F(SyncTest, NoActionIsReportedSentOnceItsNpcIsGone) {
  struct Case {
    const char* name;
    bool whileWritten;  // else in the first onNpcActionSent
    bool recreate;
    int reported;       // onNpcActionSent events
  };
  const Case cases[] = {
      {"destroyed while written", true, false, 0},
      {"destroyed and recreated while written", true, true, 0},
      {"destroyed when the first is reported", false, false, 1},
      {"destroyed and recreated when the first is reported", false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // TearDown and SetUp give each case a new world and manager, so no NPC or id from an earlier
    // case is left behind.
    TearDown();
    SetUp();
    viewer = join(7, "Viewer");
    viewer->spawned = true;
    // Held by the manager only, as in the server: the pass takes no share.
    RemoteNPC* npc = createServerNpc(hero, "N", "WORLD").get();
    // npc must not be touched once destroyServerNpc has run, so the id is copied now and used in
    // its place afterwards.
    const int32_t id = npc->id;
    npc->spawned = true;
    npc->visibleTo.insert(7);
    std::shared_ptr<RemoteNPC> recreated;
    bool destroyed = false;
    // The flag lets the destroy run at most once per case, whichever hook reaches it first.
    auto destroy = [&] {
      if (destroyed) return;
      destroyed = true;
      // Recreation happens only when the destroy succeeded and the case asks for it. The new NPC
      // is spawned and seen by slot 7, so a pass could send for it.
      if (!destroyServerNpc(id) || !c.recreate) return;
      recreated = createServerNpc(hero, "Fresh", "WORLD");
      recreated->spawned = true;
      recreated->visibleTo.insert(7);
    };
    npc->actions.push(std::make_shared<ScriptedAction>([&] {
      if (c.whileWritten) destroy();
    }));
    npc->actions.push(std::make_shared<TestAction>());
    events.handler = [&](const std::string& name) {
      if (name == "onNpcActionSent" && !c.whileWritten) destroy();
    };
    drain();
    events.seen.clear();
    // The whole per-tick pass over the manager runs, not only this NPC's sync, so the destroy and
    // the recreation happen inside the loop over all characters.
    CPlayerSync().tick(net, manager(), 1000);
    // Zero or one report of action 0, depending on the case.
    const std::vector<std::string> sent(c.reported, "onNpcActionSent(" + std::to_string(id) + ",30,0)");
    EXPECT_EQ(events.seen, sent);
    // Written for the gone NPC, they go to nobody.
    EXPECT_EQ(only(drain(), packets::kNPCActions).empty(), c.whileWritten);
    if (c.recreate) {
      ASSERT_TRUE(recreated);
      EXPECT_EQ(recreated->id, id);
      EXPECT_TRUE(recreated->actions.waiting.empty());
      EXPECT_TRUE(recreated->actions.pending.empty());
    }
    // Cleared so the handler, which captures this case's locals by reference, does not outlive the
    // loop iteration.
    events.handler = nullptr;
  }
}

// The same when the actions fail (death, unspawn, the reset of a respawn or
// instance change) and a handler of the first report destroys the NPC: the
// rest go unreported.
TEST_F(SyncTest, NoActionIsReportedFailedOnceItsNpcIsGone) {
  struct Case {
    const char* name;
    std::function<void(RemoteNPC&)> fail;
  };
  const Case cases[] = {
      {"killed", [](RemoteNPC& n) { n.sync.trackHealth(0); }},
      {"reset", [](RemoteNPC& n) { n.sync.resetState(); }},
      {"unspawned", [](RemoteNPC& n) { n.sync.unspawn(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case makes a new NPC in the same world; the returned shared_ptr keeps the object alive
    // after the handler removes it from the server.
    auto npc = createServerNpc(hero, "N", "WORLD");
    const int32_t id = npc->id;
    for (int i = 0; i < 3; ++i) npc->actions.push(std::make_shared<TestAction>());
    events.seen.clear();
    events.handler = [&](const std::string& name) {
      // The first finished report destroys the NPC; the single expected event shows that actions 1
      // and 2 go unreported.
      if (name == "onNpcActionFinished") destroyServerNpc(id);
    };
    c.fail(*npc);
    // Cleared before the next case so this destroy handler does not fire on that case's NPC.
    events.handler = nullptr;
    EXPECT_EQ(events.seen, std::vector<std::string>{"onNpcActionFinished(" + std::to_string(id) + ",30,0,0)"});
  }
}

// A fresh NPC with no viewer still has its generation advanced once by each forced send, position
// and then rotation, reaching 2, while no position packet goes out.
TEST_F(SyncTest, NpcForcedPositionAdvancesTheGenerationEvenUnseen) {
  auto npc = manager().createNpc(hero);
  npc->sync.sendPosition(zVEC3{1, 2, 3});
  npc->sync.sendRotation(90, true);
  EXPECT_EQ(npc->sync.generation, 2);
  EXPECT_TRUE(only(drain(), packets::kCharacterPosition).empty());
}

TEST_F(SyncTest, ThePassSkipsCharactersRemovedWhileItRuns) {
  auto a = join(1, "A");
  auto b = join(2, "B");
  auto npc = manager().createNpc(hero);
  // A respawn handler that destroys the other player and an NPC mid-pass.
  a->attributes.health = 0;
  a->deathTime = 0;
  b->attributes.health = 0;
  b->deathTime = 0;
  int respawns = 0;
  // The first respawn removes player 2 and the NPC and creates another NPC. Had B been ticked
  // first it would remove itself and A would still respawn, so a single respawn means A ran first
  // and B, gone by then, was skipped.
  events.handler = [&](const std::string& name) {
    if (name != "onPlayerRespawn") return;
    ++respawns;
    manager().remove(2);
    manager().remove(npc->id);
    manager().createNpc(hero);
  };
  CPlayerSync pass;
  pass.tick(net, manager(), 50000);
  EXPECT_EQ(respawns, 1) << "the removed player is not ticked";
}

// The first tick sends one server rate packet whose tick count is 1, and runs the step given to
// the holder once.
TEST_F(SyncTest, TheHolderSendsTheRateOnItsFirstTick) {
  join(1, "A");
  int gameTimes = 0;
  PlayerSyncHolder holder(net, PlayerSyncSteps{[&] { ++gameTimes; }});
  holder.tick(123);
  auto sent = only(drain(), packets::kServerFps);
  ASSERT_EQ(sent.size(), 1u);
  PacketServerFps fps;
  ASSERT_TRUE(decode(sent[0].bytes, fps));
  EXPECT_EQ(fps.ticks, 1);
  EXPECT_EQ(gameTimes, 1);
}

}  // namespace
