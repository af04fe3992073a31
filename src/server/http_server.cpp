#include "server/http_server.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/guarded.h"
#include "foundation/logger.h"

namespace {

constexpr int64_t kRateWindowSeconds = 60;
constexpr unsigned kConnectionTimeoutSeconds = 15;
// The scheme of a download token's credential.
constexpr std::string_view kBearer = "Bearer ";

// Idle connections are cheap with epoll; what bounds them is the number of
// descriptors a process may hold. The soft limit is raised up to `wanted`
// where the hard limit allows; the result is the soft limit then in force.
uint64_t raiseDescriptorLimit(uint64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y)) return false;
  }
  return true;
}

// Opening a file to send it: a regular file, a path that is something
// else (a folder) or nothing, or a file that exists and cannot be opened now.
enum class Opened { File, NotAFile, Failed };
Opened openFile(const std::string& path, HttpFile& file, uint64_t& size, int& error) {
  error = 0;
  HttpFile f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!f) {
    error = errno;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? Opened::Failed : Opened::NotAFile;
  }
  if (::fstat(f.get(), &st) != 0) {
    error = errno;
    return Opened::Failed;
  }
  if (!S_ISREG(st.st_mode)) return Opened::NotAFile;
  size = static_cast<uint64_t>(st.st_size);
  file = std::move(f);
  return Opened::File;
}

// Lexically resolves "." and ".." and collapses runs of "/"; false when the
// path climbs above its root.
bool normalizeSubPath(const std::string& sub, std::string& out) {
  std::vector<std::string_view> parts;
  std::string_view rest(sub);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  out = "/";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += '/';
    out += parts[i];
  }
  return true;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string addressText(const sockaddr* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr == nullptr) return std::string();
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf)) != nullptr) return buf;
  } else if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf)) != nullptr) return buf;
  }
  return std::string();
}

std::string contentTypeFor(const std::string& path) {
  const size_t dot = path.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : path.substr(dot + 1);
  if (ext == "xml") return "application/xml";
  if (ext == "txt") return "text/plain";
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "json") return "application/json";
  return "application/octet-stream";
}

// One "bytes=first-last" range (also "first-" and "-suffix"). Lists of
// ranges and other units are not served as ranges.
enum class RangeResult { None, Satisfiable, Unsatisfiable };
RangeResult parseRange(const std::string& header, uint64_t size, uint64_t& first, uint64_t& length) {
  static constexpr std::string_view kUnit = "bytes=";
  if (header.compare(0, kUnit.size(), kUnit) != 0) return RangeResult::None;
  const std::string spec = header.substr(kUnit.size());
  if (spec.find(',') != std::string::npos) return RangeResult::None;
  const size_t dash = spec.find('-');
  if (dash == std::string::npos) return RangeResult::None;
  const std::string a = spec.substr(0, dash);
  const std::string b = spec.substr(dash + 1);
  // Digits of any count; a number past 64 bits saturates, which still lies
  // beyond every file (a first byte: 416; a last byte or suffix: clamped).
  auto number = [](const std::string& s, uint64_t& v) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
    v = 0;
    for (const char c : s) {
      const auto digit = static_cast<uint64_t>(c - '0');
      v = v > (UINT64_MAX - digit) / 10 ? UINT64_MAX : v * 10 + digit;
    }
    return true;
  };
  uint64_t x = 0, y = 0;
  if (a.empty()) {
    if (!number(b, y)) return RangeResult::None;
    if (y == 0 || size == 0) return RangeResult::Unsatisfiable;
    length = std::min(y, size);
    first = size - length;
    return RangeResult::Satisfiable;
  }
  if (!number(a, x)) return RangeResult::None;
  if (b.empty()) {
    y = size == 0 ? 0 : size - 1;
  } else if (!number(b, y) || y < x) {
    return RangeResult::None;
  }
  if (x >= size) return RangeResult::Unsatisfiable;
  y = std::min(y, size - 1);
  first = x;
  length = y - x + 1;
  return RangeResult::Satisfiable;
}

