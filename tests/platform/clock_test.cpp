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

TEST(Clock, WideMillisecondsGoOnPastTheWrap) {
  const uint32_t half = 0x80000000u;
  const uint64_t wrap = uint64_t{1} << 32;
  // Stamps given in turn to one widener, and what each reads as.
  const struct Step {
    uint32_t stamp;
    uint64_t wide;
  } steps[] = {
      {5000, 5000},                   // the first stamp is its own value
      {5000 + half, 5000 + half},     // half the wrap on: later, not earlier
      {0xFFFFFFF0u, 0xFFFFFFF0u},
      {0x10u, wrap + 0x10u},          // across the wrap
      {0x10u + half + 1, wrap + 0x10u + half + 1},
      {0x0Fu, 2 * wrap + 0x0Fu},      // across it again
  };
  platform::WideMs clock;
  for (const Step& s : steps) {
    EXPECT_EQ(clock.peek(s.stamp), s.wide) << s.stamp;
    EXPECT_EQ(clock.at(s.stamp), s.wide) << s.stamp;
  }
  // A look without keeping leaves the next stamp to count from the last kept.
  EXPECT_EQ(clock.peek(0x0Fu + half), 2 * wrap + 0x0Fu + half);
  EXPECT_EQ(clock.at(0x20u), 2 * wrap + 0x20u);
}
