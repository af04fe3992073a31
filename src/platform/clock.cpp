#include "platform/clock.h"

#include <chrono>

namespace platform {

uint64_t nowUs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

uint32_t nowMs() { return static_cast<uint32_t>(nowUs() / 1000); }

}  // namespace platform
