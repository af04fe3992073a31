// The content cache and the download server of the real binary, over
// loopback on the game's port number.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "game_clients.h"
#include "server_process.h"

namespace {

// What httpGet hands back. `answered` is true only when the reply begins with "HTTP/1.1 " and
// holds a blank line. `headers` ends before that blank line, and `body` is everything after it.
struct RawResponse {
  bool answered = false;  // false: the connection closed without a byte
  int status = 0;
  std::string headers;
  std::string body;
};

// One GET on a fresh connection ("Connection: close"), read to the end.
RawResponse httpGet(uint16_t port, const std::string& path, const std::string& headers = "") {
  RawResponse r;
  // When no socket can be made, the default RawResponse comes back with answered false.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return r;
  // The 10 s receive and send timeouts keep a server that neither answers nor closes from hanging
  // the test: recv then fails, and the loop stops with whatever had arrived.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  // A failed connect leaves `raw` empty, so the result is unanswered; the descriptor is still
  // closed below.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n";
    // A partial send counts as no request: nothing is read.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[65536];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) raw.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // The split is found before the status check, but both must hold for the reply to count as
  // answered.
  const size_t split = raw.find("\r\n\r\n");
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || split == std::string::npos) return r;
  r.answered = true;
  // For example, "HTTP/1.1 404 Not Found" gives substr(9, 3) == "404", so status is 404.
  r.status = std::stoi(raw.substr(9, 3));
  r.headers = raw.substr(0, split);
  // The body is not cut to Content-Length. "Connection: close" makes the server's close mark its
  // end.
  r.body = raw.substr(split + 4);
  return r;
}

// The console text of the latest start.
std::string latestStart(const std::string& output) {
  // rfind picks the last banner, so output from earlier starts in the same accumulated log is
  // skipped. It returns empty when no banner was printed, and an anchored regex then fails.
  const size_t at = output.rfind("-= File Patcher =-");
  return at == std::string::npos ? std::string() : output.substr(at);
}

// The exact bytes expected both in cache/public/config.xml and as the body of GET /config.xml.
const char* kPublicConfig =
    "<configuration>\n    <ikarus value=\"0\" />\n    <addons_compressed value=\"1\" />\n</configuration>\n";

// Starts a server with an addon and a client script for clients to download.
bool startWithContent(ServerProcess& server) {
  // The source name is mixed case. The tests below expect the cache entry, route and manifest
  // under the lowercase "myworld.vdf".
  server.writeFile("addons/MyWorld.VDF", std::string(100000, 'v'));
  server.writeFile("client/main.nut", "print(\"client\");\n");
  server.writeConfig(
      "  <resource vdf=\"addons/MyWorld.VDF\" />\n"
      "  <script src=\"client/main.nut\" type=\"client\" />\n");
  // Both files and the config must be written before the start.
  return server.startAndWait();
}

}  // namespace

