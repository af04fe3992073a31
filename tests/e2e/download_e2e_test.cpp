// The content cache and the download server of the real binary, over
// loopback on the game's port number.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "server_process.h"

namespace {

struct RawResponse {
  bool answered = false;  // false: the connection closed without a byte
  int status = 0;
  std::string headers;
  std::string body;
};

// One GET on a fresh connection ("Connection: close"), read to the end.
RawResponse httpGet(uint16_t port, const std::string& path, const std::string& headers = "") {
  RawResponse r;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return r;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[65536];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) raw.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  const size_t split = raw.find("\r\n\r\n");
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || split == std::string::npos) return r;
  r.answered = true;
  r.status = std::stoi(raw.substr(9, 3));
  r.headers = raw.substr(0, split);
  r.body = raw.substr(split + 4);
  return r;
}

// The console text of the latest start.
std::string latestStart(const std::string& output) {
  const size_t at = output.rfind("-= File Patcher =-");
  return at == std::string::npos ? std::string() : output.substr(at);
}

const char* kPublicConfig =
    "<configuration>\n    <ikarus value=\"0\" />\n    <addons_compressed value=\"1\" />\n</configuration>\n";

}  // namespace

TEST(DownloadE2ETest, StartWritesTheCacheAndServesIt) {
  ServerProcess server;
  server.writeFile("addons/MyWorld.VDF", std::string(100000, 'v'));
  server.writeFile("client/main.nut", "print(\"client\");\n");
  server.writeConfig(
      "  <resource vdf=\"addons/MyWorld.VDF\" />\n"
      "  <script src=\"client/main.nut\" type=\"client\" />\n");
  ASSERT_TRUE(server.startAndWait()) << server.output();

  const std::string first = latestStart(server.output());
  EXPECT_TRUE(std::regex_search(first, std::regex("^-= File Patcher =-\nGenerating cache for:\n"
                                                  "\\+ addons/MyWorld\\.VDF\nLoaded elements:\n"
                                                  "\\+ myworld\\.vdf: [0-9a-f]{8}\nSummary: [0-9.e+-]+ MB\n")))
      << first;

  // The cache files.
  EXPECT_EQ(server.readFile("cache/public/config.xml"), kPublicConfig);
  const auto zipSize = std::filesystem::file_size(server.dir() / "cache/addons/myworld.vdf.zip");
  EXPECT_TRUE(std::regex_match(server.readFile("cache/internal/addons.xml"),
                               std::regex("<downloader>\n    <addons>\n        <addon checksum=\"[0-9a-f]{8}\" "
                                          "src=\"myworld.vdf.zip\" unpack=\"myworld.vdf\" size=\"" +
                                          std::to_string(zipSize) + "\" />\n    </addons>\n</downloader>\n")))
      << server.readFile("cache/internal/addons.xml");
  const std::string archive = server.readFile("cache/internal/data.bin");
  EXPECT_EQ(archive.compare(0, 4, "PK\x03\x04"), 0);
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
    const RawResponse r = httpGet(server.port(), c.path, c.headers);
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(server.stop(SIGINT), 0) << server.output();

  // A second start finds its manifest and packs nothing.
  const auto stamp = std::filesystem::last_write_time(server.dir() / "cache/addons/myworld.vdf.zip");
  ASSERT_TRUE(server.startAndWait()) << server.output();
  const std::string second = latestStart(server.output());
  EXPECT_EQ(second.find("Generating cache for:"), std::string::npos) << second;
  EXPECT_TRUE(std::regex_search(second, std::regex("^-= File Patcher =-\nLoaded elements:\n\\+ myworld\\.vdf: ")))
      << second;
  EXPECT_EQ(std::filesystem::last_write_time(server.dir() / "cache/addons/myworld.vdf.zip"), stamp);
  EXPECT_EQ(server.stop(SIGINT), 0) << server.output();
}

TEST(DownloadE2ETest, RateLimitRefusesConnectionsPastTheLimit) {
  ServerProcess server;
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
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 4), 0);

  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.waitForOutput("Server failed to start...")) << server.output();
  EXPECT_TRUE(server.running()) << "a failed start waits for the stop";
  EXPECT_EQ(server.stop(SIGINT), 1) << server.output();
  EXPECT_EQ(server.output().find("Server has successfully started..."), std::string::npos);
  EXPECT_NE(server.output().find("-= File Patcher =-"), std::string::npos);
  ::close(fd);
}
