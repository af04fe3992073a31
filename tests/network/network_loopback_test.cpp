// The real network over loopback with kit clients: start-up, dispatch on the
// main thread, ping lists, sends and relays, the period's wait, stop.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "../support/failing_allocations.h"
#include "../support/failing_malloc.h"
#include "network/net_commands.h"
#include "network/network.h"
#include "network/packets/connection_packets.h"
#include "network/packets/npc_packets.h"
#include "network/packets/player_sync_packets.h"
#include "platform/clock.h"
#include "testclient/kit_client.h"

using testclient::KitClient;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint32_t kWaitMs = 10000;  // generous: the machine may be loaded

struct Seen {
  uint8_t id;
  Bytes payload;  // behind the id
  netkit::SystemAddress sender;
};

struct CountingCommand : INetCommand {
  explicit CountingCommand(std::atomic<size_t>& ran) : ran(ran) {}
  void execute(NetThreadState&) override { ++ran; }
  std::atomic<size_t>& ran;
};

class NetworkLoopbackTest : public ::testing::Test {
 protected:
  void start(uint32_t slots) {
    for (uint8_t id : std::vector<uint8_t>{netkit::kNewIncomingConnection, netkit::kDisconnectionNotification, 200,
                                           packets::kConnectionReady, packets::kPlayerSync}) {
      net.registry().add(id, [this](NetStream& s, NetPacketContext& ctx) {
        Bytes rest(s.bitsUnread() / 8);
        s.readBytes(rest.data(), rest.size());
        seen.push_back({ctx.id, rest, ctx.sender});
        return true;
      });
    }
    NetworkConfig config;
    config.maxSlots = slots;
    config.port = 0;  // any free port
    config.tickRate = 100;
    ASSERT_TRUE(net.start(config));
    port = net.boundPort();
  }
  // Runs the main thread's step until `count` packets of `id` were dispatched.
  bool dispatchUntil(uint8_t id, size_t count) {
    const uint32_t t0 = platform::nowMs();
    while (platform::nowMs() - t0 < kWaitMs) {
      net.processPackets();
      for (KitClient* c : clients_) c->poll();  // a client's sends leave when it services its peer
      size_t n = 0;
      for (auto& s : seen) n += s.id == id;
      if (n >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  std::unique_ptr<KitClient> join() {
    auto c = std::make_unique<KitClient>();
    EXPECT_EQ(c->connect("127.0.0.1", port), netkit::kConnectionRequestAccepted);
    clients_.push_back(c.get());
    return c;
  }
  // Waits (bounded) until the network thread has begun `periods` more
  // periods: the work of the period under way is then done.
  bool periodsPass(size_t periods) {
    std::atomic<size_t> ran{0};
    for (size_t i = 0; i < periods; ++i) {
      net.postCommand(std::make_shared<CountingCommand>(ran));
      for (const uint32_t t0 = platform::nowMs(); ran <= i && platform::nowMs() - t0 < kWaitMs;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (ran <= i) return false;
    }
    return true;
  }
  netkit::SystemAddress senderOf(size_t nthConnect) const {
    size_t n = 0;
    for (auto& s : seen)
      if (s.id == netkit::kNewIncomingConnection && n++ == nthConnect) return s.sender;
    return {};
  }

  Network net;
  uint16_t port = 0;
  std::vector<Seen> seen;
  std::vector<KitClient*> clients_;
};

class Players : public NetCharacterDirectory {
 public:
  uint32_t playerSlots() const override { return static_cast<uint32_t>(addresses.size()); }
  bool findPlayer(int32_t id, netkit::SystemAddress& address, bool& spawned) const override {
    if (id < 0 || static_cast<size_t>(id) >= addresses.size()) return false;
    address = addresses[id];
    spawned = true;
    return true;
  }
  std::vector<netkit::SystemAddress> addresses;
};

}  // namespace

TEST_F(NetworkLoopbackTest, HandlersGetTheConnectionThenThePacketInOrder) {
  start(4);
  EXPECT_FALSE(net.localAddresses.empty());
  auto client = join();
  const uint8_t test[] = {200, 1, 2, 3};
  ASSERT_TRUE(client->send(test, sizeof test));
  ASSERT_TRUE(dispatchUntil(200, 1));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].id, netkit::kNewIncomingConnection);
  EXPECT_TRUE(seen[0].payload.empty());
  EXPECT_EQ(seen[1].payload, (Bytes{1, 2, 3}));
  EXPECT_EQ(seen[1].sender, seen[0].sender);
  EXPECT_EQ(seen[1].sender.systemIndex, 0);
  EXPECT_TRUE(net.stop());
  EXPECT_FALSE(net.stop());
}

TEST_F(NetworkLoopbackTest, PingListsFollowTheReadyPacketAndPingsReachTheMainThread) {
  start(4);
  auto client = join();
  const uint8_t ready[] = {packets::kConnectionReady};
  ASSERT_TRUE(client->send(ready, 1));
  for (int n = 0; n < 2; ++n) {
    auto list = client->waitFor(packets::kPingList, kWaitMs);
    ASSERT_TRUE(list) << "ping list " << n;
    PacketPingList record;
    NetStream s(list->bytes.data() + 1, list->bytes.size() - 1, false);
    ASSERT_TRUE(record.read(s));
    ASSERT_EQ(record.entries.size(), 1u);
    EXPECT_EQ(record.entries[0].playerId, 0);
  }
  SyncEvent event;
  bool got = false;
  for (uint32_t t0 = platform::nowMs(); !got && platform::nowMs() - t0 < kWaitMs;) {
    got = net.pollSyncEvent(event);
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(event.id, 0);
}

TEST_F(NetworkLoopbackTest, SendFunctionsReachTheirRecipients) {
  start(4);
  std::vector<std::unique_ptr<KitClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(join());
  ASSERT_TRUE(dispatchUntil(netkit::kNewIncomingConnection, 3));
  Players players;
  for (size_t i = 0; i < 3; ++i) players.addresses.push_back(senderOf(i));
  // Client i has slot players.addresses[i].systemIndex; send by slot order.
  net.setCharacterDirectory(&players);
  auto stream = [](uint8_t tag) {
    NetStream s;
    s.writeU8(201);
    s.writeU8(tag);
    return s;
  };
  ASSERT_TRUE(net.send(stream(1), netkit::HIGH_PRIORITY, netkit::RELIABLE_ORDERED, 0, players.addresses[1]));
  ASSERT_TRUE(net.sendToAll(stream(2), netkit::LOW_PRIORITY, netkit::RELIABLE, 1));
  ASSERT_TRUE(net.sendToAllExcept(stream(3), netkit::MEDIUM_PRIORITY, netkit::RELIABLE_ORDERED, 0,
                                  players.addresses[2]));
  ASSERT_TRUE(net.sendToStreamedIds(stream(4), netkit::IMMEDIATE_PRIORITY, netkit::RELIABLE_ORDERED, 2,
                                    std::vector<int32_t>{2}));
  const std::vector<std::vector<uint8_t>> want = {{2, 3}, {1, 2, 3}, {2, 4}};
  for (size_t i = 0; i < 3; ++i) {
    std::multiset<uint8_t> tags;
    for (size_t k = 0; k < want[i].size(); ++k) {
      auto p = clients[i]->waitFor(201, kWaitMs);
      ASSERT_TRUE(p) << "client " << i;
      tags.insert(p->bytes[1]);
    }
    EXPECT_EQ(tags, std::multiset<uint8_t>(want[i].begin(), want[i].end())) << "client " << i;
  }
  // A final reliable marker: nothing else arrived before it.
  ASSERT_TRUE(net.sendToAll(stream(9), netkit::LOW_PRIORITY, netkit::RELIABLE_ORDERED, 0));
  for (size_t i = 0; i < 3; ++i) {
    auto p = clients[i]->waitFor(201, kWaitMs);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->bytes[1], 9) << "client " << i;
  }
}

TEST_F(NetworkLoopbackTest, RelaysReachViewersButNeverComeFromExtraConnectionsOrNonHosts) {
  start(2);  // the kit takes 4 connections: slots 0 and 1, extras 2 and 3
  auto a = join();
  auto b = join();
  auto extra1 = join();
  auto extra2 = join();
  EXPECT_TRUE(extra2->connected());
  const uint8_t ready[] = {packets::kConnectionReady};
  ASSERT_TRUE(a->send(ready, 1));
  ASSERT_TRUE(b->send(ready, 1));
  ASSERT_TRUE(dispatchUntil(packets::kConnectionReady, 2));
  NetClientInfo info{"x", "", "", "", ""};
  EXPECT_FALSE(net.setClientInfo(senderOf(2), info));  // extras never become players
  netkit::SystemAddress addrA, addrB;
  for (auto& s : seen) {
    if (s.id != packets::kConnectionReady) continue;
    (addrA.isUnassigned() ? addrA : addrB) = s.sender;
  }
  // Which client is which slot: the order of the ready packets is not fixed.
  ASSERT_EQ(addrA.systemIndex + addrB.systemIndex, 1);
  KitClient* clientA = a->localPort() == addrA.port ? a.get() : b.get();
  KitClient* clientB = clientA == a.get() ? b.get() : a.get();

  net.postCommand(std::make_shared<NetSpawnPlayerCommand>(addrA.systemIndex));
  net.postCommand(std::make_shared<NetSpawnPlayerCommand>(addrB.systemIndex));
  // The extras' slots would be 2 and 3: nothing the network thread keeps.
  auto streamed = std::make_shared<NetUpdateStreamedCommand>();
  streamed->updates.push_back({addrA.systemIndex, StreamedUpdate::kAdd, addrB});
  net.postCommand(std::move(streamed));
  net.updateSyncContext(addrA.systemIndex, 6);

  PacketPlayerSyncClient sync;
  sync.healthGeneration = 1;
  sync.body.syncGeneration = 6;
  sync.body.position = {10, 20, 30};
  NetStream s;
  packets::writePacket(s, sync);
  const Bytes in(s.data(), s.data() + s.bytesUsed());
  // Commands run at the start of the network thread's next period; until
  // then a packet may find the slot not yet spawned, so send until relayed.
  std::optional<testclient::Received> got;
  for (int attempt = 0; attempt < 100 && !got; ++attempt) {
    extra1->send(in.data(), in.size(), netkit::IMMEDIATE_PRIORITY, netkit::UNRELIABLE_SEQUENCED);
    clientA->send(in.data(), in.size(), netkit::IMMEDIATE_PRIORITY, netkit::UNRELIABLE_SEQUENCED);
    extra1->poll();
    clientA->poll();
    got = clientB->waitFor(packets::kPlayerSync, 100);
  }
  ASSERT_TRUE(got);
  Bytes want = {153, static_cast<uint8_t>(addrA.systemIndex + 1), 0, 0, 0, 1};
  want.insert(want.end(), in.begin() + 2, in.end());
  EXPECT_EQ(got->bytes, want);
  // Everything B received is A's.
  clientB->poll();
  for (auto& r : clientB->inbox())
    if (r.id == packets::kPlayerSync) {
      EXPECT_EQ(r.bytes, want);
    }
  EXPECT_FALSE(extra1->waitFor(packets::kPlayerSync, 0));
  // The main thread saw every kPlayerSync as well.
  ASSERT_TRUE(dispatchUntil(packets::kPlayerSync, 2));

  // kPlayerAniId: the id the client claims is replaced by the sender's.
  PacketPlayerAniId ani;
  ani.playerId = 1234;
  ani.aniId = 17;
  NetStream aniStream;
  packets::writePacket(aniStream, ani);
  ASSERT_TRUE(clientA->send(aniStream, netkit::IMMEDIATE_PRIORITY, netkit::RELIABLE_SEQUENCED, 4));
  clientA->poll();
  auto aniOut = clientB->waitFor(packets::kPlayerAniId, kWaitMs);
  ASSERT_TRUE(aniOut);
  PacketPlayerAniId aniRead;
  NetStream aniIn(aniOut->bytes.data() + 1, aniOut->bytes.size() - 1, false);
  ASSERT_TRUE(aniRead.read(aniIn));
  EXPECT_EQ(aniRead.playerId, addrA.systemIndex);
  EXPECT_EQ(aniRead.aniId, 17);

  // kNPCSync: NPC 2 shares its number with an extra connection's slot. Only its
  // host's entries reach B; the extra connection's never do.
  const int32_t npc = 2;
  net.postCommand(std::make_shared<NetActivateNPCCommand>(npc));
  net.postCommand(std::make_shared<NetSpawnPlayerCommand>(npc));
  auto npcViewers = std::make_shared<NetUpdateStreamedCommand>();
  npcViewers->updates.push_back({npc, StreamedUpdate::kAdd, addrB});
  net.postCommand(std::move(npcViewers));
  net.postCommand(std::make_shared<NetUpdateNpcHostCommand>(npc, addrA.systemIndex));
  auto npcSync = [](float x) {
    PacketNPCSyncClient r;
    NpcSyncEntry e;
    e.npcId = npc;
    e.position = {x, 0, 0};
    r.entries.push_back(e);
    NetStream s;
    packets::writePacket(s, r);
    return s;
  };
  std::optional<testclient::Received> npcOut;
  for (int attempt = 0; attempt < 100 && !npcOut; ++attempt) {
    extra1->send(npcSync(666), netkit::IMMEDIATE_PRIORITY, netkit::UNRELIABLE_SEQUENCED);
    extra1->poll();
    clientA->send(npcSync(5), netkit::IMMEDIATE_PRIORITY, netkit::UNRELIABLE_SEQUENCED);
    clientA->poll();
    npcOut = clientB->waitFor(packets::kNPCSync, 100);
  }
  ASSERT_TRUE(npcOut);
  clientB->poll();
  std::vector<testclient::Received> all{*npcOut};
  for (auto& r : clientB->inbox())
    if (r.id == packets::kNPCSync) all.push_back(r);
  for (auto& r : all) {
    PacketNPCSync read;
    NetStream in(r.bytes.data() + 1, r.bytes.size() - 1, false);
    ASSERT_TRUE(read.read(in));
    ASSERT_EQ(read.entries.size(), 1u);
    EXPECT_EQ(read.entries[0].npcId, npc);
    EXPECT_EQ(read.entries[0].position.x, 5.0f);
  }
}

// A connection ends while the network thread finds no memory at all: the
// main thread hears of the end once all the same, and the next client takes
// its slot. Many connections come and go, so that the notices would have
// had to find room at one of the ends.
TEST_F(NetworkLoopbackTest, TheEndOfAConnectionReachesTheMainThreadWhileTheNetworkThreadFindsNoMemory) {
  start(2);
  constexpr size_t kConnections = 40;
  for (size_t i = 0; i < kConnections; ++i) {
    SCOPED_TRACE(i);
    KitClient client;
    ASSERT_EQ(client.connect("127.0.0.1", port), netkit::kConnectionRequestAccepted);
    ASSERT_TRUE(dispatchUntil(netkit::kNewIncomingConnection, i + 1));
    EXPECT_EQ(senderOf(i).systemIndex, 0) << "the slot of the connection before is free again";
    failing_allocations::failOnOtherThreads();
    client.disconnect();
    const bool ended = dispatchUntil(netkit::kDisconnectionNotification, i + 1);
    failing_allocations::disarm();
    ASSERT_TRUE(ended) << "the main thread never heard of the end";
  }
  // Each end once, right after its connection.
  ASSERT_EQ(seen.size(), 2 * kConnections);
  for (size_t i = 0; i < seen.size(); i += 2) {
    EXPECT_EQ(seen[i].id, netkit::kNewIncomingConnection) << i;
    EXPECT_EQ(seen[i + 1].id, netkit::kDisconnectionNotification) << i;
    EXPECT_TRUE(seen[i + 1].sender == seen[i].sender && seen[i + 1].sender.systemIndex == seen[i].sender.systemIndex)
        << i;
  }
}

// The main thread falls behind: its queue is full, and there is no memory
// for the queue to grow when a connection ends. The end waits with the
// network thread until the queue has room, and nothing that arrives
// meanwhile (another client's message) takes its place or overtakes it:
// the main thread gets every packet in order, then the end once, and the
// next client takes the slot.
// With or without another client's message behind the end.
class HeldEndTest : public NetworkLoopbackTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HeldEndTest, AnEndThatFindsTheMainThreadsQueueFullWaitsForRoom) {
  if (!failing_malloc::available()) GTEST_SKIP() << "malloc cannot be replaced under AddressSanitizer";
  // What a queue made as the network's takes before it must grow.
  size_t room = 0;
  {
    moodycamel::ReaderWriterQueue<NetPacketBuffer> probe(Network::kReceivedRoom);
    while (probe.try_enqueue(NetPacketBuffer{})) ++room;
  }
  ASSERT_GE(room, Network::kReceivedRoom);
  ASSERT_LT(room, 0x10000u);
  const bool behind = GetParam();
  start(2);
  // Joined so that the waits below service them: a close leaves only once
  // its client's messages are through.
  const std::unique_ptr<KitClient> client = join();
  const std::unique_ptr<KitClient> other = behind ? join() : nullptr;
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(dispatchUntil(netkit::kNewIncomingConnection, behind ? 2 : 1));
  const netkit::SystemAddress address = senderOf(0);
  // The queue's next block is far larger than anything else asked for meanwhile.
  failing_malloc::failAbove(32 << 10);
  for (size_t i = 0; i < room; ++i) {
    const uint8_t message[] = {200, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
    ASSERT_TRUE(client->send(message, sizeof message));
  }
  client->peer().closeConnection(client->server());
  // Once its close is confirmed, the server has read the end (a malloc
  // refused elsewhere tells nothing of it).
  for (const uint32_t t0 = platform::nowMs();
       !(failing_malloc::failed() && !client->connected()) && platform::nowMs() - t0 < kWaitMs;) {
    client->poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const bool refused = failing_malloc::failed();
  const bool ended = !client->connected();
  if (refused && ended && other) {
    // It reaches the server's socket as the poll returns: a network thread
    // that read on while it holds the end would read it within a period.
    const uint8_t message[] = {200, 0xEE, 0xEE};
    EXPECT_TRUE(other->send(message, sizeof message, netkit::IMMEDIATE_PRIORITY));
    other->poll();
    EXPECT_TRUE(periodsPass(2));
  }
  failing_malloc::disarm();
  ASSERT_TRUE(refused) << "the queue never had to grow";
  ASSERT_TRUE(ended) << "the server never read the end";
  ASSERT_TRUE(dispatchUntil(netkit::kDisconnectionNotification, 1)) << "the end was lost";
  const size_t first = behind ? 2 : 1;
  ASSERT_TRUE(dispatchUntil(200, room + (behind ? 1 : 0)));
  ASSERT_EQ(seen.size(), first + room + (behind ? 2 : 1));
  for (size_t i = 0; i < room; ++i) {
    ASSERT_EQ(seen[first + i].id, 200) << i;
    EXPECT_EQ(seen[first + i].payload, (Bytes{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)})) << i;
  }
  EXPECT_EQ(seen[first + room].id, netkit::kDisconnectionNotification);
  EXPECT_EQ(seen[first + room].sender, address);
  if (behind) {
    EXPECT_EQ(seen.back().payload, (Bytes{0xEE, 0xEE}));
    EXPECT_EQ(seen.back().sender, senderOf(1));
  }

  KitClient next;
  ASSERT_EQ(next.connect("127.0.0.1", port), netkit::kConnectionRequestAccepted);
  ASSERT_TRUE(dispatchUntil(netkit::kNewIncomingConnection, first + 1));
  EXPECT_EQ(senderOf(first).systemIndex, address.systemIndex);
}

INSTANTIATE_TEST_SUITE_P(NetworkLoopbackTest, HeldEndTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "AnotherClientsMessageBehindIt" : "NothingBehindIt";
                         });

