/*
 * Reads steady_clock as microseconds and derives both millisecond clocks from that single reading.
 */
#include "platform/clock.h"

#include <chrono>

namespace platform {

uint64_t nowUs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

uint64_t nowMs64() { return nowUs() / 1000; }

uint32_t nowMs() { return static_cast<uint32_t>(nowMs64()); }

}  // namespace platform
