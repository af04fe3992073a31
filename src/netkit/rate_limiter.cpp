#include "netkit/rate_limiter.h"

#include <cstddef>

#include "platform/clock.h"

namespace netkit {
namespace {

// Entries whose moment lies behind now carry nothing any more.
constexpr size_t kPruneAbove = 4096;

bool passed(uint32_t moment, uint32_t now) { return static_cast<int32_t>(now - moment) >= 0; }

}  // namespace

bool ConnectionRateLimiter::allow(uint32_t ip, uint32_t now) {
  if (exemptLoopback_ && (ip >> 24) == 127) return true;
  if (lastAttempt_.size() > kPruneAbove) {  // keep the table small under a flood
    std::erase_if(lastAttempt_, [now](const auto& e) { return now - e.second >= kWindowMs; });
  }
  auto [it, fresh] = lastAttempt_.try_emplace(ip, now);
  if (fresh) return true;
  if (now - it->second < kWindowMs) return false;
  it->second = now;
  return true;
}

bool FailureBudget::allows(uint32_t ip, uint32_t now) const {
  if (exempt(ip)) return true;
  const auto it = refilledAt_.find(ip);
  // Spent: more than kBurst - 1 failures' worth still to earn back.
  return it == refilledAt_.end() || static_cast<int32_t>(it->second - now) <= static_cast<int32_t>((kBurst - 1) * kRefillMs);
}

bool FailureBudget::charge(uint32_t ip, uint32_t now) {
  if (exempt(ip)) return false;
  if (refilledAt_.size() > kPruneAbove) {
    std::erase_if(refilledAt_, [now](const auto& e) { return passed(e.second, now); });
  }
  auto [it, fresh] = refilledAt_.try_emplace(ip, now);
  if (!fresh && passed(it->second, now)) it->second = now;
  it->second += kRefillMs;
  return true;
}

}  // namespace netkit
