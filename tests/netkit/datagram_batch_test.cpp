// Batched socket calls under ENet: inside a scope, what ENet sends is queued
// and leaves in one call when the scope ends; reads come from one batch read.
// Outside a scope, ENet's socket calls behave as its own.
#include "netkit/datagram_batch.h"

#include <arpa/inet.h>
#include <enet/enet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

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
  // What ENet's socket receive gives, "" when nothing waits (waits briefly first).
  std::string receive() {
    const DatagramBatch* batch = DatagramBatch::current();
    pollfd p{fd, POLLIN, 0};
    if (!batch || !batch->holdsReceived()) ::poll(&p, 1, 200);
    char bytes[64];
    ENetBuffer buffer{bytes, sizeof bytes};
    ENetAddress from{};
    const int n = enet_socket_receive(fd, &from, &buffer, 1);
    return n > 0 ? std::string(bytes, static_cast<size_t>(n)) : "";
  }
};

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

}  // namespace
}  // namespace netkit