TEST(NetworkStartTest, ASecondNetworkOnTheSamePortFails) {
  Network first;
  NetworkConfig config;
  config.maxSlots = 2;
  ASSERT_TRUE(first.start(config));
  Network second;
  config.port = first.boundPort();
  EXPECT_FALSE(second.start(config));
  EXPECT_FALSE(second.running());
  EXPECT_FALSE(second.stop());
  EXPECT_FALSE(first.start(config));  // already running
  // `first` is destroyed while running: its destructor stops the thread.
}

TEST(NetworkStartTest, WarnsOnceWhenTheSystemGrantsLessReceiveBufferThanAskedFor) {
  // Asking for more than the system allows (1 GiB, far above any usual
  // net.core.rmem_max) gets the warning; asking for what it allows does not.
  struct Case {
    int asked;
    bool warned;
  };
  for (const Case c : {Case{1 << 30, true}, Case{64 << 10, false}}) {
    SCOPED_TRACE(c.asked);
    Network net;
    NetworkConfig config;
    config.maxSlots = 2;
    config.receiveBufferBytes = c.asked;
    testing::internal::CaptureStdout();
    const bool started = net.start(config);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(started);
    const size_t at = out.find("net.core.rmem_max");
    EXPECT_EQ(at != std::string::npos, c.warned) << out;
    if (c.warned) {
      EXPECT_NE(out.find("[warn] Network: the system granted the game socket a receive buffer of "), std::string::npos);
      EXPECT_EQ(out.find("net.core.rmem_max", at + 1), std::string::npos) << "one warning only";
    }
  }
}

