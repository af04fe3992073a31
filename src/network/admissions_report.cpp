/*
 * Turns the peer's cumulative admission counters into at most one log line per interval, telling
 * only what changed since the last line it returned.
 */
#include "network/admissions_report.h"

std::optional<std::string> AdmissionsReport::take(const netkit::Peer::Admissions& seen, uint32_t stamp) {
  const uint64_t now = clock_.at(stamp);
  // The peer's counters only add up, so subtracting the last reported values gives what happened
  // since that line.
  const uint64_t turnedAway = seen.turnedAway - reported_.turnedAway;
  const uint64_t evicted = seen.evicted - reported_.evicted;
  const uint64_t asked = seen.askedForProof - reported_.askedForProof;
  // No line when nothing new happened, or when the last line is less than kIntervalMs old; the
  // first line is never held back by time.
  if ((turnedAway == 0 && evicted == 0 && asked == 0) || (reportedOnce_ && now - reportedAt_ < kIntervalMs))
    return std::nullopt;
  std::string line = "Network: kept out unproven connections: " + std::to_string(turnedAway) +
                     " attempts turned away, " + std::to_string(evicted) + " evicted from the full handshake room, " +
                     std::to_string(asked) + " answered with a cookie" +
                     (reportedOnce_ ? " in the last " + std::to_string((now - reportedAt_) / 1000) + " s" : "") + ".";
  // The counts and time are stored only when a line is returned, so counts that were held back go
  // into the next line.
  reported_ = seen;
  reportedAt_ = now;
  reportedOnce_ = true;
  return line;
}
