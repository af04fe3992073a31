// Start-up with the ban file in its states, and the announcement a public
// server sends to its master server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/packets/connection_packets.h"
#include "server_process.h"
#include "testclient/game_client.h"
#include "testclient/kit_client.h"

namespace {

using namespace std::chrono_literals;

TEST(BansE2ETest, LoadingBansAtStartUp) {
  const std::string good = R"([{"name":"Bob","reason":"spam"},{"mac":"AA:BB","timestamp":4000000000}])";
  struct Case {
    const char* label;
    const char* file;  // null: no bans.json
    std::vector<std::string> lines;  // consecutive lines after "Loading bans..."
    bool backup;
  } cases[] = {
      {"good", good.c_str(), {"Success"}, false},
      {"missing", nullptr, {"[warn] Failed to open bans file: bans.json"}, false},
      {"broken",
       "[{\"name\":\"Bob\"",
       {"[error] Failed to parse bans file:[json.exception.parse_error.101] parse error at line 1, column 15: "
        "syntax error while parsing object - unexpected end of input; expected '}'",
        "[warn] Unreadable bans file kept as: bans.json.bak"},
       true},
      {"a number a ban cannot hold",
       R"([{"name":"Bob","meta":{"level":5000000000}}])",
       {"[warn] Bans file bans.json: ban 1: the meta value \"level\" is 5000000000, which a ban cannot keep (integers "
        "from -2147483648 to 2147483647); it is read as 2147483647",
        "[warn] Bans file as read kept as: bans.json.bak", "Success"},
       true},
      {"an owner's note and meta values a ban cannot keep",
       R"([{"name":"X","note":"banned by Ann, see thread 123","meta":{"tags":["griefing"],"by":"Ann","extra":null}},)"
       R"({"name":"Y","meta":{"A":1,"%41":2}}])",
       {"[warn] Bans file bans.json: ban 1: the meta value \"extra\" is null, which a ban cannot keep (texts, numbers "
        "and booleans); it is not read",
        "[warn] Bans file bans.json: ban 1: the meta value \"tags\" is an array, which a ban cannot keep (texts, "
        "numbers and booleans); it is not read",
        "[warn] Bans file bans.json: ban 1: the key \"note\" is not among a ban's keys (name, ip, mac, serial, uid, "
        "reason, timestamp, meta); it is not read",
        "[warn] Bans file bans.json: ban 2: the meta value \"A\" is under the same key as \"%41\" once decoded, which a "
        "ban keeps once; it is not read",
        "[warn] Bans file as read kept as: bans.json.bak", "Success"},
       true},
  };
  for (const Case& c : cases) {
    ServerProcess server;
    server.writeConfig();
    if (c.file) server.writeFile("bans.json", c.file);
    ASSERT_TRUE(server.startAndWait()) << c.label << "\n" << server.output();
    EXPECT_EQ(server.stop(SIGINT), 0) << c.label;

    std::string expected = "Loading bans...\n";
    for (const auto& line : c.lines) expected += line + "\n";
    expected += "-========================================-\n";
    EXPECT_NE(server.output().find(expected), std::string::npos) << c.label << "\n" << server.output();
    if (c.backup) {
      EXPECT_EQ(server.readFile("bans.json.bak"), c.file) << c.label;
      EXPECT_EQ(server.readFile("bans.json"), c.file) << c.label << ": untouched until a save replaces it";
    }
  }
}

// Whether a TCP connection to the port on loopback is accepted.
bool tcpAccepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(BansE2ETest, BanFileOfTheWrongShapeEndsStartUpWithItsFaultAndClosesThePorts) {
  enum Kind { kText, kFolder, kPipe, kEndlessDevice };
  const struct {
    const char* file;
    const char* fault;
    Kind kind = kText;
  } cases[] = {
      {"5", "ban 1 is a number, not an object"},
      {R"("x")", "ban 1 is a string, not an object"},
      {"[1]", "ban 1 is a number, not an object"},
      {R"([{"name":5}])", "ban 1: 'name' is a number, not a string"},
      {R"([{"name":"a"},{"timestamp":"1700000000"}])", "ban 2: 'timestamp' is a string, not a number"},
      {R"([{"name":"a","timestamp":1e400}])", "number out of range: 1e400"},
      {nullptr, "it is a folder", kFolder},
      {nullptr, "it is a named pipe", kPipe},                   // would wait for a writer for ever
      {nullptr, "it is a character device", kEndlessDevice},  // a link to /dev/zero: would never end
  };
  for (const auto& c : cases) {
    ServerProcess server;
    server.writeConfig();
    const std::filesystem::path bans = server.dir() / "bans.json";
    switch (c.kind) {
      case kText: server.writeFile("bans.json", c.file); break;
      case kFolder: std::filesystem::create_directory(bans); break;
      case kPipe: ASSERT_EQ(::mkfifo(bans.c_str(), 0644), 0); break;
      case kEndlessDevice: std::filesystem::create_symlink("/dev/zero", bans); break;
    }
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitForOutput("Loading bans...\n")) << server.output();
    // Refused at once, whatever the file is.
    ASSERT_TRUE(server.waitForOutput("Server failed to start...", 2000)) << c.fault << "\n" << server.output();
    const std::string expected =
        std::string("Loading bans...\n[error] Failed to load bans file: bans.json (") + c.fault + ")\n\nServer failed";
    EXPECT_NE(server.output().find(expected), std::string::npos) << c.fault << "\n" << server.output();
    // Failed means closed: neither the download server nor the game port
    // takes anyone while the process waits for Ctrl+C.
    bool refused = false;
    for (int i = 0; i < 100 && !refused; ++i) {
      refused = !tcpAccepts(server.port());
      if (!refused) std::this_thread::sleep_for(30ms);
    }
    EXPECT_TRUE(refused) << c.fault;
    if (&c == &cases[0]) {
      std::this_thread::sleep_for(1000ms);  // the game port closes right after the download server
      testclient::KitClient client;
      EXPECT_NE(client.connect("127.0.0.1", server.port(), 1500), netkit::kConnectionRequestAccepted) << c.fault;
    }
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.stop(SIGINT), 1);
  }
}

