// Batched socket calls under ENet: inside a scope, what ENet sends is queued
// and leaves in one call when the scope ends; reads come from one batch read.
// Outside a scope, ENet's socket calls behave as its own.
#include "netkit/datagram_batch.h"

#include <arpa/inet.h>
#include <enet/enet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "netkit/peer.h"

namespace netkit {
namespace {

// A UDP socket on a free loopback port.
struct Udp {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  Udp() {
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  }
  ~Udp() { ::close(fd); }
  ENetAddress enet() const { return ENetAddress{address.sin_addr.s_addr, ntohs(address.sin_port)}; }
  // What ENet's socket receive gives into `capacity` bytes, "" when nothing
  // waits (waits briefly first).
  std::string receive(size_t capacity = 64) {
    const DatagramBatch* batch = DatagramBatch::current();
    pollfd p{fd, POLLIN, 0};
    if (!batch || !batch->holdsReceived()) ::poll(&p, 1, 200);
    std::vector<char> bytes(capacity);
    ENetBuffer buffer{bytes.data(), bytes.size()};
    ENetAddress from{};
    const int n = enet_socket_receive(fd, &from, &buffer, 1);
    return n > 0 ? std::string(bytes.data(), static_cast<size_t>(n)) : "";
  }
};

// Queues a datagram of `text` from the batch's socket to `to`.
void queue(DatagramBatch& batch, const Udp& to, const std::string& text) {
  iovec part{const_cast<char*>(text.data()), text.size()};
  batch.queue(to.address, &part, 1);
}

int send(const Udp& from, const Udp& to, std::string text) {
  const ENetAddress address = to.enet();
  ENetBuffer parts[2] = {{text.data(), 1}, {text.data() + 1, text.size() - 1}};  // gathered from two parts
  return enet_socket_send(from.fd, &address, parts, 2);
}

TEST(DatagramBatch, SendsInAScopeLeaveTogetherWhenItEnds) {
  Udp a, b;
  DatagramBatch batch;
  batch.attach(a.fd, false);
  {
    DatagramBatch::Scope scope(batch);
    EXPECT_EQ(send(a, b, "one"), 3);
    EXPECT_EQ(send(a, b, "two"), 3);
    EXPECT_EQ(send(b, a, "other socket"), 12);  // not the batch's: sent at once
    EXPECT_EQ(batch.queued(), 2u);
    EXPECT_EQ(a.receive(), "other socket");
  }
  EXPECT_EQ(batch.queued(), 0u);
  EXPECT_EQ(b.receive(), "one");
  EXPECT_EQ(b.receive(), "two");
  // Outside a scope a send leaves at once.
  EXPECT_EQ(send(a, b, "three"), 5);
  EXPECT_EQ(batch.queued(), 0u);
  EXPECT_EQ(b.receive(), "three");
}

TEST(DatagramBatch, ReadsAheadInOneBatchAndKeepsTheRestForLater) {
  Udp a, b;
  const size_t count = DatagramBatch::kReadAhead + 3;  // more than one batch read takes
  for (size_t i = 0; i < count; ++i) ASSERT_EQ(send(a, b, "d" + std::to_string(i)), static_cast<int>(2 + (i > 9)));
  DatagramBatch batch;
  batch.attach(b.fd, true);
  std::vector<std::string> got;
  {
    DatagramBatch::Scope scope(batch);
    got.push_back(b.receive());
    EXPECT_TRUE(batch.holdsReceived());  // the others of the batch wait in it, not in the socket
  }
  // A later scope goes on where the last one stopped, in arrival order.
  DatagramBatch::Scope scope(batch);
  for (std::string s = b.receive(); !s.empty() && got.size() <= count; s = b.receive()) got.push_back(s);
  ASSERT_EQ(got.size(), count);
  for (size_t i = 0; i < count; ++i) EXPECT_EQ(got[i], "d" + std::to_string(i));
  EXPECT_FALSE(batch.holdsReceived());
}

// Exits with 0 when the refused datagrams among others were dropped once and
// the others sent (run apart, under an alarm: a refused datagram retried for
// ever would spin the network thread).
[[noreturn]] void sendPastRefusals() {
  alarm(10);
  Udp a, b;
  DatagramBatch batch;
  batch.attach(a.fd, false);
  const std::string tooLong(70000, 'x');  // more than a UDP datagram holds
  for (const std::string& text : {std::string("first"), tooLong, std::string("second"), tooLong, std::string("third")})
    queue(batch, b, text);
  const size_t calls = batch.sendQueued();
  const bool all = b.receive() == "first" && b.receive() == "second" && b.receive() == "third";
  std::_Exit(all && batch.queued() == 0 && calls == 5 ? 0 : 1);
}

// The same with a socket that refuses every datagram (a datagram socket of
// another family): each is dropped once.
[[noreturn]] void sendToASocketThatRefusesAll() {
  alarm(10);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, pair) != 0) std::_Exit(2);
  Udp b;
  DatagramBatch batch;
  batch.attach(pair[0], false);
  for (int i = 0; i < 3; ++i) queue(batch, b, "refused");
  std::_Exit(batch.sendQueued() == 3 && batch.queued() == 0 ? 0 : 1);
}