TEST(NetworkPeriodTest, ADatagramArrivingMidPeriodIsReadWellInsideIt) {
  // The thread waits on its socket for the rest of its period, so an arriving
  // datagram is read at once however long the period. An echo hook answers.
  static constexpr char kEcho[] = "echo?";
  Network net;
  net.setRawDatagramHook([](const netkit::RawSocket& socket, const uint8_t* bytes, size_t length,
                            const netkit::SystemAddress& sender) {
    if (length != sizeof kEcho || std::memcmp(bytes, kEcho, length) != 0) return false;
    socket.sendTo(sender, bytes, length);
    return true;
  });
  NetworkConfig config;
  config.maxSlots = 1;
  config.tickRate = 1;  // the longest period
  constexpr uint32_t kPeriodMs = 1000;
  ASSERT_TRUE(net.start(config));

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(net.boundPort());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Sends the echo request and waits at most waitMs for its answer.
  const auto echoed = [&](uint32_t waitMs) {
    if (sendto(fd, kEcho, sizeof kEcho, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) return false;
    const uint32_t t0 = platform::nowMs();
    for (uint32_t spent = 0; spent < waitMs; spent = platform::nowMs() - t0) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(waitMs - spent)) <= 0) continue;
      char reply[sizeof kEcho + 1];
      return recv(fd, reply, sizeof reply, 0) == static_cast<ssize_t>(sizeof kEcho) &&
             std::memcmp(reply, kEcho, sizeof kEcho) == 0;
    }
    return false;
  };
  // The first answer comes from a drain: the thread's wait begins right after,
  // so the second request arrives with nearly the whole period still to go.
  EXPECT_TRUE(echoed(kWaitMs));
  EXPECT_TRUE(echoed(kPeriodMs / 2)) << "the request waited for the period's end";
  close(fd);
}

