// The download server of the real binary under a swarm of slow clients from
// many addresses, each address within the per-address limits.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "game_clients.h"
#include "server_process.h"

namespace {

constexpr int kAddresses = 300;
constexpr int kPerAddress = 5;  // well under the cap of one address

sockaddr_in loopback(uint32_t host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(host);
  a.sin_port = htons(port);
  return a;
}

// A connection from `host` that has sent the start of a header and stops.
int dripping(uint32_t host, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in from = loopback(host, 0);
  const sockaddr_in to = loopback(INADDR_LOOPBACK, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  ::send(fd, "GET /ping HTTP/1.1\r\nX-Drip: 1\r\n", 31, MSG_NOSIGNAL);
  return fd;
}

// "/ping" on a fresh connection; the body, or "" when no answer came within
// the wait of the receive.
std::string ping(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const sockaddr_in to = loopback(INADDR_LOOPBACK, port);
  std::string raw;
  const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t split = raw.find("\r\n\r\n");
  return split == std::string::npos ? std::string() : raw.substr(split + 4);
}

}  // namespace

TEST(DownloadSwarmE2ETest, SlowClientsFromManyAddressesDoNotKeepOthersOut) {
  // More slow connections than the server holds at once, from addresses that
  // each keep to their own limits.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t wanted = kAddresses * kPerAddress + 256;
  if (limit.rlim_cur < wanted) {
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) GTEST_SKIP() << "too few descriptors allowed";
    limit.rlim_cur = wanted;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  ServerProcess server;
  server.writeConfig("<downloader><rate-limit>-1</rate-limit></downloader>");
  ::setenv("HARROWMERE_LIMIT_LOOPBACK", "1", 1);
  const bool started = server.startAndWait();
  ::unsetenv("HARROWMERE_LIMIT_LOOPBACK");
  ASSERT_TRUE(started) << server.output();

  std::vector<int> swarm;
  for (int round = 0; round < kPerAddress; ++round) {
    for (int a = 0; a < kAddresses; ++a) {
      const uint32_t host = (127u << 24) | (3u << 16) | static_cast<uint32_t>(a / 250) << 8 |
                            static_cast<uint32_t>(a % 250 + 1);
      const int fd = dripping(host, server.port());
      ASSERT_GE(fd, 0);
      swarm.push_back(fd);
    }
  }
  EXPECT_EQ(ping(server.port()), "OK");
  GameClients clients(server);
  EXPECT_NE(clients.join("Lares"), nullptr);
  EXPECT_EQ(ping(server.port()), "OK");
  for (int fd : swarm) ::close(fd);
  EXPECT_EQ(server.stop(SIGINT), 0);
}
