#include "testclient/delay_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <queue>
#include <random>
#include <vector>

namespace testclient {
namespace {

using Clock = std::chrono::steady_clock;

// Port 0 lets the system choose; getsockname reads the chosen port back. Non-blocking, so the
// receive loop ends when nothing is left. Any failure closes the socket and gives -1.
int boundUdp(const std::string& ip, uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t length = sizeof a;
  if (fd < 0 || inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  if (port) *port = ntohs(a.sin_port);
  return fd;
}

struct Held {
  Clock::time_point due;
  bool toServer;
  std::vector<uint8_t> bytes;
  // With std::greater this makes the queue a min-heap, so the earliest due is on top.
  bool operator>(const Held& other) const { return due > other.due; }
};

}  // namespace

DelayRelay::DelayRelay(const std::string& upstreamIp, const std::string& serverIp, uint16_t serverPort,
                       uint32_t minMs, uint32_t maxMs) {
  down_ = boundUdp("127.0.0.1", &port_);
  up_ = boundUdp(upstreamIp, nullptr);
  in_addr server{};
  // No thread starts when this fails; the destructor's joinable check then skips the join.
  if (!ok() || inet_pton(AF_INET, serverIp.c_str(), &server) != 1) return;
  // The server address travels in host order and run converts it back.
  thread_ = std::thread([this, ip = ntohl(server.s_addr), serverPort, minMs, maxMs] { run(ip, serverPort, minMs, maxMs); });
}

DelayRelay::~DelayRelay() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  // Closed only after the join so the thread never uses a closed socket.
  if (down_ >= 0) ::close(down_);
  if (up_ >= 0) ::close(up_);
}

void DelayRelay::run(uint32_t serverIp, uint16_t serverPort, uint32_t minMs, uint32_t maxMs) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(serverIp);
  server.sin_port = htons(serverPort);
  sockaddr_in client{};
  bool clientKnown = false;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<uint32_t> delay(minMs, maxMs);
  std::priority_queue<Held, std::vector<Held>, std::greater<>> held;
  while (!stop_.load(std::memory_order_relaxed)) {
    const Clock::time_point now = Clock::now();
    // Sends everything due. E.g. A held 80 ms, then B 5 ms later held 20 ms: B leaves at 25 ms,
    // before A at 80 ms.
    while (!held.empty() && held.top().due <= now) {
      const Held& h = held.top();
      // Sent from up_, so the server's replies come back on up_.
      if (h.toServer) {
        ::sendto(up_, h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
      } else if (clientKnown) {
        ::sendto(down_, h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&client), sizeof client);
      }
      // Popped only after sending, since h refers to the top element.
      held.pop();
    }
    int waitMs = 10;
    if (!held.empty()) {
      const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(held.top().due - now).count();
      // The wait is 0 to 10 ms: next due in 3 ms gives 3, overdue gives 0, so due datagrams and
      // stop_ are seen soon.
      waitMs = static_cast<int>(std::clamp<long long>(until, 0, 10));
    }
    pollfd fds[2] = {{down_, POLLIN, 0}, {up_, POLLIN, 0}};
    // A timeout or error goes straight back to sending and the stop check.
    if (::poll(fds, 2, waitMs) <= 0) continue;
    for (int side = 0; side < 2; ++side) {
      if (!(fds[side].revents & POLLIN)) continue;
      for (;;) {
        uint8_t bytes[4096];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t got =
            ::recvfrom(fds[side].fd, bytes, sizeof bytes, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (got < 0) break;
        // The latest sender on down_ becomes the client that replies go to.
        if (side == 0) {
          client = from;
          clientKnown = true;
        }
        held.push({Clock::now() + std::chrono::milliseconds(delay(random)), side == 0,
                   std::vector<uint8_t>(bytes, bytes + got)});
      }
    }
  }
}

}  // namespace testclient
