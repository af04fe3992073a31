// Hostile input at the edges of the real binary: deep XML, files that never
// end, numbers that would wrap, query floods, slow HTTP clients and
// connections that never prove the password.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "server_process.h"
#include "testclient/delay_relay.h"
#include "testclient/forged_connects.h"
#include "testclient/game_client.h"
#include "testclient/kit_client.h"
#include "testclient/silent_swarm.h"

namespace {

std::string repeat(const std::string& piece, int times) {
  std::string out;
  out.reserve(piece.size() * static_cast<size_t>(times));
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

using namespace std::chrono_literals;

sockaddr_in loopback(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A socket bound to one of the loopback addresses 127.0.0.x, so that a test
// can speak as several hosts.
int boundSocket(int type, const char* ip) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const sockaddr_in a = loopback(ip, 0);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Datagrams that arrive on `fd` within `waitMs` (stops early after `expected`).
int countReplies(int fd, int waitMs, int expected = 1 << 30) {
  int replies = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (replies < expected) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[2048];
    if (::recv(fd, buf, sizeof buf, 0) > 0) ++replies;
  }
  return replies;
}

// One GET from 127.0.0.1 on a fresh connection: the status and the body, or
// status 0 when no answer came within a few seconds.
std::pair<int, std::string> httpGet(uint16_t port, const std::string& path) {
  const int fd = boundSocket(SOCK_STREAM, "127.0.0.1");
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const sockaddr_in to = loopback("127.0.0.1", port);
  std::string raw;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t split = raw.find("\r\n\r\n");
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || split == std::string::npos) return {0, ""};
  return {std::stoi(raw.substr(9, 3)), raw.substr(split + 4)};
}

// True when the server has closed the connection (end of stream or reset).
bool closedByServer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char buf[512];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Start-up refuses the configuration with `line`, then "Server failed to
// start...", and exits with 1 on Ctrl+C.
void expectFailedStart(ServerProcess& server, const std::string& line, const char* label) {
  ASSERT_TRUE(server.start());
  EXPECT_TRUE(server.waitForOutput("Server failed to start...", 10000)) << label << "\n" << server.output();
  EXPECT_NE(server.output().find(line + "\n\nServer failed to start..."), std::string::npos)
      << label << "\n" << server.output();
  EXPECT_EQ(server.stop(SIGINT), 1) << label;
}

TEST(HostileE2ETest, DeepXmlAndFoldersAreRefusedWithTheirLocation) {
  // 50,000 nested elements (350 KB) used to overflow the parser's stack.
  const std::string deep = "<server>\n<x>" + repeat("<deep>", 50000);
  const struct {
    const char* label;
    const char* extra;       // config.xml entries from line 4
    const char* deepFile;    // written with the deep document, when set
    std::string line;
  } cases[] = {
      {"config.xml", nullptr, "config.xml",
       "[error] Cannot load config.xml. Error: Elements are nested deeper than 256 levels (File: config.xml Line: 2)"},
      {"imported", "<import src=\"deep.xml\" />", "deep.xml",
       "[error] Cannot load deep.xml. Error: Elements are nested deeper than 256 levels (File: deep.xml Line: 2)"},
      {"data", "<data src=\"deep.xml\" />", "deep.xml",
       "[warn] Failed to load deep.xml. Error: Elements are nested deeper than 256 levels (File: deep.xml Line: 2)"},
      {"mds", "<mds src=\"deep.xml\" />", "deep.xml",
       "[warn] Failed to load deep.xml. Error: Elements are nested deeper than 256 levels (File: deep.xml Line: 2)"},
      {"wayfile", "<wayfile src=\"deep.xml\" />", "deep.xml",
       "[warn] Failed to load deep.xml. Error: Elements are nested deeper than 256 levels (File: deep.xml Line: 2)"},
      {"import of a folder", "\n<import src=\"folder\" />", nullptr,
       "[error] import: source file 'folder' isn't a regular file! (File: config.xml Line: 5)"},
      {"data folder", "<data src=\"folder\" />", nullptr,
       "[error] data -> mod: file 'folder' isn't a regular file! (File: config.xml Line: 4)"},
  };
  for (const auto& c : cases) {
    ServerProcess server;
    server.writeConfig(c.extra ? c.extra : "");
    server.writeFile("folder/inside.xml", "<server><script/></server>");
    if (c.deepFile) server.writeFile(c.deepFile, deep);
    expectFailedStart(server, c.line, c.label);
  }
}

TEST(HostileE2ETest, ContentMustBeRegularFilesAndNumbersNeverWrap) {
  {
    // /dev/zero never ends: it used to hang start-up for ever.
    ServerProcess server;
    server.writeConfig("<resource vdf=\"/dev/zero\" />");
    expectFailedStart(server, "[error] resource: file '/dev/zero' isn't a regular file! (File: config.xml Line: 4)",
                      "resource");
  }
  {
    // These used to be 32704 and 1.
    ServerProcess server;
    server.writeFile("config.xml", "<server>\n"
                                   "  <config public=\"false\" host_name=\"e2e\" port=\"4295000000\" "
                                   "max_slots=\"4294967297\" />\n"
                                   "  <master url=\"http://127.0.0.1:1\" />\n"
                                   "</server>\n");
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitForOutput("-= Synchronization =-", 10000)) << server.output();
    const std::string out = server.output();
    EXPECT_NE(out.find("Port:\t\t65535\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Max slots:\t512\n"), std::string::npos) << out;
    const int code = server.stop(SIGINT);
    EXPECT_TRUE(code == 0 || code == 1) << code;  // port 65535 may be taken on this machine
  }
}

