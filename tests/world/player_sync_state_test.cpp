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
void run(PlayerSyncState& s, Recorder& r, uint32_t start, uint32_t period, int ticks) {
  const PlayerSyncSteps steps = r.steps();
  for (int i = 0; i < ticks; ++i) s.tick(start + static_cast<uint32_t>(i) * period, steps);
}

TEST(PlayerSyncStateTest, TheFirstTickRunsAllThreeWhateverTheClock) {
  for (uint32_t start : {0u, 1u, 123456u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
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
  uint32_t start;
};
class PlayerSyncStatePeriods : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(PlayerSyncStatePeriods, PeriodsHoldAcrossTenSecondsAndTheWrap) {
  PlayerSyncState s;
  Recorder r;
  // 60 ticks a second (every 16.66 ms, as 17/17/16) for ten seconds.
  const PlayerSyncSteps steps = r.steps();
  uint32_t now = GetParam().start;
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

TEST(PlayerSyncStateTest, AfterAStallTheRateCountsOnlyTicksRun) {
  PlayerSyncState s;
  Recorder r;
  run(s, r, 1000, 16, 10);  // first second starts
  const PlayerSyncSteps steps = r.steps();
  s.tick(1000 + 16 * 10 + 5000, steps);  // one tick after a 5 s stall
  ASSERT_EQ(r.fps.size(), 2u);
  EXPECT_EQ(r.fps[1], 10u);
}

}  // namespace
