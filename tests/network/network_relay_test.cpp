/*
 * Drives the network thread's receive path, netthread::preDispatch, with hand-built client
 * packets. It checks on a RecordingTransport what is relayed, to whom and with which delivery, and
 * what state is left in NetThreadState. RelayTest builds eight connected player slots whose
 * addresses carry their slot as system index. Each test spawns senders, fills streamed lists and
 * view positions, feeds bytes and reads back transport.sent. Relayed player records are expected
 * to start with the packet id, then the sender's id plus one in four little-endian bytes, then the
 * client's bytes. Free tests cover syncDivisor and the ping-list schedule of sendPings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "network/network_thread.h"
#include "network/packets/connection_packets.h"
#include "network/packets/npc_packets.h"
#include "network/packets/player_sync_packets.h"
#include "network_test_transport.h"

using namespace nettest;
using Bytes = std::vector<uint8_t>;

namespace {

// Serializes any record through packets::writePacket into a fresh NetStream and copies the used
// bytes, id byte first, so tests can cut, pad or patch them.
template <class R>
Bytes packet(const R& record) {
  NetStream s;
  packets::writePacket(s, record);
  return Bytes(s.data(), s.data() + s.bytesUsed());
}

// The context becomes the record's sync generation; preDispatch drops the record unless it equals
// the sender's syncContext. x lets tests vary the position.
Bytes syncPacket(uint8_t context, float x = 1.0f) {
  PacketPlayerSyncClient r;
  r.healthGeneration = 7;
  r.body.syncGeneration = context;
  r.body.position = {x, 2.0f, 3.0f};
  r.body.health = 40;
  return packet(r);
}

// Like sync, a camera record only counts when its context matches the sender's syncContext, and it
// only moves the sender's view position.
Bytes cameraPacket(uint8_t context, float x, float y, float z) {
  PacketPlayerCamera c;
  c.syncGeneration = context;
  c.position = {x, y, z};
  return packet(c);
}

class RelayTest : public ::testing::Test {
 protected:
  // Eight slots, all connected and none spawned; tests spawn only the peers whose records must be
  // acted on.
  void SetUp() override {
    makeState(state, transport, 8);
    for (uint16_t i = 0; i < 8; ++i) state.peers[i].connect(slotAddress(i));
  }
  // Feeds bytes as if they arrived from that slot's address.
  void receive(uint16_t slot, const Bytes& bytes) {
    netthread::preDispatch(state, slotAddress(slot), bytes.data(), bytes.size());
  }
  // Marks the peer spawned and replaces its streamed list, the ids it relays to; tests put NPC or
  // out-of-range ids there to check they are filtered.
  void spawn(uint16_t slot, std::vector<int32_t> streamed) {
    state.peers[slot].spawn();
    state.peers[slot].streamed = std::move(streamed);
  }
  // System index of every recorded send, in send order.
  std::vector<uint16_t> recipients() const {
    std::vector<uint16_t> out;
    for (auto& s : transport.sent) out.push_back(s.to.systemIndex);
    return out;
  }
  NetThreadState state;
  RecordingTransport transport;
};

}  // namespace

TEST(SyncDivisorTest, ZonesGiveOddDivisorsAndFarValuesSaturate) {
  const float inf = std::numeric_limits<float>::infinity();
  // Zone is the distance divided by 1250, rounded down, and the divisor is twice the zone plus
  // one, kept in a byte. 2812.5 is zone 2 and gives 5, 127 zones give 255, and 128 give 257, which
  // wraps to 1. NaN, infinity and huge values give kFarDivisor instead.
  struct Case { float d; uint8_t want; } cases[] = {
      {0.0f, 1},      {937.5f, 1},   {1249.9f, 1},  {1250.0f, 3},
      {2500.0f, 5},   {2812.5f, 5},  {127 * 1250.0f, 255}, {128 * 1250.0f, 1},  // byte wrap kept
      {NAN, netthread::kFarDivisor}, {inf, netthread::kFarDivisor}, {3e38f, netthread::kFarDivisor}};
  for (auto c : cases) EXPECT_EQ(netthread::syncDivisor(c.d, 1250), c.want) << c.d;
  // lenApprox stays below the true length: 1000 gives 937.5 and 3000 gives 2812.5, the values the
  // relay tests rely on for their view positions.
  EXPECT_EQ(zVEC3(1000, 0, 0).lenApprox(), 937.5f);
  EXPECT_EQ(zVEC3(3000, 0, 0).lenApprox(), 2812.5f);
}

TEST_F(RelayTest, PlayerSyncCarriesIdDivisorAndTheClientBytes) {
  spawn(2, {4, 5, 99, -1});  // entries outside the player slots are skipped
  state.peers[2].syncContext = 3;
  receive(4, cameraPacket(0, 1000, 0, 0));  // 4 is not spawned: no camera update
  // Viewers about 1000 and 3000 away: 937.5 is zone 0, divisor 1, so 4 gets every packet; 2812.5
  // is zone 2, divisor 5.
  state.peers[4].viewPosition = {1000, 0, 0};
  state.peers[5].viewPosition = {3000, 0, 0};
  const Bytes in = syncPacket(3);
  std::vector<std::vector<uint16_t>> perPacket;
  // 260 packets cross the counter's wrap from 255 back to 1, so counters 1 to 255 and then 1 to 5
  // are all checked.
  for (int n = 1; n <= 260; ++n) {
    transport.sent.clear();
    receive(2, in);
    perPacket.push_back(recipients());
  }
  // Counter runs 1..255, 1, ...: divisor 5 reaches 5 on counters 5, 10, ...
  for (size_t i = 0; i < perPacket.size(); ++i) {
    // Packet i carries counter i mod 255 plus one. Divisor 1 always matches; divisor 5 only
    // matches on multiples of 5.
    const int counter = static_cast<int>(i % 255) + 1;
    std::vector<uint16_t> want = {4};
    if (counter % 5 == 0) want.push_back(5);
    EXPECT_EQ(perPacket[i], want) << "counter " << counter;
  }
  transport.sent.clear();
  receive(2, in);  // counter 6 now
  ASSERT_EQ(transport.sent.size(), 1u);
  const auto& s = transport.sent[0];
  // Id 153, player 2 as 3 in four little-endian bytes, divisor 1 for slot 4, then the client bytes
  // from offset 2 on. The output is therefore four bytes longer than the input.
  Bytes want = {153, 3, 0, 0, 0, 1};
  want.insert(want.end(), in.begin() + 2, in.end());
  EXPECT_EQ(s.bytes, want);
  EXPECT_EQ(s.bytes.size(), in.size() + 4);
  EXPECT_EQ(s.priority, netkit::IMMEDIATE_PRIORITY);
  EXPECT_EQ(s.reliability, netkit::UNRELIABLE_SEQUENCED);
  EXPECT_EQ(s.channel, 0);
}

TEST_F(RelayTest, PlayerSyncSendsOneCopyForTheRecipientsOfEachDivisor) {
  spawn(2, {3, 5, 4, 6});
  state.peers[2].syncContext = 3;
  state.peers[2].syncCounter = 3;  // divisors 1 and 3 both reach this one
  // 3 and 4 keep the default view and get divisor 1. 1500 and 2000 are expected in zone 1, with
  // divisor 3.
  state.peers[5].viewPosition = {1500, 0, 0};
  state.peers[6].viewPosition = {2000, 0, 0};
  receive(2, syncPacket(3));
  // One sendToMany per divisor group, so the record is built once per divisor rather than once per
  // recipient.
  EXPECT_EQ(transport.calls, 2u);
  std::map<uint16_t, uint8_t> divisorTo;
  for (const auto& sent : transport.sent) {
    // Byte 5 follows the id byte and the four id bytes and holds the divisor.
    divisorTo[sent.to.systemIndex] = sent.bytes[5];
    Bytes same = sent.bytes;
    same[5] = transport.sent[0].bytes[5];
    EXPECT_EQ(same, transport.sent[0].bytes);  // only the divisor differs
  }
  EXPECT_EQ(divisorTo, (std::map<uint16_t, uint8_t>{{3, 1}, {4, 1}, {5, 3}, {6, 3}}));
}

TEST_F(RelayTest, PlayerSyncThatIsStaleCutOrPaddedIsHandledSafely) {
  spawn(2, {4});
  state.peers[2].syncContext = 3;
  const Bytes good = syncPacket(3);
  Bytes cut(good.begin(), good.end() - 1);
  Bytes padded = good;
  padded.insert(padded.end(), 100, 0xEE);
  // The cases are a stale context, a record cut after two bytes, one byte short, and 100 trailing
  // bytes. Only the padded one is relayed, and the counter moves from 1 to 2 only when a record is
  // relayed.
  struct Case { Bytes bytes; size_t sends; uint8_t counterAfter; } cases[] = {
      {syncPacket(2), 0, 1}, {Bytes{153, 7}, 0, 1}, {cut, 0, 1}, {padded, 1, 2}};
  for (auto& c : cases) {
    transport.sent.clear();
    state.peers[2].syncCounter = 1;
    receive(2, c.bytes);
    ASSERT_EQ(transport.sent.size(), c.sends);
    EXPECT_EQ(state.peers[2].syncCounter, c.counterAfter);
    if (c.sends) EXPECT_EQ(transport.sent[0].bytes.size(), good.size() + 4);  // only the record is copied
  }
}

TEST_F(RelayTest, CameraSetsTheViewPositionWithTheRightContext) {
  spawn(1, {});
  state.peers[1].syncContext = 2;
  // Context 1 against syncContext 2 is stale, so the view position stays at its default.
  receive(1, cameraPacket(1, 5, 6, 7));
  EXPECT_EQ(state.peers[1].viewPosition.x, 0.0f);
  receive(1, cameraPacket(2, 5, 6, 7));
  EXPECT_EQ(state.peers[1].viewPosition.x, 5.0f);
  EXPECT_EQ(state.peers[1].viewPosition.z, 7.0f);
  Bytes part = cameraPacket(2, 8, 9, 10);
  part.resize(part.size() - 4);  // z missing: x and y taken
  receive(1, part);
  EXPECT_EQ(state.peers[1].viewPosition.x, 8.0f);
  EXPECT_EQ(state.peers[1].viewPosition.y, 9.0f);
  EXPECT_EQ(state.peers[1].viewPosition.z, 7.0f);
  // Camera records only update state; none of them produced a send.
  EXPECT_TRUE(transport.sent.empty());
}

TEST_F(RelayTest, AniFaceAndShootRelays) {
  spawn(3, {1, 3, 6});
  PacketPlayerAniId ani;
  ani.playerId = 6;  // spoofed
  ani.aniId = 250;
  receive(3, packet(ani));
  ASSERT_EQ(transport.sent.size(), 2u);  // never back to the sender itself
  // 1 and 6 are connected but not spawned and still receive. Being in the sender's streamed list
  // within the player slots is enough.
  EXPECT_EQ(recipients(), (std::vector<uint16_t>{1, 6}));
  PacketPlayerAniId out;
  // Skip the id byte and decode the rest; the spoofed id 6 has been replaced by the sender's slot
  // 3.
  NetStream s(transport.sent[0].bytes.data() + 1, transport.sent[0].bytes.size() - 1, false);
  ASSERT_TRUE(out.read(s));
  EXPECT_EQ(out.playerId, 3);
  EXPECT_EQ(out.aniId, 250);
  EXPECT_EQ(transport.sent[0].priority, netkit::IMMEDIATE_PRIORITY);
  EXPECT_EQ(transport.sent[0].reliability, netkit::RELIABLE_SEQUENCED);
  EXPECT_EQ(transport.sent[0].channel, 4);

  PacketPlayerFaceAni face;
  face.faceAniId = 2;
  face.parameter = 0x01020304;
  face.start = true;
  PacketPlayerShootClient shoot;
  shoot.position = {1, 2, 3};
  shoot.munition = 77;
  struct Case { Bytes bytes; size_t sends; netkit::PacketPriority p; netkit::PacketReliability r; } cases[] = {
      {packet(face), 3, netkit::LOW_PRIORITY, netkit::RELIABLE_ORDERED},
      {packet(shoot), 3, netkit::MEDIUM_PRIORITY, netkit::UNRELIABLE},
  };
  // Face and shoot records have fixed lengths, and the relay checks the received size against
  // these constants.
  ASSERT_EQ(cases[0].bytes.size(), netthread::kFaceAniLength);
  ASSERT_EQ(cases[1].bytes.size(), netthread::kShootLength);
  for (auto& c : cases) {
    // One byte over and one byte under exact are both dropped, unlike player sync, whose trailing
    // bytes are ignored.
    for (int extra : {0, 1, -1}) {
      transport.sent.clear();
      Bytes b = c.bytes;
      b.resize(b.size() + extra);
      receive(3, b);
      if (extra != 0) {
        EXPECT_TRUE(transport.sent.empty());  // only the record's exact length is relayed
        continue;
      }
      ASSERT_EQ(transport.sent.size(), c.sends);
      // Relayed as id, sender 3 as 4 in four little-endian bytes, then the client's bytes after
      // the id unchanged.
      Bytes want = {b[0], 4, 0, 0, 0};
      want.insert(want.end(), b.begin() + 1, b.end());
      EXPECT_EQ(transport.sent[0].bytes, want);
      EXPECT_EQ(transport.sent[0].priority, c.p);
      EXPECT_EQ(transport.sent[0].reliability, c.r);
    }
  }
}

TEST_F(RelayTest, NpcSyncGroupsPerRecipientFromTheHostOnly) {
  // NPCs 8 and 9, hosted by player 1; NPC 10 hosted by nobody.
  for (int32_t npc = 8; npc <= 10; ++npc) {
    // NPC entries sit past the player slots in peers and have no address of their own.
    state.peers.emplace_back(npc);
    state.peers[npc].connect(netkit::kUnassignedAddress);
    state.peers[npc].spawn();
  }
  state.peers[8].streamed = {1, 2, 3};
  state.peers[9].streamed = {3};
  state.peers[10].streamed = {2};
  state.peers[8].hostSlot = 1;
  state.peers[9].hostSlot = 1;
  // Only 8 has a valid action id; 9's invalid one goes out as -1, as got[3] shows.
  state.peers[8].actionId = NpcActionId(42);
  spawn(1, {});
  spawn(2, {});
  PacketNPCSyncClient in;
  auto entry = [](int32_t id, float x) {
    NpcSyncEntry e;
    e.npcId = id;
    e.flags = 2;
    e.syncGeneration = 5;
    e.angle = 90.0f;
    e.position = {x, 0, 0};
    return e;
  };
  // 0, -1 and a player id are never NPC entries; 10 has another host.
  in.entries = {entry(0, 1), entry(-1, 1), entry(2, 1), entry(8, 100), entry(9, 200), entry(10, 300)};
  receive(1, packet(in));
  std::map<uint16_t, std::vector<std::pair<int32_t, int32_t>>> got;
  for (auto& s : transport.sent) {
    EXPECT_EQ(s.priority, netkit::IMMEDIATE_PRIORITY);
    EXPECT_EQ(s.reliability, netkit::UNRELIABLE_SEQUENCED);
    PacketNPCSync out;
    NetStream st(s.bytes.data() + 1, s.bytes.size() - 1, false);
    ASSERT_TRUE(out.read(st));
    // Collects npc id and action id per recipient over all sends, however the relay splits them
    // into packets.
    for (auto& e : out.entries) got[s.to.systemIndex].emplace_back(e.npcId, e.actionId);
  }
  using V = std::vector<std::pair<int32_t, int32_t>>;
  EXPECT_EQ(got.size(), 2u);  // the sender (1) is excluded
  // Each recipient gets only the NPCs it streams: 2 streams only 8, and 3 streams 8 and 9. 10's
  // entry is dropped because its host is not 1.
  EXPECT_EQ(got[2], (V{{8, 42}}));
  EXPECT_EQ(got[3], (V{{8, 42}, {9, -1}}));
  // A host's entry also stores the NPC's position as that NPC's view position; 10's stays at its
  // default.
  EXPECT_EQ(state.peers[9].viewPosition.x, 200.0f);
  EXPECT_EQ(state.peers[10].viewPosition.x, 0.0f);

  // Another spawned player is no host; an extra connection (index 8) acts on nothing.
  transport.sent.clear();
  receive(2, packet(in));
  // System index 8 is past the player slots, so that connection is no sender even though peers[8]
  // exists as an NPC.
  netthread::preDispatch(state, slotAddress(8), packet(in).data(), packet(in).size());
  EXPECT_TRUE(transport.sent.empty());
  // The host leaving ends its hosting.
  receive(1, Bytes{netkit::kDisconnectionNotification});
  EXPECT_EQ(state.peers[8].hostSlot, -1);
}

TEST_F(RelayTest, ConnectAndDisconnectRules) {
  const Bytes ready = {packets::kConnectionReady};
  state.peers[6].disconnect();
  // A connection-ready from an unspawned slot connects it at the address it came from.
  receive(6, ready);
  EXPECT_TRUE(state.peers[6].connected);
  EXPECT_EQ(state.peers[6].address, slotAddress(6));

  spawn(2, {1, 3});
  state.peers[2].syncContext = 4;
  state.peers[2].syncCounter = 9;
  state.peers[2].actionId = NpcActionId(5);
  state.peers[2].viewPosition = {1, 2, 3};
  state.peers[2].nextPingTime = 1234;
  receive(2, ready);  // spawned: ignored
  EXPECT_TRUE(state.peers[2].spawned);
  spawn(1, {2, 3});
  spawn(3, {2});
  // Losing 2 removes it from every other peer's streamed list and resets its per-connection sync
  // state.
  receive(2, Bytes{netkit::kConnectionLost});
  // Nothing is relayed to it any more, whatever the main thread says.
  EXPECT_EQ(state.peers[1].streamed, (std::vector<int32_t>{3}));
  EXPECT_TRUE(state.peers[3].streamed.empty());
  const NetPeerState& p = state.peers[2];
  EXPECT_FALSE(p.connected);
  EXPECT_FALSE(p.spawned);
  EXPECT_TRUE(p.streamed.empty());
  // The counter restarts at 1, the first value of its 1 to 255 cycle, and the context at 0.
  EXPECT_EQ(p.syncCounter, 1);
  EXPECT_EQ(p.syncContext, 0);
  EXPECT_FALSE(p.actionId.isValid());
  EXPECT_EQ(p.address, slotAddress(2));  // kept, with the view position and ping time
  EXPECT_EQ(p.viewPosition.x, 1.0f);
  EXPECT_EQ(p.nextPingTime, 1234u);

  // Connections above the player slots never touch an entry.
  state.peers.emplace_back(8);
  state.peers[8].connect(netkit::kUnassignedAddress);
  state.peers[8].spawn();
  netthread::preDispatch(state, slotAddress(8), ready.data(), ready.size());
  const uint8_t lost = netkit::kConnectionLost;
  netthread::preDispatch(state, slotAddress(8), &lost, 1);
  EXPECT_TRUE(state.peers[8].spawned);
  EXPECT_TRUE(state.peers[8].address.isUnassigned());
  netthread::preDispatch(state, slotAddress(2), nullptr, 0);  // empty: nothing
}

TEST(PingListTest, ChunksFromTheEndOmitsUnknownAndReportsOwnPing) {
  NetThreadState state;
  RecordingTransport transport;
  makeState(state, transport, 40);
  // The due slot's own ping reaches the main thread through this queue as a SyncEvent.
  moodycamel::ReaderWriterQueue<SyncEvent> events(64);
  state.syncEvents = &events;
  for (uint16_t i = 0; i < 40; ++i) {
    state.peers[i].connect(slotAddress(i));
    transport.pings[i] = 100 + i;
  }
  const uint32_t now = 0xFFFFFF00u;  // just before the clock wraps
  for (auto& p : state.peers) p.nextPingTime = now;
  for (uint16_t i = 1; i < 40; ++i) state.peers[i].nextPingTime = now + 1;  // only slot 0 due
  netthread::sendPings(state, now);
  // Only slot 0 is due, and it gets the whole list in two packets.
  ASSERT_EQ(transport.sent.size(), 2u);
  std::vector<int32_t> ids;
  for (size_t k = 0; k < 2; ++k) {
    const auto& s = transport.sent[k];
    EXPECT_EQ(s.to, slotAddress(0));
    EXPECT_EQ(s.priority, netkit::LOW_PRIORITY);
    EXPECT_EQ(s.reliability, netkit::UNRELIABLE);
    PacketPingList list;
    NetStream st(s.bytes.data() + 1, s.bytes.size() - 1, false);
    ASSERT_TRUE(list.read(st));
    // Lists are cut into chunks of 32 entries: 40 players give 32 and then 8.
    EXPECT_EQ(list.entries.size(), k == 0 ? 32u : 8u);
    for (auto& e : list.entries) {
      EXPECT_EQ(e.ping, 100 + e.playerId);
      ids.push_back(e.playerId);
    }
  }
  // Entries run from the highest slot down, 39 first and 0 last.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(ids[i], 39 - i);
  SyncEvent ev;
  // The event carries the due slot's id and its own ping, 100.
  ASSERT_TRUE(events.try_dequeue(ev));
  EXPECT_EQ(ev.id, 0);
  EXPECT_EQ(ev.value, 100u);

  // Across the wrap: every slot is due 2500 ms later, not before; -1 is left out.
  transport.pings[5] = -1;
  transport.sent.clear();
  transport.calls = 0;
  // now + 2499 wraps past 2^32. Slots 1 to 39, due at now + 1, are expected to be found due across
  // that wrap, while slot 0, next due at now + 2500, is not yet.
  netthread::sendPings(state, now + 2499);
  EXPECT_EQ(transport.sent.size(), 39u * 2);  // slots 1..39 were due at now + 1
  // The slots due together share each packet; each gets 32 entries, then 7.
  EXPECT_EQ(transport.calls, 2u);
  std::map<uint16_t, std::vector<size_t>> entriesTo;
  for (const auto& s : transport.sent) {
    PacketPingList list;
    NetStream st(s.bytes.data() + 1, s.bytes.size() - 1, false);
    ASSERT_TRUE(list.read(st));
    entriesTo[s.to.systemIndex].push_back(list.entries.size());
  }
  ASSERT_EQ(entriesTo.size(), 39u);
  for (const auto& [slot, sizes] : entriesTo) EXPECT_EQ(sizes, (std::vector<size_t>{32, 7})) << slot;
  transport.sent.clear();
  // Nobody is due at now + 2400: slot 0 waits for now + 2500, and slots 1 to 39 were just
  // rescheduled 2500 later.
  netthread::sendPings(state, now + 2400);
  EXPECT_TRUE(transport.sent.empty());
  netthread::sendPings(state, now + 2500 + 1);  // slot 0 again
  ASSERT_EQ(transport.sent.size(), 2u);
  // Byte 1 holds each list's entry count, and the two lists together hold the 39 known pings.
  EXPECT_EQ(transport.sent[0].bytes[1] + transport.sent[1].bytes[1], 39);
}

TEST_F(RelayTest, RecordsWithValuesThatAreNotFiniteAreNeitherRelayedNorStored) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Player 2 sees player 4 and hosts NPC 8, which player 4 sees too.
  state.peers.emplace_back(8);
  state.peers[8].connect(netkit::kUnassignedAddress);
  state.peers[8].spawn();
  state.peers[8].hostSlot = 2;
  auto sync = [](zVEC3 at) {
    PacketPlayerSyncClient r;
    r.body.position = at;
    return packet(r);
  };
  auto shoot = [](zVEC3 at) {
    PacketPlayerShootClient r;
    r.position = at;
    r.munition = 5;
    return packet(r);
  };
  auto npcSync = [](zVEC3 second, float angle = 90.0f) {
    PacketNPCSyncClient r;
    r.entries.resize(2);
    r.entries[0].npcId = 8;
    r.entries[0].position = {10, 20, 30};
    r.entries[1].npcId = 8;
    r.entries[1].position = second;
    r.entries[1].angle = angle;
    return packet(r);
  };
  const zVEC3 finite = {1, 2, 3};
  // Each bad vector spoils a different axis, so x, y and z are all checked.
  const zVEC3 bad[] = {{nan, 2, 3}, {1, inf, 3}, {1, 2, -inf}};
  struct Case { std::string name; Bytes bytes; size_t sends; zVEC3 view; zVEC3 npcView; };
  const zVEC3 start = {7, 7, 7};
  // Finite baselines: sync, shoot and NPC sync each relay once to 4, and NPC sync stores its last
  // entry's position on NPC 8. Camera stores the view without relaying.
  std::vector<Case> cases = {
      {"153 finite", sync(finite), 1, start, start},
      {"163 finite", shoot(finite), 1, start, start},
      {"178 finite", npcSync(finite), 1, start, finite},
      {"156 finite", cameraPacket(0, 1, 2, 3), 0, finite, start},
  };
  // An angle has no such value on the wire: one a client holds as not
  // finite goes out as 0, and the record is relayed.
  for (const float angle : {nan, inf, -inf})
    cases.push_back({"178 angle not finite", npcSync(finite, angle), 1, start, finite});
  for (const zVEC3& b : bad) {
    cases.push_back({"153 not finite", sync(b), 0, start, start});
    cases.push_back({"163 not finite", shoot(b), 0, start, start});
    // One bad entry drops the whole NPC record: NPC 8 keeps start even though the first entry is
    // finite.
    cases.push_back({"178 one entry not finite", npcSync(b), 0, start, start});
    cases.push_back({"156 not finite", cameraPacket(0, b.x, b.y, b.z), 0, start, start});
  }
  for (const Case& c : cases) {
    // Respawn and reset the views for each case, so a value stored by one case cannot leak into
    // the next.
    spawn(2, {4});
    spawn(4, {});
    state.peers[8].streamed = {4};
    state.peers[2].viewPosition = state.peers[4].viewPosition = state.peers[8].viewPosition = start;
    transport.sent.clear();
    receive(2, c.bytes);
    EXPECT_EQ(transport.sent.size(), c.sends) << c.name;
    for (const auto& s : transport.sent) {
      EXPECT_EQ(s.to, slotAddress(4)) << c.name;
      if (s.bytes[0] != packets::kNPCSync) continue;
      PacketNPCSync out;
      NetStream in(s.bytes.data() + 1, s.bytes.size() - 1, false);
      ASSERT_TRUE(out.read(in)) << c.name;
      // Every relayed NPC angle is finite, including in the cases whose angle was NaN or infinite.
      for (const NpcSyncEntry& e : out.entries) EXPECT_TRUE(std::isfinite(e.angle)) << c.name;
    }
    EXPECT_TRUE(state.peers[2].viewPosition == c.view) << c.name;
    EXPECT_TRUE(state.peers[8].viewPosition == c.npcView) << c.name;
  }
}
