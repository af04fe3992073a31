#pragma once
// The HTTP download server: protected mounts that stream files to holders of
// a download token, an open mount, "GET /ping", a per-address connection limit
// decided before anything is read from a connection, and byte ranges (206).
// It runs on libmicrohttpd's internal thread pool.
//
// Slow clients: at most kMaxConnectionsPerAddress connections of one address
// are open at once, and a request must have sent its whole header within
// kHeaderDeadlineMs of its connection's start (or of the previous response on
// a kept-alive connection); a client that drips its header byte by byte is
// cut off then, however steadily it sends. Many addresses together cannot
// crowd others out: idle connections cost no thread (epoll), and past
// kMaxConnections a new connection evicts the one that has waited longest
// for its header. While more than half of kMaxConnections are open the
// header deadline shrinks with the load, to kMinHeaderDeadlineMs at the cap.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

struct sockaddr;
struct MHD_Daemon;
struct MHD_Connection;

struct HttpRequest {
  std::string method;
  std::string path;           // decoded, without the query string
  std::string remoteAddress;  // numeric host text of the peer
  std::vector<std::pair<std::string, std::string>> headers;
  // Inside a protected mount: the path below the mount with "." and ".."
  // applied and runs of "/" collapsed ("/data.bin" for "//x/../data.bin").
  std::string resolvedPath;

  bool hasHeader(std::string_view name) const;  // names compare without case
  // The first value of the header, or "".
  std::string getHeaderValue(std::string_view name) const;
};

// Reads the bytes of a streamed response body on the worker threads.
class HttpContentSource {
public:
  virtual ~HttpContentSource() = default;
  // Copies up to `max` bytes from `offset` into `out`; returns the count,
  // 0 when the data ends early, -1 on an error.
  virtual int64_t read(uint64_t offset, char* out, size_t max) = 0;
  // A source that is one open regular file hands its descriptor over here,
  // so the kernel sends the file straight to the socket; -1 otherwise. The
  // caller owns a descriptor it gets.
  virtual int releaseFile() { return -1; }
};

struct HttpResponse {
  int status = -1;  // -1: none set (200, or 206 for a served range)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A streamed body of known length; read in pieces of at most blockSize.
  std::unique_ptr<HttpContentSource> source;
  uint64_t contentLength = 0;
  size_t blockSize = 0;

  void setHeader(const std::string& name, const std::string& value);  // replaces
  void setContent(std::string text, const std::string& contentType);
  void setContentSource(std::unique_ptr<HttpContentSource> src, uint64_t length, size_t block);
};

class CHttpServer {
public:
  static constexpr unsigned kMaxConnectionsPerAddress = 32;
  static constexpr unsigned kMaxConnections = 1000;
  static constexpr int64_t kHeaderDeadlineMs = 10000;
  static constexpr int64_t kMinHeaderDeadlineMs = 1000;
  // The library's own limit on open sockets, above the cap so that a new
  // connection can come in and evict an old one.
  static constexpr unsigned kMaxSockets = 2 * kMaxConnections;

  // The header deadline while `open` connections are open.
  static int64_t headerDeadlineMs(size_t open);

  using Hook = std::function<bool(const HttpRequest&, HttpResponse&)>;
  using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

  struct MountEntry {
    std::string prefix;
    std::string directory;
    uint64_t chunkSize = 0;
    Hook hook;
  };
  struct FoundFile {
    std::string path;
    std::string resolvedPath;
    uint64_t chunkSize = 0;
    Hook hook;
  };

  CHttpServer();
  ~CHttpServer();  // stops a running server
  CHttpServer(const CHttpServer&) = delete;
  CHttpServer& operator=(const CHttpServer&) = delete;

  // Accepted connections per address per 60 seconds; 0 means no limit and a
  // negative limit is never exceeded. Set before start().
  void setRateLimit(int32_t limit);
  // False (nothing added) when the directory does not exist or the prefix
  // does not start with "/"; an empty prefix counts as "/".
  bool setProtectedMountPoint(const std::string& prefix, const std::string& directory, uint64_t chunkSize, Hook hook);
  // The open mount: GET and HEAD of existing files, no token.
  bool setMountPoint(const std::string& prefix, const std::string& directory);
  void Get(const std::string& path, Handler handler);

  // Binds host:port (port 0 picks a free one) and starts the worker pool;
  // false when binding fails, with the reason in startError().
  bool start(const std::string& host, uint16_t port);
  // Why the last start failed, e.g. "Failed to bind to port 80: Permission denied".
  std::string startError() const;
  // The HTTP library's own messages while it runs; start() keeps the last one.
  void noteLibraryMessage(std::string text);
  // Idempotent; also harmless without a start.
  void stop();
  bool isRunning() const { return daemon_ != nullptr; }
  uint16_t boundPort() const { return boundPort_; }

