#pragma once
// Announces the server to the master server while it is public: the main
// thread takes a snapshot once a period and wakes a thread of this object,
// which POSTs it, so the main loop never waits for the network.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class Logger;

namespace httplib {
class Client;
}

// The values sent in one announcement.
struct MasterAnnouncement {
  int32_t players = 0;
  int32_t uniquePlayers = 0;
  int32_t maxSlots = 0;
  int32_t port = 0;
  std::string hostName;
  std::string description;
};

class MasterServer {
 public:
  using SnapshotSource = std::function<MasterAnnouncement()>;

  static constexpr uint32_t kAnnouncePeriodMs = 60000;
  static constexpr const char* kAnnouncePath = "/v2/master/announce/";

  // `source` is called on the main thread whenever an announcement is due.
  explicit MasterServer(SnapshotSource source, uint32_t periodMs = kAnnouncePeriodMs);
  MasterServer(SnapshotSource source, uint32_t periodMs, Logger& log);
  // Ends the thread; a request under way is cut short.
  ~MasterServer();
  MasterServer(const MasterServer&) = delete;
  MasterServer& operator=(const MasterServer&) = delete;

  // Makes a client for `masterUrl` ("https://host[:port]", "http://..." or
  // "host[:port]") and starts the thread. False when already running or when
  // the URL cannot be used.
  bool start(const std::string& masterUrl);
  // Ends the thread after any request under way. False when none runs.
  bool stop();
  bool isRunning() const;

  // Once per tick while public: announces when a period has passed since the
  // last announcement (the first call always announces).
  void update();
  void update(uint32_t nowMs);
  // Takes a snapshot now and hands it to the thread; announcements made while
  // a request is under way merge into one with the latest values.
  void announce();
  // Whether the thread waits with no announcement pending: a test waits on
  // it for the thread to be done with the ones handed to it.
  bool idle() const;

  // The request body: compact JSON, keys sorted.
  static std::string body(const MasterAnnouncement& a, const std::string& version);
  // "0.3.2": the protocol version the master server lists us under.
  static std::string version();

 private:
  void run();
  void send(const MasterAnnouncement& snapshot, const std::string& version);

  SnapshotSource source_;
  uint32_t periodMs_;
  Logger& log_;

  // Guarded by mutex_.
  bool pending_ = false;
  bool waiting_ = false;  // the thread waits for work
  MasterAnnouncement snapshot_;
  std::string version_;
  bool running_ = false;
  mutable std::mutex mutex_;
  std::condition_variable wake_;

  std::unique_ptr<std::thread> announceThread_;
  std::unique_ptr<httplib::Client> client_;

  // Main thread only. Kept across stop/start, so a restart keeps the running
  // period instead of announcing at once.
  uint32_t announcedAt_ = 0;
  bool announcedOnce_ = false;
};

// Makes remote text safe for a log line: at most `maxBytes` bytes (not
// splitting a UTF-8 sequence), control characters other than tab shown as '?'.
std::string sanitizeForLog(const std::string& text, size_t maxBytes = 512);
