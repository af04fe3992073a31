#include "netkit/rate_limiter.h"

#include <algorithm>

namespace netkit {

std::pair<uint64_t&, bool> AddressMoments::take(uint32_t ip, uint64_t now) {
  // What may fail for memory (a block of the turn, an entry) comes before
  // what it would undo: a failure leaves every entry in the table and in
  // the turn, and ip's entry unmade.
  for (size_t looks = std::min(kLooksPerCall, turn_.size()); looks > 0; --looks) {
    const uint32_t next = turn_.front();
    const auto it = moments_.find(next);
    if (lapsed_(it->second, now)) {
      moments_.erase(it);
    } else {
      turn_.push_back(next);
    }
    turn_.pop_front();
    ++looked_;
  }
  if (const auto it = moments_.find(ip); it != moments_.end()) return {it->second, false};
  turn_.push_back(ip);
  try {
    return {moments_.try_emplace(ip, now).first->second, true};
  } catch (...) {
    turn_.pop_back();
    throw;
  }
}

const uint64_t* AddressMoments::find(uint32_t ip) const {
  const auto it = moments_.find(ip);
  return it == moments_.end() ? nullptr : &it->second;
}

bool ConnectionRateLimiter::allow(uint32_t ip, uint64_t now) {
  if (exemptLoopback_ && (ip >> 24) == 127) return true;
  auto [began, made] = lastAttempt_.take(ip, now);
  if (made) return true;
  if (!windowOver(began, now)) return false;
  began = now;
  return true;
}

bool FailureBudget::allows(uint32_t ip, uint64_t now) const {
  if (exempt(ip)) return true;
  const uint64_t* refilled = refilledAt_.find(ip);
  // Spent: more than kBurst - 1 failures' worth still to earn back.
  return !refilled || *refilled <= now + (kBurst - 1) * kRefillMs;
}

bool FailureBudget::charge(uint32_t ip, uint64_t now) {
  if (exempt(ip)) return false;
  auto [refilled, made] = refilledAt_.take(ip, now);
  if (!made && passed(refilled, now)) refilled = now;
  refilled += kRefillMs;
  return true;
}

}  // namespace netkit
