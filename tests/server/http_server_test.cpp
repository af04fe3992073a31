#include "server/http_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

namespace fs = std::filesystem;

namespace {

// A fresh folder tree like the server's cache, removed afterwards.
struct CacheTree {
  fs::path root;
  CacheTree() {
    std::string tmpl = (fs::temp_directory_path() / "harrowmere-http-XXXXXX").string();
    root = mkdtemp(tmpl.data());
    fs::create_directories(root / "cache/internal");
    fs::create_directories(root / "cache/addons");
    fs::create_directories(root / "cache/public");
  }
  ~CacheTree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string dir(const std::string& name) const { return (root / "cache" / name).string() + "/"; }
  void write(const std::string& relative, const std::string& data) const {
    std::ofstream(root / relative, std::ios::binary) << data;
  }
};

std::string randomBytes(size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

const std::string kToken = "0123456789ABCDEFabcdef;:',<.>?[{";

// The routes of the running server over a temporary cache.
class HttpServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    archive = randomBytes(100000);
    tree.write("cache/internal/data.bin", archive);
    tree.write("cache/internal/addons.xml", "<downloader>\n    <addons />\n</downloader>\n");
    tree.write("cache/addons/myworld.vdf.zip", "zip bytes");
    tree.write("cache/public/config.xml", "<configuration />\n");
    tree.write("secret.txt", "outside every mount");
    ready = true;
    auth = std::make_shared<DownloaderAuthorization>();
    auth->add(kToken);
    auto hook = [a = auth, r = &ready](const HttpRequest& req, HttpResponse& res) {
      return downloadAccessCheck(*a, *r, req, res);
    };
    ASSERT_TRUE(server.setProtectedMountPoint("/", tree.dir("internal"), 4096, hook));
    ASSERT_TRUE(server.setProtectedMountPoint("/", tree.dir("addons"), 4096, hook));
    ASSERT_TRUE(server.setMountPoint("/", tree.dir("public")));
    server.Get("/ping", handlePing);
    ASSERT_TRUE(server.start("127.0.0.1", 0));
    ASSERT_NE(server.boundPort(), 0);
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", server.boundPort());
    c.set_read_timeout(10, 0);
    c.set_keep_alive(false);
    return c;
  }
  httplib::Result get(const std::string& path, const std::string& authorization = std::string(),
                      const std::string& range = std::string()) {
    httplib::Headers headers;
    if (!authorization.empty()) headers.emplace("Authorization", authorization);
    if (!range.empty()) headers.emplace("Range", range);
    return client().Get(path.c_str(), headers);
  }

  CacheTree tree;
  std::string archive;
  std::atomic<bool> ready{false};
  std::shared_ptr<DownloaderAuthorization> auth;
  CHttpServer server;
};

}  // namespace

TEST_F(HttpServerTest, AccessToTheCache) {
  const std::string bearer = "Bearer " + kToken;
  struct Case {
    std::string path;
    std::string authorization;
    int status;
    std::string body;  // "*" = the script archive
  };
  const std::vector<Case> cases = {
      {"/data.bin", "", 401, ""},
      {"/data.bin", "bearer " + kToken, 401, ""},
      {"/data.bin", "Bearer", 401, ""},
      {"/data.bin", "Bearer bogus", 403, ""},
      {"/data.bin", "Bearer " + kToken + "x", 403, ""},
      {"/data.bin", bearer, 200, "*"},
      {"/addons.xml", "", 401, ""},
      {"/addons.xml", bearer, 200, "<downloader>\n    <addons />\n</downloader>\n"},
      {"/myworld.vdf.zip", bearer, 200, "zip bytes"},
      {"/config.xml", "", 200, "<configuration />\n"},
      {"/config.xml", "Bearer bogus", 200, "<configuration />\n"},
      {"/", bearer, 404, ""},
      {"/", "", 401, ""},
      {"/ping", "", 200, "OK"},
      {"/nothing-here", bearer, 404, ""},
      // ".." never leaves a mount.
      {"/../secret.txt", bearer, 404, ""},
      {"/../../secret.txt", "", 404, ""},
      {"/x/../../secret.txt", bearer, 404, ""},
      {"/%2e%2e/secret.txt", bearer, 404, ""},
      {"/../config.xml", bearer, 404, ""},
      {"/x/../addons.xml", bearer, 200, "<downloader>\n    <addons />\n</downloader>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " with '" + c.authorization + "'");
    auto res = get(c.path, c.authorization);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body == "*" ? archive : c.body);
  }

  auto res = get("/data.bin", bearer);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(archive.size()));
  auto ping = get("/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->get_header_value("Content-Type"), "text/plain");

  // HEAD announces the length and sends no body.
  auto head = client().Head("/data.bin", httplib::Headers{{"Authorization", bearer}});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(archive.size()));
  EXPECT_TRUE(head->body.empty());
  auto publicHead = client().Head("/config.xml");
  ASSERT_TRUE(publicHead);
  EXPECT_EQ(publicHead->status, 200);

  // Other methods reach protected files with a token, and nothing else.
  auto post = client().Post("/ping", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 404);
}

