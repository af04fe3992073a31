#include "world/player_sync_state.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Recorder {
  int gameTimes = 0;
  int flushes = 0;
  std::vector<uint32_t> fps;
  PlayerSyncSteps steps() {
    return {[this] { ++gameTimes; }, [this](uint32_t t) { fps.push_back(t); }, [this] { ++flushes; }};
  }
};

// Runs `ticks` ticks `period` ms apart from `start`.
void run(PlayerSyncState& s, Recorder& r, uint64_t start, uint32_t period, int ticks) {
  const PlayerSyncSteps steps = r.steps();
  for (int i = 0; i < ticks; ++i) s.tick(start + static_cast<uint64_t>(i) * period, steps);
}

TEST(PlayerSyncStateTest, TheFirstTickRunsAllThreeWhateverTheClock) {
  for (uint64_t start : {0ull, 1ull, 123456ull, 0x7FFFFFFFull, 0x80000000ull, 0xFFFFFFFFull, 0x100000010ull}) {
    PlayerSyncState s;
    Recorder r;
    run(s, r, start, 16, 1);
    EXPECT_EQ(r.gameTimes, 1) << start;
    EXPECT_EQ(r.flushes, 1) << start;
    ASSERT_EQ(r.fps.size(), 1u) << start;
    EXPECT_EQ(r.fps[0], 1u) << "the first rate packet reports one tick";
  }
}

struct PeriodCase {
  uint64_t start;
};
class PlayerSyncStatePeriods : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(PlayerSyncStatePeriods, PeriodsHoldAcrossTenSecondsAndTheWrap) {
  PlayerSyncState s;
  Recorder r;
  // 60 ticks a second (every 16.66 ms, as 17/17/16) for ten seconds.
  const PlayerSyncSteps steps = r.steps();
  uint64_t now = GetParam().start;
  for (int i = 0; i < 600; ++i) {
    s.tick(now, steps);
    now += (i % 3 == 2) ? 16 : 17;
  }
  // Deadlines are "now > due": 400 ms steps come every 401..417 ms.
  EXPECT_GE(r.gameTimes, 24);
  EXPECT_LE(r.gameTimes, 26);
  EXPECT_GE(r.flushes, 47);
  EXPECT_LE(r.flushes, 51);
  ASSERT_GE(r.fps.size(), 10u);
  EXPECT_LE(r.fps.size(), 11u);
  for (size_t i = 1; i < r.fps.size(); ++i) {
    EXPECT_GE(r.fps[i], 59u);
    EXPECT_LE(r.fps[i], 62u);
  }
}

INSTANTIATE_TEST_SUITE_P(Clocks, PlayerSyncStatePeriods,
                         ::testing::Values(PeriodCase{0}, PeriodCase{5000}, PeriodCase{0xFFFFF000u},
                                           PeriodCase{0x7FFFFF00u}));

// After a stall every step runs at the next tick, however long the stall;
// the rate counts only the ticks run.
TEST(PlayerSyncStateTest, AfterAStallEveryStepRunsAndTheRateCountsOnlyTicksRun) {
  const uint64_t half = 0x80000000u, wrap = uint64_t{1} << 32;
  for (const uint64_t start : {uint64_t{1000}, wrap - 100}) {
    for (const uint64_t stall : {uint64_t{5000}, half - 1, half, half + 1000, wrap - 1, wrap + 1000}) {
      SCOPED_TRACE(testing::Message() << start << " + " << stall);
      PlayerSyncState s;
      Recorder r;
      run(s, r, start, 16, 10);  // first second starts
      const PlayerSyncSteps steps = r.steps();
      s.tick(start + 16 * 9 + stall, steps);  // one tick after the stall
      EXPECT_EQ(r.gameTimes, 2);
      EXPECT_EQ(r.flushes, 2);
      ASSERT_EQ(r.fps.size(), 2u);
      EXPECT_EQ(r.fps[1], 10u);
    }
  }
}

}  // namespace
