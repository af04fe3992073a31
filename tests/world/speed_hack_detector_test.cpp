#include "world/speed_hack_detector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

struct HeartbeatCase {
  const char* name;
  uint32_t start;
  std::vector<uint32_t> gaps;  // ms before each heartbeat after the first
  int tripsAt;                 // index of the heartbeat that trips, -1 never
};

class SpeedHackDetectorTable : public ::testing::TestWithParam<HeartbeatCase> {};

TEST_P(SpeedHackDetectorTable, TripsExactlyOnceWhereExpected) {
  const HeartbeatCase& c = GetParam();
  SpeedHackDetector d;
  uint32_t now = c.start;
  int tripped = -1;
  for (size_t i = 0; i <= c.gaps.size(); ++i) {
    if (i > 0) now += c.gaps[i - 1];
    if (d.isTripped()) continue;  // the handler stops asking once tripped
    if (d.report(now)) {
      EXPECT_EQ(tripped, -1) << "tripped twice";
      tripped = static_cast<int>(i);
    }
  }
  EXPECT_EQ(tripped, c.tripsAt);
  EXPECT_EQ(d.isTripped(), c.tripsAt >= 0);
}

std::vector<uint32_t> repeat(uint32_t gap, size_t n) { return std::vector<uint32_t>(n, gap); }

std::vector<uint32_t> fiveEarlyThenOnTime() {
  // 500 ms apart up to the fifth strike, then a long pause resets the run.
  std::vector<uint32_t> g = repeat(500, 6);
  g.push_back(5000);
  g.insert(g.end(), 20, 1000);
  return g;
}

INSTANTIATE_TEST_SUITE_P(
    Heartbeats, SpeedHackDetectorTable,
    ::testing::Values(HeartbeatCase{"EverySecond", 5000, repeat(1000, 120), -1},
                      // first two pass, third to seventh strike 1..5, eighth trips
                      HeartbeatCase{"EveryHalfSecond", 5000, repeat(500, 40), 7},
                      HeartbeatCase{"FiveEarlyThenOnTime", 5000, fiveEarlyThenOnTime(), -1},
                      // the first heartbeat came late (a stall at join), then on time
                      HeartbeatCase{"LateFirstThenOnTime", 90000, [] {
                                      std::vector<uint32_t> g{3000};
                                      g.insert(g.end(), 60, 1000);
                                      return g;
                                    }(), -1},
                      HeartbeatCase{"AcrossClockWrap", 0xFFFFF000u, repeat(1000, 30), -1},
                      HeartbeatCase{"FirstAtClockZero", 0, repeat(1000, 30), -1},
                      HeartbeatCase{"FastAcrossClockWrap", 0xFFFFFC00u, repeat(500, 20), 7}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpeedHackDetectorTest, APlayerOnTimeForLongerThanTheClocksWrapIsNeverTripped) {
  const uint32_t beats = static_cast<uint32_t>((uint64_t{1} << 32) / 1000) + 30;
  for (const uint32_t start : {5000u, 0xFFFFF000u}) {
    SpeedHackDetector d;
    uint32_t now = start;
    for (uint32_t i = 0; i < beats && !d.isTripped(); ++i, now += 1000) d.report(now);
    EXPECT_FALSE(d.isTripped()) << start << ": tripped after " << d.reportCount() << " heartbeats";
  }
}

TEST(SpeedHackDetectorTest, StrikesCountUpAndResetOnATimelyHeartbeat) {
  SpeedHackDetector d;
  const uint32_t t0 = 10000;
  for (uint32_t i = 0; i < 7; ++i) d.report(t0 + 500 * i);
  EXPECT_EQ(d.strikes(), 5u);
  EXPECT_FALSE(d.isTripped());
  d.report(t0 + 10000);  // 8 counted, 10 s allowed
  EXPECT_EQ(d.strikes(), 0u);
  EXPECT_EQ(d.reportCount(), 8u);
}

}  // namespace