// A ban made while the file cannot be saved (a folder where the temporary
// file goes) reaches the file once the obstacle is gone, on a later tick or
// when the server stops, and refuses the player after a restart.
TEST(BansE2ETest, ABanMadeWhileSavingFailsReachesTheFileAndHoldsAfterARestart) {
  for (const bool waitForTheRetry : {false, true}) {
    SCOPED_TRACE(waitForTheRetry ? "saved on a later tick" : "stopped at once");
    ServerProcess server;
    server.writeFile("ban.nut",
                     "addEventHandler(\"onInit\", function() {\n"
                     "  print(\"[mode] banned \" + addBan({name = \"Mallory\", reason = \"cheating\"}))\n"
                     "})\n");
    server.writeConfig("  <script src=\"ban.nut\" type=\"server\" />\n");
    const std::filesystem::path obstacle = server.dir() / "bans.json.tmp";
    std::filesystem::create_directory(obstacle);
    ASSERT_TRUE(server.startAndWait()) << server.output();
    // The file is written beside the main loop: the failure may come after the script goes on.
    ASSERT_TRUE(server.waitForOutput("[mode] banned true\n")) << server.output();
    ASSERT_TRUE(server.waitForOutput("[error] Failed to save bans file: bans.json (bans.json.tmp is a folder in the "
                                     "way); it will be tried again\n"))
        << server.output();
    std::filesystem::remove(obstacle);
    if (waitForTheRetry) {
      EXPECT_TRUE(server.waitForOutput("Saved bans file: bans.json (the failure reported before is over)\n"))
          << server.output();
    }
    EXPECT_EQ(server.stop(SIGINT), 0) << server.output();
    EXPECT_NE(server.output().find("Saved bans file: bans.json"), std::string::npos) << server.output();
    EXPECT_NE(server.readFile("bans.json").find("\"Mallory\""), std::string::npos) << server.readFile("bans.json");

    server.writeConfig();  // without the script that bans
    ASSERT_TRUE(server.startAndWait()) << server.output();
    testclient::GameClient client;
    ASSERT_EQ(client.connect("127.0.0.1", server.port()), netkit::kConnectionRequestAccepted);
    testclient::Identity mallory;
    mallory.name = "Mallory";
    const auto result = client.handshake(mallory);
    ASSERT_TRUE(result) << server.output();
    EXPECT_EQ(result->result, PacketConnectionResult::kBanned);
    EXPECT_EQ(result->banned.reason, "cheating");
    EXPECT_EQ(server.stop(SIGINT), 0);
  }
}

