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

// Handshakes an IPv4 address failed (see Admission for what counts):
// kBurst of them at once, then one per kRefillMs. An address over its budget may not begin connections
// until it has earned one back, so that failing costs the attacker time
// instead of costing the server key agreements. Loopback is exempt unless
// told otherwise. Pure: time is passed in.
class FailureBudget {
 public:
  static constexpr uint32_t kBurst = 3;
  static constexpr uint32_t kRefillMs = 2000;

  void setExemptLoopback(bool exempt) { exemptLoopback_ = exempt; }

  // True when ip (host byte order) may begin a connection at now.
  bool allows(uint32_t ip, uint32_t now) const;
  // Counts one failed handshake of ip at now; false for an exempt address.
  bool charge(uint32_t ip, uint32_t now);

 private:
  bool exempt(uint32_t ip) const { return exemptLoopback_ && (ip >> 24) == 127; }
  // Per address: the time at which its whole budget is back.
  std::unordered_map<uint32_t, uint32_t> refilledAt_;
  bool exemptLoopback_ = true;
};

}  // namespace netkit
