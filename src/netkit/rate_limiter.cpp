#include "netkit/rate_limiter.h"

#include "platform/clock.h"

namespace netkit {

bool ConnectionRateLimiter::allow(uint32_t ip, uint32_t now) {
  if (exemptLoopback_ && (ip >> 24) == 127) return true;
  if (lastAttempt_.size() > 4096) {  // keep the table small under a flood
    std::erase_if(lastAttempt_, [now](const auto& e) { return now - e.second >= kWindowMs; });
  }
  auto [it, fresh] = lastAttempt_.try_emplace(ip, now);
  if (fresh) return true;
  if (now - it->second < kWindowMs) return false;
  it->second = now;
  return true;
}

}  // namespace netkit
