#pragma once
// A port that is free for both UDP and TCP on this machine right now, so that
// tests which start a server never collide with each other or with a server
// already running on the default port. Returns 0 when none was found.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace testsupport {

inline bool portBindable(int type, uint16_t port) {
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return false;
  int one = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A port the kernel asked for one (the old way): it comes from the
// ephemeral range.
inline uint16_t kernelFreePort() {
  // Ask the kernel for a free TCP port, then make sure UDP has it free too.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port = ntohs(addr.sin_port);
    if (fd >= 0) ::close(fd);
    if (port >= 1024 && portBindable(SOCK_DGRAM, port) && portBindable(SOCK_STREAM, port)) return port;
  }
  return 0;
}

inline uint16_t freePort() {
  // Below the kernel's ephemeral range: the swarm tests open thousands of
  // outgoing sockets, whose ports come from that range, and one of them
  // could take a port chosen there before the test's server binds it.
  int ephemeralLow = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
  constexpr int kLowest = 10000;
  if (ephemeralLow - 1 > kLowest + 1000) {
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> ports(kLowest, ephemeralLow - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const auto port = static_cast<uint16_t>(ports(pick));
      if (portBindable(SOCK_DGRAM, port) && portBindable(SOCK_STREAM, port)) return port;
    }
  }
  return kernelFreePort();
}

}  // namespace testsupport
