// What an NPC's host reports: finished actions (oldest first, up to each
// reported id), weapon mode and animation, the action handles for the
// network thread, movement with its generation check, and reports from
// anybody but the current host ignored.
#include "world/npc_handlers.h"

#include <gtest/gtest.h>

#include <cmath>

#include "world/npc_actions.h"
#include "world/npc_hosts.h"
#include "world_test_fixture.h"

namespace {

using namespace worldtest;
using Lines = std::vector<std::string>;
using Entry = PacketNPCStateClient::Entry;

// Players 1 and 2 join and are marked spawned. Every NPC is made by addNpc, so it starts spawned,
// visible to both players, activated, and hosted by player 1.
class NpcHandlersTest : public WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    host = join(1, "Host");
    other = join(2, "Other");
    host->spawned = other->spawned = true;
    npc = addNpc();
  }

  std::shared_ptr<RemoteNPC> addNpc() {
    auto n = manager().createNpc(hero);
    n->spawned = true;
    n->visibleTo = {1, 2};
    net.postCommand(std::make_shared<NetActivateNPCCommand>(n->id));
    setNpcHost(NpcHostTimeouts{}, 500, net, manager(), *n, host);
    // Runs the posted activation and host-assignment work, so the network side's state already
    // includes the NPC when a test begins.
    drain();
    return n;
  }

  // Pending overlay actions with these ids (each applies overlay = its id).
  void pending(RemoteNPC& n, std::initializer_list<int32_t> ids) {
    for (int32_t id : ids) {
      // Setting lastIssued to id - 1 makes push() assign exactly the requested id; the ids need
      // not be consecutive.
      n.actions.lastIssued = NpcActionId(id - 1);
      auto action = std::make_shared<NPCApplyOverlayAction>();
      action->overlay = static_cast<uint8_t>(id);
      n.actions.push(action);
    }
    // Flushing moves them all from waiting to pending, as though they had been sent to the host.
    n.actions.flush();
  }

  // Delivers a report as if from the given address, which defaults to slot 1, the host. It clears
  // recorded events first, so each call's events are seen alone; sync() does not clear them.
  void state(const std::vector<Entry>& entries, const netkit::SystemAddress& from = nettest::slotAddress(1)) {
    PacketNPCStateClient record;
    record.entries = entries;
    NetPacketContext context{PacketNPCStateClient::id, from, 0};
    events.seen.clear();
    handleNpcState(record, context);
  }
  void sync(const std::vector<NpcSyncEntry>& entries, const netkit::SystemAddress& from = nettest::slotAddress(1)) {
    PacketNPCSyncClient record;
    record.entries = entries;
    NetPacketContext context{PacketNPCSyncClient::id, from, 0};
    handleNpcSync(record, context);
  }
  // An entry flagged as carrying only finished-action reports, each made of an id and a success
  // flag.
  Entry finished(int32_t npcId, std::vector<NpcFinishedAction> reports) {
    Entry e;
    e.npcId = npcId;
    e.flags = Entry::kFinishedActions;
    e.finished = std::move(reports);
    return e;
  }
  std::string done(int32_t type, int32_t id, int success) const {
    return "onNpcActionFinished(" + std::to_string(npc->id) + "," + std::to_string(type) + "," + std::to_string(id) +
           "," + std::to_string(success) + ")";
  }
  // The action id the network side holds for this NPC; only meaningful after drain().
  NpcActionId relayedActionId(const RemoteNPC& n) { return net.threadState().peers[n.id].actionId; }

  std::shared_ptr<RemotePlayer> host, other;
  std::shared_ptr<RemoteNPC> npc;
};

