#pragma once
// At most one report a period, for a failure that could come often (each
// request while memory is short): the first is told at once, the rest of its
// period are counted and the next report says how many there were.
#include <cstdint>
#include <utility>

class ReportPace {
 public:
  explicit ReportPace(int64_t period) : period_(period) {}

  // Whether a report may be made at `now` (in the period's unit); if so,
  // `heldBack` is how many were not made since the last one. Not thread-safe.
  bool due(int64_t now, uint64_t& heldBack) noexcept {
    if (reported_ && now - last_ < period_) {
      ++held_;
      return false;
    }
    reported_ = true;
    last_ = now;
    heldBack = std::exchange(held_, 0);
    return true;
  }

 private:
  int64_t period_;
  bool reported_ = false;
  int64_t last_ = 0;
  uint64_t held_ = 0;
};
