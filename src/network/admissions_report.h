#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "netkit/peer.h"
#include "platform/clock.h"

// The line saying which unproven connections the peer kept out since the last
// such line, at most one a minute. Pure: time is passed in, every network
// period, so that a line weeks after the last one still reads the time right.
class AdmissionsReport {
 public:
  static constexpr uint32_t kIntervalMs = 60000;

  // The line to log at now for the peer's counts so far, if one is due.
  std::optional<std::string> take(const netkit::Peer::Admissions& seen, uint32_t now);

 private:
  platform::WideMs clock_;
  netkit::Peer::Admissions reported_;
  uint64_t reportedAt_ = 0;
  bool reportedOnce_ = false;
};