namespace {

// Leaves no memory at all to the process, then fails with a long text: the
// failure's own line can have no memory either.
struct StarvingCommand : INetCommand {
  void execute(NetThreadState&) override {
    std::runtime_error failure(std::string(4000, 'x'));
    failing_allocations::failAbove(0);
    throw failure;
  }
};

// Gives the memory back and says it ran.
struct ServedCommand : INetCommand {
  explicit ServedCommand(std::atomic<bool>& served) : served(served) {}
  void execute(NetThreadState&) override {
    failing_allocations::disarm();
    served = true;
  }
  std::atomic<bool>& served;
};

// Makes the network thread's next allocation fail, and says it ran.
struct FailNextCommand : INetCommand {
  explicit FailNextCommand(std::atomic<bool>& armed) : armed(armed) {}
  void execute(NetThreadState&) override {
    failing_allocations::failAfterOnThisThread(0);
    armed = true;
  }
  std::atomic<bool>& armed;
};

}  // namespace

TEST(NetworkThreadTest, AStepThatFailsWithoutMemoryCostsThatStepOnly) {
  Network net;
  NetworkConfig config;
  config.maxSlots = 2;
  ASSERT_TRUE(net.start(config));
  std::atomic<bool> served{false};
  net.postCommand(std::make_shared<StarvingCommand>());
  net.postCommand(std::make_shared<ServedCommand>(served));
  // Nothing here allocates while the memory is gone.
  for (int i = 0; i < 10000 && !served; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  failing_allocations::disarm();
  EXPECT_TRUE(served) << "the network thread ended";
  EXPECT_TRUE(net.stop());
}

// The first connect finds no memory on the network thread (an idle thread
// asks for none before it): the step is logged with the network's line, and
// the client, which sends its connect again, gets in.
TEST(NetworkThreadTest, AConnectWhoseHandlingFindsNoMemoryIsLoggedAndTheClientGetsIn) {
  Network net;
  NetworkConfig config;
  config.maxSlots = 2;
  ASSERT_TRUE(net.start(config));
  std::atomic<bool> armed{false};
  net.postCommand(std::make_shared<FailNextCommand>(armed));
  for (int i = 0; i < 10000 && !armed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(armed);
  testing::internal::CaptureStdout();
  KitClient client;
  const uint8_t outcome = client.connect("127.0.0.1", net.boundPort());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(failing_allocations::failed());
  EXPECT_NE(out.find("[error] Network: not enough memory; what the network thread was doing is dropped"),
            std::string::npos)
      << out;
  EXPECT_EQ(outcome, netkit::kConnectionRequestAccepted);
  EXPECT_TRUE(net.stop());
}

namespace {

// Fails the pass it runs in, as a step that found no memory would.
struct FailingCommand : INetCommand {
  void execute(NetThreadState&) override { throw std::bad_alloc(); }
};

}  // namespace

// Passes that fail one after another are told once: the next line, a
// period later at the earliest, says how many more there were.
TEST(NetworkThreadTest, FailedPassesAreToldOnceAPeriod) {
  constexpr char kLine[] = "[error] Network: not enough memory; what the network thread was doing is dropped";
  Network net;
  NetworkConfig config;
  config.maxSlots = 2;
  ASSERT_TRUE(net.start(config));
  testing::internal::CaptureStdout();
  std::atomic<bool> served{false};
  for (int i = 0; i < 5; ++i) net.postCommand(std::make_shared<FailingCommand>());
  net.postCommand(std::make_shared<ServedCommand>(served));
  for (int i = 0; i < 10000 && !served; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(served);
  size_t lines = 0;
  for (size_t at = out.find(kLine); at != std::string::npos; at = out.find(kLine, at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << out;
  EXPECT_EQ(out.find("more failures"), std::string::npos) << out;
  EXPECT_TRUE(net.stop());
}

namespace {

// Holds the network thread until the test lets it go.
struct HoldingCommand : INetCommand {
  void execute(NetThreadState&) override {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(60), [this] { return open; });
  }
  bool waitEntered() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [this] { return entered; });
  }
  void letGo() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
};

}  // namespace

// The stop's command is queued however many commands wait, and the thread
// ends once they have run: with none waiting, and with the queue's room
// used up (its first block full, and its first two), so that the command
// needs the queue to grow.
TEST(NetworkThreadTest, AStopWithManyCommandsWaitingEndsTheThreadAfterThem) {
  // Where a queue made as the network's is full.
  std::vector<size_t> full;
  {
    moodycamel::ReaderWriterQueue<std::shared_ptr<INetCommand>> probe(Network::kCommandRoom);
    for (size_t n = 0; full.size() < 2; ++n) {
      if (probe.try_enqueue(nullptr)) continue;
      full.push_back(n);
      probe.enqueue(nullptr);
    }
  }
  ASSERT_GE(full[0], Network::kCommandRoom);
  for (const size_t waiting : {size_t{0}, full[0], full[1]}) {
    SCOPED_TRACE(std::to_string(waiting) + " commands waiting");
    Network net;
    NetworkConfig config;
    config.maxSlots = 2;
    ASSERT_TRUE(net.start(config));
    auto hold = std::make_shared<HoldingCommand>();
    net.postCommand(hold);
    ASSERT_TRUE(hold->waitEntered());
    std::atomic<size_t> ran{0};
    for (size_t i = 0; i < waiting; ++i) net.postCommand(std::make_shared<CountingCommand>(ran));
    net.requestStop();
    hold->letGo();
    std::future<bool> stopped = std::async(std::launch::async, [&net] { return net.stop(); });
    if (stopped.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the stop did not end the thread";
      net.postCommand(std::make_shared<NetDestroyCommand>());  // the stop only waits now: ends it
    }
    EXPECT_TRUE(stopped.get());
    EXPECT_EQ(ran, waiting);
  }
}
