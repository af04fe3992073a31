/*
 * Tests a responder that answers short UDP queries beginning with "VQ" and a letter, and lets
 * every other datagram pass on. handleDatagramAt takes the socket to reply through, the datagram,
 * its sender and a millisecond time, and returns true only when it answered. Replies are built
 * from a snapshot given by publish or publishIfChanged plus setPlayerCount, with the layouts the
 * static reply builders give. Counted queries are limited to 29 per window of 1000 ms from the
 * window's first query, and to 5 per sender. hook() lets a netkit::Peer hand it raw datagrams, so
 * queries share the game port with connections.
 */
#include "server/query_responder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

// Copies the characters as bytes, so expected replies can be built from readable text.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A loopback UDP socket bound to a free port.
struct Udp {
  // Initialised before the constructor body runs, so the socket exists when it is bound.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  uint16_t port = 0;
  Udp() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000001);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The address was bound with port 0, so the kernel picked a free port; getsockname reads that
    // port back.
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // A one-second receive timeout makes a missing reply fail recv instead of hanging the test.
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Udp() { ::close(fd); }
  netkit::SystemAddress address() const { return {0x7F000001, port}; }
};

// The reply leaves through `from`'s socket and is addressed to `to`, so the test reads it with
// recv on `to.fd`.
bool ask(QueryResponder& r, const Udp& from, const Udp& to, const std::string& query, uint32_t now) {
  return r.handleDatagramAt(netkit::RawSocket{from.fd}, reinterpret_cast<const uint8_t*>(query.data()), query.size(),
                            to.address(), now);
}

// A query from the loopback address 127.0.0.<host>; its reply goes nowhere.
bool askFrom(QueryResponder& r, const Udp& server, uint8_t host, const std::string& query, uint32_t now) {
  return r.handleDatagramAt(netkit::RawSocket{server.fd}, reinterpret_cast<const uint8_t*>(query.data()),
                            query.size(), netkit::SystemAddress{0x7F000000u + host, 9}, now);
}

}  // namespace

// Snapshot fields land at fixed offsets after the three-byte prefix.
TEST(QueryResponder, ReplyLayouts) {
  QuerySnapshot s;
  s.hostName = "My Server";
  s.world = "NEWWORLD.ZEN";
  s.description = "Hello";
  s.maxSlots = 32;
  EXPECT_EQ(QueryResponder::pingReply(), bytes("VQp"));

  // The details reply carries two bytes, then the world and the description with no separator
  // between them.
  std::vector<uint8_t> details = bytes("VQd");
  details.push_back(1);
  // 12 is the length of "NEWWORLD.ZEN", which marks where the description starts.
  details.push_back(12);
  for (uint8_t c : bytes("NEWWORLD.ZENHello")) details.push_back(c);
  EXPECT_EQ(QueryResponder::detailsReply(s), details);
  EXPECT_EQ(details.size(), 22u);

  // The description carries no length of its own, so emptying it only shortens the reply: 22 - 5 =
  // 17.
  QuerySnapshot quiet = s;
  quiet.description.clear();
  EXPECT_EQ(QueryResponder::detailsReply(quiet).size(), 17u);

  std::vector<uint8_t> info = bytes("VQi");
  // Zeroes fill the reply up to offset 23, where the player count begins.
  for (uint8_t b : {3, 0, 3, 2, 0}) info.push_back(b);
  info.resize(23, 0);
  // Player count 3 and then 32 slots, each as two low-byte-first bytes at offsets 23 and 25. The
  // host name follows from offset 27: 27 + 9 = 36.
  for (uint8_t b : {3, 0, 32, 0}) info.push_back(b);
  for (uint8_t c : bytes("My Server")) info.push_back(c);
  EXPECT_EQ(QueryResponder::infoReply(s, 3), info);
  EXPECT_EQ(info.size(), 36u);
  EXPECT_EQ(QueryResponder::infoReply(s, 0x12345)[23], 0x45);  // low 16 bits of the count
}

