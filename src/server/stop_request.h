#pragma once
// The request to stop the server (console control, exit()): read by the
// main loop at the top of each tick, and it ends the loop's wait between
// ticks at once.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class StopRequest {
 public:
  // Sets or clears it; setting wakes every wait.
  StopRequest& operator=(bool on);
  explicit operator bool() const { return on_.load(); }
  // Waits `ms` or until the request is set, whichever comes first; whether
  // it is set.
  bool waitFor(uint32_t ms);

 private:
  std::atomic<bool> on_{false};
  std::mutex mutex_;
  std::condition_variable set_;
};