TEST(DatagramBatch, ADatagramTheSystemRefusesIsDroppedAndTheOthersStillGo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(sendPastRefusals(), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(sendToASocketThatRefusesAll(), testing::ExitedWithCode(0), "");
}

TEST(DatagramBatch, ADatagramTooLongForItsBufferIsNeverDeliveredCut) {
  Udp a, b;
  const std::string tooLong(DatagramBatch::kMaxReadBytes + 100, 'x');
  ASSERT_EQ(::sendto(a.fd, tooLong.data(), tooLong.size(), 0, reinterpret_cast<const sockaddr*>(&b.address),
                     sizeof b.address),
            static_cast<ssize_t>(tooLong.size()));
  ASSERT_EQ(send(a, b, "after"), 5);
  const std::string longerThanTheCaller(100, 'y');  // the caller's buffer holds 64 bytes
  ASSERT_EQ(send(a, b, longerThanTheCaller), 100);
  ASSERT_EQ(send(a, b, "last"), 4);
  DatagramBatch batch;
  batch.attach(b.fd, true);
  {
    // ENet reads into a buffer of its largest datagram.
    DatagramBatch::Scope scope(batch);
    EXPECT_EQ(b.receive(DatagramBatch::kMaxReadBytes), "after");
    EXPECT_EQ(b.receive(64), "last");
    EXPECT_EQ(b.receive(), "");
  }
  // Outside a batch, as ENet's own read: the cut one is an error, then the next comes.
  ASSERT_EQ(send(a, b, longerThanTheCaller), 100);
  ASSERT_EQ(send(a, b, "next"), 4);
  pollfd p{b.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 200), 1);
  char bytes[64];
  ENetBuffer buffer{bytes, sizeof bytes};
  ENetAddress from{};
  EXPECT_EQ(enet_socket_receive(b.fd, &from, &buffer, 1), -1);
  EXPECT_EQ(b.receive(), "next");
}

TEST(DatagramBatch, APeersOwnEnetSendsLeaveThroughItsBatch) {
  // ENet calls its socket functions itself: they must be the kit's, or the
  // batch sees nothing of what ENet sends.
  Peer server, client;
  ASSERT_EQ(server.startup(4, 0, "127.0.0.1"), StartupResult::kStarted);
  server.setMaximumIncomingConnections(4);
  server.setIncomingPassword("pass", 4);
  ASSERT_EQ(client.startup(1, 0, "127.0.0.1"), StartupResult::kStarted);
  const uint64_t before = DatagramBatch::threadTraffic().sentByBatches;
  ASSERT_TRUE(client.connect("127.0.0.1", server.boundPort(), "pass", 4));
  bool accepted = false;
  for (int i = 0; i < 5000 && !accepted; ++i) {
    Packet p;
    while (server.receive(p)) {
    }
    while (client.receive(p)) accepted |= p.id() == kConnectionRequestAccepted;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(accepted);
  // Connect, its verification and acknowledgements, challenge, answer,
  // accept: every one of them left through a batch.
  EXPECT_GE(DatagramBatch::threadTraffic().sentByBatches - before, 6u);
}

TEST(DatagramBatch, ADrainEndsAtTheFirstReadThatFindsTheSocketEmpty) {
  // Once a read finds the socket empty, another service in the same drain
  // would read nothing and send only what the drain's end sends anyway.
  struct Row {
    const char* name;
    uint32_t maxConnections;  // a server reads ahead in batches, a client one datagram a call
    size_t datagrams;         // 300: more than ENet reads in one service
  } rows[] = {{"server, one", 4, 1}, {"server, many", 4, 300}, {"client, one", 1, 1}, {"client, some", 1, 40}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Peer peer;
    ASSERT_EQ(peer.startup(row.maxConnections, 0, "127.0.0.1"), StartupResult::kStarted);
    Udp stranger;
    sockaddr_in to = stranger.address;
    to.sin_port = htons(peer.boundPort());
    const uint8_t junk[4] = {};
    for (size_t i = 0; i < row.datagrams; ++i)
      ASSERT_EQ(::sendto(stranger.fd, junk, sizeof junk, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
    ASSERT_TRUE(peer.waitForDatagram(1000));
    const DatagramBatch::Traffic before = DatagramBatch::threadTraffic();
    size_t drains = 0;
    for (; drains < 100 && peer.waitForDatagram(0); ++drains) {
      Packet p;
      while (peer.receive(p)) {
      }
    }
    const DatagramBatch::Traffic& after = DatagramBatch::threadTraffic();
    EXPECT_EQ(after.datagramsReceived - before.datagramsReceived, row.datagrams);
    // One empty read a drain at most (a drain cut short by its budget ends
    // before it finds the socket empty).
    EXPECT_GE(after.emptyReceives - before.emptyReceives, 1u);
    EXPECT_LE(after.emptyReceives - before.emptyReceives, drains);
  }
}

}  // namespace
}  // namespace netkit
