#pragma once
// The three world broadcasts paced by the per-tick pass: the game time
// (every 400 ms, sent only when the clock changed), the server's tick rate
// (every 1000 ms, the ticks run since the previous one) and the ground-item
// updates (every 200 ms).
#include <cstdint>
#include <functional>

struct PlayerSyncSteps {
  std::function<void()> sendGameTime;
  std::function<void(uint32_t ticks)> sendServerFps;
  std::function<void()> flushGroundItemUpdates;
};

class PlayerSyncState {
 public:
  static constexpr uint32_t kGameTimePeriodMs = 400;
  static constexpr uint32_t kServerFpsPeriodMs = 1000;
  static constexpr uint32_t kGroundItemPeriodMs = 200;

  // One main-loop tick at `now` (worldNow()). The first tick runs all
  // three steps; later a step runs once `now` has passed its deadline,
  // however long ago.
  void tick(uint64_t now, const PlayerSyncSteps& steps);

  uint32_t tickCount = 0;
  uint64_t nextGameTime = 0;
  uint64_t nextServerFps = 0;
  uint64_t nextGroundItemFlush = 0;

 private:
  bool started_ = false;
};
