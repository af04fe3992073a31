#pragma once
// The HTTP download server: protected mounts that stream files to holders of
// a download token, an open mount, "GET /ping", a per-address connection limit
// decided before anything is read from a connection, and byte ranges (206).
// It runs on libmicrohttpd's internal thread pool.
//
// Descriptors: an open connection holds its socket and, while it sends a
// file, one descriptor of that file (the kernel sends it with sendfile). The
// cap on open connections follows from the descriptors the process may
// hold: start() raises the soft limit towards the hard one as far as the
// cap of kMaxConnections needs, keeps kReservedDescriptors for the rest of
// the server (its sockets, bans.json, scripts, logs, the content cache) and
// lets the library hold a quarter more sockets than the cap (8 at least),
// so that a newcomer can come in and take another's place. Two descriptors per
// socket then never run out; a file that still cannot be opened is answered
// 503, and running out is reported at most once a minute.
//
// Slow clients: at most kMaxConnectionsPerAddress connections of one address
// are open at once, and a request must have sent its whole header within
// the header deadline of its connection's start (or of the previous response
// on a kept-alive connection); a client that drips its header byte by byte
// is cut off then, however steadily it sends. While more than half of the
// cap is open the deadline shrinks with the load, from kHeaderDeadlineMs to
// kMinHeaderDeadlineMs at the cap. Past the cap a newcomer takes the place
// of the connection that has been quiet longest (no kProgressBytes taken by
// its client since then, counted from its start): a dripping header or a
// download read slowly. A download that moves (its client took
// kProgressBytes within the last kMovingWithinMs) is spared as long as
// another may go. When every other connection moves, the holder with the
// most places gives one up (its quietest): the token, or else the address,
// with the most open connections, so that no one holder keeps newcomers
// out; only when each holds a single place is the newcomer turned away. An
// address whose connection was cut to make room may not take another's
// place for kMadeRoomMs: while the cap is reached, its new connections are
// turned away before anything is read, so slow clients that come back at
// once do not keep the others moving.
//
// Holders: one token sends at most kMaxDownloadsPerToken files at once (a
// client fetches its files one or a few at a time); a request past that is
// answered 429 with "Retry-After" and the connection is closed.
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
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/report_pace.h"
#include "platform/file_identity.h"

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

// An open file, closed with its owner.
class HttpFile {
public:
  HttpFile() = default;
  explicit HttpFile(int fd) : fd_(fd) {}
  HttpFile(HttpFile&& other) noexcept : fd_(other.release()) {}
  HttpFile& operator=(HttpFile&& other) noexcept;
  ~HttpFile() { reset(); }
  HttpFile(const HttpFile&) = delete;
  HttpFile& operator=(const HttpFile&) = delete;

  int get() const { return fd_; }
  int release();  // the caller owns the descriptor from here on
  void reset();
  explicit operator bool() const { return fd_ >= 0; }

private:
  int fd_ = -1;
};

struct HttpResponse {
  int status = -1;  // -1: none set (200, or 206 for a served range)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A body that is a whole regular file, sent by the kernel.
  HttpFile file;
  uint64_t contentLength = 0;

  void setHeader(const std::string& name, const std::string& value);  // replaces
  void setContent(std::string text, const std::string& contentType);
  void setFile(HttpFile f, uint64_t length);
  // Whom a protected file is sent for: the request's credential.
  std::string holder;
};

class CHttpServer {
public:
  static constexpr unsigned kMaxConnectionsPerAddress = 32;
  // Files sent at once for one token (the credential of a protected mount).
  static constexpr unsigned kMaxDownloadsPerToken = 8;
  static constexpr int kRetryAfterSeconds = 1;
  // The cap on open connections when the descriptors allow it.
  static constexpr unsigned kMaxConnections = 1000;
  static constexpr unsigned kReservedDescriptors = 128;
  static constexpr int64_t kHeaderDeadlineMs = 10000;
  static constexpr int64_t kMinHeaderDeadlineMs = 1000;
  static constexpr uint64_t kProgressBytes = 16 * 1024;
  static constexpr int64_t kMovingWithinMs = 1000;
  static constexpr int64_t kMadeRoomMs = 10000;
  // A response that has had nothing to send for this long is stuck (its
  // file shrank under it) and is cut off.
  static constexpr int64_t kStuckMs = 2000;
  // Running out of descriptors, and failures for want of memory, are
  // reported at most once in this many seconds each.
  static constexpr int64_t kReportPeriodSeconds = 60;

