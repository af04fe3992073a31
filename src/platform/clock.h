#pragma once
#include <cstdint>

namespace platform {

// The one monotonic millisecond clock of the process. Every time stamp of the
// system (the network kit's, the main loop's) comes from here. The value wraps
// after ~49.7 days, so stamps are only ever compared with stampBefore().
uint32_t nowMs();

// Microseconds on the same monotonic clock, for finer tick accounting.
uint64_t nowUs();

// Wrap-safe "a happened before b" for 32-bit millisecond stamps.
inline bool stampBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

// Milliseconds elapsed from `since` to `now`, wrap-safe.
inline uint32_t stampElapsed(uint32_t since, uint32_t now) { return now - since; }

}  // namespace platform
