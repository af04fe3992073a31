#include "netkit/peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "../support/failing_allocations.h"
#include "netkit/rate_limiter.h"
#include "netkit/secure_channel.h"
#include "testclient/silent_swarm.h"

using namespace netkit;

namespace {

const std::string kPassword = "0123456789abcdef0123456789abcdef";

struct Seen {
  uint8_t id;
  SystemAddress address;
  std::vector<uint8_t> bytes;
};

// Drains a peer into a log of what it received.
void drain(Peer& peer, std::vector<Seen>& log) {
  Packet p;
  while (peer.receive(p)) log.push_back({p.id(), p.address, {p.data(), p.data() + p.size()}});
}

// Pumps every peer until done() holds or about five seconds pass.
bool pumpUntil(std::vector<std::pair<Peer*, std::vector<Seen>*>> peers, const std::function<bool()>& done,
               int rounds = 5000) {
  for (int i = 0; i < rounds; ++i) {
    for (auto& [peer, log] : peers) drain(*peer, *log);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool has(const std::vector<Seen>& log, uint8_t id) {
  for (const auto& s : log)
    if (s.id == id) return true;
  return false;
}

// Entries of `id` in the log (from `address` only, when given).
size_t countOf(const std::vector<Seen>& log, uint8_t id, const SystemAddress* address = nullptr) {
  return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const Seen& s) {
    return s.id == id && (!address || s.address == *address);
  }));
}

const Seen* find(const std::vector<Seen>& log, uint8_t id) {
  for (const auto& s : log)
    if (s.id == id) return &s;
  return nullptr;
}

struct Server {
  Peer peer;
  std::vector<Seen> log;
  uint16_t port = 0;
  explicit Server(uint32_t maxConnections, uint32_t timeoutMs = Peer::kDefaultTimeoutMs) {
    peer.setTimeoutMs(timeoutMs);
    EXPECT_EQ(peer.startup(maxConnections, 0, "127.0.0.1"), StartupResult::kStarted);
    peer.setMaximumIncomingConnections(static_cast<uint16_t>(maxConnections));
    peer.setIncomingPassword(kPassword.data(), kPassword.size());
    port = peer.boundPort();
  }
};

struct Client {
  Peer peer;
  std::vector<Seen> log;
  SystemAddress server;
  explicit Client(uint16_t port, const std::string& password = kPassword,
                  uint32_t timeoutMs = Peer::kDefaultTimeoutMs, bool secure = false) {
    peer.setTimeoutMs(timeoutMs);
    EXPECT_EQ(peer.startup(1, 0), StartupResult::kStarted);
    if (secure) {
      EXPECT_TRUE(peer.setServerPublicKey(builtInServerPublicKey()));
    }
    EXPECT_TRUE(peer.connect("127.0.0.1", port, password.data(), password.size()));
  }
  uint8_t outcome() const {
    for (const auto& s : log)
      if (s.id < kFirstUserMessage) return s.id;
    return 0;
  }
};

bool connectBoth(Server& s, Client& c) {
  const bool ok = pumpUntil({{&s.peer, &s.log}, {&c.peer, &c.log}},
                            [&] { return has(c.log, kConnectionRequestAccepted) && has(s.log, kNewIncomingConnection); });
  if (ok) c.server = find(c.log, kConnectionRequestAccepted)->address;
  return ok;
}

}  // namespace

