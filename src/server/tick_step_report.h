#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/report_pace.h"

class Logger;

// The main loop's line for a step of the tick that failed (memory short, most
// often): a shortage that lasts fails the same steps at every tick, so each
// step's line is said at once and then at most once a period, the next one
// saying how many more times the step failed meanwhile. Pure: time is passed
// in. Needs no memory.
class TickStepReport {
 public:
  static constexpr int64_t kPeriodMs = 10000;
  // More steps than the tick has: one beyond these shares the last pace.
  static constexpr size_t kSteps = 12;

  explicit TickStepReport(Logger& log) : log_(&log) {}

  // The step `name` (a name that lives as long as this) failed at `nowMs`
  // (platform::nowMs64) for `why`: said, or counted for its next line.
  void report(const char* name, const char* why, uint64_t nowMs) noexcept;

 private:
  Logger* log_;
  ReportPaces<std::string_view, kSteps> steps_{kPeriodMs};
};
