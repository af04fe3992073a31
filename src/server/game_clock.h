#pragma once
// The shared game time: a seven-day week of game minutes at a configurable
// speed. Main thread only.
#include <cstdint>

struct GameTime {
  uint8_t day = 0;     // 0..6
  uint8_t hour = 8;    // 0..23
  uint8_t minute = 0;  // 0..59
};

class GameClock {
 public:
  static constexpr float kDefaultMinuteDuration = 4166.0f;
  // Longest game minute we accept: the largest float below 2^31 ms.
  static constexpr float kMaxMinuteDuration = 2147483520.0f;

  // Once per main-loop tick: advances one game minute when it is due and
  // raises onTime with the new time.
  void update();
  void update(uint64_t nowMs);  // platform::nowMs64()

  GameTime getTime() const { return time_; }
  float getMinuteDuration() const { return minuteDuration_; }

  // Clamps into the week, raises onTime (before storing) when the time
  // differs, and marks the clock as changed in every case.
  void setTime(int32_t day, int32_t hour, int32_t minute);
  // Stores the speed (clamped into [0, kMaxMinuteDuration]; NaN is ignored)
  // and marks the clock as changed.
  void setMinuteDuration(float ms);

  // Set by setTime/setMinuteDuration; the game-time synchronisation sends
  // the time to every player while it is set and then clears it.
  bool changed() const { return changed_; }
  void clearChanged() { changed_ = false; }

 private:
  float minuteDuration_ = kDefaultMinuteDuration;
  bool changed_ = false;
  GameTime time_;
  uint64_t nextTickTime_ = 0;
  // The first update advances at once, whatever the clock's value.
  bool started_ = false;
};
