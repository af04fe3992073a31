// The main-loop watchdog on a clock the test sets.
#include "server/tick_watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(TickWatchdogTest, WarnsAfterFiveSecondsWithoutATickThenEveryThirty) {
  uint32_t now = 0xFFFFF000u;  // the stamps wrap on the way
  std::vector<uint32_t> stalls;
  TickWatchdog dog([&](uint32_t ms) { stalls.push_back(ms); }, [&] { return now; });
  dog.tickDone();
  struct Step {
    uint32_t after;  // ms since the last tick
    bool tick;       // a tick finishes at this time
    std::vector<uint32_t> expected;
  } steps[] = {
      {4999, false, {}},
      {5000, false, {5000}},
      {6000, false, {5000}},
      {34999, false, {5000}},
      {35000, false, {5000, 35000}},
      {64999, false, {5000, 35000}},
      {65000, true, {5000, 35000, 65000}},
      // a new stall after a tick is reported at once after 5 s
      {65000 + 4999, false, {5000, 35000, 65000}},
      {65000 + 5000, false, {5000, 35000, 65000, 5000}},
  };
  const uint32_t start = now;
  for (const Step& s : steps) {
    now = start + s.after;
    dog.check();
    if (s.tick) dog.tickDone();
    EXPECT_EQ(stalls, s.expected) << s.after;
  }
}

TEST(TickWatchdogTest, ItsThreadLooksByItself) {
  std::atomic<uint32_t> now{1000};
  std::atomic<int> calls{0};
  TickWatchdog dog([&](uint32_t) { ++calls; }, [&] { return now.load(); });
  dog.start();
  now = 1000 + TickWatchdog::kFirstWarningMs;
  for (int i = 0; i < 500 && calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  dog.stop();
  EXPECT_EQ(calls, 1);
}

}  // namespace
