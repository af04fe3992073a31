#pragma once
// Counts a player's heartbeats against the real time since the first one.
// A client sends one a second by its own clock; a client whose game runs
// fast sends them early, and six early ones in a row trip the detector.
#include <cstdint>

#include "platform/clock.h"

class SpeedHackDetector {
 public:
  static constexpr uint32_t kStrikesToTrip = 5;  // tripped when strikes exceed this

  // `now` in kit-clock milliseconds; true exactly when this heartbeat trips it.
  bool report(uint32_t now);
  bool isTripped() const { return tripped_; }
  uint32_t strikes() const { return strikes_; }
  uint32_t reportCount() const { return reportCount_; }

 private:
  // Widened: a player may stay longer than the clock takes to wrap.
  platform::WideMs clock_;
  uint64_t firstReportTime_ = 0;
  uint32_t strikes_ = 0;
  uint32_t reportCount_ = 0;
  bool tripped_ = false;
  // The clock may read 0 at the first heartbeat, so the start is its own flag.
  bool started_ = false;
};