TEST(HostileE2ETest, AQueryFloodFromOneAddressLeavesOthersAnswered) {
  ServerProcess server;
  server.writeConfig();
  ASSERT_TRUE(server.startAndWait()) << server.output();
  const sockaddr_in to = loopback("127.0.0.1", server.port());
  const int flooder = boundSocket(SOCK_DGRAM, "127.0.0.2");
  const int lister = boundSocket(SOCK_DGRAM, "127.0.0.3");
  ASSERT_GE(flooder, 0);
  ASSERT_GE(lister, 0);
  // One window: 300 queries from one address, then five from another.
  for (int i = 0; i < 300; ++i)
    ::sendto(flooder, "VQi", 3, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 5; ++i) ::sendto(lister, "VQp", 3, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  EXPECT_EQ(countReplies(lister, 700, 5), 5);  // used to be none: the flood had taken all 29
  EXPECT_LE(countReplies(flooder, 100), 5);
  ::close(flooder);
  ::close(lister);
  EXPECT_EQ(server.stop(SIGINT), 0);
}

TEST(HostileE2ETest, SlowHttpClientsAreCappedPerAddressAndCutOffAtTheHeaderDeadline) {
  ServerProcess server;
  // No connection-rate limit: the caps alone must hold.
  server.writeConfig("<downloader><rate-limit>-1</rate-limit></downloader>");
  ASSERT_TRUE(server.startAndWait()) << server.output();
  const char* hosts[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  constexpr int kPerHost = 40;
  const sockaddr_in to = loopback("127.0.0.1", server.port());
  std::vector<std::vector<int>> drips;
  const auto started = std::chrono::steady_clock::now();
  for (const char* host : hosts) {
    auto& fds = drips.emplace_back();
    for (int i = 0; i < kPerHost; ++i) {
      const int fd = boundSocket(SOCK_STREAM, host);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
      ::send(fd, "GET /ping HTTP/1.1\r\n", 20, MSG_NOSIGNAL);
      fds.push_back(fd);
    }
  }
  std::this_thread::sleep_for(500ms);
  // Beyond the cap of 32 an address's connections are closed at once.
  for (auto& fds : drips) {
    int closed = 0;
    for (int fd : fds) closed += closedByServer(fd);
    EXPECT_EQ(closed, kPerHost - 32);
  }
  // The others drip a header line every second; the whole header has ten
  // seconds, so they are cut off then although they never fall silent.
  std::vector<std::pair<int, double>> open;  // descriptor, seconds when closed (-1 while open)
  for (auto& fds : drips)
    for (int fd : fds) open.emplace_back(fd, -1.0);
  int downloads = 0;
  for (int second = 0; second < 16; ++second) {
    if (second == 1 || second == 5) {
      // Another client still gets its answers and files meanwhile.
      downloads += httpGet(server.port(), "/ping") == std::pair<int, std::string>(200, "OK");
      downloads += httpGet(server.port(), "/config.xml").first == 200;
    }
    bool anyOpen = false;
    const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (auto& [fd, closedAt] : open) {
      if (closedAt >= 0) continue;
      if (closedByServer(fd)) {
        closedAt = now;
        continue;
      }
      anyOpen = true;
      ::send(fd, "X-Drip: 1\r\n", 11, MSG_NOSIGNAL);
    }
    if (!anyOpen) break;
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(downloads, 4);
  int cutOff = 0;
  for (auto& [fd, closedAt] : open) {
    if (closedAt < 0) {
      ADD_FAILURE() << "a dripping connection is still open after 16 s";
      break;
    }
    if (closedAt >= 1) {  // the ones refused at once were seen closed before
      ++cutOff;
      EXPECT_GE(closedAt, 9.0);
      EXPECT_LE(closedAt, 13.5);
    }
    ::close(fd);
  }
  EXPECT_EQ(cutOff, 3 * 32);
  EXPECT_EQ(server.stop(SIGINT), 0);
}

TEST(HostileE2ETest, ConnectionsWithoutThePasswordCannotKeepPlayersOut) {
  ServerProcess server;
  server.writeConfig();  // 8 slots: the kit takes 10 connections
  // Loopback counts toward the per-address limits here, so that the limits
  // can be exercised from 127.0.0.x.
  ::setenv("HARROWMERE_LIMIT_LOOPBACK", "1", 1);
  const bool started = server.startAndWait();
  ::unsetenv("HARROWMERE_LIMIT_LOOPBACK");
  ASSERT_TRUE(started) << server.output();

  // 48 silent connectors from 12 addresses, four each (one an address per
  // round: an address may begin a connection only every 100 ms).
  testclient::SilentSwarm silent;
  for (int round = 0; round < 4; ++round) {
    for (int host = 10; host < 22; ++host)
      ASSERT_TRUE(silent.connect("127.0.0." + std::to_string(host), "127.0.0.1", server.port()));
    silent.pump(150);
  }
  // A fifth and sixth from one of those addresses find its share taken,
  // come back with a cookie and take the places of two of the first four,
  // which never echoed anything: the address holds no more than its share.
  testclient::SilentSwarm greedy;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(greedy.connect("127.0.0.10", "127.0.0.1", server.port()));
    greedy.pump(150);
    silent.pump();
  }
  for (int i = 0; i < 40 && silent.challenged() < 48; ++i) {
    silent.pump(25);
    greedy.pump(25);
  }
  EXPECT_EQ(silent.challenged(), 48u);  // each waits in its own room, not in the game's places
  EXPECT_EQ(greedy.challenged(), 2u);
  EXPECT_EQ(silent.dropped(), 2u);

  // A real client still gets in at once, joins and keeps its connection.
  testclient::KitClient::Options options;
  options.bindIp = "127.0.0.2";
  options.idle = [&] {
    silent.pump();
    greedy.pump();
  };
  testclient::GameClient player(options);
  ASSERT_EQ(player.connect("127.0.0.1", server.port(), 3000), netkit::kConnectionRequestAccepted)
      << server.output();
  testclient::Identity identity;
  identity.name = "Diego";
  std::string error;
  EXPECT_TRUE(player.join(identity, &error)) << error;
  EXPECT_TRUE(server.waitForOutput("Diego joined to the server", 3000)) << server.output();

  // The silent ones are let go after the handshake deadline (5 s).
  const auto begun = std::chrono::steady_clock::now();
  while (silent.dropped() < silent.size() && std::chrono::steady_clock::now() - begun < 8s) {
    silent.pump(50);
    greedy.pump();
    player.poll();
  }
  EXPECT_EQ(silent.dropped(), silent.size());
  player.poll();
  EXPECT_TRUE(player.connected());
  for (const auto& received : player.kit().inbox()) {
    EXPECT_NE(received.id, netkit::kDisconnectionNotification);
    EXPECT_NE(received.id, netkit::kConnectionLost);
  }
  player.kit().disconnect();
  EXPECT_EQ(server.stop(SIGINT), 0);
}

// The server's address, and the address of the player whose name is forged.
constexpr uint32_t kServerIp = 0x7F000001, kPlayerIp = 0x7F000002;

// Starts the server with the per-address limits applied to loopback too.
bool startLimited(ServerProcess& server) {
  server.writeConfig();
  ::setenv("HARROWMERE_LIMIT_LOOPBACK", "1", 1);
  const bool started = server.startAndWait();
  ::unsetenv("HARROWMERE_LIMIT_LOOPBACK");
  return started;
}

// A real client from 127.0.0.2 gets in and walks the whole road while
// `pump` keeps a swarm going.
void expectJoin(ServerProcess& server, const std::function<void()>& pump, const char* name) {
  testclient::KitClient::Options options;
  options.bindIp = "127.0.0.2";
  options.idle = pump;
  testclient::GameClient player(options);
  ASSERT_EQ(player.connect("127.0.0.1", server.port(), 3000), netkit::kConnectionRequestAccepted)
      << server.output();
  testclient::Identity identity;
  identity.name = name;
  std::string error;
  EXPECT_TRUE(player.join(identity, &error)) << error;
  EXPECT_TRUE(server.waitForOutput(std::string(name) + " joined to the server", 3000)) << server.output();
  player.kit().disconnect();
}

// Raises this process's descriptor limit toward 4,096 (as far as the hard
// limit allows); false when it stays below `needed`.
bool raiseFileLimit(rlim_t needed) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
  ::setrlimit(RLIMIT_NOFILE, &files);
  return files.rlim_cur >= needed;
}

// The connections of `swarm` the server ended after their challenge while
// another, whose answer was surely due before theirs, stayed: a proven
// newcomer to a full room takes the place whose answer was due first. The
// swarm's moments bound the server's: a place's transport handshake began
// after its connect left and finished after the swarm saw it finish, before
// the challenge came; its answer was due twice that round trip (at most
// kUnansweredMs) plus kAnswerSlackMs later. A swarm slow to be serviced
// makes round trips long, so that younger places may fall due first; those
// are taken in turn. A connection ended past the handshake time-out may
// have run out instead.
size_t droppedOutOfTurn(const testclient::SilentSwarm& swarm) {
  using netkit::Admission;
  if (swarm.size() == 0) return 0;
  const uint32_t base = swarm.moments(0).sent.value_or(0);
  const auto at = [base](uint32_t moment) { return static_cast<int64_t>(static_cast<int32_t>(moment - base)); };
  std::optional<int64_t> stayedDueBy;
  for (size_t i = 0; i < swarm.size(); ++i) {
    const testclient::SilentSwarm::Moments& m = swarm.moments(i);
    if (!m.challenged || m.dropped) continue;
    const int64_t roundTrip = std::min<int64_t>(at(*m.challenged) - at(*m.sent), Admission::kUnansweredMs);
    const int64_t due = at(*m.challenged) + 2 * roundTrip + Admission::kAnswerSlackMs;
    stayedDueBy = std::min(stayedDueBy.value_or(due), due);
  }
  size_t out = 0;
  for (size_t i = 0; i < swarm.size() && stayedDueBy; ++i) {
    const testclient::SilentSwarm::Moments& m = swarm.moments(i);
    if (!m.challenged || !m.dropped || at(*m.dropped) - at(*m.sent) >= netkit::Peer::kDefaultHandshakeTimeoutMs)
      continue;
    out += at(*m.connected) + Admission::kAnswerSlackMs > *stayedDueBy;
  }
  return out;
}

TEST(HostileE2ETest, SilentConnectionsBeyondTheHandshakeRoomAreEvictedOldestFirst) {
  // A socket for each silent connection.
  if (!raiseFileLimit(1200)) GTEST_SKIP() << "needs 1,200 open files";
  ServerProcess server;
  ASSERT_TRUE(startLimited(server)) << server.output();
  // 1,040 silent connections from as many addresses, in four rounds of
  // 260: more than the room holds. The room used to hold 128, and a full
  // room kept everyone else out until its places expired.
  testclient::SilentSwarm silent;
  for (int round = 0; round < 4; ++round) {
    for (int host = round * 260; host < (round + 1) * 260; ++host)
      ASSERT_TRUE(silent.connect("127.0." + std::to_string(10 + host / 200) + "." + std::to_string(host % 200 + 1),
                                 "127.0.0.1", server.port()));
    silent.pump(150);
  }
  // The room took them in, the last ones asked for a cookie and making room:
  // each took the place whose answer was due first, the oldest where round
  // trips were alike, or the place of a transport handshake left unanswered
  // for a second (on a busy machine, a swarm slow to answer); never a place
  // while another surely due before it stayed.
  for (int i = 0; i < 120 && silent.answered() < silent.size(); ++i) silent.pump(25);
  EXPECT_EQ(silent.answered(), silent.size());
  EXPECT_GE(silent.challenged(), netkit::Peer::kHandshakeRoom);
  EXPECT_GT(silent.dropped(), 0u);
  expectJoin(server, [&] { silent.pump(); }, "Diego");
  // Held once every end sent has been seen: the player's join took a place
  // the same way.
  EXPECT_EQ(droppedOutOfTurn(silent), 0u);
  EXPECT_TRUE(server.waitForOutput("evicted from the full handshake room", 3000)) << server.output();
  EXPECT_EQ(server.stop(SIGINT), 0);
}

TEST(HostileE2ETest, ForgedHandshakesSpendTheirAddressBudget) {
  ServerProcess server;
  ASSERT_TRUE(startLimited(server)) << server.output();
  // One address answers the challenge with a forged key, one connection
  // after another. The server agrees keys for the first three; then the
  // address is turned away unseen (each forged answer used to cost a key
  // agreement, as often as the connection rate allowed).
  testclient::SilentSwarm forged(testclient::Answer::kForgedKey);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(forged.connect("127.0.0.40", "127.0.0.1", server.port()));
    for (int wait = 0; wait < 8 && forged.dropped() < std::min<size_t>(forged.size(), 3); ++wait) forged.pump(25);
    forged.pump(110);
  }
  EXPECT_EQ(forged.challenged(), 3u);
  EXPECT_EQ(forged.dropped(), 3u);  // refused; the others are still waiting for an answer
  expectJoin(server, [&] { forged.pump(); }, "Diego");
  EXPECT_TRUE(server.waitForOutput("attempts turned away", 3000)) << server.output();
  EXPECT_EQ(server.stop(SIGINT), 0);
}

