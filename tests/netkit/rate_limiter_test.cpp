#include "netkit/rate_limiter.h"

#include <gtest/gtest.h>

namespace netkit {

TEST(FailureBudget, ABurstOfFailuresThenOneARefillPerAddress) {
  FailureBudget budget;
  budget.setExemptLoopback(false);
  const uint32_t a = 0x0A000001, b = 0x0A000002, loop = 0x7F000001;
  // The rows count in the budget's own terms: three at once, then one every 2 s.
  const uint32_t r = 2000, wrap = 0xFFFFFF00u, quiet = 1000 + 100 * r;
  struct Step {
    const char* what;
    uint32_t ip, now;
    bool fail;     // charge a failure after the check
    bool allowed;  // what allows() says at `now`
  } steps[] = {
      {"fresh", a, 1000, true, true},
      {"second", a, 1100, true, true},
      {"third", a, 1200, true, true},
      {"spent", a, 1300, false, false},
      {"others untouched", b, 1300, false, true},
      {"still spent", a, 1000 + r - 1, false, false},
      {"one earned back", a, 1000 + r, true, true},
      {"spent again", a, 1000 + r + 1, false, false},
      {"all earned back", a, 1000 + 5 * r, true, true},
      // After a long quiet spell the burst is three again, not the spell's worth.
      {"quiet", a, quiet, true, true},
      {"quiet", a, quiet + 1, true, true},
      {"quiet", a, quiet + 2, true, true},
      {"spent after the quiet burst", a, quiet + 3, false, false},
      {"one earned back after it", a, quiet + r, false, true},
      {"loopback counts when not exempt", loop, 9000, true, true},
      {"loopback", loop, 9001, true, true},
      {"loopback", loop, 9002, true, true},
      {"loopback spent", loop, 9003, false, false},
      {"across the clock wrap", b, wrap, true, true},
      {"across the clock wrap", b, wrap + 1, true, true},
      {"across the clock wrap", b, wrap + 2, true, true},
      {"spent across the wrap", b, 500, false, false},
      {"earned back across the wrap", b, wrap + r, false, true},
  };
  EXPECT_EQ(FailureBudget::kRefillMs, r);
  EXPECT_EQ(FailureBudget::kBurst, 3u);
  for (const auto& s : steps) {
    EXPECT_EQ(budget.allows(s.ip, s.now), s.allowed) << s.what << " at " << s.now;
    if (s.fail) budget.charge(s.ip, s.now);
  }
  FailureBudget exempt;  // loopback exempt by default
  for (int i = 0; i < 10; ++i) exempt.charge(loop, 100);
  EXPECT_TRUE(exempt.allows(loop, 100));
}

}  // namespace netkit
