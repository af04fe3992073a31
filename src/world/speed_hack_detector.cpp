/*
 * Compares the heartbeat count with the whole seconds elapsed since the first heartbeat.
 */
#include "world/speed_hack_detector.h"

bool SpeedHackDetector::report(uint32_t stamp) {
  const uint64_t now = clock_.at(stamp);
  if (!started_) {
    started_ = true;
    firstReportTime_ = now;
  }
  // Whole seconds begun, exact at any length of stay.
  const uint64_t allowed = (now - firstReportTime_ + 999) / 1000;
  const uint32_t previous = reportCount_++;
  if (previous > allowed) {
    if (++strikes_ > kStrikesToTrip) {
      tripped_ = true;
      return true;
    }
    return false;
  }
  strikes_ = 0;
  return false;
}
