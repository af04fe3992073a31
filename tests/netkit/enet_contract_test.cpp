// What the kit relies on in ENet (netkit/enet_contract.h), checked by its
// effects: every datagram of a sealed connection leaves sealed, and ENet
// serves only the peers the kit has in use.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "netkit/peer.h"
#include "netkit/secure_channel.h"

using namespace netkit;

namespace {

const std::string kPassword = "0123456789abcdef0123456789abcdef";
constexpr char kMarker[] = "CLEAR-TEXT-MARKER";
constexpr size_t kMarkerBytes = sizeof kMarker - 1;

// Sits between one client and the server on loopback and keeps a copy of
// every datagram it passes on, both ways. Pumped by the test's loop.
class CapturingRelay {
 public:
  explicit CapturingRelay(uint16_t serverPort) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      return;
    port_ = ntohs(a.sin_port);
    server_.sin_family = AF_INET;
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server_.sin_port = htons(serverPort);
  }
  ~CapturingRelay() {
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }

  void pump() {
    uint8_t bytes[65536];
    for (;;) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t got = ::recvfrom(fd_, bytes, sizeof bytes, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (got < 0) return;
      const bool fromServer = from.sin_port == server_.sin_port && from.sin_addr.s_addr == server_.sin_addr.s_addr;
      if (!fromServer) client_ = from;
      const sockaddr_in& to = fromServer ? client_ : server_;
      captured.emplace_back(bytes, bytes + got);
      ::sendto(fd_, bytes, static_cast<size_t>(got), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }

  std::vector<std::vector<uint8_t>> captured;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  sockaddr_in server_{};
  sockaddr_in client_{};
};

bool holdsMarker(const std::vector<uint8_t>& datagram) {
  return std::search(datagram.begin(), datagram.end(), kMarker, kMarker + kMarkerBytes) != datagram.end();
}

struct End {
  Peer peer;
  std::vector<std::vector<uint8_t>> messages;  // user messages received
  std::vector<SystemAddress> joined;           // kNewIncomingConnection / kConnectionRequestAccepted
  std::vector<SystemAddress> left;             // disconnection or loss
  void drain() {
    Packet p;
    while (peer.receive(p)) {
      if (p.id() == kNewIncomingConnection || p.id() == kConnectionRequestAccepted) {
        joined.push_back(p.address);
      } else if (p.id() == kDisconnectionNotification || p.id() == kConnectionLost) {
        left.push_back(p.address);
      } else if (p.id() >= kFirstUserMessage) {
        messages.emplace_back(p.data(), p.data() + p.size());
      }
    }
  }
};

// Pumps the ends and relays until done() holds or about five seconds pass.
bool pumpUntil(const std::vector<End*>& ends, const std::vector<CapturingRelay*>& relays,
               const std::function<bool()>& done) {
  for (int i = 0; i < 5000; ++i) {
    for (End* e : ends) e->drain();
    for (CapturingRelay* r : relays) r->pump();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::vector<uint8_t> markedMessage(size_t size, uint8_t tag) {
  std::vector<uint8_t> m(std::max(size, kMarkerBytes + 2), static_cast<uint8_t>('a' + tag % 26));
  m[0] = 200;
  m[1] = tag;
  std::copy(kMarker, kMarker + kMarkerBytes, m.begin() + 2);
  return m;
}

// A server for `places` connections, with the built-in key pair when secure.
void startServer(End& server, bool secure, uint32_t places = 4) {
  ASSERT_EQ(server.peer.startup(places, 0, "127.0.0.1"), StartupResult::kStarted);
  server.peer.setMaximumIncomingConnections(static_cast<uint16_t>(places));
  server.peer.setIncomingPassword(kPassword.data(), kPassword.size());
  if (secure) {
    ASSERT_TRUE(server.peer.initializeSecurity({}, builtInServerPrivateKey()));
  }
}

// A client connecting to 127.0.0.1:port, expecting the built-in key when secure.
void startClient(End& client, bool secure, uint16_t port) {
  ASSERT_EQ(client.peer.startup(1, 0, "127.0.0.1"), StartupResult::kStarted);
  if (secure) {
    ASSERT_TRUE(client.peer.setServerPublicKey(builtInServerPublicKey()));
  }
  ASSERT_TRUE(client.peer.connect("127.0.0.1", port, kPassword.data(), kPassword.size()));
}

}  // namespace

TEST(EnetContract, NoDatagramOfASealedConnectionLeavesInTheClear) {
  // Without the server's key pair the same traffic goes out in the clear,
  // which shows the capture sees it.
  for (const bool secure : {true, false}) {
    SCOPED_TRACE(secure ? "secure" : "plain");
    End server;
    ASSERT_NO_FATAL_FAILURE(startServer(server, secure));
    CapturingRelay relay(server.peer.boundPort());
    ASSERT_NE(relay.port(), 0);
    End client;
    ASSERT_NO_FATAL_FAILURE(startClient(client, secure, relay.port()));
    ASSERT_TRUE(pumpUntil({&server, &client}, {&relay}, [&] { return !server.joined.empty() && !client.joined.empty(); }));
    const size_t handshake = relay.captured.size();

    // Every kind of delivery, one datagram's worth and many (fragments),
    // both ways; the clear marker is in each message.
    const PacketReliability kinds[] = {UNRELIABLE, UNRELIABLE_SEQUENCED, RELIABLE, RELIABLE_ORDERED};
    const size_t sizes[] = {30, 1200, 5000, 40000};
    size_t sent = 0;
    for (const PacketReliability kind : kinds) {
      for (const size_t size : sizes) {
        const std::vector<uint8_t> m = markedMessage(size, static_cast<uint8_t>(sent));
        const PacketPriority priority = sent % 2 ? IMMEDIATE_PRIORITY : HIGH_PRIORITY;
        EXPECT_TRUE(client.peer.send(m.data(), m.size(), priority, kind, 1, client.joined[0]));
        EXPECT_TRUE(server.peer.send(m.data(), m.size(), priority, kind, 1, server.joined[0]));
        ++sent;
      }
    }
    // Loopback loses nothing here; unreliable fragments may still be
    // dropped by ENet, so wait for every reliable one and what else came.
    const size_t reliable = sent / 2;
    EXPECT_TRUE(pumpUntil({&server, &client}, {&relay}, [&] {
      return server.messages.size() >= reliable && client.messages.size() >= reliable;
    }));
    // The connection ends sealed too.
    ASSERT_TRUE(client.peer.closeConnection(client.joined[0]));
    EXPECT_TRUE(pumpUntil({&server, &client}, {&relay}, [&] { return !server.left.empty() && !client.left.empty(); }));

    for (const auto& m : server.messages) EXPECT_TRUE(holdsMarker(m));
    for (const auto& m : client.messages) EXPECT_TRUE(holdsMarker(m));
    const size_t clear = static_cast<size_t>(std::count_if(relay.captured.begin() + handshake, relay.captured.end(),
                                                           holdsMarker));
    if (secure) {
      EXPECT_EQ(clear, 0u);
      // After the handshake every datagram either way carries the sealed flag.
      const size_t unsealed = static_cast<size_t>(
          std::count_if(relay.captured.begin() + handshake, relay.captured.end(),
                        [](const std::vector<uint8_t>& d) { return d.size() <= 2 || !(d[0] & 0x40); }));
      EXPECT_EQ(unsealed, 0u) << "of " << relay.captured.size() - handshake;
      EXPECT_EQ(server.peer.refusedDatagrams(), 0u);
      EXPECT_EQ(client.peer.refusedDatagrams(), 0u);
    } else {
      EXPECT_GT(clear, 0u);
    }
  }
}

TEST(EnetContract, EnetServesOnlyThePeersTheKitHasInUse) {
  // Connections come and go in orders that leave free peers below and
  // between those in use; each newcomer is given the peer the kit foresaw,
  // and every connection in use still exchanges data both ways.
  constexpr size_t kPlaces = 6;
  End server;
  ASSERT_NO_FATAL_FAILURE(startServer(server, true, kPlaces));
  std::vector<std::unique_ptr<End>> clients(kPlaces);
  std::vector<SystemAddress> atServer(kPlaces);
  const auto ends = [&] {
    std::vector<End*> all{&server};
    for (auto& c : clients)
      if (c) all.push_back(c.get());
    return all;
  };
  const auto join = [&](size_t i) {
    clients[i] = std::make_unique<End>();
    End& c = *clients[i];
    startClient(c, true, server.peer.boundPort());
    const size_t before = server.joined.size();
    if (!pumpUntil(ends(), {}, [&] { return server.joined.size() > before && !c.joined.empty(); })) return false;
    atServer[i] = server.joined.back();
    return true;
  };
  const auto leave = [&](size_t i) {
    const size_t before = server.left.size();
    EXPECT_TRUE(clients[i]->peer.closeConnection(clients[i]->joined[0]));
    const bool ok = pumpUntil(ends(), {}, [&] { return server.left.size() > before; });
    clients[i].reset();
    return ok;
  };
  const auto exchange = [&](size_t i) {
    End& c = *clients[i];
    const std::vector<uint8_t> m = markedMessage(40, static_cast<uint8_t>(i));
    const size_t heard = server.messages.size(), got = c.messages.size();
    EXPECT_TRUE(c.peer.send(m.data(), m.size(), IMMEDIATE_PRIORITY, RELIABLE_ORDERED, 0, c.joined[0]));
    EXPECT_TRUE(server.peer.send(m.data(), m.size(), IMMEDIATE_PRIORITY, RELIABLE_ORDERED, 0, atServer[i]));
    return pumpUntil(ends(), {}, [&] { return server.messages.size() > heard && c.messages.size() > got; });
  };
  const auto everyoneExchanges = [&] {
    for (size_t i = 0; i < kPlaces; ++i)
      if (clients[i] && !exchange(i)) return false;
    return true;
  };

  struct Step {
    bool join;
    size_t client;
  };
  const Step steps[] = {{true, 0},  {true, 1},  {true, 2},  {true, 3},  {false, 0}, {false, 2},
                        {true, 0},  {false, 3}, {true, 2},  {true, 3},  {true, 4},  {true, 5},
                        {false, 5}, {false, 1}, {false, 4}, {true, 1},  {true, 4}};
  for (const Step& step : steps) {
    SCOPED_TRACE((step.join ? "join " : "leave ") + std::to_string(step.client));
    ASSERT_TRUE(step.join ? join(step.client) : leave(step.client));
    EXPECT_TRUE(everyoneExchanges());
    EXPECT_EQ(server.peer.unforeseenPeers(), 0u);
  }
  EXPECT_EQ(server.peer.connectionCount(), 5u);
}

TEST(EnetContract, UnreliableDataFlowsWholeAfterAHandshakeOfUnevenRoundTrips) {
  // A handshake's round trips are as slow as the remote's key agreement and
  // its thread make them, unevenly. ENet reads rising round trips as
  // congestion and drops a share of the unreliable data it sends; a
  // connection that then sends unreliable data alone never measures another
  // round trip, and would keep dropping it. Here the client answers the
  // handshake after a pause now and then, as a busy client does. Or it
  // answers steadily, so that the server measures even round trips, and
  // then acknowledges the server's accept late: later than those round
  // trips allow, sooner than the server would send the accept again. ENet
  // reads that as congestion after the handshake was settled; the client's
  // first data, which follows the acknowledgement, settles it again.
  struct Case {
    const char* name;
    std::vector<int> pauses;  // ms between the client's drains, in turn
    int answerMs;             // or: ms from a datagram's arrival to the client's drain
    int acceptAnswerMs;       // the same once the server has accepted
    bool clientFirst;         // the client sends first, as a joining player does
  };
  const Case cases[] = {
      {"pauses now and then", {1, 1, 60, 1, 90, 1, 120}, 0, 0, false},
      {"accept acknowledged late", {}, 60, 140, true},
  };
  for (const Case& c : cases) {
    for (const bool secure : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (secure ? ", secure" : ", plain"));
      End server;
      ASSERT_NO_FATAL_FAILURE(startServer(server, secure));
      End client;
      ASSERT_NO_FATAL_FAILURE(startClient(client, secure, server.peer.boundPort()));
      // The server is served every millisecond, the client after its pauses.
      using Clock = std::chrono::steady_clock;
      size_t next = 0;
      int waited = 0;
      std::optional<Clock::time_point> arrived;  // of the datagram the client has yet to read
      for (int ms = 0; ms < 5000 && (server.joined.empty() || client.joined.empty()); ++ms) {
        server.drain();
        bool due;
        if (c.answerMs) {
          if (!arrived && client.peer.waitForDatagram(0)) arrived = Clock::now();
          const int answerMs = server.joined.empty() ? c.answerMs : c.acceptAnswerMs;
          due = next == 0 || (arrived && Clock::now() - *arrived >= std::chrono::milliseconds(answerMs));
        } else {
          due = ++waited >= c.pauses[next % c.pauses.size()];
        }
        if (due) {
          client.drain();
          waited = 0;
          arrived.reset();
          ++next;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_FALSE(server.joined.empty());
      ASSERT_FALSE(client.joined.empty());

      if (c.clientFirst) {
        const std::vector<uint8_t> hello = markedMessage(30, 0);
        ASSERT_TRUE(client.peer.send(hello.data(), hello.size(), IMMEDIATE_PRIORITY, RELIABLE, 0, client.joined[0]));
        ASSERT_TRUE(pumpUntil({&server, &client}, {}, [&] { return !server.messages.empty(); }));
        server.messages.clear();
      }

      // Unreliable data both ways, a few messages each millisecond: loopback
      // loses none of it.
      constexpr size_t kMessages = 320;
      for (size_t i = 0; i < kMessages; ++i) {
        const std::vector<uint8_t> m = markedMessage(30, static_cast<uint8_t>(i));
        EXPECT_TRUE(server.peer.send(m.data(), m.size(), IMMEDIATE_PRIORITY, UNRELIABLE, 0, server.joined[0]));
        EXPECT_TRUE(client.peer.send(m.data(), m.size(), IMMEDIATE_PRIORITY, UNRELIABLE, 0, client.joined[0]));
        if (i % 8 == 7) {
          server.drain();
          client.drain();
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      pumpUntil({&server, &client}, {}, [&] {
        return server.messages.size() == kMessages && client.messages.size() == kMessages;
      });
      EXPECT_EQ(client.messages.size(), kMessages);
      EXPECT_EQ(server.messages.size(), kMessages);
    }
  }
}