TEST(QueryResponder, AnswersFromThePublishedSnapshot) {
  QueryResponder r;
  r.publish({"Published Host", "WORLD.ZEN", "Desc", 8});
  r.setPlayerCount(2);
  Udp server, client;
  ASSERT_TRUE(ask(r, server, client, "VQi", 1000));
  uint8_t reply[128];
  const ssize_t got = recv(client.fd, reply, sizeof reply, 0);
  // 27 bytes come before the name, and "Published Host" is 14 long.
  ASSERT_EQ(got, 27 + 14);
  // Offset 23 holds the count set by setPlayerCount, and offset 25 holds the published slot count.
  EXPECT_EQ(reply[23], 2);
  EXPECT_EQ(reply[25], 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply) + 27, 14), "Published Host");

  r.publishIfChanged("Published Host", "WORLD.ZEN", "Changed", 8);  // a script changed the description
  ASSERT_TRUE(ask(r, server, client, "VQd", 1001));
  const ssize_t details = recv(client.fd, reply, sizeof reply, 0);
  // 5 bytes come before the world, then "WORLD.ZEN" (9 bytes), then "Changed" (7 bytes), which
  // starts at offset 14.
  ASSERT_EQ(details, 5 + 9 + 7);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply) + 14, 7), "Changed");
}

TEST(QueryResponder, WhatIsNotAQueryGoesOn) {
  QueryResponder r;
  Udp server, client;
  // A trailing byte, a short datagram and a wrong prefix are not queries, so each returns false.
  EXPECT_FALSE(ask(r, server, client, "VQpx", 1000));
  EXPECT_FALSE(ask(r, server, client, "VQ", 1000));
  EXPECT_FALSE(ask(r, server, client, "XQp", 1000));
  EXPECT_FALSE(ask(r, server, client, "VQx", 1000));  // counted, not answered
  EXPECT_TRUE(ask(r, server, client, "VQp", 1000));
}

// Senders cycle through ten hosts, so none reaches its five-query share and only the window limit
// bites. All the times fall within 5000 to 5299, a single window.
TEST(QueryResponder, AtMost29AnswersPerWindow) {
  struct Case {
    int queries;
    int answered;
  } cases[] = {{29, 29}, {40, 29}, {300, 29}};
  Udp server;
  for (const auto& c : cases) {
    QueryResponder r;
    int answered = 0;
    for (int i = 0; i < c.queries; ++i) answered += askFrom(r, server, static_cast<uint8_t>(1 + i % 10), "VQp", 5000 + i % 1000);
    EXPECT_EQ(answered, c.answered) << c.queries;
  }
  // Letters other than p, i and d count toward the limit.
  QueryResponder r;
  // These 29 counted but unanswered queries fill the window, so a later valid query from a fresh
  // host is refused.
  for (int i = 0; i < 29; ++i) askFrom(r, server, static_cast<uint8_t>(1 + i % 10), "VQx", 100);
  EXPECT_FALSE(askFrom(r, server, 50, "VQp", 100));
}

TEST(QueryResponder, OneSenderGetsOnlyItsShareAndOthersAreStillAnswered) {
  Udp server;
  QueryResponder r;
  int flooder = 0;
  // Only host 1's first five queries count: VQi, VQx, VQi, VQx and VQi, of which the three VQi are
  // answered.
  for (int i = 0; i < 300; ++i) flooder += askFrom(r, server, 1, i % 2 ? "VQx" : "VQi", 100);
  EXPECT_EQ(flooder, 3);  // five counted, two of them with an unknown letter
  for (uint8_t host = 2; host <= 6; ++host) {
    int answered = 0;
    for (int i = 0; i < 10; ++i) answered += askFrom(r, server, host, "VQp", 200);
    // Hosts 2 to 5 take counted queries 6 to 25. Host 6 takes 26 to 30 and gets 26 to 29 answered.
    EXPECT_EQ(answered, host < 6 ? 5 : 4) << int(host);  // the 30th counted query is not answered
  }
  // The window opened at 100 and still runs at 300, and it is full.
  EXPECT_FALSE(askFrom(r, server, 7, "VQp", 300));
  // A new window gives every sender a new share.
  EXPECT_TRUE(askFrom(r, server, 1, "VQp", 1101));
}

