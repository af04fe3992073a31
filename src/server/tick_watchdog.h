#pragma once
// Watches the main loop from a thread of its own: once no tick has finished
// for kFirstWarningMs it calls its stall handler, then again every kRepeatMs
// while the stall lasts. The main thread only stores a time stamp per tick.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

class Logger;

class TickWatchdog {
public:
  static constexpr uint32_t kFirstWarningMs = 5000;
  static constexpr uint32_t kRepeatMs = 30000;
  static constexpr uint32_t kPollMs = 200;

  // onStall(stalledMs) runs on the watchdog's thread; clock gives
  // milliseconds that never wrap (platform::nowMs64()'s). A check that
  // throws is told on `log` (the global logger's by default), and the
  // thread goes on watching.
  TickWatchdog(std::function<void(uint64_t stalledMs)> onStall, std::function<uint64_t()> clock);
  TickWatchdog(std::function<void(uint64_t stalledMs)> onStall, std::function<uint64_t()> clock, Logger& log);
  ~TickWatchdog();
  TickWatchdog(const TickWatchdog&) = delete;
  TickWatchdog& operator=(const TickWatchdog&) = delete;

  // Starts the thread; a stall counts from now.
  void start();
  void stop();
  // The main thread, after each tick.
  void tickDone();
  // One look at the clock: the thread's work each kPollMs.
  void check();

private:
  std::function<void(uint64_t)> onStall_;
  std::function<uint64_t()> clock_;
  Logger& log_;
  std::atomic<uint64_t> lastTick_{0};
  // the watchdog's own: whether this stall was reported, and when last
  bool warned_ = false;
  uint64_t lastWarning_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// The server's stall handler: the running script, or the native function a
// script called, says where it is (as a warning of its own); when nothing
// answers within half a second, a warning on `log` names the native function the
// VM is running and the script line that called it, or says that no script code runs.
// Without memory for that warning, a line that needs none says how long the
// stall is and why it says no more.
void warnOfStall(Logger& log, uint64_t stalledMs);