TEST_F(HttpServerTest, ByteRanges) {
  const std::string bearer = "Bearer " + kToken;
  const std::string size = std::to_string(archive.size());
  struct Case {
    std::string range;
    int status;
    size_t first;
    size_t length;
  };
  const std::vector<Case> cases = {
      {"bytes=10-19", 206, 10, 10},
      {"bytes=0-0", 206, 0, 1},
      {"bytes=99990-", 206, 99990, 10},
      {"bytes=-5", 206, 99995, 5},
      {"bytes=99990-200000", 206, 99990, 10},
      {"bytes=100000-", 416, 0, 0},
      {"bytes=5-3", 200, 0, 100000},       // malformed: the whole file
      {"bytes=0-1,5-6", 200, 0, 100000},   // lists are not served as ranges
      {"bytes=-0", 416, 0, 0},             // an empty suffix
      {"bytes=-100001", 206, 0, 100000},   // a suffix longer than the file is clamped
      // Numbers past 64 bits never bring the server down.
      {"bytes=-" + std::string(25, '9'), 206, 0, 100000},
      {"bytes=-18446744073709551616", 206, 0, 100000},
      {"bytes=" + std::string(25, '9') + "-", 416, 0, 0},
      {"bytes=18446744073709551616-18446744073709551617", 416, 0, 0},
      {"bytes=99999-" + std::string(30, '7'), 206, 99999, 1},
      {"bytes=00000000000000000000000000010-19", 206, 10, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto res = get("/data.bin", bearer, c.range);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    EXPECT_TRUE(res->body == archive.substr(c.first, c.length)) << "a body of " << res->body.size() << " bytes";
    std::string contentRange;
    if (c.status == 206)
      contentRange = "bytes " + std::to_string(c.first) + "-" + std::to_string(c.first + c.length - 1) + "/" + size;
    if (c.status == 416) contentRange = "bytes */" + size;
    EXPECT_EQ(res->get_header_value("Content-Range"), contentRange);
  }
  auto ping = get("/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->body, "OK");
}

TEST_F(HttpServerTest, ArchiveIsRefusedWhileItIsBuilt) {
  ready = false;
  const std::string bearer = "Bearer " + kToken;
  for (const std::string path : {"/data.bin", "//data.bin", "/./data.bin", "/x/../data.bin", "/data.bin/"}) {
    SCOPED_TRACE(path);
    auto res = get(path, bearer);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_TRUE(res->body.empty());
  }
  auto noToken = get("/data.bin");
  ASSERT_TRUE(noToken);
  EXPECT_EQ(noToken->status, 401);
  auto manifest = get("/addons.xml", bearer);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->status, 200);

  ready = true;
  auto res = get("//data.bin", bearer);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, archive);
}

TEST_F(HttpServerTest, DroppedTokenIsRefused) {
  const std::string bearer = "Bearer " + kToken;
  ASSERT_EQ(get("/addons.xml", bearer)->status, 200);
  auth->remove(kToken);
  EXPECT_EQ(get("/addons.xml", bearer)->status, 403);
  EXPECT_FALSE(auth->contains(kToken));
  EXPECT_TRUE(auth->add(kToken));
  EXPECT_FALSE(auth->add(kToken));
  EXPECT_EQ(get("/addons.xml", bearer)->status, 200);
}

