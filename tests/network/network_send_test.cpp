// The main thread's side: send functions, commands, client information and
// dispatch, with the commands run by hand on a recording transport.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

#include "network/network.h"
#include "network/packets/connection_packets.h"
#include "network/packets/packet_table.h"
#include "network_test_transport.h"

using namespace nettest;

namespace {

// One directory entry: the address a player is reached at and whether it has spawned.
struct Player {
  netkit::SystemAddress address;
  bool spawned;
};

// Map-backed directory with eight player slots. findPlayer fails for ids not in the map, and the
// send functions then skip that id.
class FakeDirectory : public NetCharacterDirectory {
 public:
  uint32_t playerSlots() const override { return 8; }
  bool findPlayer(int32_t id, netkit::SystemAddress& address, bool& spawned) const override {
    auto it = players.find(id);
    if (it == players.end()) return false;
    address = it->second.address;
    spawned = it->second.spawned;
    return true;
  }
  std::map<int32_t, Player> players;
};

// Minimal character for the templated send functions: its address and the player ids that see it.
struct Character {
  netkit::SystemAddress address;
  std::set<int32_t> visibleTo;
  const netkit::SystemAddress& getSystemAddress() const { return address; }
  const std::set<int32_t>& getVisibleTo() const { return visibleTo; }
};

class NetworkSendTest : public ::testing::Test {
 protected:
  // Points the network at the recorder and marks it running without starting a thread. Tests run
  // the queued commands by hand through flush or runCommands.
  void SetUp() override {
    net.threadState().transport = &transport;
    net.threadState().running = true;
    net.setCharacterDirectory(&directory);
  }
  // Runs every queued command on this thread and returns the system index of each send, in order.
  std::vector<uint16_t> flush() {
    transport.sent.clear();
    net.runCommands();
    std::vector<uint16_t> to;
    for (auto& s : transport.sent) to.push_back(s.to.systemIndex);
    return to;
  }
  Network net;
  RecordingTransport transport;
  FakeDirectory directory;
};

// Bytes count up from 140 so they can be recognized; they wrap past 255 in long streams.
NetStream streamOf(size_t length) {
  NetStream s;
  for (size_t i = 0; i < length; ++i) s.writeU8(static_cast<uint8_t>(140 + i));
  return s;
}

}  // namespace

TEST_F(NetworkSendTest, RecipientsAreResolvedWhenCalled) {
  using V = std::vector<uint16_t>;
  const NetStream s = streamOf(3);
  const auto p = netkit::HIGH_PRIORITY;
  const auto r = netkit::RELIABLE_ORDERED;
  // No player yet (connections still patching get nothing).
  EXPECT_FALSE(net.sendToAll(s, p, r, 0));
  EXPECT_FALSE(net.broadcast(s, p, r, 0));
  // Neither call queued a command.
  EXPECT_TRUE(flush().empty());

  // Player 4 is not spawned. It still counts for send, all, broadcast and all-but, but not for
  // streamed.
  directory.players = {{1, {slotAddress(1), true}}, {4, {slotAddress(4), false}}, {6, {slotAddress(6), true}}};
  Character one{slotAddress(4), {}};
  // Visible to 4 (unspawned), 6 (spawned) and 7 (not in the directory), so only 6 qualifies.
  Character npc{netkit::kUnassignedAddress, {4, 6, 7}};
  Character onlyUnspawned{netkit::kUnassignedAddress, {4}};
  struct Case { const char* what; bool queued; V to; } cases[] = {
      {"send", net.send(s, p, r, 0, slotAddress(3)), V{3}},
      {"player", net.sendToPlayer(s, p, r, 0, one), V{4}},
      {"all", net.sendToAll(s, p, r, 0), V{1, 4, 6}},
      {"broadcast", net.broadcast(s, p, r, 0), V{1, 4, 6}},
      {"all but", net.sendToAllExcept(s, p, r, 0, one), V{1, 6}},
      {"streamed", net.sendToStreamed(s, p, r, 0, npc), V{6}},
      {"streamed unspawned", net.sendToStreamed(s, p, r, 0, onlyUnspawned), V{}},
      {"streamed empty", net.sendToStreamed(s, p, r, 0, Character{}), V{}},
  };
  // Each call queued one command (or none); run them one by one in order.
  transport.sent.clear();
  net.runCommands();
  V all;
  for (auto& c : cases) {
    // A call returns true exactly when it found at least one recipient and queued a command.
    EXPECT_EQ(c.queued, !c.to.empty()) << c.what;
    all.insert(all.end(), c.to.begin(), c.to.end());
  }
  V got;
  for (auto& sent : transport.sent) {
    got.push_back(sent.to.systemIndex);
    EXPECT_EQ(sent.bytes, (std::vector<uint8_t>{140, 141, 142}));
    EXPECT_EQ(sent.priority, p);
    EXPECT_EQ(sent.reliability, r);
  }
  // Sends come out in call order, each with the recipients fixed when its function was called.
  EXPECT_EQ(got, all);

  directory.players = {{4, {slotAddress(4), true}}};
  EXPECT_FALSE(net.sendToAllExcept(s, p, r, 0, one));  // nobody left
}