enum MHD_Result collectHeader(void* cls, enum MHD_ValueKind, const char* key, const char* value) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
  headers->emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

}  // namespace

// ---- Request and response ---------------------------------------------------

bool HttpRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equalsNoCase(h.first, name); });
}

std::string HttpRequest::getHeaderValue(std::string_view name) const {
  for (const auto& h : headers)
    if (equalsNoCase(h.first, name)) return h.second;
  return std::string();
}

void HttpResponse::setHeader(const std::string& name, const std::string& value) {
  headers.erase(std::remove_if(headers.begin(), headers.end(), [&](const auto& h) { return equalsNoCase(h.first, name); }),
                headers.end());
  headers.emplace_back(name, value);
}

void HttpResponse::setContent(std::string text, const std::string& contentType) {
  body = std::move(text);
  file.reset();
  setHeader("Content-Type", contentType);
}

void HttpResponse::setFile(HttpFile f, uint64_t length) {
  file = std::move(f);
  contentLength = length;
  body.clear();
}

HttpFile& HttpFile::operator=(HttpFile&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int HttpFile::release() { return std::exchange(fd_, -1); }

void HttpFile::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---- Server -------------------------------------------------------------------

struct HttpServerCallbacks {
  static void onLibraryMessage(void* cls, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    try {
      std::string line = text;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      static_cast<CHttpServer*>(cls)->noteLibraryMessage(std::move(line));
    } catch (...) {
    }
  }

  static enum MHD_Result onAccept(void* cls, const sockaddr* addr, socklen_t addrLength) {
    auto* server = static_cast<CHttpServer*>(cls);
    bool accepted = false;
    runGuarded([&] { accepted = server->acceptSocket(addr, addrLength); },
               [server](const char* why) { server->reportFailure(why, "a connection is turned away"); });
    return accepted ? MHD_YES : MHD_NO;
  }

  static void onConnection(void* cls, MHD_Connection* connection, void**, enum MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<CHttpServer*>(cls);
    if (code != MHD_CONNECTION_NOTIFY_STARTED) {
      runGuarded([&] { server->connectionClosed(connection); },
                 [server](const char* why) { server->reportFailure(why, "a connection's end is not recorded"); });
      return;
    }
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const int fd = info != nullptr ? info->connect_fd : -1;
    runGuarded(
        [&] {
          const MHD_ConnectionInfo* peer = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
          server->connectionStarted(connection, fd, peer != nullptr ? addressText(peer->client_addr) : std::string());
        },
        [&](const char* why) {
          // Unrecorded, nothing would hold it to the cap or the deadlines.
          if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
          server->reportFailure(why, "a connection is turned away");
        });
  }

  static void onCompleted(void* cls, MHD_Connection* connection, void**, enum MHD_RequestTerminationCode) {
    auto* server = static_cast<CHttpServer*>(cls);
    runGuarded([&] { server->requestCompleted(connection); },
               [server](const char* why) { server->reportFailure(why, "a request's end is not recorded"); });
  }

  static enum MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                   const char*, const char*, size_t* uploadDataSize, void** state) {
    // The first call only announces the headers; any request body is
    // dropped; the answer goes out once the request is complete.
    static int started;
    auto* server = static_cast<CHttpServer*>(cls);
    enum MHD_Result result = MHD_YES;
    runGuarded(
        [&] {
          if (*state == nullptr) {
            *state = &started;
            server->headerReceived(connection);
          } else if (*uploadDataSize != 0) {
            *uploadDataSize = 0;
          } else {
            result = static_cast<enum MHD_Result>(server->answer(connection, url, method));
          }
        },
        [&](const char* why) {
          // No answer could be made (memory short): the connection goes, the
          // library's thread serves the next one.
          server->reportFailure(why, "a request's connection is dropped");
          result = MHD_NO;
        });
    return result;
  }
};

CHttpServer::CHttpServer()
    : wallClock([] { return static_cast<int64_t>(std::time(nullptr)); }), steadyClock(&steadyMs) {}

