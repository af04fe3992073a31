#include "server/master_server.h"

#include <fmt/format.h>
#include <httplib.h>

#include <exception>
#include <nlohmann/json.hpp>

#include "foundation/guarded.h"
#include "foundation/logger.h"
#include "platform/clock.h"

namespace {

constexpr time_t kConnectTimeoutSec = 5;
constexpr time_t kReadTimeoutSec = 2;

constexpr int kVersionMajor = 0;
constexpr int kVersionMinor = 3;
constexpr int kVersionPatch = 2;

}  // namespace

std::string sanitizeForLog(const std::string& text, size_t maxBytes) {
  size_t n = text.size();
  bool cut = false;
  if (n > maxBytes) {
    n = maxBytes;
    // Back off to the start of a UTF-8 sequence so the line stays readable.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    cut = true;
  }
  std::string out;
  out.reserve(n + 3);
  out.assign(text, 0, n);
  // a remote server must not be able to drive the operator's terminal
  out.resize(maskControlCharacters(out.data(), out.size()));
  if (cut) out += "...";
  return out;
}

MasterServer::MasterServer(SnapshotSource source, uint32_t periodMs)
    : MasterServer(std::move(source), periodMs, Logger::global()) {}

MasterServer::MasterServer(SnapshotSource source, uint32_t periodMs, Logger& log)
    : source_(std::move(source)), periodMs_(periodMs), log_(log) {}

MasterServer::~MasterServer() {
  // Shutting down must not wait out the time-outs of a slow master server.
  if (client_ && announceThread_) client_->stop();
  stop();
  client_.reset();
}

std::string MasterServer::version() {
  return fmt::format("{}.{}.{}", kVersionMajor, kVersionMinor, kVersionPatch);
}

std::string MasterServer::body(const MasterAnnouncement& a, const std::string& version) {
  nlohmann::json j = {
      {"players", a.players},
      {"unique_players", a.uniquePlayers},
      {"max_slots", a.maxSlots},
      {"port", a.port},
      {"hostname", a.hostName},
      {"description", a.description},
      {"version", version},
  };
  // Texts that are not UTF-8 (a host name in a single-byte code page) are
  // sent with replacement characters rather than failing the announcement.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool MasterServer::start(const std::string& masterUrl) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return false;
  }
  // No thread runs here (stop joins it), so the client can be replaced.
  std::unique_ptr<httplib::Client> client;
  try {
    client = std::make_unique<httplib::Client>(masterUrl);
  } catch (const std::exception& e) {
    log_.error("MasterServer: Cannot use master url '", masterUrl, "': ", e.what());
    return false;
  }
  if (!client->is_valid()) {
    log_.error("MasterServer: Cannot use master url '", masterUrl, "'");
    return false;
  }
  client->set_connection_timeout(kConnectTimeoutSec, 0);
  client->set_read_timeout(kReadTimeoutSec, 0);
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  // Never announce to an impostor: the library's default has varied.
  client->enable_server_certificate_verification(true);
#endif
  client_ = std::move(client);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
  }
  announceThread_ = std::make_unique<std::thread>(&MasterServer::run, this);
  return true;
}

bool MasterServer::stop() {
  if (!announceThread_) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  wake_.notify_all();
  if (announceThread_->joinable()) announceThread_->join();
  announceThread_.reset();
  return true;
}

bool MasterServer::isRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

void MasterServer::update() { update(platform::nowMs()); }

void MasterServer::update(uint32_t nowMs) {
  // Timed by the ms since the last announcement: a server private for weeks
  // announces at once when made public again.
  if (announcedOnce_ && platform::stampElapsed(announcedAt_, nowMs) < periodMs_) return;
  announce();
  announcedAt_ = nowMs;
  announcedOnce_ = true;
}

void MasterServer::announce() {
  // The counts are taken here, on the main thread, never on the announce thread.
  MasterAnnouncement snapshot = source_ ? source_() : MasterAnnouncement{};
  std::string v = version();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot_ = std::move(snapshot);
    version_ = std::move(v);
    pending_ = true;
  }
  wake_.notify_one();
}

void MasterServer::run() {
  // Nothing may escape this thread: the server must outlive any failure
  // here. A failed announcement (memory short too) is dropped with a line;
  // the next one comes with the next period.
  bool stopping = false;
  while (!stopping) {
    runGuarded(
        [&] {
          MasterAnnouncement snapshot;
          std::string v;
          {
            std::unique_lock<std::mutex> lock(mutex_);
            waiting_ = true;
            wake_.wait(lock, [this] { return pending_ || !running_; });
            waiting_ = false;
            // Dropped when stopping, so that a later start keeps to the
            // schedule; taken before the copies, which may fail.
            pending_ = false;
            stopping = !running_;
            if (stopping) return;
            snapshot = snapshot_;
            v = version_;
          }
          send(snapshot, v);
        },
        [this](const char* why) {
          try {
            log_.warn("MasterServer: Failed to announce server! Details: ", sanitizeForLog(why), ".");
          } catch (...) {
            log_.warnFixed({"MasterServer: Failed to announce server! Details: ", why, "."});
          }
        });
  }
}

bool MasterServer::idle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_ && !pending_;
}

void MasterServer::send(const MasterAnnouncement& snapshot, const std::string& version) {
  const std::string payload = body(snapshot, version);
  auto result = client_->Post(kAnnouncePath, payload, "application/json");
  if (!result) {
    log_.warn("MasterServer: Failed to announce server! Details: ", httplib::to_string(result.error()), ".");
    return;
  }
  if (result->status != 200) {
    log_.warn("MasterServer: Failed to announce server! ", sanitizeForLog(result->body));
  }
}
