#include "server/game_clock.h"

#include <cmath>

#include "platform/clock.h"
#include "server/server_events.h"

void GameClock::update() { update(platform::nowMs64()); }

void GameClock::update(uint64_t nowMs) {
  // Wait while now <= nextTickTime; a minute due long ago is due.
  if (started_ && platform::msSince(nextTickTime_, nowMs) <= 0) return;
  started_ = true;

  if (++time_.minute >= 60) {
    time_.minute = 0;
    if (++time_.hour > 23) {
      time_.hour = 0;
      if (++time_.day > 6) time_.day = 0;
    }
  }
  serverEvents().onTime(time_.day, time_.hour, time_.minute);

  // An integer sum: exact at any uptime, unlike a float sum.
  nextTickTime_ = nowMs + static_cast<uint32_t>(minuteDuration_);
}

void GameClock::setTime(int32_t day, int32_t hour, int32_t minute) {
  auto clamp = [](int32_t v, int32_t hi) { return static_cast<uint8_t>(v < 0 ? 0 : (v > hi ? hi : v)); };
  GameTime t{clamp(day, 6), clamp(hour, 23), clamp(minute, 59)};
  if (t.day != time_.day || t.hour != time_.hour || t.minute != time_.minute) {
    // Handlers still read the previous time during the event.
    serverEvents().onTime(t.day, t.hour, t.minute);
  }
  time_ = t;
  changed_ = true;
}

void GameClock::setMinuteDuration(float ms) {
  if (std::isnan(ms)) return;
  if (ms < 0.0f) ms = 0.0f;
  if (ms > kMaxMinuteDuration) ms = kMaxMinuteDuration;
  minuteDuration_ = ms;
  changed_ = true;
}
