/*
 * Tests for the network thread's commands, each executed directly on a NetThreadState that
 * makeState builds over a RecordingTransport with 64 player slots, so no thread or socket takes
 * part. Tests inspect the peer table or the sends and closes the transport recorded; the
 * NpcActionId test checks increments and validity on its own.
 */
#include <gtest/gtest.h>

#include <memory>

#include "network/net_commands.h"
#include "network_test_transport.h"

using namespace nettest;

TEST(NpcActionIdTest, IncrementsWrapToZero) {
  // INT32_MAX wraps to 0 instead of overflowing, while -1 simply steps to 0; postfix must return
  // the old value and prefix the new one.
  struct Case { int32_t from, after; } cases[] = {{0, 1}, {41, 42}, {INT32_MAX, 0}, {-1, 0}};
  for (auto c : cases) {
    NpcActionId id(c.from);
    NpcActionId old = id++;
    EXPECT_EQ(old.value(), c.from);
    EXPECT_EQ(id.value(), c.after) << c.from;
    EXPECT_EQ((++NpcActionId(c.from)).value(), c.after);
  }
  // A default-constructed id is invalid, and reset returns an id to exactly that value.
  NpcActionId none;
  EXPECT_FALSE(none.isValid());
  none = NpcActionId(3);
  EXPECT_TRUE(none.isValid());
  none.reset();
  EXPECT_EQ(none, NpcActionId());
}

class NetCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { makeState(state, transport, 64); }
  // Taking an rvalue lets each test pass a temporary command straight in, as
  // run(NetActivateNPCCommand(70)).
  void run(INetCommand&& c) { c.execute(state); }
  NetThreadState state;
  RecordingTransport transport;
};

TEST_F(NetCommandTest, ActivateNpcGrowsTheTableAndConnectsOnlyItsEntry) {
  // Id 70 grows the table from 64 to 71 entries; entries 64 to 69 get their ids but stay
  // disconnected.
  run(NetActivateNPCCommand(70));
  ASSERT_EQ(state.peers.size(), 71u);
  for (int i = 64; i <= 70; ++i) {
    EXPECT_EQ(state.peers[i].id, i);
    EXPECT_EQ(state.peers[i].connected, i == 70) << i;
  }
  EXPECT_TRUE(state.peers[70].address.isUnassigned());
  // A negative id is ignored: the size is still 71 below.
  run(NetActivateNPCCommand(-1));
  run(NetActivateNPCCommand(65));  // a lower id reuses its entry
  EXPECT_EQ(state.peers.size(), 71u);
  EXPECT_TRUE(state.peers[65].connected);
  // Spawned state and a host are set so the deactivation can be seen clearing both, hostSlot back
  // to -1.
  state.peers[70].spawn();
  state.peers[70].hostSlot = 3;
  run(NetDeactivateNPCCommand(70));
  EXPECT_FALSE(state.peers[70].connected);
  EXPECT_FALSE(state.peers[70].spawned);
  EXPECT_EQ(state.peers[70].hostSlot, -1);
  run(NetDeactivateNPCCommand(500));  // out of range: nothing
}

TEST_F(NetCommandTest, StreamedUpdatesFollowTheirRules) {
  // Op 0 adds the viewer's slot to the list and op 1 removes it.
  auto update = [&](int32_t slot, int32_t op, uint16_t viewer) {
    NetUpdateStreamedCommand c;
    c.updates.push_back({slot, op, slotAddress(viewer)});
    run(std::move(c));
  };
  state.peers[5].spawn();
  update(5, 0, 3);
  update(5, 0, 3);  // duplicates are not checked
  update(5, 0, 7);
  EXPECT_EQ(state.peers[5].streamed, (std::vector<int32_t>{3, 3, 7}));
  // Removal swaps with the last and pops, so {3, 3, 7} losing its first 3 becomes {7, 3}: order is
  // not kept.
  update(5, 1, 3);  // swapped with the last
  EXPECT_EQ(state.peers[5].streamed, (std::vector<int32_t>{7, 3}));
  update(5, 1, 9);  // absent: no change
  update(5, 2, 9);  // unknown operation
  EXPECT_EQ(state.peers[5].streamed, (std::vector<int32_t>{7, 3}));
  update(6, 0, 3);  // not spawned: dropped, also once spawned later
  state.peers[6].spawn();
  EXPECT_TRUE(state.peers[6].streamed.empty());
  update(1000, 0, 3);  // outside the table: skipped
  // Viewer 64 and the unassigned index are both rejected, so the size stays 2.
  update(5, 0, 64);    // a viewer that is no player slot
  update(5, 0, netkit::SystemAddress::kUnassignedIndex);
  EXPECT_EQ(state.peers[5].streamed.size(), 2u);
  run(NetUnspawnPlayerCommand(5));
  EXPECT_FALSE(state.peers[5].spawned);
  EXPECT_TRUE(state.peers[5].streamed.empty());
}

