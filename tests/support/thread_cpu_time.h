// The calling thread's own work, for tests of bounds that count work rather
// than the wall clock (which a busy machine stretches).
#pragma once

#include <ctime>

namespace testsupport {

inline double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace testsupport