TEST(HostileE2ETest, ConnectsForgedInAPlayersNameNeitherKeepItOutNorLockItOut) {
  ServerProcess server;
  ASSERT_TRUE(startLimited(server)) << server.output();
  // Connects that name the player's address and are never answered, as
  // anyone can send them: 40 a second. They used to take the address's
  // share of the handshake room and, at their deadline, its failure budget.
  testclient::ForgedConnects forged;
  ASSERT_TRUE(forged.ok());
  uint32_t last = 0;
  const auto forge = [&] {
    const uint32_t now = platform::nowMs();
    if (now - last < 25) return;
    last = now;
    forged.send(kServerIp, server.port(), kPlayerIp, 1, 1);
    forged.drain(false, kServerIp, server.port());
  };
  for (int i = 0; i < 60; ++i) {
    forge();
    std::this_thread::sleep_for(25ms);
  }
  // The player gets in while they go on, and again past their deadline.
  expectJoin(server, forge, "Diego");
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    forge();
    std::this_thread::sleep_for(5ms);
  }
  expectJoin(server, forge, "Milten");
  EXPECT_GT(forged.retriesSeen(), 0u);  // answered, with nothing kept for them
  EXPECT_EQ(server.stop(SIGINT), 0);
}

TEST(HostileE2ETest, AFarClientGetsInThroughANeverAnsweredFloodFromThousandsOfAddresses) {
  ServerProcess server;
  ASSERT_TRUE(startLimited(server)) << server.output();
  // 10,000 never-answered connects a second from 4,000 addresses: each
  // place of the room used to last 0.1 s before a newcomer took it.
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    testclient::ForgedConnects forged;
    while (!stop.load()) {
      forged.send(0x7F000001, server.port(), 0x7F140000, 4000, 100);
      forged.drain(false, 0, 0);
      std::this_thread::sleep_for(10ms);
    }
  });
  std::this_thread::sleep_for(1s);
  // A client 150 to 300 ms away, one way.
  testclient::DelayRelay relay("127.0.0.2", "127.0.0.1", server.port(), 150, 300);
  ASSERT_TRUE(relay.ok());
  for (int attempt = 0; attempt < 2; ++attempt) {
    testclient::KitClient client;
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(client.connect("127.0.0.1", relay.port(), 6000), netkit::kConnectionRequestAccepted) << attempt;
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 4s) << attempt;
    client.disconnect(1000);
  }
  stop = true;
  flood.join();
  EXPECT_EQ(server.stop(SIGINT), 0);
}

