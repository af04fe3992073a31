/*
 * Checks the game clock, which starts at day 0, 08:00 with a 4166 ms minute. Each update takes a
 * millisecond reading and raises at most one onTime event through the installed server-events
 * sink, once the reading has passed the due time, even across 32-bit wraps or long stalls. setTime
 * clamps its values and raises the event before storing them, and both setters mark the clock
 * changed. RecordingEvents captures each event together with the clock's time at that moment.
 */
#include "server/game_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "server/server_events.h"

namespace {

struct TimeEvent {
  int32_t day, hour, minute;
  GameTime clockDuringEvent;
  // Equality ignores clockDuringEvent, so expected values can leave it as {}; the one test that
  // needs it reads it directly.
  bool operator==(const TimeEvent& o) const { return day == o.day && hour == o.hour && minute == o.minute; }
};

class RecordingEvents : public ServerEvents {
 public:
  explicit RecordingEvents(const GameClock& clock) : clock_(clock) {}
  void onTime(int32_t day, int32_t hour, int32_t minute) override {
    // Reading the clock inside the handler shows whether the event comes before or after the new
    // time is stored.
    events.push_back({day, hour, minute, clock_.getTime()});
  }
  std::vector<TimeEvent> events;

 private:
  const GameClock& clock_;
};

class GameClockTest : public ::testing::Test {
 protected:
  // Installs the recorder as the global event sink; TearDown clears it again so nothing later
  // calls into a destroyed fixture.
  void SetUp() override { setServerEvents(&events); }
  void TearDown() override { setServerEvents(nullptr); }
  // Declared before events, so it is constructed first and the recorder's reference to it is valid
  // from the start.
  GameClock clock;
  RecordingEvents events{clock};
};

TEST_F(GameClockTest, StartsAtDayZeroEightOClockAndAdvancesOnFirstUpdate) {
  EXPECT_EQ(clock.getTime().day, 0);
  EXPECT_EQ(clock.getTime().hour, 8);
  EXPECT_EQ(clock.getTime().minute, 0);
  EXPECT_FLOAT_EQ(clock.getMinuteDuration(), 4166.0f);
  // Whatever the millisecond clock reads, the first tick gives 08:01.
  clock.update(3000000000u);
  ASSERT_EQ(events.events.size(), 1u);
  EXPECT_EQ(events.events[0], (TimeEvent{0, 8, 1, {}}));
  EXPECT_FALSE(clock.changed());
}

TEST_F(GameClockTest, OneEventPerGameMinuteAndAnHourAfterSixty) {
  uint64_t now = 1000;
  clock.update(now);  // 08:01, next minute after now + 4166
  events.events.clear();
  // Step the millisecond clock in 1 ms ticks through 60 more minutes.
  for (int i = 0; i < 60 * 4167 + 10; ++i) clock.update(++now);
  EXPECT_EQ(events.events.size(), 60u);
  EXPECT_EQ(clock.getTime().hour, 9);
  EXPECT_EQ(clock.getTime().minute, 1);
}

TEST_F(GameClockTest, MinuteLastsAtLeastItsDuration) {
  clock.update(100);
  clock.update(100 + 4166);  // not yet: waits while now <= next
  EXPECT_EQ(events.events.size(), 1u);
  clock.update(100 + 4167);
  EXPECT_EQ(events.events.size(), 2u);
}

TEST_F(GameClockTest, WeekWrapsFromDaySixLastMinute) {
  // 6 23:59 is the last minute of the week; one more minute wraps day, hour and minute to 0.
  clock.setTime(6, 23, 59);
  events.events.clear();
  clock.update(5);
  ASSERT_EQ(events.events.size(), 1u);
  EXPECT_EQ(events.events[0], (TimeEvent{0, 0, 0, {}}));
  EXPECT_EQ(clock.getTime().day, 0);
  EXPECT_EQ(clock.getTime().hour, 0);
}

TEST_F(GameClockTest, AdvancesAcrossTheMillisecondClockWrap) {
  const uint64_t wrap = uint64_t{1} << 32;
  const uint64_t now = wrap - 2000;
  clock.update(now);  // next = now + 4166, past the 32-bit wrap
  clock.update(wrap - 1);
  clock.update(wrap + 100);  // after the wrap, still before next
  EXPECT_EQ(events.events.size(), 1u);
  clock.update(now + 4167);
  EXPECT_EQ(events.events.size(), 2u);
}

// A tick that lasted weeks (the watchdog reports such a stall): the minute
// due long ago comes at the next update, not weeks later.
TEST_F(GameClockTest, AMinuteDueLongAgoComesAtTheNextUpdate) {
  const uint64_t half = 0x80000000u, wrap = uint64_t{1} << 32;
  uint64_t now = 1000;
  clock.update(now);
  size_t minutes = 1;
  // The gaps fall just short of, at and past half and all of the 32-bit range. In each round the
  // reading exactly at the due time raises nothing, and the late reading raises exactly one
  // minute.
  for (const uint64_t late : {uint64_t{1}, half - 1, half, half + 1000, wrap - 1, wrap + 1000}) {
    SCOPED_TRACE(late);
    clock.update(now + 4166);
    EXPECT_EQ(events.events.size(), minutes);
    now += 4166 + late;
    clock.update(now);
    EXPECT_EQ(events.events.size(), ++minutes);
  }
}

TEST_F(GameClockTest, SetTimeClampsAndRaisesBeforeStoring) {
  struct Case {
    int32_t d, h, m;
    uint8_t ed, eh, em;
  };
  // For example, 9, 30, 75 clamps to 6, 23, 59, and a negative value clamps to 0.
  const Case cases[] = {{9, 30, 75, 6, 23, 59}, {-1, 8, 0, 0, 8, 0}, {3, -5, -1, 3, 0, 0}, {2, 12, 30, 2, 12, 30}};
  for (const Case& c : cases) {
    // Resetting to 1 01:01 first makes every case a real change. So each case raises one event
    // whose handler still sees minute 1, and clearChanged lets changed() show that setTime set it.
    clock.setTime(1, 1, 1);
    clock.clearChanged();
    events.events.clear();
    clock.setTime(c.d, c.h, c.m);
    EXPECT_EQ(clock.getTime().day, c.ed);
    EXPECT_EQ(clock.getTime().hour, c.eh);
    EXPECT_EQ(clock.getTime().minute, c.em);
    ASSERT_EQ(events.events.size(), 1u);
    EXPECT_EQ(events.events[0], (TimeEvent{c.ed, c.eh, c.em, {}}));
    // The handler saw the previous time.
    EXPECT_EQ(events.events[0].clockDuringEvent.minute, 1);
    EXPECT_TRUE(clock.changed());
  }
}

TEST_F(GameClockTest, SetTimeToTheCurrentTimeRaisesNothingButMarksChanged) {
  clock.setTime(0, 8, 0);
  EXPECT_TRUE(events.events.empty());
  EXPECT_TRUE(clock.changed());
}

TEST_F(GameClockTest, MinuteDurationIsClampedAndMarksChanged) {
  struct Case {
    float in, out;
  };
  const Case cases[] = {{100.0f, 100.0f},
                        {-5.0f, 0.0f},
                        {1e20f, GameClock::kMaxMinuteDuration},
                        {std::numeric_limits<float>::infinity(), GameClock::kMaxMinuteDuration}};
  for (const Case& c : cases) {
    clock.clearChanged();
    clock.setMinuteDuration(c.in);
    EXPECT_EQ(clock.getMinuteDuration(), c.out);
    EXPECT_TRUE(clock.changed());
  }
  clock.clearChanged();
  // NaN is dropped: the duration keeps the previous case's maximum and nothing is marked changed.
  clock.setMinuteDuration(std::nanf(""));
  EXPECT_EQ(clock.getMinuteDuration(), GameClock::kMaxMinuteDuration);
  EXPECT_FALSE(clock.changed());
}

TEST_F(GameClockTest, AMinuteLongerThanTheLongestIsClampedAndStillComes) {
  // Clamped, the minute stays finite: a reading 2000000000 ms on is still early, but one
  // 2147483521 ms on is past due.
  clock.setMinuteDuration(1e20f);
  clock.update(10);
  clock.update(10 + 2000000000u);  // far, but before the next minute
  EXPECT_EQ(events.events.size(), 1u);
  clock.update(10 + 2147483521u);
  EXPECT_EQ(events.events.size(), 2u);
}

}  // namespace
