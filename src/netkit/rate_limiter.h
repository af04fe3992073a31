#pragma once
#include <cstdint>
#include <unordered_map>

namespace netkit {

// One connection attempt per IPv4 address per window (loopback exempt unless
// told otherwise, so that local tools and tests can connect freely). Pure:
// time is passed in.
class ConnectionRateLimiter {
 public:
  static constexpr uint32_t kWindowMs = 100;

  void setExemptLoopback(bool exempt) { exemptLoopback_ = exempt; }

  // True when an attempt from ip (host byte order) at now is allowed; an
  // allowed attempt starts the address's window.
  bool allow(uint32_t ip, uint32_t now);

 private:
  std::unordered_map<uint32_t, uint32_t> lastAttempt_;
  bool exemptLoopback_ = true;
};

}  // namespace netkit