// A ban file of `n` bans, "player0" to "player<n-1>".
std::string numberedBans(int n) {
  std::string bans = "[";
  for (int i = 0; i < n; ++i)
    bans += std::string(i ? "," : "") + R"({"name":"player)" + std::to_string(i) + R"(","ip":"10.1.2.3"})";
  return bans + "]";
}

// Gives the server one script, whose onInit handler runs `body`.
void writeInitScript(ServerProcess& server, const std::string& body) {
  server.writeFile("init.nut", "addEventHandler(\"onInit\", function() {\n" + body + "})\n");
  server.writeConfig("  <script src=\"init.nut\" type=\"server\" />\n");
}

// Files in the server's folder whose names begin with `prefix`.
std::vector<std::string> filesNamed(const ServerProcess& server, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(server.dir()))
    if (e.path().filename().string().rfind(prefix, 0) == 0) names.push_back(e.path().filename().string());
  return names;
}

// Bans that still cannot be saved when the server stops (a folder where the
// temporary file goes, to the end) are written to a new file beside
// bans.json, the stop says where, and the exit code is not 0. Put in place,
// that file holds every ban.
TEST(BansE2ETest, BansThatCannotBeSavedAtTheStopAreKeptBesideAndTheStopFails) {
  ServerProcess server;
  server.writeFile("bans.json", R"([{"name":"Old"}])");
  writeInitScript(server,
                  "  for (local i = 0; i < 200; ++i) addBan({name = \"Griefer\" + i})\n"
                  "  print(\"[mode] banned \" + getBans().len())\n");
  std::filesystem::create_directory(server.dir() / "bans.json.tmp");
  ASSERT_TRUE(server.startAndWait()) << server.output();
  ASSERT_TRUE(server.waitForOutput("[mode] banned 201\n")) << server.output();
  EXPECT_EQ(server.stop(SIGINT), 1) << server.output();
  const auto kept = filesNamed(server, "bans.json.unsaved-");
  ASSERT_EQ(kept.size(), 1u) << server.output();
  EXPECT_NE(server.output().find("-== Shutting down ==-\n"), std::string::npos);
  EXPECT_NE(server.output().find("[error] Bans file bans.json could not be saved; the list (200 changes newer than "
                                 "the file) is kept as " +
                                 kept[0] + ": put it in place of bans.json before the next start\n"),
            std::string::npos)
      << server.output();
  EXPECT_EQ(server.readFile("bans.json"), R"([{"name":"Old"}])");

  std::filesystem::remove(server.dir() / "bans.json.tmp");
  // Left there, it is named at the next start.
  writeInitScript(server, "");
  ASSERT_TRUE(server.startAndWait()) << server.output();
  EXPECT_NE(server.output().find("[warn] Bans file " + kept[0] +
                                 " holds a list that a stop could not save, newer than bans.json: stop the server, "
                                 "then put it in place of bans.json to keep its bans; move it away once dealt with\n"),
            std::string::npos)
      << server.output();
  EXPECT_EQ(server.stop(SIGINT), 0) << server.output();
  std::filesystem::rename(server.dir() / kept[0], server.dir() / "bans.json");
  writeInitScript(server, "  print(\"[mode] bans \" + getBans().len())\n");
  ASSERT_TRUE(server.startAndWait()) << server.output();
  EXPECT_TRUE(server.waitForOutput("[mode] bans 201\n")) << server.output();
  EXPECT_EQ(server.stop(SIGINT), 0) << server.output();
}

