#include "server/tick_watchdog.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string_view>

#include "foundation/guarded.h"
#include "foundation/logger.h"
#include "platform/clock.h"
#include "script/script_interrupts.h"

TickWatchdog::TickWatchdog(std::function<void(uint64_t)> onStall, std::function<uint64_t()> clock)
    : TickWatchdog(std::move(onStall), std::move(clock), Logger::global()) {}

TickWatchdog::TickWatchdog(std::function<void(uint64_t)> onStall, std::function<uint64_t()> clock, Logger& log)
    : onStall_(std::move(onStall)), clock_(std::move(clock)), log_(log) {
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
      // A report that cannot be made is dropped (the next comes after
      // kRepeatMs if the stall lasts); the watch goes on.
      runGuarded([this] { check(); }, [this](const char* why) {
        log_.errorFixed({"The tick watchdog's check failed (", why, "); it goes on watching"});
      });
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
  const uint64_t now = clock_();
  // Signed: a tick the main thread stamped after `now` was read is no stall;
  // one that ended weeks ago is one of weeks.
  const int64_t stalled = platform::msSince(lastTick_.load(std::memory_order_relaxed), now);
  if (stalled < kFirstWarningMs) {
    warned_ = false;
    return;
  }
  if (warned_ && platform::msSince(lastWarning_, now) < kRepeatMs) return;
  warned_ = true;
  lastWarning_ = now;
  onStall_(static_cast<uint64_t>(stalled));
}

void warnOfStall(Logger& log, uint64_t stalledMs) {
  const auto seconds = static_cast<uint32_t>(std::min<uint64_t>(stalledMs / 1000, UINT32_MAX));
  script_interrupts::requestPosition(seconds);
  // Script code answers at its next backward jump or call, a native function
  // that runs long between its pieces of work: give them a moment.
  for (int i = 0; i < 25 && script_interrupts::positionPending(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!script_interrupts::withdrawPosition()) return;
  runGuarded(
      [&] {
        // a native function that never looks at the request cannot answer: the VM names it
        const std::string native = script_interrupts::nativePosition();
        if (!native.empty())
          log.warn(native);
        else
          log.warn("The main loop has not finished a tick for ", seconds, " s (it is not running script code)");
      },
      [&](const char* why) {
        char digits[16];
        const char* end = std::to_chars(digits, digits + sizeof digits, seconds).ptr;
        log.warnFixed({"The main loop has not finished a tick for ", std::string_view(digits, end - digits),
                       " s (what it runs could not be told: ", why, ")"});
      });
}
