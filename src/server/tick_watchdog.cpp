#include "server/tick_watchdog.h"

#include <chrono>

#include "foundation/logger.h"
#include "script/script_interrupts.h"

TickWatchdog::TickWatchdog(std::function<void(uint32_t)> onStall, std::function<uint32_t()> clock)
    : onStall_(std::move(onStall)), clock_(std::move(clock)) {
  lastTick_ = clock_();
}

TickWatchdog::~TickWatchdog() { stop(); }

void TickWatchdog::start() {
  stop();
  tickDone();
  warned_ = false;
  stopping_ = false;
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(kPollMs), [this] { return stopping_; })) {
      lock.unlock();
      check();
      lock.lock();
    }
  });
}

void TickWatchdog::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void TickWatchdog::tickDone() { lastTick_.store(clock_(), std::memory_order_relaxed); }

void TickWatchdog::check() {
  const uint32_t now = clock_();
  const uint32_t stalled = now - lastTick_.load(std::memory_order_relaxed);
  // a stamp taken after `now` by the main thread wraps to just short of 2^32:
  // no stall; any shorter time is one, though it lasted weeks
  if (stalled < kFirstWarningMs || stalled > UINT32_MAX - kFirstWarningMs) {
    warned_ = false;
    return;
  }
  if (warned_ && now - lastWarning_ < kRepeatMs) return;
  warned_ = true;
  lastWarning_ = now;
  onStall_(stalled);
}

void warnOfStall(Logger& log, uint32_t stalledMs) {
  const uint32_t seconds = stalledMs / 1000;
  script_interrupts::requestPosition(seconds);
  // Script code answers at its next backward jump or call, a native function
  // that runs long between its pieces of work: give them a moment.
  for (int i = 0; i < 25 && script_interrupts::positionPending(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!script_interrupts::withdrawPosition()) return;
  // a native function that never looks at the request cannot answer: the VM names it
  const std::string native = script_interrupts::nativePosition();
  if (!native.empty())
    log.warn(native);
  else
    log.warn("The main loop has not finished a tick for ", seconds, " s (it is not running script code)");
}
