// The download server of the real binary under swarms of slow clients from
// many addresses, each address within the per-address limits: clients that
// drip their headers, clients that ask for files and read nothing, and
// clients that keep downloading with one token.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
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

// GET on a fresh connection: the status and the body, or {0, ""} when no
// answer came within the wait of the receive.
std::pair<int, std::string> get(uint16_t port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const sockaddr_in to = loopback(INADDR_LOOPBACK, port);
  std::string raw;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t split = raw.find("\r\n\r\n");
  if (split == std::string::npos || raw.rfind("HTTP/1.1 ", 0) != 0) return {0, std::string()};
  return {std::atoi(raw.c_str() + 9), raw.substr(split + 4)};
}

std::string ping(uint16_t port) { return get(port, "/ping").second; }

// A connection from `host` that asks for `path` 256 times over in one go
// (with the token, when there is one) through a small receive buffer and
// then reads nothing.
int slowReader(uint32_t host, uint16_t port, const std::string& path, const std::string& token) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const sockaddr_in from = loopback(host, 0);
  const sockaddr_in to = loopback(INADDR_LOOPBACK, port);
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
  request += "\r\n";
  std::string burst;
  for (int i = 0; i < 256; ++i) burst += request;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  ::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return fd;
}

// Downloads that keep moving: one connection from each of `count`
// addresses asks for `path` with `token` (pipelined a few times over, topped
// up as the answers are read) and reads about 60 KB a second, on a thread of
// its own. A connection the server ends starts again 2 s later.
class MovingDownloads {
public:
  MovingDownloads(int count, uint16_t port, const std::string& path, const std::string& token, size_t fileSize)
      : port_(port), slots_(static_cast<size_t>(count)) {
    request_ = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    answerSize_ = fileSize + 200;
    thread_ = std::thread([this] { run(); });
  }
  ~MovingDownloads() {
    stop_ = true;
    thread_.join();
    for (const Slot& slot : slots_)
      if (slot.fd >= 0) ::close(slot.fd);
  }
  uint64_t bytes() const { return bytes_; }
  uint64_t connects() const { return connects_; }

private:
  static constexpr size_t kBytesPerSecond = 60 * 1024;
  static constexpr std::chrono::seconds kComeBack{2};
  struct Slot {
    int fd = -1;
    std::chrono::steady_clock::time_point due{};  // next connect, or last read
  };