TEST(HostileE2ETest, ConnectsForgedInAPlayersNameAndFinishedBlindDoNotKeepItOut) {
  ServerProcess server;
  ASSERT_TRUE(startLimited(server)) << server.output();
  // Eight connects a second in the player's name, each finished without
  // reading a word of the server's: its verify-connect acknowledged once to
  // every peer slot of the server (8 slots, 2 more and the handshake room),
  // with the connect id the forger chose and the client peer id 0x0FFF, for
  // which ENet checks no session. Such places reach the challenge; they used
  // to count as answered, so that the player's own cookie connects, which
  // may take only a place of its own address not yet answered, were dropped
  // unseen.
  testclient::ForgedConnects forger;
  ASSERT_TRUE(forger.ok());
  const uint16_t slots = 8 + 2 + netkit::Peer::kHandshakeRoom;
  uint32_t id = 0xB11D0000, last = 0;
  const auto forge = [&] {
    forger.drain(false, 0, 0);
    const uint32_t now = platform::nowMs();
    if (now - last < 125) return;
    last = now;
    if (id != 0xB11D0000)
      for (uint16_t slot = 0; slot < slots; ++slot)
        forger.sendRaw(kPlayerIp, kServerIp, server.port(), testclient::acknowledgementDatagram(slot, id));
    forger.sendRaw(kPlayerIp, kServerIp, server.port(), testclient::connectDatagram(++id, 0, 0x0FFF));
  };
  while (id < 0xB11D0000 + 16) {
    forge();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GT(forger.othersSeen(), 8u);  // verify-connects and challenges: taken in, and finished
  // Four times over, the player gets in while they go on.
  for (int attempt = 0; attempt < 4; ++attempt) {
    testclient::KitClient::Options options;
    options.bindIp = "127.0.0.2";
    options.idle = forge;
    testclient::KitClient player(options);
    EXPECT_EQ(player.connect("127.0.0.1", server.port(), 4000), netkit::kConnectionRequestAccepted)
        << attempt << "\n" << server.output();
    player.disconnect(1000);
    const auto pause = std::chrono::steady_clock::now() + 150ms;
    while (std::chrono::steady_clock::now() < pause) {
      forge();
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_EQ(server.stop(SIGINT), 0);
}

TEST(HostileE2ETest, AFarClientGetsInThroughSilentSendersThatReceiveRepliesAndReconnectAtOnce) {
  if (!raiseFileLimit(2000)) GTEST_SKIP() << "needs 2,000 open files";
  ServerProcess server;
  ASSERT_TRUE(startLimited(server)) << server.output();
  // 1,800 connections from as many addresses, more than the handshake room
  // holds, driven by three threads: each answers its cookie, finishes its
  // transport handshake and then says nothing, and begins again as soon as
  // it is let go. Each newcomer used to take the oldest place, so that a
  // client 150 to 300 ms away (one way) lost its place before its handshake
  // could finish.
  constexpr int kThreads = 3, kEach = 600;
  std::vector<std::unique_ptr<testclient::SilentSwarm>> swarms;
  for (int t = 0; t < kThreads; ++t) {
    swarms.push_back(std::make_unique<testclient::SilentSwarm>());
    for (int i = 0; i < kEach; ++i) {
      const int host = t * kEach + i;
      ASSERT_TRUE(swarms.back()->connect(
          "127.0." + std::to_string(10 + host / 200) + "." + std::to_string(host % 200 + 1), "127.0.0.1",
          server.port()));
    }
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (auto& swarm : swarms) {
    threads.emplace_back([&stop, s = swarm.get()] {
      while (!stop.load()) {
        s->pump();
        s->reconnect();
      }
    });
  }
  std::this_thread::sleep_for(2s);
  testclient::DelayRelay relay("127.0.0.2", "127.0.0.1", server.port(), 150, 300);
  ASSERT_TRUE(relay.ok());
  for (int attempt = 0; attempt < 5; ++attempt) {
    testclient::KitClient client;
    EXPECT_EQ(client.connect("127.0.0.1", relay.port(), 6000), netkit::kConnectionRequestAccepted) << attempt;
    client.disconnect(1000);
  }
  stop = true;
  for (auto& t : threads) t.join();
  size_t challenged = 0;
  for (auto& swarm : swarms) challenged += swarm->challenged();
  EXPECT_GE(challenged, netkit::Peer::kHandshakeRoom);
  EXPECT_EQ(server.stop(SIGINT), 0);
}

}  // namespace