CHttpServer::~CHttpServer() { stop(); }

size_t CHttpServer::workerPoolSize() {
  const unsigned hw = std::thread::hardware_concurrency();
  return std::max<size_t>(8, hw > 0 ? hw - 1 : 0);
}

void CHttpServer::setRateLimit(int32_t limit) { rateLimit_ = limit; }

void CHttpServer::setConnectionCap(unsigned cap) { requestedCap_ = std::clamp(cap, 1u, kMaxConnections); }

bool CHttpServer::setProtectedMountPoint(const std::string& prefix, const std::string& directory, Hook hook,
                                         Served served) {
  const std::string mount = prefix.empty() ? "/" : prefix;
  if (mount[0] != '/' || !isDirectory(directory)) return false;
  protectedMounts_.push_back(MountEntry{mount, directory, std::move(hook), std::move(served)});
  return true;
}

bool CHttpServer::setMountPoint(const std::string& prefix, const std::string& directory) {
  const std::string mount = prefix.empty() ? "/" : prefix;
  if (mount[0] != '/' || !isDirectory(directory)) return false;
  publicMounts_.emplace_back(mount, directory);
  return true;
}

void CHttpServer::Get(const std::string& path, Handler handler) { getHandlers_[path] = std::move(handler); }

void CHttpServer::noteLibraryMessage(std::string text) {
  // The library cannot accept while the process has no descriptor left.
  const bool exhausted = text.find(std::strerror(EMFILE)) != std::string::npos ||
                         text.find(std::strerror(ENFILE)) != std::string::npos ||
                         text.find("resource limit") != std::string::npos;
  {
    std::lock_guard<std::mutex> lock(errorMutex_);
    lastMessage_ = std::move(text);
  }
  if (exhausted) noteExhaustion();
}

void CHttpServer::noteExhaustion() {
  std::string report;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = wallClock();
    if (!exhaustionPace_.due(now)) return;
    report = "Download server: out of file descriptors (the limit is " + std::to_string(descriptorLimit_) +
             "); files are answered 503 and connections refused until some close";
    if (const uint64_t held = exhaustionPace_.held(); held != 0)
      report += " (" + std::to_string(held) + " more times since the last report)";
    exhaustionPace_.made(now);
  }
  if (onWarning) onWarning(report);
}

void CHttpServer::reportFailure(const char* why, const char* outcome) noexcept {
  uint64_t heldBack = 0;
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = wallClock();
    if (!failurePace_.due(now)) return;
    heldBack = failurePace_.held();
    failurePace_.made(now);
  } catch (...) {
    // no clock: said at once
  }
  g_logger.errorFixed({"Download server: ", why, "; ", outcome, HeldBackText(heldBack).view()});
}

std::string CHttpServer::startError() const {
  std::lock_guard<std::mutex> lock(errorMutex_);
  return startError_;
}

unsigned CHttpServer::socketsFor(unsigned cap) { return cap + std::max(8u, (cap + 3) / 4); }

uint64_t CHttpServer::descriptorsFor(unsigned cap) { return 2 * uint64_t{socketsFor(cap)} + kReservedDescriptors; }

unsigned CHttpServer::connectionCapFor(uint64_t descriptors) {
  unsigned cap = kMaxConnections;
  while (cap > 1 && descriptorsFor(cap) > descriptors) --cap;
  return cap;
}

