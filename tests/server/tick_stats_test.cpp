#include "server/tick_stats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(TickStats, PercentilesCoverTheIntervalAndNameTheSlowestTicksSteps) {
  TickStats stats(1000, 0);
  EXPECT_EQ(stats.percentile(0.5), 0u);  // nothing yet
  // 100 ticks of 10, 20, ..., 1000 µs; CPU half of each.
  for (uint64_t i = 1; i <= 100; ++i) {
    stats.step("packets", i * 10000);
    stats.step("world", i * 10000 + i * 5);
    stats.add(i * 10, i * 5, i * 10000 + i * 10);
  }
  // Bucket upper edges: the 50th tick took 500 µs, the 99th 990 µs.
  EXPECT_EQ(stats.percentile(0.50), 510u);
  EXPECT_EQ(stats.percentile(0.99), 1000u);
  EXPECT_EQ(stats.cpuPercentile(0.50), 260u);
  EXPECT_FALSE(stats.due(999999));
  EXPECT_TRUE(stats.due(1000000));
  const std::string line = stats.summary(1000000);
  EXPECT_EQ(line,
            "[tick] 100 ticks in 1.0 s: p50 510 us, p99 1000 us, max 1000 us; cpu p50 260 us, p99 500 us, max 500 us; "
            "slowest: packets 500, world 500 us");

  // Past the last bucket the maximum stands for the percentile.
  stats.reset(1000000);
  stats.add(250000, 1000, 1250000);
  EXPECT_EQ(stats.percentile(0.99), 250000u);
  EXPECT_EQ(stats.summary(1250000).find("slowest"), std::string::npos) << "no steps were named";
}

// A percentile is its bucket's upper edge, but never above the slowest tick:
// "p99 70 us, max 68 us" would contradict itself.
TEST(TickStats, PercentilesNeverExceedTheMaximum) {
  struct Case {
    std::vector<uint64_t> ticksUs;
    uint64_t p50, p99, max;
  };
  const Case cases[] = {
      {{68}, 68, 68, 68},                  // alone inside a bucket
      {{10, 20, 68}, 30, 68, 68},          // the max shares no bucket
      {{61, 63, 65, 68}, 68, 68, 68},      // all in the max's bucket
      {{5, 5, 5, 5, 999}, 10, 999, 999},   // max inside a far bucket
      {{70}, 70, 70, 70},                  // max on an edge: the bucket above
  };
  for (const Case& c : cases) {
    TickStats stats(1000, 0);
    for (uint64_t us : c.ticksUs) stats.add(us, us, 1);
    SCOPED_TRACE(c.max);
    EXPECT_EQ(stats.percentile(0.50), c.p50);
    EXPECT_EQ(stats.percentile(0.99), c.p99);
    EXPECT_EQ(stats.cpuPercentile(0.99), c.p99);
    EXPECT_LE(stats.percentile(0.99), c.max);
    const std::string line = stats.summary(1);
    EXPECT_NE(line.find("p99 " + std::to_string(c.p99) + " us, max " + std::to_string(c.max) + " us"),
              std::string::npos)
        << line;
  }
}
