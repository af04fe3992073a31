#include "platform/clock.h"

#include <gtest/gtest.h>

TEST(Clock, StampComparisonIsWrapSafe) {
  EXPECT_TRUE(platform::stampBefore(0xFFFFFFF0u, 0x10u));
  EXPECT_FALSE(platform::stampBefore(0x10u, 0xFFFFFFF0u));
  EXPECT_EQ(platform::stampElapsed(0xFFFFFFF0u, 0x10u), 0x20u);
}

TEST(Clock, MillisecondsFollowMicroseconds) {
  const uint64_t us = platform::nowUs();
  const uint32_t ms = platform::nowMs();
  // Read later, so never behind (and within a second of) the microsecond reading.
  EXPECT_LT(platform::stampElapsed(static_cast<uint32_t>(us / 1000), ms), 1000u);
}
