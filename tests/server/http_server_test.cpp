#include "server/http_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "../support/failing_allocations.h"
#include "../support/shared_console.h"

namespace fs = std::filesystem;

namespace {
// Makes the library's file responses fail while set.
std::atomic<bool> g_fileResponsesFail{false};
}  // namespace

// Stands in for the library's own, which it calls unless told to fail.
extern "C" MHD_Response* MHD_create_response_from_fd_at_offset64(uint64_t size, int fd, uint64_t offset) {
  using Real = MHD_Response* (*)(uint64_t, int, uint64_t);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "MHD_create_response_from_fd_at_offset64"));
  if (g_fileResponsesFail || real == nullptr) return nullptr;
  return real(size, fd, offset);
}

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
    fs::create_directories((root / relative).parent_path());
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
    tree.write("cache/public/sub/index.html", "<p>sub</p>");
    tree.write("secret.txt", "outside every mount");
    ready = true;
    auth = std::make_shared<DownloaderAuthorization>();
    auth->add(kToken);
    auto hook = [a = auth, r = &ready](const HttpRequest& req, HttpResponse& res) {
      return downloadAccessCheck(*a, *r, req, res);
    };
    auto served = [a = auth](const HttpRequest& req, const HttpResponse& res) { noteArchiveServed(*a, req, res); };
    ASSERT_TRUE(server.setProtectedMountPoint("/", tree.dir("internal"), hook, served));
    ASSERT_TRUE(server.setProtectedMountPoint("/", tree.dir("addons"), hook));
    ASSERT_TRUE(server.setMountPoint("/", tree.dir("public")));
    server.Get("/ping", handlePing);
    server.onNotFound = [this](const std::string& path) {
      const std::lock_guard<std::mutex> lock(notFoundMutex);
      notFound.push_back(path);
    };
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
  // The paths of requests answered 404, told before the answer.
  std::mutex notFoundMutex;
  std::vector<std::string> notFound;
  std::vector<std::string> takeNotFound() {
    const std::lock_guard<std::mutex> lock(notFoundMutex);
    return std::exchange(notFound, {});
  }
  CHttpServer server;
};

// A blocking connection to the server on loopback, from the loopback
// address 127.0.0.`from`, that has sent `text`.
int connectAndSend(uint16_t port, const std::string& text, int receiveBuffer = 0, uint8_t from = 1) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + from);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// With `token` ("": no "Authorization" header).
std::string getRequest(const std::string& path, const std::string& token = kToken) {
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
  return request + "\r\n";
}

// A connection that asks for `path` with the token and then reads nothing.
int stalledDownload(uint16_t port, const std::string& path, int receiveBuffer = 16384, uint8_t from = 1,
                    const std::string& token = kToken) {
  return connectAndSend(port, getRequest(path, token), receiveBuffer, from);
}

// A connection that has sent the start of a header and stops.
int dripping(uint16_t port, uint8_t from = 1) {
  return connectAndSend(port, "GET /ping HTTP/1.1\r\nX-Drip: 1\r\n", 0, from);
}