bool CHttpServer::start(const std::string& host, uint16_t port) {
  if (daemon_ != nullptr) return false;
  {
    std::lock_guard<std::mutex> lock(errorMutex_);
    lastMessage_.clear();
    startError_ = "not a numeric address: " + host;
  }
  sockaddr_storage storage{};
  // A pool of polling threads picks epoll here (idle connections cost no
  // thread), and without TLS the library sends file responses with
  // sendfile. A channel of its own wakes every thread for stop(), which
  // would otherwise wait for a kept-alive connection's time-out.
  unsigned int flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_USE_ERROR_LOG | MHD_USE_ITC;
  auto* in = reinterpret_cast<sockaddr_in*>(&storage);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
  } else if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    flags |= MHD_USE_IPv6;
  } else {
    return false;
  }
  descriptorLimit_ = raiseDescriptorLimit(descriptorsFor(kMaxConnections));
  cap_ = std::min(requestedCap_, connectionCapFor(descriptorLimit_));
  {
    std::lock_guard<std::mutex> lock(openMutex_);
    open_.clear();
    byQuiet_.clear();
    perAddress_.clear();
    perHolder_.clear();
    madeRoom_.clear();
    cutOpen_ = 0;
    watching_ = true;
  }
  watcher_ = std::thread([this] { watchConnections(); });
  daemon_ = MHD_start_daemon(flags, port, &HttpServerCallbacks::onAccept, this, &HttpServerCallbacks::onRequest, this,
                             MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&storage),
                             MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned int>(workerPoolSize()),
                             MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds,
                             MHD_OPTION_PER_IP_CONNECTION_LIMIT, kMaxConnectionsPerAddress,
                             MHD_OPTION_CONNECTION_LIMIT, socketsFor(cap_),
                             MHD_OPTION_NOTIFY_CONNECTION, &HttpServerCallbacks::onConnection, this,
                             MHD_OPTION_NOTIFY_COMPLETED, &HttpServerCallbacks::onCompleted, this,
                             MHD_OPTION_EXTERNAL_LOGGER, &HttpServerCallbacks::onLibraryMessage, this, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    stopWatcher();
    std::lock_guard<std::mutex> lock(errorMutex_);
    startError_ = lastMessage_.empty() ? "unknown reason" : lastMessage_;
    return false;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  boundPort_ = info != nullptr ? info->port : port;
  return true;
}

void CHttpServer::stop() {
  if (daemon_ == nullptr) return;
  stopWatcher();
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  boundPort_ = 0;
}

