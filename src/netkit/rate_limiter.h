#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>

namespace netkit {

// A moment (widened ms, platform::WideMs) per IPv4 address, for the limits
// below. An entry that carries nothing any more is dropped as calls come:
// each call looks at a few entries in turn, so that a call costs the same
// however many addresses a flood has left in the table.
class AddressMoments {
 public:
  // More than the one entry a call may add, so that lapsed entries go
  // faster than new ones come.
  static constexpr size_t kLooksPerCall = 2;
  // Whether an entry made or set at `moment` carries nothing at now.
  using Lapsed = bool (*)(uint64_t moment, uint64_t now);

  explicit AddressMoments(Lapsed lapsed) : lapsed_(lapsed) {}

  // Drops the next lapsed entries in turn, then gives ip's entry, made
  // with the moment now when it had none (second: made).
  std::pair<uint64_t&, bool> take(uint32_t ip, uint64_t now);
  const uint64_t* find(uint32_t ip) const;
  size_t size() const { return moments_.size(); }
  // Entries looked at in turn so far: the work of keeping the table small.
  uint64_t looked() const { return looked_; }

 private:
  std::unordered_map<uint32_t, uint64_t> moments_;
  // Every address of the table once, the next to look at first.
  std::deque<uint32_t> turn_;
  Lapsed lapsed_;
  uint64_t looked_ = 0;
};

// One connection attempt per IPv4 address per window (loopback exempt unless
// told otherwise, so that local tools and tests can connect freely). Pure:
// time is passed in, widened (platform::WideMs), so that an entry lapses
// however long ago it was made.
class ConnectionRateLimiter {
 public:
  static constexpr uint32_t kWindowMs = 100;

  void setExemptLoopback(bool exempt) { exemptLoopback_ = exempt; }

  // True when an attempt from ip (host byte order) at now is allowed; an
  // allowed attempt starts the address's window.
  bool allow(uint32_t ip, uint64_t now);
  const AddressMoments& table() const { return lastAttempt_; }

 private:
  static bool windowOver(uint64_t began, uint64_t now) { return now - began >= kWindowMs; }
  AddressMoments lastAttempt_{&windowOver};
  bool exemptLoopback_ = true;
};

// Handshakes an IPv4 address failed (see Admission for what counts):
// kBurst of them at once, then one per kRefillMs. An address over its budget may not begin connections
// until it has earned one back, so that failing costs the attacker time
// instead of costing the server key agreements. Loopback is exempt unless
// told otherwise. Pure: time is passed in, widened (platform::WideMs): an
// entry no charge has dropped may be weeks old.
class FailureBudget {
 public:
  static constexpr uint32_t kBurst = 3;
  static constexpr uint32_t kRefillMs = 2000;

  void setExemptLoopback(bool exempt) { exemptLoopback_ = exempt; }

  // True when ip (host byte order) may begin a connection at now.
  bool allows(uint32_t ip, uint64_t now) const;
  // Counts one failed handshake of ip at now; false for an exempt address.
  bool charge(uint32_t ip, uint64_t now);
  const AddressMoments& table() const { return refilledAt_; }

 private:
  bool exempt(uint32_t ip) const { return exemptLoopback_ && (ip >> 24) == 127; }
  static bool passed(uint64_t moment, uint64_t now) { return now >= moment; }
  // Per address: the time at which its whole budget is back.
  AddressMoments refilledAt_{&passed};
  bool exemptLoopback_ = true;
};

}  // namespace netkit