// Two starts in a row over a broken bans.json (the owner's second fix has
// another typo): each broken file is kept under a name of its own, so the
// owner's first list is still there; each start runs without bans.
TEST(BansE2ETest, EveryUnreadableBanFileIsKept) {
  const std::string broken[] = {R"([{"name":"Griefer1"},{"name":"Griefer2"},{"name":"Griefer3"},])",
                                R"([{"name":"Griefer1"},{"name":"Griefer2"},{"name":"Griefer3"}})"};
  const std::string kept[] = {"bans.json.bak", "bans.json.bak-2"};
  ServerProcess server;
  writeInitScript(server, "  print(\"[mode] bans \" + getBans().len())\n");
  for (int i = 0; i < 2; ++i) {
    server.writeFile("bans.json", broken[i]);
    ASSERT_TRUE(server.startAndWait()) << server.output();
    EXPECT_TRUE(server.waitForOutput("[warn] Unreadable bans file kept as: " + kept[i] + "\n")) << server.output();
    EXPECT_TRUE(server.waitForOutput("[mode] bans 0\n")) << server.output();
    EXPECT_EQ(server.stop(SIGINT), 0) << server.output();
  }
  for (int i = 0; i < 2; ++i) EXPECT_EQ(server.readFile(kept[i]), broken[i]);
}

// A large list: changes made one after another in one tick all reach the
// file, over an orderly stop and over a SIGKILL after the writes (the file
// is then the old list or the new one, never less).
TEST(BansE2ETest, ChangesToALargeListAllReachTheFile) {
  constexpr int kBans = 100000;
  for (const int sig : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(sig == SIGINT ? "an orderly stop" : "killed");
    ServerProcess server;
    server.writeFile("bans.json", numberedBans(kBans));
    writeInitScript(server,
                    "  removeBan({name = \"player5\"})\n"
                    "  for (local i = 0; i < 20; ++i) addBan({name = \"new\" + i})\n"
                    "  print(\"[mode] bans \" + getBans().len())\n");
    ASSERT_TRUE(server.startAndWait()) << server.output();
    ASSERT_TRUE(server.waitForOutput("[mode] bans " + std::to_string(kBans + 19) + "\n")) << server.output();
    if (sig == SIGKILL) {
      // Killed once the file holds the last change, and with it those before.
      for (int wait = 0; wait < 3000 && server.readFile("bans.json").find("\"new19\"") == std::string::npos; ++wait)
        std::this_thread::sleep_for(10ms);
      EXPECT_EQ(server.stop(SIGKILL), 128 + SIGKILL);
    } else {
      EXPECT_EQ(server.stop(SIGINT), 0) << server.output();
    }
    writeInitScript(server,
                    "  local names = {}\n"
                    "  foreach (ban in getBans()) names[ban.name] <- true\n"
                    "  print(\"[mode] bans \" + getBans().len() + \" \" + (\"new19\" in names) + \" \" + "
                    "(\"player5\" in names))\n");
    ASSERT_TRUE(server.startAndWait()) << server.output();
    EXPECT_TRUE(server.waitForOutput("[mode] bans " + std::to_string(kBans + 19) + " true false\n")) << server.output();
    EXPECT_EQ(server.stop(SIGINT), 0) << server.output();
    // Whatever the kill cut short, none of the server's own files is taken
    // for an owner's edit.
    EXPECT_TRUE(filesNamed(server, "bans.json.changed-").empty());
    EXPECT_TRUE(filesNamed(server, "bans.json.tmp").empty());
  }
}