void CHttpServer::stopWatcher() {
  {
    std::lock_guard<std::mutex> lock(openMutex_);
    watching_ = false;
  }
  watchWake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

int64_t CHttpServer::headerDeadlineMs(size_t open, size_t cap) {
  const size_t calm = cap / 2;
  if (open <= calm) return kHeaderDeadlineMs;
  if (open >= cap) return kMinHeaderDeadlineMs;
  const auto left = static_cast<int64_t>(cap - open);
  return std::max(kMinHeaderDeadlineMs, kHeaderDeadlineMs * left / static_cast<int64_t>(cap - calm));
}

size_t CHttpServer::openConnections() {
  std::lock_guard<std::mutex> lock(openMutex_);
  return open_.size() - cutOpen_;
}

size_t CHttpServer::waitingAddresses() {
  std::lock_guard<std::mutex> lock(openMutex_);
  return madeRoom_.size();
}

size_t CHttpServer::downloadsOf(const std::string& authorization) {
  std::lock_guard<std::mutex> lock(openMutex_);
  const auto it = perHolder_.find(authorization);
  return it == perHolder_.end() ? 0 : it->second;
}

void CHttpServer::connectionStarted(MHD_Connection* connection, int fd, std::string address) {
  std::lock_guard<std::mutex> lock(openMutex_);
  OpenConnection open;
  open.fd = fd;
  open.address = std::move(address);
  open.sinceMs = steadyClock();
  open.quietSinceMs = open.sinceMs;
  // Its records are made whole or not at all, whichever finds no memory:
  // its entry in the index is made aside, put in once the rest is made.
  QuietIndex aside;
  aside.emplace(open.quietSinceMs, connection);
  const auto [it, made] = open_.insert_or_assign(connection, std::move(open));
  try {
    ++perAddress_[it->second.address];
  } catch (...) {
    open_.erase(it);
    throw;
  }
  byQuiet_.insert(aside.extract(aside.begin()));
  if (open_.size() - cutOpen_ > cap_) makeRoom(connection);
}

namespace {

void uncount(std::unordered_map<std::string, unsigned>& counts, const std::string& key) {
  const auto it = counts.find(key);
  if (it != counts.end() && --it->second == 0) counts.erase(it);
}

}  // namespace

void CHttpServer::connectionClosed(MHD_Connection* connection) {
  std::lock_guard<std::mutex> lock(openMutex_);
  if (auto it = open_.find(connection); it != open_.end()) {
    OpenConnection& open = it->second;
    if (open.cut) {
      --cutOpen_;
    } else {
      byQuiet_.erase({open.quietSinceMs, connection});
      uncount(perAddress_, open.address);
      releaseDownload(open);
    }
    open_.erase(it);
  }
}

bool CHttpServer::claimDownload(const MHD_Connection* connection, const std::string& holder) {
  std::lock_guard<std::mutex> lock(openMutex_);
  const auto it = open_.find(connection);
  // A connection that is cut sends nothing more; it holds no place.
  if (it == open_.end() || it->second.cut) return true;
  releaseDownload(it->second);
  // Counted only once it is recorded whom for: a copy or a place that
  // finds no memory counts nothing.
  std::string copy = holder;
  unsigned& sending = perHolder_[holder];
  if (sending >= kMaxDownloadsPerToken) return false;
  ++sending;
  it->second.holder = std::move(copy);
  return true;
}

void CHttpServer::releaseDownload(OpenConnection& open) {
  if (open.holder.empty()) return;
  uncount(perHolder_, open.holder);
  open.holder.clear();
}

void CHttpServer::cut(const MHD_Connection* connection, OpenConnection& open) {
  // The connection's own thread then reads the end and closes it; the
  // socket stays open until its close is reported, which waits for
  // openMutex_, so the descriptor cannot belong to anything else here.
  if (open.cut || open.fd < 0) return;
  ::shutdown(open.fd, SHUT_RDWR);
  byQuiet_.erase({open.quietSinceMs, connection});
  uncount(perAddress_, open.address);
  releaseDownload(open);
  open.cut = true;
  open.awaiting = false;
  ++cutOpen_;
}

void CHttpServer::makeRoom(const MHD_Connection* newcomer) {
  const int64_t now = steadyClock();
  // Downloads that move sit among the last, the newcomer is the last. While
  // looking for one that does not move, note the quietest of the holder
  // with the most places, in case all move.
  const MHD_Connection* victim = nullptr;
  const MHD_Connection* ofLargest = newcomer;
  unsigned largest = 1;
  for (const auto& [quietSince, connection] : byQuiet_) {
    if (connection == newcomer) continue;
    const OpenConnection& open = open_.at(connection);
    if (!open.moved || now - quietSince >= kMovingWithinMs) {
      victim = connection;
      break;
    }
    unsigned places = perAddress_.at(open.address);
    if (!open.holder.empty()) places = std::max(places, perHolder_.at(open.holder));
    if (places > largest) {
      largest = places;
      ofLargest = connection;
    }
  }
  if (victim == nullptr) victim = ofLargest;
  OpenConnection& cutOff = open_.at(victim);
  // The cap holds whatever memory is left; only the wait may be missed.
  if (victim != newcomer) runGuarded([&] { madeRoom_[cutOff.address] = now + kMadeRoomMs; }, [](const char*) {});
  cut(victim, cutOff);
}

bool CHttpServer::waitsForRoom(const std::string& address) {
  std::lock_guard<std::mutex> lock(openMutex_);
  if (open_.size() - cutOpen_ < cap_) return false;
  const auto it = madeRoom_.find(address);
  return it != madeRoom_.end() && steadyClock() < it->second;
}

void CHttpServer::headerReceived(MHD_Connection* connection) {
  std::lock_guard<std::mutex> lock(openMutex_);
  if (auto it = open_.find(connection); it != open_.end()) {
    it->second.awaiting = false;
    it->second.idleSinceMs = 0;
  }
}

void CHttpServer::requestCompleted(MHD_Connection* connection) {
  // A kept-alive connection waits for its next header, with a new deadline.
  std::lock_guard<std::mutex> lock(openMutex_);
  if (auto it = open_.find(connection); it != open_.end()) {
    it->second.awaiting = true;
    it->second.sinceMs = steadyClock();
    releaseDownload(it->second);
  }
}

bool CHttpServer::noteProgress(const MHD_Connection* connection, OpenConnection& open, int64_t now) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(open.fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_notsent_bytes) + sizeof info.tcpi_notsent_bytes)
    return true;
  const uint64_t acked = info.tcpi_bytes_acked;
  if (acked - open.ackedAtMark >= kProgressBytes) {
    // Its entry moves to its new place: no memory is needed, none can be
    // refused.
    auto entry = byQuiet_.extract({open.quietSinceMs, connection});
    entry.value().first = now;
    byQuiet_.insert(std::move(entry));
    open.ackedAtMark = acked;
    open.quietSinceMs = now;
    open.moved = true;
  }
  // Nothing left in the socket and nothing more taken: the library has
  // nothing to send although the response is not done, which happens when
  // the file shrank under it (the kernel then sends nothing more).
  const bool drained = info.tcpi_unacked == 0 && info.tcpi_notsent_bytes == 0 && acked == open.ackedLast;
  open.ackedLast = acked;
  if (!drained) {
    open.idleSinceMs = 0;
    return true;
  }
  if (open.idleSinceMs == 0) open.idleSinceMs = now;
  return now - open.idleSinceMs < kStuckMs;
}

