#pragma once
#include <cstdint>

#include "foundation/report_pace.h"

// The network thread's line for a pass that failed (memory short, most
// often): a pass comes every few milliseconds, so a shortage that lasts is
// told at most once a period, the next line saying how many more passes
// failed meanwhile. Pure: time is passed in. Needs no memory.
class NetworkFailureReport {
 public:
  static constexpr int64_t kPeriodMs = 10000;

  // One pass failed at `nowMs` (platform::nowMs64) for `why`: said, or
  // counted for the next line.
  void report(const char* why, uint64_t nowMs) noexcept;

 private:
  ReportPace pace_{kPeriodMs};
};