size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Ctrl+C while a removeBan over many bans runs its script handlers ends the
// removal: the server stops in order, the bans not yet walked stay and the
// file holds them.
TEST(BansE2ETest, AStopEndsALongRemovalWithHandlers) {
  constexpr int kBans = 20000;
  ServerProcess server;
  std::string bans = "[";
  for (int i = 0; i < kBans; ++i)
    bans += std::string(i ? "," : "") + R"({"name":"player)" + std::to_string(i) + R"(","reason":"bulk"})";
  server.writeFile("bans.json", bans + "]");
  // The mark comes from the second handler: the first one's ban is off by
  // then, whereas a stop during a handler rightly keeps that handler's ban.
  server.writeFile("walk.nut",
                   "local seen = 0\n"
                   "addEventHandler(\"onUnban\", function(ban) {\n"
                   "  if (seen++ == 1) print(\"[mode] walking\")\n"
                   "  local x = 0\n"
                   "  for (local i = 0; i < 100000; ++i) x += i\n"
                   "})\n"
                   "addEventHandler(\"onInit\", function() {\n"
                   "  setTimer(function() { print(\"[mode] removed \" + removeBan({reason = \"bulk\"})) }, 50, 1)\n"
                   "})\n");
  server.writeConfig("  <script src=\"walk.nut\" type=\"server\" />\n");
  ASSERT_TRUE(server.startAndWait()) << server.output();
  ASSERT_TRUE(server.waitForOutput("[mode] walking\n")) << server.output();
  server.stop(SIGINT);
  EXPECT_NE(server.output().find("-== Shutting down ==-\n"), std::string::npos) << server.output();
  EXPECT_EQ(server.output().find("[mode] removed"), std::string::npos) << "the walk ended in the stop";
  const size_t left = countOf(server.readFile("bans.json"), "\"bulk\"");
  EXPECT_GT(left, 0u) << "the bans not walked stay";
  EXPECT_LT(left, static_cast<size_t>(kBans)) << "those walked before the stop are removed";
}

// A script changes the bans every 50 ms, so the server saves a large file
// again and again, while the owner replaces bans.json as editors do (a new
// file renamed over it). Every one of the owner's files is kept.
TEST(BansE2ETest, OwnerEditsWhileAScriptChangesTheBansAreAllKept) {
  constexpr int kEdits = 40;
  ServerProcess server;
  server.writeFile("bans.json", numberedBans(20000));
  server.writeFile("churn.nut",
                   "local n = 0\n"
                   "setTimer(function() {\n"
                   "  if (n++ % 2 == 0) addBan({name = \"churn\"}); else removeBan({name = \"churn\"})\n"
                   "}, 50, 0)\n");
  server.writeConfig("  <script src=\"churn.nut\" type=\"server\" />\n");
  ASSERT_TRUE(server.startAndWait()) << server.output();
  auto ownersText = [](int i) { return "[{\"name\": \"owner's list " + std::to_string(i) + "\"}]"; };
  const std::string keptLine = "was changed outside the server; the changed file is kept as";
  int unseen = 0;
  for (int i = 0; i < kEdits; ++i) {
    const size_t before = countOf(server.output(), keptLine);
    server.writeFile("owner.tmp", ownersText(i));
    std::filesystem::rename(server.dir() / "owner.tmp", server.dir() / "bans.json");
    // The next edit once a save has found this one.
    bool seen = false;
    for (int wait = 0; wait < 1000 && !seen; ++wait) {
      std::this_thread::sleep_for(10ms);
      seen = countOf(server.output(), keptLine) > before;
    }
    if (!seen) ++unseen;
  }
  EXPECT_EQ(server.stop(SIGINT), 0) << server.output();
  EXPECT_EQ(unseen, 0);
  std::map<std::string, int> kept;
  for (const auto& e : std::filesystem::directory_iterator(server.dir()))
    if (e.path().filename().string().rfind("bans.json.changed-", 0) == 0) ++kept[server.readFile(e.path().filename())];
  int lost = 0;
  for (int i = 0; i < kEdits; ++i) lost += kept.count(ownersText(i)) ? 0 : 1;
  EXPECT_EQ(lost, 0) << "of " << kEdits << " owner's files";
  EXPECT_EQ(server.output().find("[error]"), std::string::npos) << server.output();
}