void CHttpServer::watchConnections() {
  std::unique_lock<std::mutex> lock(openMutex_);
  while (watching_) {
    watchWake_.wait_for(lock, std::chrono::milliseconds(250));
    // A pass that fails is dropped; the next comes a quarter second later.
    runGuarded([this] { watchPass(); },
               [this](const char* why) { reportFailure(why, "a pass of the connection watcher is dropped"); });
    ++watchPasses_;
  }
}

void CHttpServer::watchPass() {
  const int64_t now = steadyClock();
  const int64_t deadline = headerDeadlineMs(open_.size() - cutOpen_, cap_);
  for (auto it = madeRoom_.begin(); it != madeRoom_.end();) it = now < it->second ? std::next(it) : madeRoom_.erase(it);
  for (auto& [connection, open] : open_) {
    if (open.cut) continue;
    if (open.awaiting ? now - open.sinceMs >= deadline : !noteProgress(connection, open, now)) cut(connection, open);
  }
}

bool CHttpServer::addBlockedAddress(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  return blocked_.insert(address).second;
}

void CHttpServer::eraseBlockedAddress(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  blocked_.erase(address);
}

bool CHttpServer::isBlocked(const std::string& address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return blocked_.count(address) != 0;
}

bool CHttpServer::isRateLimited(const std::string& address) {
  // Several pool threads accept at once, so the counters are locked too.
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t now = wallClock();
  Counter& c = counters_[address];
  if (static_cast<uint64_t>(now - c.windowStart) >= static_cast<uint64_t>(kRateWindowSeconds)) {
    c.count = 0;
    c.windowStart = now;
  }
  ++c.count;
  const bool limited = c.count > static_cast<uint32_t>(rateLimit_);
  // A counter whose window has ended acts like no counter: drop those now
  // and then, so the map holds only addresses seen in the last minutes.
  if (static_cast<uint64_t>(now - lastPrune_) >= static_cast<uint64_t>(kRateWindowSeconds)) {
    lastPrune_ = now;
    for (auto it = counters_.begin(); it != counters_.end();) {
      if (static_cast<uint64_t>(now - it->second.windowStart) >= static_cast<uint64_t>(kRateWindowSeconds))
        it = counters_.erase(it);
      else
        ++it;
    }
  }
  return limited;
}

size_t CHttpServer::counterCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_.size();
}