TEST_F(NetworkSendTest, SendsCopyTheBytesWithTheirDelivery) {
  directory.players = {{0, {slotAddress(0), true}}, {1, {slotAddress(1), true}}, {2, {slotAddress(2), true}}};
  struct Case { size_t length; netkit::PacketPriority p; netkit::PacketReliability r; uint8_t c; } cases[] = {
      {1, netkit::IMMEDIATE_PRIORITY, netkit::UNRELIABLE, 0},
      {41, netkit::LOW_PRIORITY, netkit::RELIABLE_SEQUENCED, 4},
      {70000, netkit::MEDIUM_PRIORITY, netkit::RELIABLE, 2},  // beyond 16-bit lengths
  };
  for (auto& c : cases) {
    NetStream s = streamOf(c.length);
    const std::vector<uint8_t> want(s.data(), s.data() + s.bytesUsed());
    ASSERT_TRUE(net.sendToAll(s, c.p, c.r, c.c));
    s.reset();  // the caller may reuse its stream at once
    s.writeU8(1);
    EXPECT_EQ(flush(), (std::vector<uint16_t>{0, 1, 2}));
    for (auto& sent : transport.sent) {
      // The recorded bytes are the stream as it was at call time, so the send copied them before
      // the reset.
      EXPECT_EQ(sent.bytes, want);
      EXPECT_EQ(sent.priority, c.p);
      EXPECT_EQ(sent.reliability, c.r);
      EXPECT_EQ(sent.channel, c.c);
    }
  }
}

TEST_F(NetworkSendTest, RecordsGoOutWithTheTablesDelivery) {
  // The packet table's sendPacket drives any send function with its target bound.
  PacketPingList list;
  list.entries = {{3, 40}};
  // sendPacket serializes the record and calls the lambda with the table's priority, reliability
  // and channel.
  ASSERT_TRUE(packets::sendPacket(list, [&](NetStream& s, auto p, auto r, uint8_t c) {
    return net.send(s, p, r, c, slotAddress(3));
  }));
  ASSERT_EQ(flush(), std::vector<uint16_t>{3});
  const packets::Delivery want = packets::deliveryOf<PacketPingList>();
  EXPECT_EQ(transport.sent[0].priority, want.priority);
  EXPECT_EQ(transport.sent[0].reliability, want.reliability);
  EXPECT_EQ(transport.sent[0].channel, want.channel);
  // The first byte is the record's id from the table.
  EXPECT_EQ(transport.sent[0].bytes[0], packets::kPingList);
}

TEST_F(NetworkSendTest, NothingRunsBehindADestroyCommand) {
  net.threadState().peers.resize(4);
  // Spawn 1 runs; the destroy stops runCommands, so spawn 2 stays queued.
  net.postCommand(std::make_shared<NetSpawnPlayerCommand>(1));
  net.postCommand(std::make_shared<NetDestroyCommand>());
  net.postCommand(std::make_shared<NetSpawnPlayerCommand>(2));
  // A null command is refused and queues nothing.
  EXPECT_FALSE(net.postCommand(nullptr));
  net.runCommands();
  EXPECT_TRUE(net.threadState().peers[1].spawned);
  EXPECT_FALSE(net.threadState().peers[2].spawned);
  EXPECT_FALSE(net.stop());  // no thread was ever started
  net.threadState().peers[2].connect(slotAddress(2));
  net.threadState().running = true;
  // These queue behind the waiting spawn and run after it.
  net.updateSyncContext(2, 7);
  net.disconnect(slotAddress(2));
  net.runCommands();  // the spawn behind the destroy still waits in order
  EXPECT_TRUE(net.threadState().peers[2].spawned);
  EXPECT_EQ(net.threadState().peers[2].syncContext, 7);
  // disconnect closes exactly one connection through the transport.
  ASSERT_EQ(transport.closed.size(), 1u);
}