// Whether the server has closed the connection: true once everything it
// still sent is read and the end follows, false when nothing ends within
// `waitMs` (a live connection). A wait of 0 looks at what has come so far.
bool closedByServer(int fd, int waitMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

// Waits (bounded) until the server's connection watcher has made `passes`
// more passes.
void watchedPasses(const CHttpServer& server, uint64_t passes) {
  const uint64_t until = server.watchPasses() + passes;
  for (int i = 0; i < 3000 && server.watchPasses() < until; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(server.watchPasses(), until) << "the connection watcher made no pass";
}

// Waits (bounded) until the server holds `count` open connections: a
// connection the kernel took may reach the server later, and its clock
// starts only then.
void waitForOpen(CHttpServer& server, size_t count) {
  for (int i = 0; i < 3000 && server.openConnections() < count; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server.openConnections(), count);
}

// The number of descriptors this process holds.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A download that its client reads steadily, a piece every few
// milliseconds, on a thread of its own until stopped.
class MovingDownload {
public:
  MovingDownload(uint16_t port, const std::string& path, uint8_t from = 1, const std::string& token = kToken)
      : fd_(stalledDownload(port, path, 16384, from, token)) {
    thread_ = std::thread([this] {
      char buf[16384];
      while (!stop_) {
        if (paused_) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          ended_ = true;
          return;
        }
        if (n > 0) received_ += static_cast<size_t>(n);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~MovingDownload() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool ended() const { return ended_; }
  size_t received() const { return received_; }
  void pause() { paused_ = true; }
  int fd() const { return fd_; }

private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> ended_{false};
  std::atomic<size_t> received_{0};
  std::thread thread_;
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
      // a folder of the public cache is its index page
      {"/sub/", "", 200, "<p>sub</p>"},
      {"/sub/index.html", "", 200, "<p>sub</p>"},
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
    takeNotFound();
    auto res = get(c.path, c.authorization);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body == "*" ? archive : c.body);
    std::string asked = c.path;  // decoded, as the server reads it
    for (size_t at = asked.find("%2e"); at != std::string::npos; at = asked.find("%2e")) asked.replace(at, 3, ".");
    EXPECT_EQ(takeNotFound(), c.status == 404 ? std::vector<std::string>{asked} : std::vector<std::string>{})
        << "the server is told the path that was not found";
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

TEST_F(HttpServerTest, ArchiveIsRefusedUntilItWasBuilt) {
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

// Which data.bin each token was sent last is noted, the file as it was when
// sent: one renamed over it is another. Other files note nothing.
TEST_F(HttpServerTest, TheArchiveSentForATokenIsNoted) {
  const std::string bearer = "Bearer " + kToken;
  const std::string path = tree.dir("internal") + "data.bin";
  platform::FileIdentity sent;
  auto fetchAndTake = [&](const std::string& file) {
    auth->add(kToken);
    auto res = get(file, bearer);
    EXPECT_TRUE(res && res->status == 200);
    sent = platform::FileIdentity{};
    EXPECT_TRUE(auth->take(kToken, sent));
    return sent;
  };
  EXPECT_FALSE(fetchAndTake("/addons.xml").known());
  const platform::FileIdentity first = platform::fileIdentity(path);
  EXPECT_EQ(fetchAndTake("//data.bin"), first);
  tree.write("cache/internal/data.bin.tmp", archive);
  fs::rename(path + ".tmp", path);
  const platform::FileIdentity second = platform::fileIdentity(path);
  EXPECT_NE(second, first);
  EXPECT_EQ(fetchAndTake("/data.bin"), second);
  EXPECT_FALSE(auth->take(kToken, sent)) << "taken already";
  auth->noteArchiveSent(kToken, first);
  EXPECT_FALSE(auth->contains(kToken)) << "noting adds no token";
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

namespace {
// A mount has no chunk size to give: files go from their descriptor to the
// socket in the kernel.
template <typename Server>
constexpr bool kMountTakesAChunkSize =
    requires(Server& s) { s.setProtectedMountPoint("/", "/", uint64_t{4096}, nullptr); };
static_assert(!kMountTakesAChunkSize<CHttpServer>);
}  // namespace

TEST(HttpServer, MountPointsNeedADirectoryAndAnAbsolutePrefix) {
  CacheTree tree;
  CHttpServer server;
  EXPECT_TRUE(server.setProtectedMountPoint("/files", tree.dir("internal"), nullptr));
  EXPECT_FALSE(server.setProtectedMountPoint("files", tree.dir("internal"), nullptr));
  EXPECT_FALSE(server.setProtectedMountPoint("/", tree.dir("missing"), nullptr));
  tree.write("cache/internal/a.txt", "a");
  EXPECT_FALSE(server.setProtectedMountPoint("/", tree.dir("internal") + "a.txt", nullptr));
  EXPECT_FALSE(server.setMountPoint("/", tree.dir("missing")));

  auto found = server.findFile("/files/a.txt");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->resolvedPath, "/a.txt");
  EXPECT_FALSE(server.findFile("/files/../a.txt")) << "climbs above the /files mount";
  EXPECT_FALSE(server.findFile("/a.txt"));
  EXPECT_TRUE(server.setProtectedMountPoint("", tree.dir("internal"), nullptr));
  EXPECT_TRUE(server.findFile("/a.txt")) << "the \"\" mount counts as \"/\"";
}

// Every mount joins its folder and a request path in one place: the path is
// taken below the prefix, "." and ".." applied to the text and runs of "/"
// collapsed; nothing that climbs above the folder leads anywhere.
TEST(HttpServer, RequestPathsAreJoinedToTheMountsFolderAndNeverLeadAboveIt) {
  struct Case {
    const char* prefix;
    const char* directory;
    const char* request;
    const char* path;  // nullptr: nowhere
    const char* resolved;
  };
  const std::vector<Case> cases = {
      {"/", "/srv/cache/", "/a.txt", "/srv/cache/a.txt", "/a.txt"},
      {"/", "/srv/cache", "/a.txt", "/srv/cache/a.txt", "/a.txt"},
      {"/", "/srv/cache/", "/", "/srv/cache/", "/"},
      {"/", "/srv/cache/", "//x/../sub//./b.bin", "/srv/cache/sub/b.bin", "/sub/b.bin"},
      {"/", "/srv/cache/", "/sub/..", "/srv/cache/", "/"},
      {"/", "/srv/cache/", "/...", "/srv/cache/...", "/..."},
      {"/", "/srv/cache/", "/..", nullptr, nullptr},
      {"/", "/srv/cache/", "/../a.txt", nullptr, nullptr},
      {"/", "/srv/cache/", "/../cache/a.txt", nullptr, nullptr},
      {"/", "/srv/cache/", "/x/../../a.txt", nullptr, nullptr},
      {"/", "/srv/cache/", "/x/./y/../../../a.txt", nullptr, nullptr},
      {"/", "/srv/cache/", "//..//a.txt", nullptr, nullptr},
      {"/files", "/srv/cache/", "/files/a.txt", "/srv/cache/a.txt", "/a.txt"},
      {"/files", "/srv/cache/", "/files", "/srv/cache/", "/"},
      {"/files", "/srv/cache/", "/files/../a.txt", nullptr, nullptr},
      {"/files", "/srv/cache/", "/files/x/../../files/a.txt", nullptr, nullptr},
      {"/files", "/srv/cache/", "/a.txt", nullptr, nullptr},
      {"/files", "/srv/cache/", "/file", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " on " + c.directory + ": " + c.request);
    const auto found = CHttpServer::inMount(c.prefix, c.directory, c.request);
    if (c.path == nullptr) {
      EXPECT_FALSE(found) << "leads to " << found->path;
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, c.path);
    EXPECT_EQ(found->resolvedPath, c.resolved);
    EXPECT_FALSE(found->hook);
  }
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
  server.Get("/ping", handlePing);
  // A library thread with as many connections as it may hold no longer
  // watches the listening socket: with the smallest cap, one is enough.
  server.setConnectionCap(1);
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  EXPECT_FALSE(server.start("127.0.0.1", 0)) << "already running";
  // A kept-alive connection does not hold the stop up until it times out.
  const int kept = connectAndSend(server.boundPort(), "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_GE(kept, 0);
  pollfd answered{kept, POLLIN, 0};
  ASSERT_EQ(::poll(&answered, 1, 10000), 1);
  const auto stopping = std::chrono::steady_clock::now();
  server.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
  server.stop();
  EXPECT_FALSE(server.isRunning());
  ::close(kept);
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

}  // namespace

TEST(HttpServer, StalledDownloadsHoldNoChunkBuffersAndOneDescriptorOfTheirFile) {
  // The files go to the socket without passing through a buffer of ours
  // (4 MiB each, once). Four clients, each with its share of downloads.
  CacheTree tree;
  const std::string big = (tree.root / "cache/internal/big.bin").string();
  { std::ofstream(big, std::ios::binary).put('x'); }
  fs::resize_file(big, 64u << 20);  // sparse: costs no disk
  auto auth = std::make_shared<DownloaderAuthorization>();
  constexpr int kDownloads = 32;
  constexpr int kShare = CHttpServer::kMaxDownloadsPerToken;
  static_assert(kDownloads % kShare == 0);
  auto tokenOf = [](int download) { return kToken + std::to_string(download / kShare); };
  for (int i = 0; i < kDownloads; i += kShare) auth->add(tokenOf(i));
  std::atomic<bool> ready{true};
  CHttpServer server;
  auto hook = [&](const HttpRequest& req, HttpResponse& res) { return downloadAccessCheck(*auth, ready, req, res); };
  ASSERT_TRUE(server.setProtectedMountPoint("/", tree.dir("internal"), hook));
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  const long before = residentKiB();
  const size_t descriptorsBefore = openDescriptors();
  std::vector<int> fds;
  for (int i = 0; i < kDownloads; ++i) {
    const int fd = stalledDownload(server.boundPort(), "/big.bin", 16384, 1, tokenOf(i));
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
  // Each: the client's socket (this process too), the server's, and one of the file.
  EXPECT_EQ(openDescriptors() - descriptorsBefore, size_t{3} * kDownloads);
  for (int fd : fds) ::close(fd);
}

TEST(HttpServer, HeaderDeadlineShrinksWhenMoreThanHalfTheCapIsOpen) {
  constexpr int64_t kFull = CHttpServer::kHeaderDeadlineMs;
  constexpr int64_t kLeast = CHttpServer::kMinHeaderDeadlineMs;
  struct Case {
    size_t cap;
    size_t open;
    int64_t deadlineMs;
  };
  std::vector<Case> cases = {{1000, 0, kFull},   {1000, 500, kFull}, {1000, 501, 9980},  {1000, 750, kFull / 2},
                             {1000, 900, 2000},  {1000, 949, 1020},  {1000, 5000, kLeast}, {4, 2, kFull},
                             {4, 3, kFull / 2},  {4, 4, kLeast},     {1, 0, kFull},      {1, 1, kLeast}};
  // Near the cap the shrinking deadline would fall below its floor.
  for (size_t open = 950; open <= 1000; ++open) cases.push_back({1000, open, kLeast});
  for (const Case& c : cases)
    EXPECT_EQ(CHttpServer::headerDeadlineMs(c.open, c.cap), c.deadlineMs) << c.open << " open of " << c.cap;
}

TEST(HttpServer, ConnectionCapFollowsTheDescriptors) {
  // A socket and a file for each socket the library may hold, a quarter
  // more sockets than the cap, and the reserve for the rest of the server.
  struct Case {
    uint64_t descriptors;
    unsigned cap;
  };
  const uint64_t full = CHttpServer::descriptorsFor(CHttpServer::kMaxConnections);
  EXPECT_EQ(full, 2u * 1250u + CHttpServer::kReservedDescriptors);
  for (const Case c : {Case{UINT64_MAX, 1000}, Case{1048576, 1000}, Case{full, 1000}, Case{full - 1, 999},
                       Case{1024, 358}, Case{512, 153}, Case{256, 51}, Case{128, 1}, Case{0, 1}}) {
    SCOPED_TRACE(c.descriptors);
    const unsigned cap = CHttpServer::connectionCapFor(c.descriptors);
    EXPECT_EQ(cap, c.cap);
    if (cap > 1) {
      EXPECT_LE(CHttpServer::descriptorsFor(cap), c.descriptors);
    }
    if (cap < CHttpServer::kMaxConnections) {
      EXPECT_GT(CHttpServer::descriptorsFor(cap + 1), c.descriptors);
    }
  }
  EXPECT_EQ(CHttpServer::socketsFor(1000), 1250u);
  EXPECT_EQ(CHttpServer::socketsFor(3), 11u) << "at least 8 above the cap";
}

TEST(HttpServer, StartRaisesTheSoftDescriptorLimitAsFarAsTheCapNeeds) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const rlim_t wanted = CHttpServer::descriptorsFor(CHttpServer::kMaxConnections);
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max < wanted) GTEST_SKIP() << "the hard limit is too low";
  rlimit low = before;
  low.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  rlimit during{};
  unsigned cap = 0;
  {
    CHttpServer server;
    const bool started = server.start("127.0.0.1", 0);
    ::getrlimit(RLIMIT_NOFILE, &during);
    cap = server.connectionCap();
    EXPECT_TRUE(started);
  }
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(during.rlim_cur, wanted);
  EXPECT_EQ(during.rlim_max, before.rlim_max);
  EXPECT_EQ(cap, CHttpServer::kMaxConnections);

  // A higher limit stays; a cap set by hand is kept below it.
  CHttpServer server;
  server.setConnectionCap(5);
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  rlimit after{};
  ::getrlimit(RLIMIT_NOFILE, &after);
  EXPECT_EQ(after.rlim_cur, std::max(before.rlim_cur, wanted));
  EXPECT_EQ(server.connectionCap(), 5u);
}

namespace {

// A server with a small cap on a clock of the test's own, serving a big
// sparse file "/big.bin" (no token) and "/ping".
struct CappedServer {
  CacheTree tree;
  std::atomic<int64_t> now{0};
  CHttpServer server;  // stops before the clock and the files go

  explicit CappedServer(unsigned cap, CHttpServer::Hook hook = nullptr) {
    const std::string big = (tree.root / "cache/internal/big.bin").string();
    { std::ofstream(big, std::ios::binary).put('x'); }
    fs::resize_file(big, 256u << 20);  // sparse: costs no disk
    tree.write("cache/internal/small.bin", "small");
    server.steadyClock = [this] { return now.load(); };
    server.setConnectionCap(cap);
    server.setProtectedMountPoint("/", tree.dir("internal"), std::move(hook));
    server.Get("/ping", handlePing);
    server.start("127.0.0.1", 0);
  }
};

}  // namespace

// Past the cap a newcomer takes the place of the connection that has been
// quiet longest, a dripping header or a download read slowly alike; a
// download that moves and the newcomer itself are spared, and when nothing
// else may go the newcomer is turned away. On a clock of the test's own:
// marks and deadlines in it.
TEST(HttpServer, PastTheCapTheQuietestConnectionMakesRoom) {
  CappedServer capped(3);
  ASSERT_TRUE(capped.server.isRunning());
  CHttpServer& server = capped.server;
  std::atomic<int64_t>& now = capped.now;
  ASSERT_EQ(server.connectionCap(), 3u);
  const uint16_t port = server.boundPort();
  // The watcher notes progress every quarter second: three of its passes
  // after the clock moved.
  auto advanceTo = [&](int64_t ms) {
    now = ms;
    watchedPasses(server, 3);
  };
  std::vector<int> fds;
  auto open = [&](int fd) {
    EXPECT_GE(fd, 0);
    fds.push_back(fd);
    return fd;
  };
  std::vector<std::unique_ptr<MovingDownload>> moving;

  // A download its client never reads (less than the progress step fits
  // its window), a dripping header, a download read steadily.
  // Each from an address of its own: an address that had to make room
  // waits before it takes another place.
  uint8_t address = 10;
  std::map<std::string, int> named;
  named["stalled"] = open(stalledDownload(port, "/big.bin", 4096, address++));
  pollfd first{named["stalled"], POLLIN, 0};
  ASSERT_EQ(::poll(&first, 1, 10000), 1);
  advanceTo(100);
  named["drip"] = open(dripping(port, address++));
  waitForOpen(server, 2);
  moving.push_back(std::make_unique<MovingDownload>(port, "/big.bin", address++));
  waitForOpen(server, 3);
  advanceTo(600);
  ASSERT_GT(moving[0]->received(), 0u);
  EXPECT_EQ(server.openConnections(), 3u);

  struct Step {
    int64_t at;
    const char* newcomer;  // "moving": a download read steadily
    const char* cut;
  };
  const std::vector<Step> steps = {
      {600, "n1", "stalled"},  // the longest quiet, though a download
      {650, "n2", "drip"},
      {700, "n3", "n1"},  // young, but it does not move
      {1000, "moving", "n2"},
      {1400, "n4", "n3"},
      {1400, "moving", "n4"},
      {1700, "n5", "n5"},  // every other one moves
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at);
    if (now != step.at) advanceTo(step.at);
    if (std::string(step.newcomer) == "moving")
      moving.push_back(std::make_unique<MovingDownload>(port, "/big.bin", address++));
    else
      named[step.newcomer] = open(dripping(port, address++));
    EXPECT_TRUE(closedByServer(named.at(step.cut), 10000)) << step.cut << " was not cut";
    named.erase(step.cut);
    for (const auto& [name, fd] : named) EXPECT_FALSE(closedByServer(fd, 0)) << name << " was cut";
    for (const auto& download : moving) EXPECT_FALSE(download->ended());
    EXPECT_EQ(server.openConnections(), 3u);
  }
  // A download whose client stops reading is quiet a second later, and
  // room is made for the address that was turned away: that one made none.
  moving[0]->pause();
  advanceTo(now);  // what still fits its buffers is taken by then
  advanceTo(3000);
  named["n5 again"] = open(dripping(port, static_cast<uint8_t>(address - 1)));
  EXPECT_TRUE(closedByServer(moving[0]->fd(), 10000)) << "the paused download was not cut";
  EXPECT_FALSE(closedByServer(named["n5 again"], 0));
  moving.clear();
  for (int fd : fds) ::close(fd);
}

// An address whose connection was cut to make room is turned away at once,
// before anything is read, while every place is taken, for 10 s; below the
// cap, and afterwards, it is let in again.
TEST(HttpServer, AnAddressThatMadeRoomWaitsBeforeItTakesAnotherPlace) {
  CappedServer capped(2);
  ASSERT_TRUE(capped.server.isRunning());
  CHttpServer& server = capped.server;
  std::atomic<int64_t>& now = capped.now;
  const uint16_t port = server.boundPort();
  // Downloads their clients never read: no header deadline cuts them.
  auto download = [&](uint8_t from) {
    const int fd = stalledDownload(port, "/big.bin", 4096, from);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10000), 1);
    return fd;
  };
  // At 127.0.0.11, .12 and .13: the oldest is cut for the third.
  const int first = download(11);
  now = 100;
  const int second = download(12);
  now = 500;
  int third = download(13);
  int last = -1;
  EXPECT_TRUE(closedByServer(first, 10000));
  struct Try {
    int64_t at;
    bool closeThird;  // first drop below the cap
    bool admitted;
  };
  for (const Try t : {Try{600, false, false}, Try{10499, false, false}, Try{10499, true, true},
                      Try{10499, false, false}, Try{10500, false, true}}) {
    SCOPED_TRACE(t.at);
    now = t.at;
    if (t.closeThird) {
      ::close(third);
      for (int i = 0; i < 1000 && server.openConnections() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_EQ(server.openConnections(), 1u);
    }
    const int again = stalledDownload(port, "/big.bin", 4096, 11);
    if (t.admitted) {
      pollfd p{again, POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 10000), 1);
      EXPECT_FALSE(closedByServer(again, 300)) << "turned away";
      (t.closeThird ? third : last) = again;
    } else {
      EXPECT_TRUE(closedByServer(again, 10000)) << "let in";
      ::close(again);
    }
  }
  // .12 is quiet since 100: the last one let in took its place.
  EXPECT_TRUE(closedByServer(second, 10000));
  EXPECT_FALSE(closedByServer(third, 0));
  EXPECT_EQ(server.openConnections(), 2u);
  // Ended waits are forgotten.
  EXPECT_GE(server.waitingAddresses(), 1u);
  now = 20500;
  for (int i = 0; i < 500 && server.waitingAddresses() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.waitingAddresses(), 0u);
  for (const int fd : {second, third, last}) ::close(fd);
}

namespace {

// Sends one request on a kept-alive connection and reads the whole answer;
// its status, or -1.
int exchange(int fd, const std::string& request, std::string* body = nullptr) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
  std::string raw;
  char buf[4096];
  size_t end = std::string::npos;
  while ((end = raw.find("\r\n\r\n")) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return -1;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return -1;
    raw.append(buf, static_cast<size_t>(n));
  }
  const std::string head = raw.substr(0, end);
  size_t length = 0;
  const size_t at = head.find("Content-Length: ");
  if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
  std::string rest = raw.substr(end + 4);
  while (rest.size() < length) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return -1;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return -1;
    rest.append(buf, static_cast<size_t>(n));
  }
  if (body) *body = rest;
  return head.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(head.c_str() + 9) : -1;
}

// While it lives, this process can open no further descriptor: the soft
// limit sits at the lowest free one.
class NoFreeDescriptor {
public:
  NoFreeDescriptor() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest);
    rlimit none = saved_;
    none.rlim_cur = static_cast<rlim_t>(lowest);
    ::setrlimit(RLIMIT_NOFILE, &none);
  }
  ~NoFreeDescriptor() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
  rlimit saved_{};
};

}  // namespace