bool CHttpServer::acceptSocket(const sockaddr* addr, unsigned addrLength) {
  (void)addrLength;
  const std::string address = addressText(addr);
  if (isBlocked(address)) return false;
  if (rateLimit_ != 0 && isRateLimited(address)) return false;
  return !waitsForRoom(address);
}

std::optional<CHttpServer::FoundFile> CHttpServer::inMount(const std::string& prefix, const std::string& directory,
                                                          const std::string& requestPath) {
  if (requestPath.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string resolved;
  if (!normalizeSubPath("/" + requestPath.substr(prefix.size()), resolved)) return std::nullopt;
  // The lexical result is used, so a symbolic link cannot lead ".." out.
  std::string full = directory;
  if (!full.empty() && full.back() == '/') full.pop_back();
  full += resolved;
  return FoundFile{std::move(full), std::move(resolved), nullptr, nullptr};
}

std::optional<CHttpServer::FoundFile> CHttpServer::findFile(const std::string& requestPath) const {
  for (const auto& mount : protectedMounts_) {
    auto found = inMount(mount.prefix, mount.directory, requestPath);
    struct stat st {};
    if (!found || ::stat(found->path.c_str(), &st) != 0) continue;
    found->hook = mount.hook;
    found->served = mount.served;
    return found;
  }
  return std::nullopt;
}

void CHttpServer::handleFile(const FoundFile& found, HttpRequest& req, HttpResponse& res) {
  req.resolvedPath = found.resolvedPath;
  if (found.hook && !found.hook(req, res)) return;
  if (!serveFile(found.path, "application/octet-stream", res)) res.status = 404;
  // The hook let the credential in: the file is sent for its holder.
  if (found.hook && res.file) res.holder = req.getHeaderValue("Authorization");
  if (found.served && res.file) found.served(req, res);
}

bool CHttpServer::serveFile(const std::string& path, const std::string& contentType, HttpResponse& res) {
  HttpFile file;
  uint64_t size = 0;
  int error = 0;
  switch (openFile(path, file, size, error)) {
    case Opened::NotAFile:
      return false;
    case Opened::Failed:
      // It is there: the client may try again later.
      if (outOfDescriptors(error)) noteExhaustion();
      res.status = 503;
      return true;
    case Opened::File:
      break;
  }
  res.setHeader("Content-Type", contentType);
  res.setFile(std::move(file), size);
  return true;
}

bool CHttpServer::baseRouting(const HttpRequest& req, HttpResponse& res) {
  if (req.method != "GET" && req.method != "HEAD") return false;
  for (const auto& [prefix, directory] : publicMounts_) {
    const auto found = inMount(prefix, directory, req.path);
    if (!found) continue;
    std::string full = found->path;
    if (req.path.back() == '/') full += found->resolvedPath.size() > 1 ? "/index.html" : "index.html";
    if (serveFile(full, contentTypeFor(full), res)) return true;
  }
  const auto it = getHandlers_.find(req.path);
  if (it == getHandlers_.end()) return false;
  it->second(req, res);
  return true;
}

bool CHttpServer::routing(HttpRequest& req, HttpResponse& res) {
  if (auto found = findFile(req.path)) {
    handleFile(*found, req, res);
    return true;
  }
  return baseRouting(req, res);
}

int CHttpServer::answer(MHD_Connection* connection, const char* url, const char* method) {
  HttpRequest req;
  HttpResponse res;
  int status = 200;
  try {
    req.method = method ? method : "";
    req.path = url ? url : "";
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info != nullptr) req.remoteAddress = addressText(info->client_addr);
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &collectHeader, &req.headers);
    if (!routing(req, res)) {
      res = HttpResponse();
      res.status = 404;
    }
  } catch (...) {
    reportFailure(caughtExceptionText(), "a request is answered 500");
    res = HttpResponse();
    res.status = 500;
  }
  // One holder may not take every place: past its share it is told to
  // come back, and the connection goes.
  if (res.file && !res.holder.empty() && !claimDownload(connection, res.holder)) {
    res = HttpResponse();
    res.status = MHD_HTTP_TOO_MANY_REQUESTS;
    res.setHeader("Retry-After", std::to_string(kRetryAfterSeconds));
    res.setHeader("Connection", "close");
  }
  if (res.status >= 0) status = res.status;
  if (status == MHD_HTTP_NOT_FOUND && onNotFound) onNotFound(req.path);

  MHD_Response* response = nullptr;
  if (res.file) {
    uint64_t first = 0;
    uint64_t length = res.contentLength;
    RangeResult range = RangeResult::None;
    if (res.status < 0) range = parseRange(req.getHeaderValue("Range"), res.contentLength, first, length);
    if (range == RangeResult::Unsatisfiable) {
      status = MHD_HTTP_RANGE_NOT_SATISFIABLE;
      res.setHeader("Content-Range", "bytes */" + std::to_string(res.contentLength));
      length = 0;
    } else if (range == RangeResult::Satisfiable) {
      status = MHD_HTTP_PARTIAL_CONTENT;
      res.setHeader("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(first + length - 1) +
                                         "/" + std::to_string(res.contentLength));
    }
    res.setHeader("Accept-Ranges", "bytes");
    if (length == 0) {
      response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    } else {
      // The response owns the descriptor from here on and closes it when
      // the library is done with it.
      response = MHD_create_response_from_fd_at_offset64(length, res.file.get(), first);
      if (response != nullptr) {
        res.file.release();
      } else {
        status = MHD_HTTP_INTERNAL_SERVER_ERROR;
        res.headers.clear();
      }
    }
  }
  if (response == nullptr)
    response = MHD_create_response_from_buffer(res.body.size(), res.body.data(), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  for (const auto& [name, value] : res.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  const enum MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned int>(status), response);
  MHD_destroy_response(response);
  return queued;
}