// A master server on loopback that records the bodies POSTed to it. Plain
// sockets: one request per connection, answered 200 and closed.
class FakeMaster {
 public:
  FakeMaster() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(listener_, 8) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeMaster() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool waitForFirst(std::string& body) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!received_.wait_for(lock, std::chrono::milliseconds(ServerProcess::kWaitMs), [this] { return !bodies_.empty(); }))
      return false;
    body = bodies_.front();
    return true;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      size_t need = std::string::npos;  // header end + body length, once known
      char buf[4096];
      for (int idle = 0; idle < 100 && request.size() < need;) {
        pollfd c{fd, POLLIN, 0};
        if (::poll(&c, 1, 50) <= 0) {
          ++idle;
          continue;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
        size_t headerEnd = request.find("\r\n\r\n");
        if (need == std::string::npos && headerEnd != std::string::npos) {
          size_t at = request.find("Content-Length: ");
          size_t length = at < headerEnd ? std::stoul(request.substr(at + 16)) : 0;
          need = headerEnd + 4 + length;
        }
      }
      if (need != std::string::npos && request.size() >= need &&
          request.rfind("POST /v2/master/announce/ HTTP/1.1\r\n", 0) == 0) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          bodies_.push_back(request.substr(request.find("\r\n\r\n") + 4));
        }
        received_.notify_all();
      }
      const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)::send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL);
      ::close(fd);
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable received_;
  std::vector<std::string> bodies_;
};

std::string publicConfig(uint16_t port, const std::string& masterUrl) {
  std::string config = ServerProcess::minimalConfig(port);
  auto swap = [&config](const std::string& from, const std::string& to) {
    auto at = config.find(from);
    if (at != std::string::npos) config.replace(at, from.size(), to);
  };
  swap("public=\"false\"", "public=\"true\"");
  swap("http://127.0.0.1:1", masterUrl);
  return config;
}

TEST(BansE2ETest, PublicServerAnnouncesOnItsFirstTick) {
  FakeMaster master;
  ServerProcess server;
  server.writeConfig();
  server.writeFile("config.xml", publicConfig(server.port(), master.url()));
  ASSERT_TRUE(server.startAndWait()) << server.output();
  std::string body;
  ASSERT_TRUE(master.waitForFirst(body)) << server.output();
  EXPECT_EQ(body, R"({"description":"","hostname":"e2e","max_slots":8,"players":0,"port":)" +
                      std::to_string(server.port()) + R"(,"unique_players":0,"version":"0.3.2"})");
  // Shutdown ends the announcer's thread with the rest.
  EXPECT_EQ(server.stop(SIGINT), 0) << server.output();
  EXPECT_NE(server.output().find("-========================================-\nConnecting with Master Server...\n"),
            std::string::npos);
}

TEST(BansE2ETest, UnreachableMasterOnlyWarns) {
  ServerProcess server;
  server.writeConfig();
  server.writeFile("config.xml", publicConfig(server.port(), "http://127.0.0.1:1"));
  ASSERT_TRUE(server.startAndWait()) << server.output();
  EXPECT_TRUE(server.waitForOutput("[warn] MasterServer: Failed to announce server! Details: Connection.\n"))
      << server.output();
  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.stop(SIGINT), 0) << server.output();
}

}  // namespace