  // The sockets the library may hold with the cap `cap`.
  static unsigned socketsFor(unsigned cap);
  // The descriptors the cap `cap` needs: a socket and a file for each of
  // those sockets, and the reserve.
  static uint64_t descriptorsFor(unsigned cap);
  // The largest cap, at most kMaxConnections and at least 1, that
  // `descriptors` allow.
  static unsigned connectionCapFor(uint64_t descriptors);
  // The header deadline while `open` connections are open under the cap.
  static int64_t headerDeadlineMs(size_t open, size_t cap);

  using Hook = std::function<bool(const HttpRequest&, HttpResponse&)>;
  using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;
  // Told of each file a protected mount is about to send, the open file in
  // the response and its holder set; on the library's threads.
  using Served = std::function<void(const HttpRequest&, const HttpResponse&)>;

  struct MountEntry {
    std::string prefix;
    std::string directory;
    Hook hook;
    Served served;
  };
  struct FoundFile {
    std::string path;
    std::string resolvedPath;
    Hook hook;
    Served served;
  };

  CHttpServer();
  ~CHttpServer();  // stops a running server
  CHttpServer(const CHttpServer&) = delete;
  CHttpServer& operator=(const CHttpServer&) = delete;

  // Accepted connections per address per 60 seconds; 0 means no limit and a
  // negative limit is never exceeded. Set before start().
  void setRateLimit(int32_t limit);
  // A cap below what the descriptors allow (tests reach it with a few
  // connections). Set before start().
  void setConnectionCap(unsigned cap);
  // False (nothing added) when the directory does not exist or the prefix
  // does not start with "/"; an empty prefix counts as "/". Files go from
  // their descriptor to the socket in the kernel, through no buffer of
  // ours, so a mount has no chunk size.
  bool setProtectedMountPoint(const std::string& prefix, const std::string& directory, Hook hook,
                              Served served = nullptr);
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
  // The cap in force since the last start.
  unsigned connectionCap() const { return cap_; }
  // Open connections that are not being cut off.
  size_t openConnections();
  // Addresses still waiting after they had to make room.
  size_t waitingAddresses();
  // How many passes the connection watcher has made: a test waits on it for
  // the watcher to have seen a moment it set.
  uint64_t watchPasses() const { return watchPasses_.load(); }
  // Files being sent for the token `authorization` ("Bearer <token>").
  size_t downloadsOf(const std::string& authorization);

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
  // Where `requestPath` leads in the folder of a mount at `prefix`, found
  // from the text alone ("." and ".." applied, runs of "/" collapsed), with
  // no hook; nothing when the path lies outside the prefix or climbs above
  // it. Every mount joins its folder and a request path here.
  static std::optional<FoundFile> inMount(const std::string& prefix, const std::string& directory,
                                          const std::string& requestPath);
  void handleFile(const FoundFile& found, HttpRequest& req, HttpResponse& res);