// A file that shrinks while it is sent ends that transfer; the server goes on.
TEST_F(HttpServerTest, ShrinkingFileEndsTheTransfer) {
  const std::string big = (tree.root / "cache/internal/big.bin").string();
  {
    std::ofstream(big, std::ios::binary).put('x');
  }
  fs::resize_file(big, 256u << 20);  // sparse: costs no disk
  httplib::Client c("127.0.0.1", server.boundPort());
  c.set_read_timeout(20, 0);
  const auto started = std::chrono::steady_clock::now();
  size_t received = 0;
  bool truncated = false;
  auto res = c.Get("/big.bin", httplib::Headers{{"Authorization", "Bearer " + kToken}},
                   [&](const char*, size_t n) {
                     received += n;
                     if (!truncated) {
                       fs::resize_file(big, 1u << 20);
                       truncated = true;
                     }
                     return true;
                   });
  EXPECT_TRUE(truncated);
  EXPECT_FALSE(res) << "the transfer must not complete";
  EXPECT_LT(received, size_t{256} << 20);
  // At once, not when the idle connection times out (15 seconds).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  auto ping = get("/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->body, "OK");
}

TEST(HttpServer, MountPointsNeedADirectoryAndAnAbsolutePrefix) {
  CacheTree tree;
  CHttpServer server;
  EXPECT_TRUE(server.setProtectedMountPoint("/files", tree.dir("internal"), 1, nullptr));
  EXPECT_FALSE(server.setProtectedMountPoint("files", tree.dir("internal"), 1, nullptr));
  EXPECT_FALSE(server.setProtectedMountPoint("/", tree.dir("missing"), 1, nullptr));
  tree.write("cache/internal/a.txt", "a");
  EXPECT_FALSE(server.setProtectedMountPoint("/", tree.dir("internal") + "a.txt", 1, nullptr));
  EXPECT_FALSE(server.setMountPoint("/", tree.dir("missing")));

  auto found = server.findFile("/files/a.txt");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->resolvedPath, "/a.txt");
  EXPECT_FALSE(server.findFile("/files/../a.txt")) << "climbs above the /files mount";
  EXPECT_FALSE(server.findFile("/a.txt"));
  EXPECT_TRUE(server.setProtectedMountPoint("", tree.dir("internal"), 1, nullptr));
  EXPECT_TRUE(server.findFile("/a.txt")) << "the \"\" mount counts as \"/\"";
}

TEST(HttpServer, StartAndStop) {
  CHttpServer idle;
  idle.stop();
  idle.stop();

  // A port held by another listener cannot be taken.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  CHttpServer blocked;
  EXPECT_FALSE(blocked.start("127.0.0.1", ntohs(addr.sin_port)));
  EXPECT_FALSE(blocked.isRunning());
  ::close(fd);

  EXPECT_FALSE(blocked.start("not an address", 0));
  CHttpServer server;
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  EXPECT_FALSE(server.start("127.0.0.1", 0)) << "already running";
  server.stop();
  server.stop();
  EXPECT_FALSE(server.isRunning());
}

namespace {

// Whether a fresh connection gets an answer to "/ping".
bool pingAnswered(uint16_t port) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(10, 0);
  c.set_keep_alive(false);
  auto res = c.Get("/ping");
  return res && res->status == 200;
}

}  // namespace

TEST(HttpServer, RateLimitRefusesConnectionsPastTheLimitInTheWindow) {
  struct Case {
    int32_t limit;
    int attempts;
    int answered;
  };
  for (const Case c : {Case{3, 5, 3}, Case{0, 6, 6}, Case{-1, 6, 6}, Case{1, 3, 1}}) {
    SCOPED_TRACE(c.limit);
    CHttpServer server;
    std::atomic<int64_t> now{1000};
    server.wallClock = [&] { return now.load(); };
    server.setRateLimit(c.limit);
    server.Get("/ping", handlePing);
    ASSERT_TRUE(server.start("127.0.0.1", 0));
    int answered = 0;
    for (int i = 0; i < c.attempts; ++i) answered += pingAnswered(server.boundPort()) ? 1 : 0;
    EXPECT_EQ(answered, c.answered);

    // Refused connections count; 59 s later the window still holds.
    now += 59;
    if (c.limit > 0) {
      EXPECT_FALSE(pingAnswered(server.boundPort()));
    }
    // 60 s after the window began a new one starts.
    now += 1;
    EXPECT_TRUE(pingAnswered(server.boundPort()));
  }
}