// A report of id 6 with success 1 finishes pending 4, 5 and 6 in order. All three events carry the
// reported id 6, but only the last one shows success 1.
TEST_F(NpcHandlersTest, AReportFinishesEveryOlderPendingActionWithItsSuccess) {
  pending(*npc, {4, 5, 6});
  state({finished(npc->id, {{6, 1}})});
  EXPECT_EQ(events.seen, (Lines{done(1, 6, 0), done(1, 6, 0), done(1, 6, 1)}));
  EXPECT_EQ(npc->overlays, (std::vector<uint8_t>{4, 5, 6})) << "each finish step got the report's success";
  EXPECT_EQ(npc->actions.lastFinished.value(), 6);
  EXPECT_TRUE(npc->actions.pending.empty());
}

// Reported id 9 is above every pending id, so 4 and 5 finish and the waiting removeWeapon (id 6)
// is untouched. The id passed to the network is 6, the last issued, and not the reported 9.
TEST_F(NpcHandlersTest, AReportBeyondThePendingOnesFinishesThemAllAsNotReported) {
  pending(*npc, {4, 5});
  npc->actions.push(std::make_shared<NPCRemoveWeaponAction>());  // waiting: untouched
  state({finished(npc->id, {{9, 1}})});
  EXPECT_EQ(events.seen, (Lines{done(1, 9, 0), done(1, 9, 0)}));
  EXPECT_EQ(npc->overlays, (std::vector<uint8_t>{4, 5}));
  EXPECT_EQ(npc->actions.waiting.size(), 1u);
  drain();
  EXPECT_EQ(relayedActionId(*npc).value(), 6) << "the last issued id";
}

// Reports are handled in order. Id 3 is older than anything pending and does nothing; id 4 with
// success 0 finishes only 4, adding no overlay, and 5 stays pending.
TEST_F(NpcHandlersTest, AFailedReportAndAnOldReport) {
  pending(*npc, {4, 5});
  state({finished(npc->id, {{3, 1}, {4, 0}})});
  EXPECT_EQ(events.seen, Lines{done(1, 4, 0)});
  EXPECT_TRUE(npc->overlays.empty());
  EXPECT_EQ(npc->actions.pending.size(), 1u);
}

// An entry with no flags still stamps the report time from the fake clock (7000), but it raises no
// event and, having no finished actions, sends nothing to the network.
TEST_F(NpcHandlersTest, WeaponModeAnimationAndTheReportTime) {
  fakeNow = 7000;
  Entry e;
  e.npcId = npc->id;
  state({e});
  EXPECT_TRUE(events.seen.empty());
  EXPECT_EQ(npc->hostUpdateTime, 7000u);
  drain();
  EXPECT_FALSE(relayedActionId(*npc).isValid()) << "no command without finished actions";

  e.flags = Entry::kWeaponMode | Entry::kAnimation;
  e.weaponMode = 3;
  e.aniId = 12;
  state({e});
  EXPECT_EQ(npc->weaponMode, 3);
  EXPECT_EQ(npc->animation, 12);
  EXPECT_EQ(events.seen, Lines{"onPlayerChangeWeaponMode(" + std::to_string(npc->id) + ",0,3)"});
}

// An entry passes its NPC's last issued id on even with an empty report list (41 for the second
// NPC). The entry for id 99, which names no NPC, must not disturb the other two.
TEST_F(NpcHandlersTest, EveryNpcWithFinishedReportsHandsItsLastIssuedIdToTheNetwork) {
  auto second = addNpc();
  pending(*npc, {0});
  second->actions.lastIssued = NpcActionId(41);
  state({finished(npc->id, {{0, 1}}), finished(second->id, {}), finished(99, {{0, 1}})});
  drain();
  EXPECT_EQ(relayedActionId(*npc).value(), 0);
  EXPECT_EQ(relayedActionId(*second).value(), 41);
}