  // Wall-clock seconds for the rate limit and the reports, and steady
  // milliseconds for the deadlines and the quiet times; tests replace them.
  std::function<int64_t()> wallClock;
  std::function<int64_t()> steadyClock;
  // Where warnings go (running out of descriptors); called on the
  // library's threads. Set before start().
  std::function<void(const std::string&)> onWarning;
  // Told of each request answered 404, with the path asked for (a file that
  // may have been removed); called on the library's threads, and must not
  // throw. Set before start().
  std::function<void(const std::string& path)> onNotFound;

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
    std::string address;
    bool awaiting = true;
    bool cut = false;  // shut down; its close is still to be reported
    int64_t sinceMs = 0;  // start of the wait for the header
    // Progress: the bytes its client had taken when it last took
    // kProgressBytes more, and when that was (its start before).
    uint64_t ackedAtMark = 0;
    int64_t quietSinceMs = 0;
    bool moved = false;  // it has taken kProgressBytes at least once
    // The response's last look: bytes taken, and since when nothing was
    // left to send without anything more being taken (0: not so).
    uint64_t ackedLast = 0;
    int64_t idleSinceMs = 0;
    // The credential of the protected file it sends, while it sends it.
    std::string holder;
  };

  friend struct HttpServerCallbacks;
  void connectionStarted(MHD_Connection* connection, int fd, std::string address);
  void connectionClosed(MHD_Connection* connection);
  void headerReceived(MHD_Connection* connection);
  void requestCompleted(MHD_Connection* connection);
  // Every quarter second a pass: cuts off the connections past the header
  // deadline and stuck responses, and notes the progress of the others.
  void watchConnections();
  void watchPass();
  // Looks at the socket of a connection that is answering; false when its
  // response is stuck. Under openMutex_.
  bool noteProgress(const MHD_Connection* connection, OpenConnection& open, int64_t now);
  // Shuts the connection's socket down; the library then closes it. Under
  // openMutex_.
  void cut(const MHD_Connection* connection, OpenConnection& open);
  // Past the cap: cuts the connection other than the newcomer that has been
  // quiet longest; when all others move, the quietest of the holder with
  // the most places; the newcomer when each holds one. Under openMutex_.
  void makeRoom(const MHD_Connection* newcomer);
  // The connection counts as sending a file for `holder`; false (nothing
  // counted) when that holder has reached kMaxDownloadsPerToken.
  bool claimDownload(const MHD_Connection* connection, const std::string& holder);
  // Its file is done or it is cut. Under openMutex_.
  void releaseDownload(OpenConnection& open);
  // Whether the address must wait before it may take another's place, and
  // every place is taken.
  bool waitsForRoom(const std::string& address);
  // A file could not be opened for want of descriptors.
  void noteExhaustion();
  // What the library's threads or the watcher could not do (memory short,
  // most often): `why` and `outcome` in a line that needs no memory, at
  // most one a kReportPeriodSeconds.
  void reportFailure(const char* why, const char* outcome) noexcept;
  void stopWatcher();
  bool baseRouting(const HttpRequest& req, HttpResponse& res);
  // Puts the file at `path` into the response; 503 when it is there but
  // cannot be opened; false when it is no regular file.
  bool serveFile(const std::string& path, const std::string& contentType, HttpResponse& res);
  // Builds the request, routes it and queues the answer; an MHD result.
  int answer(MHD_Connection* connection, const char* url, const char* method);

  std::vector<MountEntry> protectedMounts_;
  std::vector<std::pair<std::string, std::string>> publicMounts_;
  std::map<std::string, Handler> getHandlers_;
  int32_t rateLimit_ = 0;
  unsigned requestedCap_ = kMaxConnections;
  unsigned cap_ = 0;
  uint64_t descriptorLimit_ = 0;

  mutable std::mutex mutex_;  // blocked addresses, counters, reports
  std::set<std::string> blocked_;
  std::map<std::string, Counter> counters_;
  int64_t lastPrune_ = 0;
  ReportPace exhaustionPace_{kReportPeriodSeconds};
  ReportPace failurePace_{kReportPeriodSeconds};

  std::mutex openMutex_;  // open connections and the watcher's stop flag
  std::condition_variable watchWake_;
  std::unordered_map<const MHD_Connection*, OpenConnection> open_;
  size_t cutOpen_ = 0;  // entries of open_ that are cut
  // The entries of open_ that are not cut, quietest first.
  using QuietIndex = std::set<std::pair<int64_t, const MHD_Connection*>>;
  QuietIndex byQuiet_;
  // Connections that are not cut, per address, and those sending a
  // protected file, per credential.
  std::unordered_map<std::string, unsigned> perAddress_;
  std::unordered_map<std::string, unsigned> perHolder_;
  // Addresses whose connection was cut to make room, and until when.
  std::unordered_map<std::string, int64_t> madeRoom_;
  bool watching_ = false;
  std::thread watcher_;
  std::atomic<uint64_t> watchPasses_{0};

  MHD_Daemon* daemon_ = nullptr;
  uint16_t boundPort_ = 0;
  mutable std::mutex errorMutex_;  // the library reports from its own threads too
  std::string lastMessage_;
  std::string startError_;
};

// The download tokens of clients that may fetch the protected cache, and
// which script archive each was sent last, shared by the connection handlers
// (main thread) and the HTTP workers.
class DownloaderAuthorization {
public:
  bool add(const std::string& token);
  void remove(const std::string& token);
  bool contains(const std::string& token) const;
  // "Authorization: Bearer <token>" with a registered token; otherwise the
  // response gets 401 (missing or malformed header) or 403 (unknown token).
  bool authorize(const HttpRequest& req, HttpResponse& res) const;
  // The archive file sent for a token; nothing for a token not registered.
  // Allocates nothing.
  void noteArchiveSent(std::string_view token, const platform::FileIdentity& file);
  // Drops the token; false when it was not registered, else `sent` is the
  // archive file sent for it last (none: all zero).
  bool take(const std::string& token, platform::FileIdentity& sent);

private:
  mutable std::mutex mutex_;
  std::map<std::string, platform::FileIdentity, std::less<>> tokens_;
};

// The hook of the protected mounts: a valid token, and the script archive
// only once one was built (503 before).
bool downloadAccessCheck(const DownloaderAuthorization& auth, const std::atomic<bool>& dataArchiveReady,
                         const HttpRequest& req, HttpResponse& res);
// The served hook of the script archive's mount: notes which data.bin file
// the request's token is sent.
void noteArchiveServed(DownloaderAuthorization& auth, const HttpRequest& req, const HttpResponse& res);
// "GET /ping": 200, "OK", text/plain.
void handlePing(const HttpRequest& req, HttpResponse& res);