  bool addBlockedAddress(const std::string& address);
  void eraseBlockedAddress(const std::string& address);
  bool isBlocked(const std::string& address) const;
  bool isRateLimited(const std::string& address);
  // How many per-address counters are kept.
  size_t counterCount() const;

  // The accept hook: false refuses the connection before anything is read.
  bool acceptSocket(const sockaddr* addr, unsigned addrLength);
  // Handles every request: protected files first, then the open routes;
  // false when nothing handled it (the answer is then 404).
  bool routing(HttpRequest& req, HttpResponse& res);
  std::optional<FoundFile> findFile(const std::string& requestPath) const;
  void handleFile(const FoundFile& found, HttpRequest& req, HttpResponse& res);

  // Wall-clock seconds for the rate limit; tests replace it.
  std::function<int64_t()> wallClock;

  static size_t workerPoolSize();

private:
  struct Counter {
    uint32_t count = 0;
    int64_t windowStart = 0;
  };

  // One open connection, from its start to its close; `awaiting` while its
  // next request header has not been read in full.
  struct OpenConnection {
    int fd = -1;
    bool awaiting = true;
    bool cut = false;  // shut down; its close is still to be reported
    int64_t sinceMs = 0;
    // The file being sent (a descriptor of its own) and the end of the part
    // sent: a file cut shorter than that ends the transfer.
    int fileFd = -1;
    uint64_t fileEnd = 0;
    void dropFile();
  };

  friend struct HttpServerCallbacks;
  void connectionStarted(MHD_Connection* connection, int fd);
  void connectionClosed(MHD_Connection* connection);
  void headerReceived(MHD_Connection* connection);
  void requestCompleted(MHD_Connection* connection);
  // Keeps `fd` (owned from here on) to watch the size of the file sent.
  void watchFile(MHD_Connection* connection, int fd, uint64_t end);
  // Cuts off, every quarter second, the connections past the header deadline.
  void watchHeaders();
  // Shuts the connection's socket down; the library then closes it. Under
  // openMutex_.
  void cut(OpenConnection& open);
  // Past the cap, cuts the connection other than the newcomer that has
  // waited longest for its header. Under openMutex_.
  void evictOldestWaiting(const MHD_Connection* newcomer);
  void stopWatcher();
  bool baseRouting(const HttpRequest& req, HttpResponse& res);
  // Builds the request, routes it and queues the answer; an MHD result.
  int answer(MHD_Connection* connection, const char* url, const char* method);

  std::vector<MountEntry> protectedMounts_;
  std::vector<std::pair<std::string, std::string>> publicMounts_;
  std::map<std::string, Handler> getHandlers_;
  int32_t rateLimit_ = 0;

  mutable std::mutex mutex_;  // blocked addresses and counters
  std::set<std::string> blocked_;
  std::map<std::string, Counter> counters_;
  int64_t lastPrune_ = 0;

  std::mutex openMutex_;  // open connections and the watcher's stop flag
  std::condition_variable watchWake_;
  std::map<const MHD_Connection*, OpenConnection> open_;
  size_t cutOpen_ = 0;  // entries of open_ that are cut
  bool watching_ = false;
  std::thread watcher_;

  MHD_Daemon* daemon_ = nullptr;
  uint16_t boundPort_ = 0;
  mutable std::mutex errorMutex_;  // the library reports from its own threads too
  std::string lastMessage_;
  std::string startError_;
};

// The download tokens of clients that may fetch the protected cache, shared
// by the connection handlers (main thread) and the HTTP workers.
class DownloaderAuthorization {
public:
  bool add(const std::string& token);
  void remove(const std::string& token);
  bool contains(const std::string& token) const;
  // "Authorization: Bearer <token>" with a registered token; otherwise the
  // response gets 401 (missing or malformed header) or 403 (unknown token).
  bool authorize(const HttpRequest& req, HttpResponse& res) const;

private:
  mutable std::mutex mutex_;
  std::set<std::string> tokens_;
};

// The hook of the protected mounts: a valid token, and the script archive
// only while it is complete (503 otherwise).
bool downloadAccessCheck(const DownloaderAuthorization& auth, const std::atomic<bool>& dataArchiveReady,
                         const HttpRequest& req, HttpResponse& res);
// "GET /ping": 200, "OK", text/plain.
void handlePing(const HttpRequest& req, HttpResponse& res);