namespace {

// A hook that lets every request in: the files are sent for whatever
// "Authorization" the request carries.
bool admitAll(const HttpRequest&, HttpResponse&) { return true; }

// The head of the answer on `fd` (up to the empty line), or "" when none
// comes within 10 s.
std::string answerHead(int fd) {
  std::string raw;
  char c;
  while (raw.size() < 4 || raw.compare(raw.size() - 4, 4, "\r\n\r\n") != 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1 || ::recv(fd, &c, 1, 0) != 1) return std::string();
    raw += c;
  }
  return raw;
}

int statusOf(const std::string& head) {
  return head.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(head.c_str() + 9) : -1;
}

}  // namespace

// One token has at most kMaxDownloadsPerToken files sent at once, whatever
// address asks: past that a request is answered 429 with "Retry-After" and
// its connection closed. Other tokens and open requests are not held back,
// a place given up may be taken again, and a file that is done gives its
// place back, so a client that fetches file after file never meets the
// bound.
TEST(HttpServer, OneTokenSendsAFewFilesAtOnce) {
  CappedServer capped(100, admitAll);
  ASSERT_TRUE(capped.server.isRunning());
  CHttpServer& server = capped.server;
  const uint16_t port = server.boundPort();
  const std::string held = "Bearer " + kToken;
  constexpr unsigned kShare = CHttpServer::kMaxDownloadsPerToken;
  static_assert(kShare >= 4, "a client fetches a few files at once");

  // File after file on one kept-alive connection.
  const int keptAlive = connectAndSend(port, "");
  ASSERT_GE(keptAlive, 0);
  for (unsigned i = 0; i < kShare + 2; ++i)
    EXPECT_EQ(::exchange(keptAlive, getRequest("/small.bin", "fetcher")), 200) << "file " << i;
  ::close(keptAlive);

  std::vector<int> downloads;
  for (unsigned i = 0; i < kShare; ++i) {
    downloads.push_back(stalledDownload(port, "/big.bin", 4096, static_cast<uint8_t>(1 + i % 2)));
    EXPECT_EQ(statusOf(answerHead(downloads.back())), 200) << "download " << i;
  }
  EXPECT_EQ(server.downloadsOf(held), kShare);

  struct Ask {
    const char* what;
    uint8_t from;
    const char* token;
    int status;
  };
  for (const Ask& ask : {Ask{"past the share", 3, kToken.c_str(), 429}, Ask{"another token", 3, "another", 200},
                         Ask{"no token", 3, "", 200}}) {
    SCOPED_TRACE(ask.what);
    const int fd = stalledDownload(port, "/big.bin", 4096, ask.from, ask.token);
    const std::string head = answerHead(fd);
    EXPECT_EQ(statusOf(head), ask.status) << head;
    if (ask.status == 429) {
      EXPECT_NE(head.find("Retry-After: " + std::to_string(CHttpServer::kRetryAfterSeconds) + "\r\n"),
                std::string::npos)
          << head;
      EXPECT_TRUE(closedByServer(fd, 10000)) << "left open";
    }
    ::close(fd);
  }
  EXPECT_EQ(server.downloadsOf(held), kShare);

  // A download that ends gives its place up.
  ::close(downloads.back());
  downloads.pop_back();
  for (int i = 0; i < 1000 && server.downloadsOf(held) == kShare; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.downloadsOf(held), kShare - 1);
  downloads.push_back(stalledDownload(port, "/big.bin", 4096, 4));
  EXPECT_EQ(statusOf(answerHead(downloads.back())), 200);
  EXPECT_EQ(server.downloadsOf(held), kShare);
  for (const int fd : downloads) ::close(fd);
  for (int i = 0; i < 1000 && server.downloadsOf(held) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.downloadsOf(held), 0u);
}