// Each row fills a window with 29 queries at `start`, then sends one more query `later` ms on.
TEST(QueryResponder, WindowEndsAThousandMillisecondsAfterItsFirstQueryHoweverLongAgo) {
  const uint32_t half = 0x80000000u;
  const struct Row {
    uint32_t start;
    uint32_t later;  // ms after the full window's first query that the next comes
    bool answered;
  } rows[] = {
      {100, 1000, false},  // the end still belongs to it
      {100, 1001, true},
      {0xFFFFFF00u, 1000, false},  // a window across the clock wrap
      {0xFFFFFF00u, 1001, true},
      {100, half + 60000, true},  // no query for weeks
      {0xFFFFFF00u, half + 60000, true},
      {100, 0xFFFFFFFFu, true},
  };
  Udp server;
  for (const Row& row : rows) {
    QueryResponder r;
    // The queries spread over ten hosts so the per-sender share of five is never reached.
    for (int i = 0; i < 29; ++i) ASSERT_TRUE(askFrom(r, server, static_cast<uint8_t>(1 + i % 10), "VQp", row.start));
    // The sum wraps in uint32_t, so 100 + 0xFFFFFFFF gives 99, which is numerically before the
    // start. The row still expects an answer, as it does for gaps beyond half the clock's range.
    EXPECT_EQ(askFrom(r, server, 20, "VQp", row.start + row.later), row.answered) << row.start << " + " << row.later;
  }
}

TEST(QueryResponder, AnswersOnTheGamePortWhileClientsAreConnected) {
  netkit::Peer server;
  ASSERT_EQ(server.startup(4, 0, "127.0.0.1"), netkit::StartupResult::kStarted);
  server.setMaximumIncomingConnections(4);
  // The 32-byte password the client must give to connect.
  const std::string password(32, 'p');
  server.setIncomingPassword(password.data(), password.size());
  QueryResponder responder;
  responder.publish({"Harrowmere Test", "NEWWORLD.ZEN", "", 32});
  responder.setPlayerCount(1);
  // The hook is installed before security is set up and before any client connects.
  server.setRawDatagramHook(responder.hook());
  // Queries arrive in clear beside sealed connections.
  ASSERT_TRUE(server.initializeSecurity({}, netkit::builtInServerPrivateKey()));

  netkit::Peer client;
  ASSERT_EQ(client.startup(1, 0), netkit::StartupResult::kStarted);
  client.setServerPublicKey(netkit::builtInServerPublicKey());
  ASSERT_TRUE(client.connect("127.0.0.1", server.boundPort(), password.data(), password.size()));
  bool accepted = false, joined = false;
  netkit::Packet p;
  // Both peers are polled for up to about 5000 ms, until the server sees the new connection and
  // the client sees it accepted.
  for (int i = 0; i < 5000 && !(accepted && joined); ++i) {
    while (server.receive(p)) joined |= p.id() == netkit::kNewIncomingConnection;
    while (client.receive(p)) accepted |= p.id() == netkit::kConnectionRequestAccepted;
    usleep(1000);
  }
  ASSERT_TRUE(accepted && joined);

  Udp asker;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server.boundPort());
  to.sin_addr.s_addr = htonl(0x7F000001);
  // A bare datagram sent straight to the game port, from a socket outside the netkit connection.
  ASSERT_EQ(sendto(asker.fd, "VQi", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 3);
  uint8_t reply[128];
  ssize_t got = -1;
  // A 1 ms timeout keeps each recv short, so the loop goes on polling both peers while it waits
  // for the reply.
  timeval quick{0, 1000};
  setsockopt(asker.fd, SOL_SOCKET, SO_RCVTIMEO, &quick, sizeof quick);
  for (int i = 0; i < 2000 && got <= 0; ++i) {
    while (server.receive(p)) {
    }
    while (client.receive(p)) {
    }
    got = recv(asker.fd, reply, sizeof reply, 0);
  }
  // 27 bytes of header, then "Harrowmere Test", which is 15 bytes.
  ASSERT_EQ(got, 27 + 15);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply) + 27, 15), "Harrowmere Test");
  // The query leaves the one established connection in place.
  EXPECT_EQ(server.connectionCount(), 1u);
}