TEST(HttpServer, BlockedAddressesAreRefused) {
  CHttpServer server;
  server.Get("/ping", handlePing);
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  EXPECT_TRUE(server.addBlockedAddress("127.0.0.1"));
  EXPECT_FALSE(server.addBlockedAddress("127.0.0.1"));
  EXPECT_TRUE(server.isBlocked("127.0.0.1"));
  EXPECT_FALSE(pingAnswered(server.boundPort()));
  server.eraseBlockedAddress("127.0.0.1");
  EXPECT_TRUE(pingAnswered(server.boundPort()));
}

TEST(HttpServer, CountersOfEndedWindowsArePruned) {
  CHttpServer server;
  int64_t now = 5000;
  server.wallClock = [&] { return now; };
  server.setRateLimit(2);
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(server.isRateLimited("10.0.0." + std::to_string(i)));
  EXPECT_FALSE(server.isRateLimited("10.0.0.1"));
  EXPECT_TRUE(server.isRateLimited("10.0.0.1"));
  EXPECT_EQ(server.counterCount(), 100u);
  now += 30;
  EXPECT_FALSE(server.isRateLimited("10.0.1.1"));
  EXPECT_EQ(server.counterCount(), 101u) << "windows still running are kept";
  now += 30;
  EXPECT_FALSE(server.isRateLimited("10.0.0.1")) << "a new window";
  EXPECT_EQ(server.counterCount(), 2u);
}

namespace {

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// A connection that asks for `path` with the token and then reads nothing.
int stalledDownload(uint16_t port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int small = 16384;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken + "\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TEST(HttpServer, StalledDownloadsHoldNoChunkBuffers) {
  // The default chunk of 4 MiB: the files go to the socket without passing
  // through a buffer of that size per download.
  CacheTree tree;
  const std::string big = (tree.root / "cache/internal/big.bin").string();
  { std::ofstream(big, std::ios::binary).put('x'); }
  fs::resize_file(big, 64u << 20);  // sparse: costs no disk
  auto auth = std::make_shared<DownloaderAuthorization>();
  auth->add(kToken);
  std::atomic<bool> ready{true};
  CHttpServer server;
  auto hook = [&](const HttpRequest& req, HttpResponse& res) { return downloadAccessCheck(*auth, ready, req, res); };
  ASSERT_TRUE(server.setProtectedMountPoint("/", tree.dir("internal"), 4194304, hook));
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  const long before = residentKiB();
  constexpr int kDownloads = 32;
  std::vector<int> fds;
  for (int i = 0; i < kDownloads; ++i) {
    const int fd = stalledDownload(server.boundPort(), "/big.bin");
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  // Every download has begun once its first bytes are waiting.
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10000), 1);
  }
  const long grown = residentKiB() - before;
  EXPECT_LT(grown, 32 * 1024) << "KiB held by " << kDownloads << " stalled downloads";
  for (int fd : fds) ::close(fd);
}

TEST(HttpServer, HeaderDeadlineShrinksWhenMoreThanHalfTheCapIsOpen) {
  constexpr size_t kCap = CHttpServer::kMaxConnections;
  struct Case {
    size_t open;
    int64_t deadlineMs;
  };
  constexpr int64_t kFull = CHttpServer::kHeaderDeadlineMs;
  constexpr int64_t kLeast = CHttpServer::kMinHeaderDeadlineMs;
  for (const Case c : {Case{0, kFull}, Case{kCap / 2, kFull}, Case{kCap * 3 / 4, kFull / 2},
                       Case{kCap - kCap / 20, kLeast}, Case{kCap, kLeast}, Case{5 * kCap, kLeast}}) {
    EXPECT_EQ(CHttpServer::headerDeadlineMs(c.open), c.deadlineMs) << c.open << " open";
  }
}