TEST(DownloadE2ETest, StartWritesTheCacheAndServesIt) {
  ServerProcess server;
  ASSERT_TRUE(startWithContent(server)) << server.output();

  const std::string first = latestStart(server.output());
  // Anchored at the banner: a first start lists the addon under "Generating cache for:", then the
  // loaded element with an 8-hex-digit checksum, then a size summary.
  EXPECT_TRUE(std::regex_search(first, std::regex("^-= File Patcher =-\nGenerating cache for:\n"
                                                  "\\+ addons/MyWorld\\.VDF\nLoaded elements:\n"
                                                  "\\+ myworld\\.vdf: [0-9a-f]{8}\nSummary: [0-9.e+-]+ MB\n")))
      << first;

  // The cache files.
  EXPECT_EQ(server.readFile("cache/public/config.xml"), kPublicConfig);
  // The zip's real size is spliced into the regex, so the manifest's size attribute must match it
  // exactly.
  const auto zipSize = std::filesystem::file_size(server.dir() / "cache/addons/myworld.vdf.zip");
  EXPECT_TRUE(std::regex_match(server.readFile("cache/internal/addons.xml"),
                               std::regex("<downloader>\n    <addons>\n        <addon checksum=\"[0-9a-f]{8}\" "
                                          "src=\"myworld.vdf.zip\" unpack=\"myworld.vdf\" size=\"" +
                                          std::to_string(zipSize) + "\" />\n    </addons>\n</downloader>\n")))
      << server.readFile("cache/internal/addons.xml");
  const std::string archive = server.readFile("cache/internal/data.bin");
  // The archive starts with the zip local-file-header signature.
  EXPECT_EQ(archive.compare(0, 4, "PK\x03\x04"), 0);
  // The marker must be found literally in the archive, while the script and list names below must
  // not.
  EXPECT_NE(archive.find("__cdcd__"), std::string::npos) << "the directory travels zipped";
  EXPECT_EQ(archive.find("scripts.xml"), std::string::npos) << "entry names are not readable";
  EXPECT_EQ(archive.find("client/main.nut"), std::string::npos);

  // The routes.
  struct Case {
    std::string path;
    std::string headers;
    int status;
    std::string body;
  };
  // No Authorization gives 401, an unknown Bearer token gives 403, and a lowercase "bearer" counts
  // as no token (401). Paths with ".." give 404 whatever the header. Every refusal has an empty
  // body.
  const std::vector<Case> cases = {
      {"/ping", "", 200, "OK"},
      {"/config.xml", "", 200, kPublicConfig},
      {"/addons.xml", "", 401, ""},
      {"/addons.xml", "Authorization: Bearer bogus\r\n", 403, ""},
      {"/addons.xml", "Authorization: bearer bogus\r\n", 401, ""},
      {"/data.bin", "", 401, ""},
      {"/myworld.vdf.zip", "Authorization: Bearer bogus\r\n", 403, ""},
      {"/../config.xml", "", 404, ""},
      {"/../../config.xml", "Authorization: Bearer bogus\r\n", 404, ""},
      {"/nothing", "", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.headers);
    // Each case uses a fresh connection; SCOPED_TRACE names the path and header in any failure.
    const RawResponse r = httpGet(server.port(), c.path, c.headers);
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // A clean SIGINT stop is expected to yield 0.
  EXPECT_EQ(server.stop(SIGINT), 0) << server.output();

  // A second start finds its manifest and packs nothing.
  const auto stamp = std::filesystem::last_write_time(server.dir() / "cache/addons/myworld.vdf.zip");
  ASSERT_TRUE(server.startAndWait()) << server.output();
  const std::string second = latestStart(server.output());
  EXPECT_EQ(second.find("Generating cache for:"), std::string::npos) << second;
  // Without a cache to build, the banner is followed directly by "Loaded elements:".
  EXPECT_TRUE(std::regex_search(second, std::regex("^-= File Patcher =-\nLoaded elements:\n\\+ myworld\\.vdf: ")))
      << second;
  EXPECT_EQ(std::filesystem::last_write_time(server.dir() / "cache/addons/myworld.vdf.zip"), stamp);
  EXPECT_EQ(server.stop(SIGINT), 0) << server.output();
}

namespace {

// How many times `text` is in `out`.
size_t countOf(const std::string& out, const std::string& text) {
  size_t count = 0;
  // The search resumes after each match, so matches do not overlap: "aaaa" holds "aa" twice.
  for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++count;
  return count;
}

}  // namespace

// The cache removed while the server runs, as `rm -rf cache` or an owner's
// `rsync -a --delete` from a copy without it would: the next newcomer
// downloads everything it needs, and the removal is said once.
TEST(DownloadE2ETest, ACacheRemovedWhileTheServerRunsIsWholeForTheNextNewcomer) {
  ServerProcess server;
  ASSERT_TRUE(startWithContent(server)) << server.output();
  // Recorded from the first start; every later row compares against these, so the remade cache
  // must equal the original byte for byte.
  const std::string manifest = server.readFile("cache/internal/addons.xml");
  const auto addonSize = std::filesystem::file_size(server.dir() / "cache/addons/myworld.vdf.zip");
  struct Row {
    const char* name;
    const char* removed;  // nothing: a newcomer after the rows
    const char* line;
  };
  // The rows run in order against one server: first the whole cache goes, then data.bin alone,
  // then a row that removes nothing.
  const Row rows[] = {
      {"the whole cache", "cache", "[warn] cache/ was removed; it is made again\n"},
      {"data.bin alone", "cache/internal/data.bin", "[warn] cache/internal/data.bin was removed; it is made again\n"},
      {"nothing", nullptr, nullptr},
  };
  GameClients clients(server);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.removed != nullptr) std::filesystem::remove_all(server.dir() / row.removed);
    // Each row uses a new client, whose accepted handshake yields the token for the protected
    // routes.
    testclient::GameClient* client = clients.connect();
    ASSERT_NE(client, nullptr);
    const auto result = client->handshake(testclient::Identity{});
    ASSERT_TRUE(result && result->result == PacketConnectionResult::kAccepted);
    const testclient::HttpResult archive = client->download("/data.bin", client->token());
    EXPECT_EQ(archive.status, 200);
    const testclient::HttpResult addons = client->download("/addons.xml", client->token());
    EXPECT_EQ(addons.status, 200);
    EXPECT_EQ(addons.body, manifest);
    const testclient::HttpResult addon = client->download("/myworld.vdf.zip", client->token());
    EXPECT_EQ(addon.status, 200);
    EXPECT_EQ(addon.body.size(), addonSize);
    EXPECT_EQ(httpGet(server.port(), "/config.xml").body, kPublicConfig);
    const auto state = client->requestInitState();
    ASSERT_TRUE(state);
    std::map<std::string, std::string> scripts;
    std::string error;
    // The scripts can only be read with archiveKey from the init state; their names come back
    // under "scripts/".
    ASSERT_TRUE(testclient::unpackDataArchive(archive.body, state->archiveKey, scripts, &error)) << error;
    EXPECT_EQ(scripts["scripts/client/main.nut"], "print(\"client\");\n");
    // The row that removes nothing has no warning to check.
    if (row.line == nullptr) continue;
    EXPECT_TRUE(server.waitForOutput(row.line)) << server.output();
    // The warning for one removal must appear exactly once, even though several downloads follow
    // it.
    EXPECT_EQ(countOf(server.output(), row.line), 1u) << server.output();
  }

  // A client that had its token before the removal: its request finds
  // nothing, and the next tick makes the file again.
  testclient::GameClient* early = clients.connect();
  ASSERT_NE(early, nullptr);
  const auto result = early->handshake(testclient::Identity{});
  ASSERT_TRUE(result && result->result == PacketConnectionResult::kAccepted);
  // The zip is removed only after this client holds its token, so its first request gets 404.
  std::filesystem::remove(server.dir() / "cache/addons/myworld.vdf.zip");
  EXPECT_EQ(early->download("/myworld.vdf.zip", early->token()).status, 404);
  bool served = false;
  // This polls for up to 500 × 20 ms, about 10 s, until a full-size body comes back.
  for (int tries = 0; tries < 500 && !served; ++tries) {
    served = early->download("/myworld.vdf.zip", early->token()).body.size() == addonSize;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(countOf(server.output(), "[warn] cache/addons/myworld.vdf.zip was removed; it is made again\n"), 1u)
      << server.output();
  // The three removals, and nothing more: the whole cache, data.bin and the addon zip.
  EXPECT_EQ(countOf(server.output(), " removed; "), 3u) << server.output();
  EXPECT_EQ(server.stop(SIGINT), 0) << server.output();
}

