#include "world/speed_hack_detector.h"

#include <cmath>

bool SpeedHackDetector::report(uint32_t now) {
  if (!started_) {
    started_ = true;
    firstReportTime_ = now;
  }
  // Unsigned difference: correct across the clock's wrap.
  const uint32_t elapsed = now - firstReportTime_;
  const auto allowed = static_cast<uint32_t>(std::ceil(static_cast<float>(elapsed) / 1000.0f));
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