// An address's text, made in place for a line that needs no memory, is the
// one toString gives, from the shortest address to the longest.
TEST(SystemAddressText, InPlaceTextNeedsNoMemoryAndIsToString) {
  const struct {
    uint32_t ip;
    uint16_t port;
    const char* text;
  } rows[] = {
      {0, 0, "0.0.0.0|0"},
      {0x0A000001, 5001, "10.0.0.1|5001"},
      {0xFFFFFFFF, 65535, "255.255.255.255|65535"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const SystemAddress address(row.ip, row.port);
    failing_allocations::failAfterOnThisThread(0);
    const AddressText text(address);
    const bool allocated = failing_allocations::failed();
    failing_allocations::disarm();
    EXPECT_FALSE(allocated);
    EXPECT_EQ(text.view(), row.text);
    EXPECT_EQ(address.toString(), row.text);
  }
}

TEST(Peer, ConnectReportsNewConnectionAndCarriesData) {
  Server s(4);
  Client c(s.port);
  ASSERT_TRUE(connectBoth(s, c));
  const SystemAddress client = find(s.log, kNewIncomingConnection)->address;
  EXPECT_EQ(client.systemIndex, 0);
  EXPECT_EQ(client.toString(), "127.0.0.1|" + std::to_string(c.peer.boundPort()));
  EXPECT_EQ(s.peer.connectionCount(), 1u);

  std::vector<uint8_t> big(3000, 0x42);
  big[0] = 134;
  ASSERT_TRUE(c.peer.send(big.data(), big.size(), HIGH_PRIORITY, RELIABLE_ORDERED, 0, c.server));
  ASSERT_TRUE(pumpUntil({{&s.peer, &s.log}, {&c.peer, &c.log}}, [&] { return has(s.log, 134); }));
  EXPECT_EQ(find(s.log, 134)->bytes, big);
  EXPECT_EQ(find(s.log, 134)->address, client);
  EXPECT_GE(s.peer.lastPing(client), 0);
  EXPECT_LT(s.peer.lastPing(client), 100);  // measured, not a placeholder
}

TEST(Peer, WrongPasswordNeverReportsNewConnection) {
  Server s(4);
  Client c(s.port, "not the password");
  ASSERT_TRUE(pumpUntil({{&s.peer, &s.log}, {&c.peer, &c.log}}, [&] { return c.outcome() != 0; }));
  EXPECT_EQ(c.outcome(), kInvalidPassword);
  pumpUntil({{&s.peer, &s.log}}, [] { return false; }, 50);
  EXPECT_FALSE(has(s.log, kNewIncomingConnection));
  EXPECT_FALSE(has(s.log, kDisconnectionNotification));
  EXPECT_EQ(s.peer.connectionCount(), 0u);
}

TEST(Peer, CloseDeliversQueuedPacketThenNotifiesBothSides) {
  Server s(4);
  Client c(s.port);
  ASSERT_TRUE(connectBoth(s, c));
  const SystemAddress client = find(s.log, kNewIncomingConnection)->address;
  const uint8_t refusal[] = {135, 3, 0, 0};
  ASSERT_TRUE(s.peer.send(refusal, sizeof refusal, LOW_PRIORITY, RELIABLE, 0, client));
  ASSERT_TRUE(s.peer.closeConnection(client));
  ASSERT_TRUE(pumpUntil({{&s.peer, &s.log}, {&c.peer, &c.log}}, [&] {
    return has(c.log, kDisconnectionNotification) && has(s.log, kDisconnectionNotification);
  }));
  size_t packetAt = 0, noticeAt = 0;
  for (size_t i = 0; i < c.log.size(); ++i) {
    if (c.log[i].id == 135) packetAt = i + 1;
    if (c.log[i].id == kDisconnectionNotification) noticeAt = i + 1;
  }
  EXPECT_GT(packetAt, 0u);
  EXPECT_LT(packetAt, noticeAt);
  EXPECT_EQ(find(s.log, kDisconnectionNotification)->address, client);
  EXPECT_FALSE(s.peer.send(refusal, sizeof refusal, LOW_PRIORITY, RELIABLE, 0, client));
}

TEST(Peer, ClientLeavingGracefullyGivesDisconnection) {
  Server s(4);
  Client c(s.port);
  ASSERT_TRUE(connectBoth(s, c));
  ASSERT_TRUE(c.peer.closeConnection(c.server));
  ASSERT_TRUE(pumpUntil({{&s.peer, &s.log}, {&c.peer, &c.log}},
                        [&] { return has(s.log, kDisconnectionNotification); }));
  EXPECT_FALSE(has(s.log, kConnectionLost));
}

TEST(Peer, VanishedClientIsLost) {
  Server s(4, 500);
  Client c(s.port, kPassword, 500);
  ASSERT_TRUE(connectBoth(s, c));
  ASSERT_TRUE(c.peer.closeConnection(c.server, false));  // drops without a word
  ASSERT_TRUE(pumpUntil({{&s.peer, &s.log}, {&c.peer, &c.log}}, [&] { return has(s.log, kConnectionLost); }));
  EXPECT_FALSE(has(s.log, kDisconnectionNotification));
}

TEST(Peer, ConnectionBeyondTheLimitIsRefused) {
  Server s(2);
  Client a(s.port), b(s.port);
  ASSERT_TRUE(connectBoth(s, a));
  ASSERT_TRUE(connectBoth(s, b));
  Client extra(s.port);
  ASSERT_TRUE(pumpUntil({{&s.peer, &s.log}, {&a.peer, &a.log}, {&b.peer, &b.log}, {&extra.peer, &extra.log}},
                        [&] { return extra.outcome() != 0; }));
  EXPECT_EQ(extra.outcome(), kNoFreeIncomingConnections);
  size_t accepted = 0;
  for (const auto& e : s.log) accepted += e.id == kNewIncomingConnection;
  EXPECT_EQ(accepted, 2u);
}

TEST(Peer, UnprovenConnectionsWaitInARoomOfTheirOwnAndAreLetGo) {
  Server s(2);
  s.peer.setHandshakeTimeoutMs(1500);
  s.peer.setLimitLoopback(true);
  testclient::SilentSwarm silent, greedy;
  auto pumpAll = [&](int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      drain(s.peer, s.log);
      silent.pump();
      greedy.pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  for (int host = 20; host < 25; ++host) ASSERT_TRUE(silent.connect("127.0.0." + std::to_string(host), "127.0.0.1", s.port));
  for (uint32_t i = 0; i < Peer::kUnprovenPerAddress + 2; ++i) {  // spaced beyond the 100 ms of the frequency limit
    ASSERT_TRUE(greedy.connect("127.0.0.30", "127.0.0.1", s.port));
    pumpAll(120);
  }
  EXPECT_EQ(silent.challenged(), 5u);  // more than the two connections
  // The fifth and sixth of one address find its share taken, come back with
  // a cookie and each take the place of one of the first four, which never
  // echoed anything: the address holds no more than its share.
  EXPECT_EQ(greedy.challenged(), Peer::kUnprovenPerAddress + 2);
  EXPECT_EQ(greedy.dropped(), 2u);
  EXPECT_EQ(s.peer.unprovenCount(), 5 + Peer::kUnprovenPerAddress);

  // Proven clients take the connections, with the first system indexes.
  Client a(s.port), b(s.port);
  ASSERT_TRUE(pumpUntil({{&s.peer, &s.log}, {&a.peer, &a.log}, {&b.peer, &b.log}}, [&] {
    silent.pump();
    return a.outcome() != 0 && b.outcome() != 0;
  }));
  EXPECT_EQ(a.outcome(), kConnectionRequestAccepted);
  EXPECT_EQ(b.outcome(), kConnectionRequestAccepted);
  std::vector<uint16_t> indexes;
  for (const auto& e : s.log)
    if (e.id == kNewIncomingConnection) indexes.push_back(e.address.systemIndex);
  EXPECT_EQ(indexes.size(), 2u);
  EXPECT_LT(std::max(indexes[0], indexes[1]), 2);

  // Past the handshake time-out the room is empty again.
  pumpAll(1700);
  EXPECT_EQ(s.peer.unprovenCount(), 0u);
  EXPECT_EQ(silent.dropped(), 5u);
  EXPECT_EQ(s.peer.connectionCount(), 2u);
}

// Each allocation of the server's side of a secured handshake fails in turn
// (the client's, on a thread of its own, never do). Where the step has a way
// without it, the client gets in; else receive throws the failure once and
// the connection it was for is dropped or refused. Nothing of it is left
// behind, and the next client gets in.
TEST(Peer, AHandshakeStepThatFindsNoMemoryCostsThatConnectionAndTheNextClientGetsIn) {
  for (long n = 0;; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 200) << "allocations never ran out";
    Server s(4);
    ASSERT_TRUE(s.peer.initializeSecurity(builtInServerPublicKey(), builtInServerPrivateKey()));
    size_t thrown = 0;
    bool accepted = false;
    std::atomic<bool> stop{false};
    std::thread first([&] {
      Client c(s.port, kPassword, Peer::kDefaultTimeoutMs, true);
      while (!stop) {
        drain(c.peer, c.log);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    failing_allocations::failAfterOnThisThread(n);
    for (int round = 0; round < 5000 && thrown == 0 && !accepted; ++round) {
      try {
        Packet p;  // nothing of the test's own asks for memory meanwhile
        while (s.peer.receive(p)) accepted = accepted || p.id() == kNewIncomingConnection;
      } catch (const std::bad_alloc&) {
        ++thrown;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool failed = failing_allocations::failed();
    failing_allocations::disarm();
    stop = true;
    first.join();  // the first client goes
    EXPECT_LE(thrown, 1u);
    EXPECT_TRUE(thrown == 1 || accepted);
    if (!failed) {
      EXPECT_EQ(thrown, 0u);
      EXPECT_TRUE(accepted);
      break;
    }
    Client next(s.port, kPassword, Peer::kDefaultTimeoutMs, true);
    EXPECT_TRUE(pumpUntil({{&s.peer, &s.log}, {&next.peer, &next.log}}, [&] { return next.outcome() != 0; }));
    EXPECT_EQ(next.outcome(), kConnectionRequestAccepted);
    // The first leaves no place in the room and no connection.
    EXPECT_TRUE(pumpUntil({{&s.peer, &s.log}, {&next.peer, &next.log}},
                          [&] { return s.peer.unprovenCount() == 0 && s.peer.connectionCount() == 1; }))
        << s.peer.unprovenCount() << " places in use, " << s.peer.connectionCount() << " connections";
  }
}

namespace {

// A server driven by a thread of its own, which the test can starve of
// memory (failing_allocations::failOnOtherThreads) while the test's thread
// drives the clients: what it received is kept without asking for memory.
class ServerThread {
 public:
  enum class Close : int { kNone, kWithNotice, kAtOnce };
  struct Heard {
    uint8_t id = 0;
    SystemAddress address;
  };
  static constexpr size_t kRoom = 1024;

  explicit ServerThread(uint32_t maxConnections) : server_(maxConnections), thread_([this] { run(); }) {}
  ~ServerThread() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return server_.port; }
  // The server closes the connection it heard of last.
  void close(Close how) { close_ = static_cast<int>(how); }
  size_t count() const { return heard_.load(); }
  const Heard& at(size_t i) const { return log_[i]; }
  size_t thrown() const { return thrown_; }

 private:
  void run() {
    Packet p;
    SystemAddress last;
    while (!stop_) {
      try {
        while (server_.peer.receive(p)) {
          if (p.id() == kNewIncomingConnection) last = p.address;
          if (heard_ < kRoom) {
            log_[heard_] = Heard{p.id(), p.address};
            ++heard_;
          }
        }
      } catch (const std::bad_alloc&) {
        ++thrown_;
      }
      if (const int how = close_.exchange(0)) server_.peer.closeConnection(last, how == static_cast<int>(Close::kWithNotice));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  Server server_;
  std::array<Heard, kRoom> log_{};
  std::atomic<size_t> heard_{0};
  std::atomic<size_t> thrown_{0};
  std::atomic<int> close_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

// A connection ends while the server's thread finds no memory at all: the
// client leaves, the server closes it, or the server drops it. Its end is
// reported once all the same, and the next client takes its system index.
// The notices of many connections pass meanwhile, so that a queue of
// notices would have had to grow at one of the ends.
TEST(Peer, TheEndOfAConnectionIsReportedOnceWhileTheServerFindsNoMemory) {
  constexpr int kConnections = 40;
  struct Way {
    const char* name;
    ServerThread::Close close;  // kNone: the client leaves
  } ways[] = {{"the client leaves", ServerThread::Close::kNone},
              {"the server closes it", ServerThread::Close::kWithNotice},
              {"the server drops it", ServerThread::Close::kAtOnce}};
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    ServerThread server(2);
    for (int i = 0; i < kConnections; ++i) {
      SCOPED_TRACE(i);
      const size_t before = server.count();
      Client c(server.port());
      ASSERT_TRUE(pumpUntil({{&c.peer, &c.log}},
                            [&] { return server.count() > before && has(c.log, kConnectionRequestAccepted); }));
      c.server = find(c.log, kConnectionRequestAccepted)->address;
      const ServerThread::Heard joined = server.at(before);
      ASSERT_EQ(joined.id, kNewIncomingConnection);
      EXPECT_EQ(joined.address.systemIndex, 0) << "the index of the connection before is free again";
      failing_allocations::failOnOtherThreads();
      if (way.close == ServerThread::Close::kNone)
        c.peer.closeConnection(c.server);
      else
        server.close(way.close);
      const bool ended = pumpUntil({{&c.peer, &c.log}}, [&] { return server.count() > before + 1; });
      failing_allocations::disarm();
      ASSERT_TRUE(ended) << "the server never reported the end";
      const ServerThread::Heard end = server.at(before + 1);
      EXPECT_EQ(end.id, kDisconnectionNotification);
      EXPECT_TRUE(end.address == joined.address && end.address.systemIndex == joined.address.systemIndex);
    }
    // Each end once: nothing else was heard.
    EXPECT_EQ(server.count(), 2u * kConnections);
    EXPECT_EQ(server.thrown(), 0u);
  }
}

TEST(Peer, RemoteDataStartingWithAKitIdIsDropped) {
  Server s(4);
  Client c(s.port);
  ASSERT_TRUE(connectBoth(s, c));
  for (uint8_t forged : {uint8_t{21}, uint8_t{22}, uint8_t{19}, uint8_t{133}}) {
    const uint8_t bytes[] = {forged, 1, 2};
    ASSERT_TRUE(c.peer.send(bytes, sizeof bytes, IMMEDIATE_PRIORITY, RELIABLE_ORDERED, 0, c.server));
  }
  const uint8_t real[] = {134};
  ASSERT_TRUE(c.peer.send(real, sizeof real, IMMEDIATE_PRIORITY, RELIABLE_ORDERED, 0, c.server));
  ASSERT_TRUE(pumpUntil({{&s.peer, &s.log}, {&c.peer, &c.log}}, [&] { return has(s.log, 134); }));
  EXPECT_FALSE(has(s.log, kDisconnectionNotification));
  EXPECT_FALSE(has(s.log, kConnectionLost));
  EXPECT_FALSE(has(s.log, 133));
  size_t news = 0;
  for (const auto& e : s.log) news += e.id == kNewIncomingConnection;
  EXPECT_EQ(news, 1u);
}

TEST(Peer, StaleAddressAfterSlotReuseIsRefused) {
  Server s(4);
  SystemAddress first;
  {
    Client a(s.port);
    ASSERT_TRUE(connectBoth(s, a));
    first = find(s.log, kNewIncomingConnection)->address;
    ASSERT_TRUE(a.peer.closeConnection(a.server));
    ASSERT_TRUE(pumpUntil({{&s.peer, &s.log}, {&a.peer, &a.log}},
                          [&] { return has(s.log, kDisconnectionNotification); }));
  }
  s.log.clear();
  Client b(s.port);
  ASSERT_TRUE(connectBoth(s, b));
  const SystemAddress second = find(s.log, kNewIncomingConnection)->address;
  ASSERT_EQ(second.systemIndex, first.systemIndex);  // the slot was reused
  ASSERT_FALSE(second == first);
  const uint8_t bytes[] = {140, 1};
  EXPECT_FALSE(s.peer.send(bytes, sizeof bytes, LOW_PRIORITY, RELIABLE, 0, first));
  EXPECT_FALSE(s.peer.closeConnection(first));
  EXPECT_EQ(s.peer.lastPing(first), -1);
  EXPECT_TRUE(s.peer.send(bytes, sizeof bytes, LOW_PRIORITY, RELIABLE, 0, second));
}

TEST(Peer, OrderedReliableArrivesOnceInOrderPerChannel) {
  Server s(4);
  Client c(s.port);
  ASSERT_TRUE(connectBoth(s, c));
  const SystemAddress client = find(s.log, kNewIncomingConnection)->address;
  for (uint8_t i = 0; i < 50; ++i) {
    const uint8_t onZero[] = {200, i};
    const uint8_t onOne[] = {201, i};
    ASSERT_TRUE(s.peer.send(onZero, 2, LOW_PRIORITY, RELIABLE_ORDERED, 0, client));
    ASSERT_TRUE(s.peer.send(onOne, 2, LOW_PRIORITY, RELIABLE_SEQUENCED, 31, client));
  }
  const uint8_t badChannel[] = {200, 0};
  EXPECT_FALSE(s.peer.send(badChannel, 2, LOW_PRIORITY, RELIABLE, kOrderingChannels, client));
  auto count = [&](uint8_t id) {
    size_t n = 0;
    for (const auto& e : c.log) n += e.id == id;
    return n;
  };
  ASSERT_TRUE(pumpUntil({{&s.peer, &s.log}, {&c.peer, &c.log}}, [&] { return count(200) == 50 && count(201) == 50; }));
  uint8_t next[2] = {0, 0};
  for (const auto& e : c.log) {
    if (e.id != 200 && e.id != 201) continue;
    EXPECT_EQ(e.bytes[1], next[e.id - 200]++);
  }
}

TEST(Peer, StartupOnAPortInUseSaysSo) {
  Server s(4);
  Peer second;
  EXPECT_EQ(second.startup(4, s.port), StartupResult::kPortAlreadyInUse);
  EXPECT_FALSE(second.isActive());
  EXPECT_EQ(s.peer.startup(4, 0), StartupResult::kAlreadyStarted);
  Peer zero;
  EXPECT_EQ(zero.startup(0, 0), StartupResult::kInvalidMaxConnections);
}

TEST(Peer, RawDatagramHookAnswersBesideConnections) {
  Server s(4);
  int hooked = 0;
  s.peer.setRawDatagramHook([&](const RawSocket& socket, const uint8_t* bytes, size_t length, const SystemAddress& from) {
    if (length != 3 || bytes[0] != 'V' || bytes[1] != 'Q') return false;
    ++hooked;
    return socket.sendTo(from, "VQp", 3);
  });
  Client c(s.port);
  ASSERT_TRUE(connectBoth(s, c));

  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(udp, 0);
  timeval tv{0, 1000};
  setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(s.port);
  to.sin_addr.s_addr = htonl(0x7F000001);
  ASSERT_EQ(sendto(udp, "VQp", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 3);
  char reply[16] = {};
  ssize_t got = -1;
  pumpUntil({{&s.peer, &s.log}, {&c.peer, &c.log}}, [&] {
    got = recv(udp, reply, sizeof reply, 0);
    return got > 0;
  });
  ::close(udp);
  EXPECT_EQ(got, 3);
  EXPECT_EQ(std::string(reply, 3), "VQp");
  EXPECT_EQ(hooked, 1);
  EXPECT_EQ(s.peer.connectionCount(), 1u);
}

TEST(ConnectionRateLimiter, OneAttemptPerAddressPerWindow) {
  ConnectionRateLimiter limiter;
  const uint32_t a = 0x0A000001, b = 0x0A000002, loop = 0x7F000001;
  const uint64_t wrap = uint64_t{1} << 32;  // times are widened: they go on past it
  struct Step {
    uint32_t ip;
    uint64_t now;
    bool allowed;
  } steps[] = {
      {a, 1000, true}, {a, 1050, false}, {b, 1050, true}, {a, 1099, false}, {a, 1100, true},
      {loop, 1100, true}, {loop, 1101, true}, {a, wrap - 0x10, true}, {a, wrap + 20, false}, {a, wrap + 90, true},
  };
  for (const auto& s : steps) EXPECT_EQ(limiter.allow(s.ip, s.now), s.allowed) << s.ip << " at " << s.now;
  // Loopback counts like any other address once the exemption is off.
  limiter.setExemptLoopback(false);
  EXPECT_TRUE(limiter.allow(loop, wrap + 5000));
  EXPECT_FALSE(limiter.allow(loop, wrap + 5050));
  EXPECT_TRUE(limiter.allow(loop, wrap + 5100));
}

TEST(Peer, OversizedPacketsAreRefused) {
  Server s(4);
  s.peer.setMaximumPacketSize(1000);
  Client c(s.port);
  ASSERT_TRUE(connectBoth(s, c));
  std::vector<uint8_t> big(2000, 150);
  EXPECT_FALSE(s.peer.send(big.data(), big.size(), LOW_PRIORITY, RELIABLE, 0, find(s.log, kNewIncomingConnection)->address));
  ASSERT_TRUE(c.peer.send(big.data(), big.size(), LOW_PRIORITY, RELIABLE, 0, c.server));
  // ENet drops the datagrams that announce it; it never reaches the server.
  pumpUntil({{&s.peer, &s.log}, {&c.peer, &c.log}}, [] { return false; }, 200);
  EXPECT_FALSE(has(s.log, 150));
}

TEST(Peer, ShutdownSaysGoodbyeToEveryClient) {
  Server s(4);
  Client a(s.port), b(s.port);
  ASSERT_TRUE(connectBoth(s, a));
  ASSERT_TRUE(connectBoth(s, b));
  // The clients are not serviced while the server blocks, so the goodbye
  // cannot be acknowledged in time; it must reach them all the same.
  s.peer.shutdown(300);
  EXPECT_FALSE(s.peer.isActive());
  ASSERT_TRUE(pumpUntil({{&a.peer, &a.log}, {&b.peer, &b.log}}, [&] {
    return has(a.log, kDisconnectionNotification) && has(b.log, kDisconnectionNotification);
  }));
  EXPECT_FALSE(has(a.log, kConnectionLost));
}

TEST(Peer, ShutdownEndsAsSoonAsEveryClientHasTheGoodbye) {
  Server s(4);
  Client a(s.port), b(s.port);
  ASSERT_TRUE(connectBoth(s, a));
  ASSERT_TRUE(connectBoth(s, b));
  // The clients answer from a thread of their own while the server blocks:
  // the goodbye must leave before the server waits for their answers.
  std::atomic<bool> stop{false};
  std::thread clients([&] {
    while (!stop) {
      drain(a.peer, a.log);
      drain(b.peer, b.log);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto begun = std::chrono::steady_clock::now();
  s.peer.shutdown(20000);
  const auto took = std::chrono::steady_clock::now() - begun;
  stop = true;
  clients.join();
  EXPECT_LT(took, std::chrono::seconds(10));  // not the block time
  EXPECT_TRUE(has(a.log, kDisconnectionNotification));
  EXPECT_TRUE(has(b.log, kDisconnectionNotification));
}

TEST(Peer, SecureHandshakeAgreesOnlyWithTheExpectedServerKey) {
  KeyPair other;
  ASSERT_TRUE(generateKeyPair(other));
  const Key builtIn = builtInServerPublicKey();
  struct Case {
    const char* name;
    bool serverSecured;
    std::optional<Key> expected;
    uint8_t outcome;
  };
  const Case cases[] = {
      {"right key", true, builtIn, kConnectionRequestAccepted},
      {"wrong key", true, other.publicKey, kPublicKeyMismatch},
      {"client expects none", true, std::nullopt, kPublicKeyMismatch},
      {"server has none", false, builtIn, kPublicKeyMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server s(4);
    if (c.serverSecured) {
      ASSERT_TRUE(s.peer.initializeSecurity(builtIn, builtInServerPrivateKey()));
    }
    Peer client;
    std::vector<Seen> log;
    ASSERT_EQ(client.startup(1, 0), StartupResult::kStarted);
    if (c.expected) {
      ASSERT_TRUE(client.setServerPublicKey(*c.expected));
    }
    ASSERT_TRUE(client.connect("127.0.0.1", s.port, kPassword.data(), kPassword.size()));
    ASSERT_TRUE(pumpUntil({{&s.peer, &s.log}, {&client, &log}}, [&] { return !log.empty(); }));
    EXPECT_EQ(log.front().id, c.outcome);
    EXPECT_EQ(has(s.log, kNewIncomingConnection), c.outcome == kConnectionRequestAccepted);
  }
}

TEST(Peer, InitializeSecurityRefusesKeysThatDoNotFit) {
  Peer peer;
  const Key priv = builtInServerPrivateKey();
  Key wrongPublic = builtInServerPublicKey();
  wrongPublic[0] ^= 1;
  EXPECT_FALSE(peer.initializeSecurity(wrongPublic, priv));
  EXPECT_FALSE(peer.initializeSecurity({}, std::span<const uint8_t>(priv.data(), 31)));
  EXPECT_FALSE(peer.secured());
  EXPECT_TRUE(peer.initializeSecurity(builtInServerPublicKey(), priv));
  EXPECT_TRUE(peer.secured());
}

TEST(Peer, SealedDatagramsThatAreReplayedOrForgedAreDropped) {
  Server s(4);
  ASSERT_TRUE(s.peer.initializeSecurity({}, builtInServerPrivateKey()));
  // Keep a copy of every sealed datagram the server receives.
  std::vector<std::vector<uint8_t>> captured;
  s.peer.setRawDatagramHook([&](const RawSocket&, const uint8_t* bytes, size_t length, const SystemAddress&) {
    if (length > 2 && (bytes[0] & 0x40)) captured.emplace_back(bytes, bytes + length);
    return false;
  });
  Peer client;
  std::vector<Seen> log;
  ASSERT_EQ(client.startup(1, 0, "127.0.0.1"), StartupResult::kStarted);
  client.setServerPublicKey(builtInServerPublicKey());
  ASSERT_TRUE(client.connect("127.0.0.1", s.port, kPassword.data(), kPassword.size()));
  ASSERT_TRUE(pumpUntil({{&s.peer, &s.log}, {&client, &log}},
                        [&] { return has(log, kConnectionRequestAccepted) && has(s.log, kNewIncomingConnection); }));
  const SystemAddress server = find(log, kConnectionRequestAccepted)->address;

  // Data flows both ways, sealed.
  const uint8_t hello[] = {150, 'h', 'i'};
  ASSERT_TRUE(client.send(hello, sizeof hello, IMMEDIATE_PRIORITY, UNRELIABLE, 0, server));
  ASSERT_TRUE(pumpUntil({{&s.peer, &s.log}, {&client, &log}}, [&] { return has(s.log, 150); }));
  const SystemAddress from = find(s.log, 150)->address;
  ASSERT_TRUE(s.peer.send(hello, sizeof hello, IMMEDIATE_PRIORITY, RELIABLE_ORDERED, 0, from));
  ASSERT_TRUE(pumpUntil({{&s.peer, &s.log}, {&client, &log}}, [&] { return has(log, 150); }));
  ASSERT_FALSE(captured.empty());
  EXPECT_EQ(s.peer.refusedDatagrams(), 0u);

  // Sent again from the client's own address: replayed, then forged.
  const SystemAddress to(0x7F000001, s.port);
  std::vector<uint8_t> replay = captured.back();
  std::vector<uint8_t> forged = replay;
  forged[forged.size() / 2] ^= 0x5A;
  std::vector<uint8_t> clear = replay;
  clear[0] &= static_cast<uint8_t>(~0x40);
  for (const auto* datagram : {&replay, &forged, &clear}) {
    const uint64_t before = s.peer.refusedDatagrams();
    ASSERT_TRUE(client.socket().sendTo(to, datagram->data(), datagram->size()));
    EXPECT_TRUE(pumpUntil({{&s.peer, &s.log}, {&client, &log}}, [&] { return s.peer.refusedDatagrams() > before; }));
  }
  const size_t delivered = std::count_if(s.log.begin(), s.log.end(), [](const Seen& x) { return x.id == 150; });
  EXPECT_EQ(delivered, 1u);
  EXPECT_EQ(s.peer.connectionCount(), 1u);  // the connection itself is unharmed
  ASSERT_TRUE(client.send(hello, sizeof hello, IMMEDIATE_PRIORITY, RELIABLE_ORDERED, 0, server));
  EXPECT_TRUE(pumpUntil({{&s.peer, &s.log}, {&client, &log}}, [&] {
    return std::count_if(s.log.begin(), s.log.end(), [](const Seen& x) { return x.id == 150; }) == 2;
  }));
}

// ENet walks its peer table up to the last peer in use and one free peer;
// what lies beyond must never be a peer ENet has to serve.

TEST(Peer, ConnectsThatArriveTogetherAreAllAnsweredInOneDrain) {
  constexpr uint32_t kClients = 40;
  Server s(kClients);
  std::vector<std::unique_ptr<Client>> clients;
  for (uint32_t i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(s.port));
  // Each connect leaves with its client's first drain, and all of them wait
  // in the server's socket for one drain of the server.
  for (auto& c : clients) drain(c->peer, c->log);
  ASSERT_TRUE(s.peer.waitForDatagram(1000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  drain(s.peer, s.log);
  // The transport answered every one of them (ENet sends a connect again
  // only after half a second, and nobody serviced the clients meanwhile).
  for (uint32_t i = 0; i < kClients; ++i) EXPECT_TRUE(clients[i]->peer.waitForDatagram(1000)) << i;
  std::vector<std::pair<Peer*, std::vector<Seen>*>> all{{&s.peer, &s.log}};
  for (auto& c : clients) all.emplace_back(&c->peer, &c->log);
  ASSERT_TRUE(pumpUntil(all, [&] {
    return std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c->outcome() != 0; });
  }));
  for (uint32_t i = 0; i < kClients; ++i) EXPECT_EQ(clients[i]->outcome(), kConnectionRequestAccepted) << i;
  EXPECT_EQ(s.peer.connectionCount(), kClients);
}

// A server and clients that join it one after another (taking ENet's first
// free peers in turn), each as the server knows it.
struct Company {
  Server s;
  bool secure;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<SystemAddress> addresses;
  std::vector<std::pair<Peer*, std::vector<Seen>*>> all{{&s.peer, &s.log}};

  Company(uint32_t maxConnections, bool secure) : s(maxConnections, 1000), secure(secure) {
    if (secure) {
      EXPECT_TRUE(s.peer.initializeSecurity({}, builtInServerPrivateKey()));
    }
  }
  bool join() {
    clients.push_back(std::make_unique<Client>(s.port, kPassword, 1000, secure));
    Client& c = *clients.back();
    all.emplace_back(&c.peer, &c.log);
    const size_t joined = countOf(s.log, kNewIncomingConnection) + 1;
    if (!pumpUntil(all, [&] { return countOf(s.log, kNewIncomingConnection) == joined && c.outcome() != 0; }) ||
        c.outcome() != kConnectionRequestAccepted)
      return false;
    c.server = find(c.log, kConnectionRequestAccepted)->address;
    addresses.push_back(
        std::find_if(s.log.rbegin(), s.log.rend(), [](const Seen& e) { return e.id == kNewIncomingConnection; })
            ->address);
    return true;
  }
  // Data both ways between the server and client i.
  bool exchange(size_t i) {
    Client& c = *clients[i];
    const uint8_t hello[] = {150, static_cast<uint8_t>(i)};
    const size_t heard = countOf(s.log, 150, &addresses[i]), got = countOf(c.log, 150);
    EXPECT_TRUE(c.peer.send(hello, sizeof hello, IMMEDIATE_PRIORITY, RELIABLE_ORDERED, 0, c.server));
    EXPECT_TRUE(s.peer.send(hello, sizeof hello, IMMEDIATE_PRIORITY, RELIABLE_ORDERED, 0, addresses[i]));
    return pumpUntil(all, [&] { return countOf(s.log, 150, &addresses[i]) > heard && countOf(c.log, 150) > got; });
  }
};

TEST(Peer, TheHighestPeerInUseIsServedWhenThoseBelowItHaveLeft) {
  for (const bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "secure" : "plain");
    Company co(4, secure);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(co.join());
    // The first two leave: the third's peer is the last in use, free ones below it.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(co.clients[i]->peer.closeConnection(co.clients[i]->server));
    ASSERT_TRUE(pumpUntil(co.all, [&] { return countOf(co.s.log, kDisconnectionNotification) == 2; }));
    EXPECT_TRUE(co.exchange(2));
    // A newcomer takes a free peer below it; both are served.
    ASSERT_TRUE(co.join());
    EXPECT_TRUE(co.exchange(3));
    EXPECT_TRUE(co.exchange(2));
    // The last peer in use vanishing is noticed: ENet still checks it.
    ASSERT_TRUE(co.clients[2]->peer.closeConnection(co.clients[2]->server, false));
    ASSERT_TRUE(pumpUntil(co.all, [&] { return countOf(co.s.log, kConnectionLost) == 1; }));
    EXPECT_EQ(countOf(co.s.log, kConnectionLost, &co.addresses[2]), 1u);
    EXPECT_EQ(co.s.peer.connectionCount(), 1u);
  }
}

TEST(Peer, EachConnectionsDatagramsAreSealedWithItsOwnKeys) {
  // ENet sends the connections' datagrams in the order of its peers; the
  // connections that have something to send may follow one another or not.
  constexpr size_t kClients = 6;
  Company co(kClients, true);
  // Having heard from the server sealed, each client takes nothing else.
  for (size_t i = 0; i < kClients; ++i) ASSERT_TRUE(co.join() && co.exchange(i));
  struct Row {
    const char* name;
    std::vector<size_t> to;  // the clients the server sends to, in one drain
  } rows[] = {{"all", {0, 1, 2, 3, 4, 5}},
              {"all, sent backwards", {5, 4, 3, 2, 1, 0}},
              {"every other", {1, 3, 5}},
              {"the first and the last", {0, 5}},
              {"the last alone", {5}},
              {"the first twice, then the third", {0, 0, 2}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<size_t> want(kClients);
    for (size_t i = 0; i < kClients; ++i) want[i] = countOf(co.clients[i]->log, 151);
    for (size_t i : row.to) {
      const uint8_t message[] = {151, static_cast<uint8_t>(i)};
      EXPECT_TRUE(co.s.peer.send(message, sizeof message, IMMEDIATE_PRIORITY, RELIABLE_ORDERED, 0, co.addresses[i]));
      ++want[i];
    }
    const auto got = [&] {
      std::vector<size_t> n(kClients);
      for (size_t i = 0; i < kClients; ++i) n[i] = countOf(co.clients[i]->log, 151);
      return n;
    };
    EXPECT_TRUE(pumpUntil(co.all, [&] { return got() == want; }, 2000));
    EXPECT_EQ(got(), want);
  }
  EXPECT_EQ(co.s.peer.connectionCount(), kClients);
}