TEST(DownloadE2ETest, RateLimitRefusesConnectionsPastTheLimit) {
  ServerProcess server;
  // Allows three connections from one address.
  server.writeConfig("  <downloader>\n    <rate-limit>3</rate-limit>\n  </downloader>\n");
  ASSERT_TRUE(server.startAndWait()) << server.output();
  int answered = 0;
  for (int i = 0; i < 5; ++i) {
    const RawResponse r = httpGet(server.port(), "/ping");
    if (r.answered) {
      EXPECT_EQ(r.body, "OK");
      ++answered;
    }
  }
  // All five requests come from the same loopback address in turn; the two past the limit count as
  // unanswered.
  EXPECT_EQ(answered, 3) << "connections past the limit are closed unanswered";
  EXPECT_EQ(server.stop(SIGINT), 0) << server.output();
}

TEST(DownloadE2ETest, PortTakenByAnotherProcessFailsTheStart) {
  ServerProcess server;
  server.writeConfig();
  // Hold the TCP port the download server needs.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  // Bound to every interface on the server's port and put in listening state, so the server's own
  // bind must fail.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 4), 0);

  // start() only launches the process, so the failure shows in its output.
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.waitForOutput("Server failed to start...")) << server.output();
  EXPECT_TRUE(server.running()) << "a failed start waits for the stop";
  // A stop after the failed start is expected to yield 1 rather than 0.
  EXPECT_EQ(server.stop(SIGINT), 1) << server.output();
  EXPECT_EQ(server.output().find("Server has successfully started..."), std::string::npos);
  // The file patcher banner still appears before the failure.
  EXPECT_NE(server.output().find("-= File Patcher =-"), std::string::npos);
  ::close(fd);
}