  void run() {
    std::vector<char> buf(kBytesPerSecond);
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      for (size_t i = 0; i < slots_.size() && !stop_; ++i) {
        Slot& slot = slots_[i];
        if (slot.fd < 0) {
          if (now >= slot.due) open(i);
          continue;
        }
        // What the pace allows since the last read, however long the round took.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - slot.due).count();
        const size_t allowed = std::min<size_t>(buf.size(), kBytesPerSecond * static_cast<size_t>(ms) / 1000);
        if (allowed == 0) continue;
        slot.due = now;
        const ssize_t n = ::recv(slot.fd, buf.data(), allowed, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          ::close(slot.fd);
          slot = Slot{-1, now + kComeBack};
          continue;
        }
        if (n <= 0) continue;
        bytes_ += static_cast<uint64_t>(n);
        // As many requests again as answers were read, and one more.
        send(slot, static_cast<size_t>(n) / answerSize_ + 1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  void open(size_t i) {
    const uint32_t host = (127u << 24) | (5u << 16) | static_cast<uint32_t>(i / 250) << 8 |
                          static_cast<uint32_t>(i % 250 + 1);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Segments of the internet's size: loopback's 64 KiB ones would let the
    // server see progress only in steps of that much.
    const int segment = 1448;
    ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    const sockaddr_in from = loopback(host, 0);
    const sockaddr_in to = loopback(INADDR_LOOPBACK, port_);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      slots_[i].due = std::chrono::steady_clock::now() + kComeBack;
      return;
    }
    ++connects_;
    slots_[i] = Slot{fd, std::chrono::steady_clock::now()};
    send(slots_[i], 64);
  }

  // A full send buffer drops the rest: the server is not reading yet.
  void send(Slot& slot, size_t requests) {
    std::string burst;
    for (size_t k = 0; k < requests; ++k) burst += request_;
    ::send(slot.fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  const uint16_t port_;
  std::string request_;
  size_t answerSize_ = 0;
  std::vector<Slot> slots_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> connects_{0};
  std::thread thread_;
};

// A client past its handshake, holding its download token while it stays
// connected; null when it got none.
testclient::GameClient* tokenHolder(GameClients& clients) {
  testclient::GameClient* holder = clients.connect();
  if (holder == nullptr) return nullptr;
  testclient::Identity identity;
  identity.name = "Holder";
  const auto result = holder->handshake(identity);
  return result && !holder->token().empty() ? holder : nullptr;
}

// The soft limit on descriptors of a process.
long softDescriptorLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Max open files", 0) == 0) return std::atol(line.c_str() + 14);
  return -1;
}

// This process may hold `wanted` descriptors; false when the hard limit
// forbids it.
bool allowDescriptors(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace

TEST(DownloadSwarmE2ETest, SlowClientsFromManyAddressesDoNotKeepOthersOut) {
  // More slow connections than the server holds at once, from addresses that
  // each keep to their own limits.
  if (!allowDescriptors(kAddresses * kPerAddress + 256)) GTEST_SKIP() << "too few descriptors allowed";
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

// Clients that ask for files and read nothing hold a socket and a file
// each while the server waits to send more. From 1,500 addresses, one
// each, with the open config.xml and with a token for data.bin, they never
// use up the server's descriptors: not with the soft limit a shell leaves
// (1,024, raised then as far as the hard limit lets it), not with 1,024 as
// the hard limit too. "/ping" is answered, existing files are not 404, a
// player joins, and nothing runs out.
TEST(DownloadSwarmE2ETest, SlowReadersFromManyAddressesLeaveDescriptorsForOthers) {
  constexpr int kReaders = 1500;
  if (!allowDescriptors(kReaders + 512)) GTEST_SKIP() << "too few descriptors allowed";
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  struct Case {
    const char* name;
    rlimit limit;
    long raisedTo;  // the server's soft limit once it runs
  };
  const long enough = 2628;  // the download server's whole cap
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < static_cast<rlim_t>(enough)) GTEST_SKIP() << "low hard limit";
  for (const Case& c : {Case{"soft 1024", {1024, own.rlim_max}, enough}, Case{"soft and hard 1024", {1024, 1024}, 1024}}) {
    SCOPED_TRACE(c.name);
    ServerProcess server;
    server.writeConfig("<downloader><rate-limit>-1</rate-limit></downloader>");
    server.descriptorLimit = c.limit;
    ::setenv("HARROWMERE_LIMIT_LOOPBACK", "1", 1);
    const bool started = server.startAndWait();
    ::unsetenv("HARROWMERE_LIMIT_LOOPBACK");
    ASSERT_TRUE(started) << server.output();
    EXPECT_EQ(softDescriptorLimit(server.pid()), c.raisedTo);

    GameClients clients(server);
    testclient::GameClient* holder = tokenHolder(clients);
    ASSERT_NE(holder, nullptr);

    std::vector<int> readers;
    for (int a = 0; a < kReaders; ++a) {
      const uint32_t host = (127u << 24) | (4u << 16) | static_cast<uint32_t>(a / 250) << 8 |
                            static_cast<uint32_t>(a % 250 + 1);
      const int fd = a % 2 == 0 ? slowReader(host, server.port(), "/config.xml", "")
                                : slowReader(host, server.port(), "/data.bin", holder->token());
      ASSERT_GE(fd, 0);
      readers.push_back(fd);
      if (a % 100 == 0) holder->poll();
    }
    const auto pinged = std::chrono::steady_clock::now();
    EXPECT_EQ(ping(server.port()), "OK");
    EXPECT_LT(std::chrono::steady_clock::now() - pinged, std::chrono::seconds(5));
    EXPECT_EQ(get(server.port(), "/config.xml").first, 200);
    EXPECT_NE(clients.join("Lares"), nullptr);
    EXPECT_EQ(ping(server.port()), "OK");
    for (int fd : readers) ::close(fd);
    EXPECT_EQ(server.stop(SIGINT), 0);
    EXPECT_EQ(server.output().find("out of file descriptors"), std::string::npos) << server.output();
  }
}

// With one token, more downloads than the server holds at once at 1,024
// descriptors (its cap is then 358), each moving all the time: they do not
// keep everybody else out. Every "/ping" is answered and players join.
TEST(DownloadSwarmE2ETest, MovingDownloadsOnOneTokenLeaveRoomForOthers) {
  constexpr int kDownloads = 450;
  if (!allowDescriptors(kDownloads + 512)) GTEST_SKIP() << "too few descriptors allowed";
  ServerProcess server;
  // A file that takes minutes at that pace (random: the cache's zip keeps
  // its size).
  std::mt19937 random(7);
  std::string big(16u << 20, '\0');
  for (char& c : big) c = static_cast<char>(random());
  server.writeFile("addons/Moving.VDF", big);
  server.writeConfig("<downloader><rate-limit>-1</rate-limit></downloader>\n"
                     "<resource vdf=\"addons/Moving.VDF\" />\n");
  server.descriptorLimit = rlimit{1024, 1024};
  // The download server limits loopback addresses like any other; the game
  // port's own limits are left out (all players join from 127.0.0.1).
  ASSERT_TRUE(server.startAndWait()) << server.output();

  GameClients clients(server);
  testclient::GameClient* holder = tokenHolder(clients);
  ASSERT_NE(holder, nullptr);
  const std::string path = "/moving.vdf.zip";
  ASSERT_GE(std::filesystem::file_size(server.dir() / ("cache/addons" + path)), big.size());

  auto swarm = std::make_unique<MovingDownloads>(kDownloads, server.port(), path, holder->token(),
                                                 big.size());
  // Time for every one to start and be seen moving; the holder keeps its
  // connection, and so its token.
  for (int i = 0; i < 100; ++i) {
    holder->poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const uint64_t movedBefore = swarm->bytes();
  for (const char* name : {"Lares", "Cord"}) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ping(server.port()), "OK") << "before " << name;
    EXPECT_NE(clients.join(name), nullptr);
    holder->poll();
  }
  EXPECT_GT(swarm->bytes(), movedBefore) << "the downloads stopped moving";
  EXPECT_GE(swarm->connects(), static_cast<uint64_t>(kDownloads));
  swarm.reset();
  EXPECT_EQ(server.stop(SIGINT), 0);
}
