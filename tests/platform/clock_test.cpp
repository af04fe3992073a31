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

TEST(Clock, The64BitReadingIsTheSameClock) {
  const uint64_t wide = platform::nowMs64();
  const uint32_t ms = platform::nowMs();
  // Read later: its low half is never behind the 64-bit reading (and within a second of it).
  EXPECT_LT(platform::stampElapsed(static_cast<uint32_t>(wide), ms), 1000u);
}

// A moment stamped after `now` was read is just made; one weeks old is old.
TEST(Clock, MsSinceIsSignedAndNeverWraps) {
  const uint64_t half = 0x80000000u, wrap = uint64_t{1} << 32;
  const struct Row {
    uint64_t since, now;
    int64_t ms;
  } rows[] = {
      {1000, 1000, 0},
      {1000, 1002, 2},
      {1002, 1000, -2},
      {wrap - 10, wrap + 10, 20},
      {wrap + 10, wrap - 10, -20},
      {1000, 1000 + half, static_cast<int64_t>(half)},
      {1000, 1000 + wrap + 5, static_cast<int64_t>(wrap + 5)},
  };
  for (const Row& r : rows) EXPECT_EQ(platform::msSince(r.since, r.now), r.ms) << r.since << " -> " << r.now;
}

// The main loop's wait after a tick: the rest of the period, nothing after a
// tick that took longer however much longer (a tick of 2^31 ms and more is
// a stall the watchdog reports), never more than one period.
TEST(Clock, TheRestOfAPeriodIsAtMostThePeriodAndNothingOnceItIsOver) {
  const uint64_t half = 0x80000000u, wrap = uint64_t{1} << 32;
  const struct Row {
    int64_t spent;  // ms from the period's start
    uint32_t rest;
  } rows[] = {
      {0, 16},         {1, 15},         {15, 1},         {16, 0},         {17, 0},
      {half - 1, 0},   {half, 0},       {half + 16, 0},  {half + 17, 0},  {half + 1000, 0},
      {wrap - 1, 0},   {wrap, 0},       {wrap + 1, 0},   {wrap + 15, 0},  {3 * wrap + 1, 0},
      {-2, 16},        {-static_cast<int64_t>(half), 16},
  };
  for (const uint64_t start : {uint64_t{1000}, wrap - 5, 5 * wrap}) {
    for (const Row& r : rows) {
      EXPECT_EQ(platform::restOfPeriod(start, start + static_cast<uint64_t>(r.spent), 16), r.rest)
          << start << " + " << r.spent;
    }
  }
  EXPECT_EQ(platform::restOfPeriod(1000, 1000, 0), 0u);
}