TEST(NetworkClientInfoTest, OneEntryPerPlayerSlot) {
  Network net;
  // With two entries, slots 0 and 1 can hold client info; any higher system index holds none.
  net.clientInfo.resize(2);
  NetClientInfo a{"a", "t", "m", "s", "u"}, b{"b", "t2", "", "", ""};
  const auto slot = [](uint16_t i) { return netkit::SystemAddress(0x7F000001u, 1000, i); };
  EXPECT_TRUE(net.setClientInfo(slot(1), a));
  EXPECT_FALSE(net.setClientInfo(slot(1), b));  // occupied: first kept
  EXPECT_EQ(net.getClientInfo(slot(1))->name, "a");
  EXPECT_FALSE(net.setClientInfo(slot(2), a));  // an extra connection gets none
  EXPECT_EQ(net.getClientInfo(slot(2)), nullptr);
  // An unassigned address or an empty slot gives nullptr.
  EXPECT_EQ(net.getClientInfo(netkit::kUnassignedAddress), nullptr);
  EXPECT_EQ(net.getClientInfo(slot(0)), nullptr);
  net.clearClientInfo(slot(1));
  net.clearClientInfo(slot(0));
  // Clearing an empty slot or one past the table has no effect.
  net.clearClientInfo(slot(9));
  EXPECT_EQ(net.getClientInfo(slot(1)), nullptr);
  // A cleared slot takes new info again.
  EXPECT_TRUE(net.setClientInfo(slot(1), b));
  EXPECT_EQ(net.getClientInfo(slot(1))->downloadToken, "t2");
}

TEST(NetworkStartupTextTest, EveryResultHasItsLine) {
  using R = netkit::StartupResult;
  // Texts are compared exactly, character for character, so any message changed in
  // startupErrorText must change here too.
  struct Case { R r; const char* text; } cases[] = {
      {R::kAlreadyStarted, "Network: Already started!"},
      {R::kInvalidSocketDescriptors, "Network: Invalud socker descriptors!"},
      {R::kInvalidMaxConnections, "Network: Invalid max connections!"},
      {R::kPortAlreadyInUse, "Network: Port already in use!"},
      {R::kSocketFailedToBind, "Network: Socket filed to bind!"},
      {R::kPortCannotBeZero, "Network: Port cannot be 0!"},
      {R::kGuidGenerationFailed, "Network: Failed to generate GUID!"},
      {static_cast<R>(7), "Network: Failed to start! Code: 7!"},
  };
  for (auto& c : cases) EXPECT_EQ(Network::startupErrorText(c.r), c.text);
}

TEST(PacketHandlerRegistryTest, EveryHandlerReadsFromBehindTheId) {
  PacketHandlerRegistry registry;
  std::vector<std::string> calls;
  // Each handler checks where it starts reading, reads one byte and logs its name, the byte and
  // the sender's slot.
  auto reader = [&](const char* name, bool result) {
    return [&, name, result](NetStream& s, NetPacketContext& ctx) {
      uint8_t v = 0;
      // Offset 8 on a two-byte buffer makes readU8 yield bytes[1], so offsets count bits.
      EXPECT_EQ(s.readOffset(), 8u);
      s.readU8(v);
      calls.push_back(std::string(name) + std::to_string(v) + "@" + std::to_string(ctx.slot()));
      return result;
    };
  };
  registry.add(200, reader("a", true));
  registry.add(200, reader("b", false));
  registry.add(201, reader("c", true));
  const uint8_t bytes[] = {200, 9};
  const netkit::SystemAddress from(0x7F000001u, 1, 3);
  NetStream s(bytes, 2, false);
  s.setReadOffset(8);
  // b also reads 9 and starts at offset 8, so each handler gets the stream rewound to just after
  // the id.
  EXPECT_FALSE(registry.dispatch(200, s, from));  // both ran, AND is false
  EXPECT_EQ(calls, (std::vector<std::string>{"a9@3", "b9@3"}));
  NetStream none(bytes, 1, false);
  none.setReadOffset(8);
  EXPECT_TRUE(registry.dispatch(199, none, from));  // no handlers: true, no trace
  EXPECT_EQ(calls.size(), 2u);
}