TEST_F(NetCommandTest, SlotStateCommandsNeedARangeAndAConnection) {
  // The sync context changes only for a connected slot in range.
  run(NetUpdateSyncContextCommand(2, 9));
  EXPECT_EQ(state.peers[2].syncContext, 0);  // not connected
  state.peers[2].connect(slotAddress(2));
  run(NetUpdateSyncContextCommand(2, 9));
  run(NetUpdateSyncContextCommand(-1, 4));
  EXPECT_EQ(state.peers[2].syncContext, 9);

  run(NetActivateNPCCommand(66));
  NetUpdateActionHandlesCommand handles;
  // Only 66 is activated: 65 keeps an invalid id and 999 is out of range.
  handles.handles = {{66, NpcActionId(12)}, {65, NpcActionId(3)}, {999, NpcActionId(1)}};
  run(std::move(handles));
  EXPECT_EQ(state.peers[66].actionId.value(), 12);
  EXPECT_FALSE(state.peers[65].actionId.isValid());  // not activated

  // A host is only ever a player slot, and only NPC entries have one.
  struct Case { int32_t npc, host, want; } cases[] = {{66, 4, 4}, {66, 64, -1}, {66, -1, -1}, {66, 2, 2}};
  for (auto c : cases) {
    // Host 64 is no player slot and -1 clears, both leaving -1.
    run(NetUpdateNpcHostCommand(c.npc, c.host));
    EXPECT_EQ(state.peers[66].hostSlot, c.want) << c.host;
  }
  // A player slot such as 3 never takes a host.
  run(NetUpdateNpcHostCommand(3, 2));
  EXPECT_EQ(state.peers[3].hostSlot, -1);

  run(NetSpawnPlayerCommand(3));
  run(NetSpawnPlayerCommand(400));
  EXPECT_TRUE(state.peers[3].spawned);
  state.running = true;
  run(NetDestroyCommand());
  EXPECT_FALSE(state.running);
}

TEST_F(NetCommandTest, SendsAndDisconnectGoToTheTransport) {
  NetSendBroadcastCommand b;
  b.targets = {slotAddress(1), slotAddress(2), slotAddress(3)};
  b.priority = netkit::HIGH_PRIORITY;
  b.reliability = netkit::RELIABLE;
  b.channel = 2;
  const uint8_t bytes[] = {142, 1, 2, 3};
  // The broadcast records one send per target, all with the same settings, so with the single send
  // that follows there are 4 records.
  b.payload.assign(bytes, sizeof bytes);
  run(std::move(b));
  NetSendPacketCommand one;
  one.target = slotAddress(9);
  one.payload.assign(bytes, 1);
  run(std::move(one));
  ASSERT_EQ(transport.sent.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(transport.sent[i].bytes, std::vector<uint8_t>(bytes, bytes + 4));
    EXPECT_EQ(transport.sent[i].to, slotAddress(i + 1));
    EXPECT_EQ(transport.sent[i].priority, netkit::HIGH_PRIORITY);
    EXPECT_EQ(transport.sent[i].reliability, netkit::RELIABLE);
    EXPECT_EQ(transport.sent[i].channel, 2);
  }
  EXPECT_EQ(transport.sent[3].bytes, std::vector<uint8_t>{142});
  // A disconnect is recorded as a close naming the target's systemIndex.
  run(NetDisconnectCommand(slotAddress(4)));
  ASSERT_EQ(transport.closed.size(), 1u);
  EXPECT_EQ(transport.closed[0].systemIndex, 4);
}