// ---- Download tokens ------------------------------------------------------------

bool DownloaderAuthorization::add(const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  return tokens_.emplace(token, platform::FileIdentity{}).second;
}

void DownloaderAuthorization::remove(const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  tokens_.erase(token);
}

bool DownloaderAuthorization::contains(const std::string& token) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tokens_.count(token) != 0;
}

void DownloaderAuthorization::noteArchiveSent(std::string_view token, const platform::FileIdentity& file) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (const auto it = tokens_.find(token); it != tokens_.end()) it->second = file;
}

bool DownloaderAuthorization::take(const std::string& token, platform::FileIdentity& sent) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = tokens_.find(token);
  if (it == tokens_.end()) return false;
  sent = it->second;
  tokens_.erase(it);
  return true;
}

bool DownloaderAuthorization::authorize(const HttpRequest& req, HttpResponse& res) const {
  if (!req.hasHeader("Authorization")) {
    res.status = 401;
    return false;
  }
  const std::string value = req.getHeaderValue("Authorization");
  if (value.empty() || value.compare(0, kBearer.size(), kBearer) != 0) {
    res.status = 401;
    return false;
  }
  if (!contains(value.substr(kBearer.size()))) {
    res.status = 403;
    return false;
  }
  return true;
}

bool downloadAccessCheck(const DownloaderAuthorization& auth, const std::atomic<bool>& dataArchiveReady,
                         const HttpRequest& req, HttpResponse& res) {
  if (!auth.authorize(req, res)) return false;
  // Gate on the resolved file, so "//data.bin" or "/./data.bin" are gated too.
  if (req.resolvedPath == "/data.bin" && !dataArchiveReady.load()) {
    res.status = 503;
    return false;
  }
  return true;
}

void noteArchiveServed(DownloaderAuthorization& auth, const HttpRequest& req, const HttpResponse& res) {
  const std::string_view holder = res.holder;
  if (req.resolvedPath != "/data.bin" || holder.compare(0, kBearer.size(), kBearer) != 0) return;
  auth.noteArchiveSent(holder.substr(kBearer.size()), platform::fileIdentity(res.file.get()));
}

void handlePing(const HttpRequest&, HttpResponse& res) { res.setContent("OK", "text/plain"); }
