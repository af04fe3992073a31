#pragma once
#include <cstdint>

namespace platform {

// The one monotonic millisecond clock of the process. Every time stamp of the
// system (the network kit's, the main loop's) comes from here. The value wraps
// after ~49.7 days, so stamps are only ever compared with stampBefore().
uint32_t nowMs();

// Microseconds on the same monotonic clock, for finer tick accounting.
uint64_t nowUs();

// The same milliseconds, not cut to 32 bits (nowMs() is its low half): the
// moments the main loop keeps, which never wrap. Compared with msSince().
uint64_t nowMs64();

// Milliseconds from `since` to `now` of nowMs64(); negative for a moment
// stamped after `now` was read (inside the pass that read it), which is
// therefore just made, never long past.
inline int64_t msSince(uint64_t since, uint64_t now) { return static_cast<int64_t>(now - since); }

// What is left at `now` of a period of `periodMs` begun at `start`: never
// more than the period, and nothing once it is over, however long ago.
inline uint32_t restOfPeriod(uint64_t start, uint64_t now, uint32_t periodMs) {
  const int64_t spent = msSince(start, now);
  if (spent <= 0) return periodMs;
  return spent >= periodMs ? 0 : periodMs - static_cast<uint32_t>(spent);
}

// Wrap-safe "a happened before b" for 32-bit millisecond stamps.
inline bool stampBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

// Milliseconds elapsed from `since` to `now`, wrap-safe.
inline uint32_t stampElapsed(uint32_t since, uint32_t now) { return now - since; }

// The clock's stamps widened into milliseconds that never wrap, for moments
// kept longer than half the wrap: a stamp taken 2^31 ms ago reads as the
// future to stampBefore(). Stamps must come in order, less than 2^32 ms
// apart; a holder asked less often is told the time by whoever drives it.
class WideMs {
 public:
  // now, widened, and kept as the latest stamp seen.
  uint64_t at(uint32_t now) {
    wide_ = peek(now);
    last_ = now;
    return wide_;
  }
  // The same, without keeping it.
  uint64_t peek(uint32_t now) const { return wide_ + static_cast<uint32_t>(now - last_); }

 private:
  uint64_t wide_ = 0;
  uint32_t last_ = 0;
};

}  // namespace platform