TEST_F(NpcHandlersTest, ReportsFromAnyoneButTheCurrentHostChangeNothing) {
  pending(*npc, {0});
  const auto npcPosition = npc->position;
  Entry e = finished(npc->id, {{0, 1}});
  e.flags |= Entry::kWeaponMode;
  e.weaponMode = 4;
  NpcSyncEntry move;
  move.npcId = npc->id;
  move.syncGeneration = npc->sync.generation;
  move.position = {10, 20, 30};
  // Another player, a slot without a player, and the host's own address but
  // another player's slot.
  netkit::SystemAddress hostAddressOtherSlot = nettest::slotAddress(1);
  // Same address as the host but another slot: matching the address alone is not enough to count
  // as the host.
  hostAddressOtherSlot.systemIndex = 2;
  for (const netkit::SystemAddress& from : {nettest::slotAddress(2), nettest::slotAddress(5), hostAddressOtherSlot}) {
    SCOPED_TRACE(testing::Message() << from.port << " slot " << from.systemIndex);
    state({e}, from);
    sync({move}, from);
    EXPECT_TRUE(events.seen.empty());
    EXPECT_EQ(npc->actions.pending.size(), 1u);
    EXPECT_EQ(npc->weaponMode, 0);
    EXPECT_TRUE(npc->position == npcPosition);
    // 500 is the time passed to setNpcHost, so it shows no ignored report refreshed the time.
    EXPECT_EQ(npc->hostUpdateTime, 500u);
  }
  // A host the manager no longer holds is nobody's host.
  manager().remove(1);
  state({e});
  EXPECT_EQ(npc->actions.pending.size(), 1u);
}

// The test expects flags 2 << 1 to give water level 2 and angle 370 to wrap to 10. A valid move
// from the host copies the position and stamps the time. Each ignored case changes one thing from
// that move: the sync generation, the spawned state, a player's id, or a NaN coordinate.
TEST_F(NpcHandlersTest, MovementFromTheHost) {
  fakeNow = 9000;
  NpcSyncEntry move;
  move.npcId = npc->id;
  move.flags = 2 << 1;
  move.syncGeneration = npc->sync.generation;
  move.angle = 370;
  move.position = {10, 20, 30};
  sync({move});
  EXPECT_EQ(npc->waterLevel, 2);
  EXPECT_FLOAT_EQ(npc->angle, 10);
  EXPECT_TRUE(npc->position == (zVEC3{10, 20, 30}));
  EXPECT_EQ(npc->hostUpdateTime, 9000u);

  struct Case {
    const char* name;
    std::function<void(NpcSyncEntry&)> change;
  };
  const std::vector<Case> ignored = {
      {"stale generation", [](NpcSyncEntry& m) { ++m.syncGeneration; }},
      {"not spawned", [this](NpcSyncEntry&) { npc->spawned = false; }},
      {"a player's id", [](NpcSyncEntry& m) { m.npcId = 2; }},
      {"no defined position", [](NpcSyncEntry& m) { m.position.y = std::nanf(""); }},
  };
  for (const auto& c : ignored) {
    SCOPED_TRACE(c.name);
    // Restored every round because the "not spawned" case leaves the NPC unspawned.
    npc->spawned = true;
    fakeNow = 9500;
    NpcSyncEntry m = move;
    m.position = {1, 2, 3};
    c.change(m);
    sync({m});
    EXPECT_TRUE(npc->position == (zVEC3{10, 20, 30}));
    EXPECT_EQ(npc->hostUpdateTime, 9000u);
  }
}

// The finish handler empties the queue and removes the NPC while the report is being processed.
// Only the finish of the oldest action is reported, and the other two pending actions raise no
// event.
TEST_F(NpcHandlersTest, AFinishHandlerThatClearsOrDestroysTheNpc) {
  pending(*npc, {0, 1, 2});
  events.handler = [&](const std::string& name) {
    if (name != "onNpcActionFinished") return;
    npc->actions.clear();
    manager().remove(npc->id);
  };
  state({finished(npc->id, {{2, 1}})});
  EXPECT_EQ(events.seen, Lines{done(1, 2, 0)});
}

}  // namespace