namespace {

// Requests for "/busy" hold the library's thread that answers them until
// let go (30 s at most); the others are let in.
class BusyThreads {
public:
  bool admit(const HttpRequest& req) {
    if (req.resolvedPath != "/busy") return true;
    std::unique_lock<std::mutex> lock(mutex_);
    ++busy_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
    return true;
  }
  // Whether `count` requests are held within 10 s.
  bool waitForBusy(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return busy_ >= count; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t busy_ = 0;
  bool released_ = false;
};

}  // namespace

// A download that is cut gives its token's place back at once, not when
// the library's thread that sends it gets round to closing it: here every
// thread is held when the watcher cuts a download whose file shrank.
TEST(HttpServer, ACutDownloadGivesItsTokensPlaceBackAtOnce) {
  BusyThreads threads;
  CappedServer capped(100, [&](const HttpRequest& req, HttpResponse&) { return threads.admit(req); });
  ASSERT_TRUE(capped.server.isRunning());
  struct LetGo {  // before the server stops
    BusyThreads& threads;
    ~LetGo() { threads.release(); }
  } letGo{threads};
  CHttpServer& server = capped.server;
  const uint16_t port = server.boundPort();
  capped.tree.write("cache/internal/busy", "busy");
  const std::string shrinking = (capped.tree.root / "cache/internal/shrinking.bin").string();
  { std::ofstream(shrinking, std::ios::binary).put('x'); }
  fs::resize_file(shrinking, 64u << 20);  // more than the sockets' buffers hold

  const int download = stalledDownload(port, "/shrinking.bin", 4096, 10, "T");
  ASSERT_EQ(statusOf(answerHead(download)), 200);
  ASSERT_EQ(server.downloadsOf("Bearer T"), 1u);
  fs::resize_file(shrinking, 0);
  // One at a time, so that each goes to a thread not yet held.
  std::vector<int> busy;
  for (size_t i = 1; i <= CHttpServer::workerPoolSize(); ++i) {
    busy.push_back(connectAndSend(port, getRequest("/busy", "B"), 0, 11));
    ASSERT_TRUE(threads.waitForBusy(i)) << "thread " << i << " was not held";
  }
  // The client reads what was sent; then nothing more comes, and once that
  // has lasted long enough on the server's clock the download is cut.
  bool cut = false;
  for (int i = 0; i < 100 && !cut; ++i) {
    capped.now += 1000;
    cut = closedByServer(download, 300);
  }
  ASSERT_TRUE(cut) << "the stuck download was not cut";
  EXPECT_EQ(server.downloadsOf("Bearer T"), 0u);

  threads.release();
  for (const int fd : busy) ::close(fd);
  ::close(download);
}

// Past the cap with every other connection a download that moves, the
// holder with the most places (a token, or else an address) gives one up
// for the newcomer; only when each holds one is the newcomer turned away.
TEST(HttpServer, PastTheCapAmongMovingDownloadsTheLargestHolderMakesRoom) {
  struct Download {
    uint8_t from;
    const char* token;  // "": none
  };
  struct Case {
    const char* name;
    std::vector<Download> downloads;  // the first two may be cut
    bool newcomerLetIn;
    uint8_t cutBefore = 0;  // an address whose late header was cut before
  };
  const std::vector<Case> cases = {
      {"one address holds two", {{20, ""}, {20, ""}, {21, ""}}, true},
      {"one token holds two", {{30, "T"}, {31, "T"}, {32, "U"}}, true},
      {"each holds one", {{40, "T"}, {41, "U"}, {42, ""}}, false},
      // A connection that was cut holds no place.
      {"each holds one, after a cut", {{60, ""}, {61, ""}, {62, ""}}, false, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On the test's clock no download falls quiet: each moves.
    CappedServer capped(static_cast<unsigned>(c.downloads.size()), admitAll);
    ASSERT_TRUE(capped.server.isRunning());
    const uint16_t port = capped.server.boundPort();
    if (c.cutBefore != 0) {
      const int late = dripping(port, c.cutBefore);
      for (int i = 0; i < 1000 && capped.server.openConnections() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      capped.now = CHttpServer::kHeaderDeadlineMs;
      EXPECT_TRUE(closedByServer(late, 10000)) << "the late header was not cut";
      ::close(late);
    }
    std::vector<std::unique_ptr<MovingDownload>> moving;
    for (const Download& d : c.downloads)
      moving.push_back(std::make_unique<MovingDownload>(port, "/big.bin", d.from, d.token));
    // The watcher notes their progress every quarter second.
    watchedPasses(capped.server, 3);
    for (const auto& download : moving) ASSERT_GT(download->received(), 0u);

    const int newcomer = dripping(port, 50);
    if (c.newcomerLetIn) {
      for (int i = 0; i < 1000 && !moving[0]->ended() && !moving[1]->ended(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_NE(moving[0]->ended(), moving[1]->ended()) << "not one of the largest holder's was cut";
      EXPECT_FALSE(closedByServer(newcomer, 300)) << "the newcomer was turned away";
    } else {
      EXPECT_TRUE(closedByServer(newcomer, 10000)) << "the newcomer was let in";
      EXPECT_FALSE(moving[0]->ended() || moving[1]->ended());
    }
    for (size_t i = 2; i < moving.size(); ++i) EXPECT_FALSE(moving[i]->ended()) << "download " << i << " was cut";
    EXPECT_EQ(capped.server.openConnections(), c.downloads.size());
    moving.clear();
    ::close(newcomer);
  }
}

// A file that is there but cannot be opened for want of descriptors is
// answered 503, on the protected and the open mount, and the shortage is
// reported once a minute at most.
TEST_F(HttpServerTest, FilesThatCannotBeOpenedAre503AndReportedOnceAMinute) {
  std::mutex mutex;
  std::vector<std::string> warnings;
  server.onWarning = [&](const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    warnings.push_back(text);
  };
  std::atomic<int64_t> clock{1000};
  server.wallClock = [&] { return clock.load(); };
  auto reports = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return warnings;
  };
  const int fd = connectAndSend(server.boundPort(), "");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(exchange(fd, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"), 200);
  const std::string archive = getRequest("/data.bin");
  const std::string config = "GET /config.xml HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Round {
    int64_t at;
    size_t reports;
  };
  for (const Round round : {Round{1000, 1}, Round{1059, 1}, Round{1060, 2}}) {
    SCOPED_TRACE(round.at);
    clock = round.at;
    {
      NoFreeDescriptor none;
      EXPECT_EQ(exchange(fd, archive), 503);
      EXPECT_EQ(exchange(fd, config), 503);
      EXPECT_EQ(exchange(fd, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"), 200);
    }
    EXPECT_EQ(reports().size(), round.reports);
  }
  const auto said = reports();
  ASSERT_EQ(said.size(), 2u);
  EXPECT_NE(said[0].find("out of file descriptors"), std::string::npos) << said[0];
  // At least the three unreported since; a stray connection that could not
  // be accepted meanwhile counts too.
  const size_t more = said[1].find(" more times since the last report");
  ASSERT_NE(more, std::string::npos) << said[1];
  EXPECT_GE(std::atoi(said[1].c_str() + said[1].rfind('(', more) + 1), 3) << said[1];
  std::string body;
  EXPECT_EQ(exchange(fd, archive, &body), 200);
  EXPECT_EQ(body, this->archive);
  EXPECT_EQ(exchange(fd, config), 200);
  ::close(fd);
  server.stop();  // before the clock and the reports go
}

// When the library cannot make a file's response the answer is 500, and
// the file is closed.
TEST_F(HttpServerTest, AFileResponseThatCannotBeMadeIs500) {
  const int fd = connectAndSend(server.boundPort(), "");
  ASSERT_GE(fd, 0);
  // Once answered, the server holds its end of the connection.
  ASSERT_EQ(exchange(fd, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"), 200);
  const size_t before = openDescriptors();
  g_fileResponsesFail = true;
  std::string body = "unset";
  const int status = exchange(fd, getRequest("/data.bin"), &body);
  const int ranged = exchange(fd, "GET /config.xml HTTP/1.1\r\nHost: x\r\nRange: bytes=0-3\r\n\r\n");
  g_fileResponsesFail = false;
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body, "");
  EXPECT_EQ(ranged, 500);
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(exchange(fd, getRequest("/data.bin"), &body), 200);
  EXPECT_EQ(body, archive);
  ::close(fd);
}


// Each allocation of a file's answer, after its mount's hook, fails in turn
// on the library's thread: the request is answered (whole, or 500) or its
// connection goes, the file it was sent for its token is counted no more
// once it ends, and the next request is served.
TEST(HttpServer, AnAllocationFailingInAnAnswerCostsThatRequestOnly) {
  CacheTree tree;
  const std::string archive = randomBytes(5000);
  tree.write("cache/internal/data.bin", archive);
  std::atomic<long> failAfter{-1};
  CHttpServer server;
  ASSERT_TRUE(server.setProtectedMountPoint("/", tree.dir("internal"), [&](const HttpRequest&, HttpResponse&) {
    // on this request's thread only; -1 disarms what an earlier request left
    failing_allocations::failAfterOnThisThread(failAfter.exchange(-1));
    return true;
  }));
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  const std::string authorization = "Bearer " + kToken;
  auto fetch = [&] {
    httplib::Client c("127.0.0.1", server.boundPort());
    c.set_read_timeout(10, 0);
    c.set_keep_alive(false);
    return c.Get("/data.bin", httplib::Headers{{"Authorization", authorization}});
  };
  bool completed = false;
  for (long n = 0; !completed && n < 2000; ++n) {
    failAfter = n;
    const auto answer = fetch();
    completed = !failing_allocations::failed();
    for (int i = 0; i < 2000 && server.downloadsOf(authorization) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(server.downloadsOf(authorization), 0u) << "allocation " << n;
    if (answer) {
      EXPECT_TRUE(answer->status == 500 || (answer->status == 200 && answer->body == archive))
          << "allocation " << n << ": " << answer->status;
    }
    if (!completed) {
      // The failure is spent: the next request is served whole.
      const auto next = fetch();
      ASSERT_TRUE(next) << "allocation " << n;
      EXPECT_EQ(next->status, 200) << "allocation " << n;
      EXPECT_EQ(next->body, archive) << "allocation " << n;
    }
  }
  EXPECT_TRUE(completed);
  failing_allocations::disarm();
}

// A request whose answer finds no memory is answered 500 with a line that
// needs none, at most one a minute; the next says how many it left out.
TEST(HttpServer, ARequestWithoutMemoryIsAnswered500WithALineAMinute) {
  CacheTree tree;
  tree.write("cache/internal/data.bin", "data");
  std::atomic<bool> short_{true};
  std::atomic<int64_t> seconds{1000};
  CHttpServer server;
  server.wallClock = [&] { return seconds.load(); };
  ASSERT_TRUE(server.setProtectedMountPoint("/", tree.dir("internal"), [&](const HttpRequest&, HttpResponse&) {
    // the answer's next allocation, on its thread
    if (short_) failing_allocations::failAfterOnThisThread(0);
    return true;
  }));
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  SharedConsole console;
  CapturedStandardOutput captured(console);
  auto status = [&] {
    const int fd = connectAndSend(server.boundPort(), "");
    const int answered = ::exchange(fd, getRequest("/data.bin"));
    ::close(fd);
    return answered;
  };
  const std::string line = "Download server: not enough memory; a request is answered 500";
  EXPECT_EQ(status(), 500);
  EXPECT_EQ(status(), 500);
  EXPECT_EQ(console.count(line), 1u) << console.text();
  seconds += CHttpServer::kReportPeriodSeconds;
  EXPECT_EQ(status(), 500);
  short_ = false;
  EXPECT_EQ(status(), 200);
  server.stop();
  failing_allocations::disarm();
  EXPECT_EQ(console.count(line + "\n"), 1u) << console.text();
  EXPECT_EQ(console.count(line + " (1 more failures since the last report)\n"), 1u) << console.text();
}

// While the download server's threads find no memory at all, a newcomer
// cannot be recorded and is turned away (with its line) rather than served
// past the cap and the deadlines; once memory is back the next is served, and
// nothing of the one turned away is left counted.
TEST(HttpServer, WithoutAnyMemoryANewcomerIsTurnedAwayAndTheNextServedOnceItIsBack) {
  namespace fa = failing_allocations;
  CacheTree tree;
  CHttpServer server;
  server.Get("/ping", handlePing);
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  SharedConsole console;
  CapturedStandardOutput captured(console);
  fa::failOnOtherThreads();
  const int fd = connectAndSend(server.boundPort(), "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  const bool closed = fd >= 0 && closedByServer(fd, 10000);
  const bool said = console.waitFor("Download server: not enough memory; a connection is turned away\n");
  fa::disarm();
  if (fd >= 0) ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(said) << console.text();
  const int again = connectAndSend(server.boundPort(), "");
  EXPECT_EQ(::exchange(again, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"), 200);
  EXPECT_EQ(server.openConnections(), 1u);
  ::close(again);
}

// Each allocation of a newcomer's start (its address's counter, its records)
// fails in turn on the library's thread: the newcomer is turned away, and
// while its failure is being told (the report holds that thread, so its
// close waits) nothing of it is counted as open; or it is recorded whole and
// counted until it closes. A server of its own for each: a thread held in
// a report can leave the library's next accept waiting.
TEST(HttpServer, ANewcomerWhoseRecordsFindNoMemoryIsNotCountedWhileItIsTurnedAway) {
  SharedConsole console;
  CapturedStandardOutput captured(console);  // the reports' lines
  std::atomic<long> armAt{-1};
  std::mutex mutex;
  std::condition_variable changed;
  bool reporting = false;
  bool letGo = false;
  const auto clock = [&]() -> int64_t {
    if (const long n = armAt.exchange(-1); n >= 0) {
      failing_allocations::failAfterOnThisThread(n);
      return 1000;
    }
    // Any other look at the time is a failure's report.
    std::unique_lock<std::mutex> lock(mutex);
    reporting = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return letGo; });
    return 1000;
  };
  // Until done() or a report begins; whether one did.
  const auto until = [&](const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mutex);
    for (int i = 0; i < 2000 && !reporting && !done(); ++i) changed.wait_for(lock, std::chrono::milliseconds(5));
    return reporting;
  };
  for (long n = 0;; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 50) << "allocations never ran out";
    reporting = letGo = false;
    CHttpServer server;
    server.setRateLimit(1000000);  // the accept looks at the time: the failures are armed there
    server.wallClock = clock;
    ASSERT_TRUE(server.start("127.0.0.1", 0));
    armAt = n;
    int fd = connectAndSend(server.boundPort(), "");
    ASSERT_GE(fd, 0);
    bool failed = until([&] { return server.openConnections() == 1; });
    if (!failed) {
      ::close(fd);
      fd = -1;
      failed = until([&] { return server.openConnections() == 0; });
    }
    if (failed) {
      EXPECT_EQ(server.openConnections(), 0u) << "a connection turned away is counted as open";
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      letGo = true;
      changed.notify_all();
    }
    if (fd >= 0) {
      EXPECT_TRUE(closedByServer(fd, 10000)) << "the connection turned away stays";
      ::close(fd);
    }
    for (int i = 0; i < 2000 && server.openConnections() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(server.openConnections(), 0u);
    server.stop();
    if (!failed) break;
  }
}

// The connection watcher notes a download's progress while every allocation
// of the server's threads fails, and goes on: the download keeps its place
// in the index, so once its client stops reading it is the one that makes
// room for a newcomer.
TEST(HttpServer, TheConnectionWatcherGoesOnWithoutMemoryAndKeepsItsIndexWhole) {
  namespace fa = failing_allocations;
  CappedServer capped(1);
  ASSERT_TRUE(capped.server.isRunning());
  CHttpServer& server = capped.server;
  const uint16_t port = server.boundPort();
  auto advanceTo = [&](int64_t ms) {
    capped.now = ms;
    watchedPasses(server, 3);
  };
  MovingDownload moving(port, "/big.bin", 10);
  for (int i = 0; i < 2000 && moving.received() < 4 * CHttpServer::kProgressBytes; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(moving.received(), 4 * CHttpServer::kProgressBytes);
  fa::failOnOtherThreads();
  advanceTo(500);  // it moved: its place in the index moves too
  moving.pause();
  advanceTo(600);  // what still fits its buffers is taken by then
  fa::disarm();
  EXPECT_FALSE(moving.ended());
  advanceTo(600 + CHttpServer::kMovingWithinMs + 500);
  const int newcomer = dripping(port, 11);
  EXPECT_TRUE(closedByServer(moving.fd(), 10000)) << "the download that stopped did not make room";
  EXPECT_FALSE(closedByServer(newcomer, 0)) << "the newcomer was turned away";
  ::close(newcomer);
}

// A pass of the connection watcher that throws (here its clock) is dropped
// with a line, at most one a minute, and the watch goes on.
TEST(HttpServer, AWatcherPassThatThrowsIsDroppedAndTheWatchGoesOn) {
  CappedServer capped(4);
  ASSERT_TRUE(capped.server.isRunning());
  CHttpServer& server = capped.server;
  const int drip = dripping(server.boundPort());
  for (int i = 0; i < 1000 && server.openConnections() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(server.openConnections(), 1u);
  SharedConsole console;
  CapturedStandardOutput captured(console);
  std::atomic<bool> throwing{true};
  server.steadyClock = [&, clock = std::move(server.steadyClock)] {
    if (throwing) throw std::bad_alloc();
    return clock();
  };
  watchedPasses(server, 3);
  throwing = false;
  capped.now = CHttpServer::kHeaderDeadlineMs;
  EXPECT_TRUE(closedByServer(drip, 10000)) << "the watcher no longer cuts a header past its deadline";
  ::close(drip);
  server.stop();
  EXPECT_EQ(console.count("Download server: not enough memory; a pass of the connection watcher is dropped\n"), 1u)
      << console.text();
}
