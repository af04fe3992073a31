#include "world/player_sync_state.h"

namespace {
// "now > due", wrap-safe.
bool passed(uint32_t now, uint32_t due) { return static_cast<int32_t>(now - due) > 0; }
}  // namespace

void PlayerSyncState::tick(uint32_t now, const PlayerSyncSteps& steps) {
  ++tickCount;
  const bool first = !started_;
  started_ = true;
  if (first || passed(now, nextGameTime)) {
    if (steps.sendGameTime) steps.sendGameTime();
    nextGameTime = now + kGameTimePeriodMs;
  }
  if (first || passed(now, nextServerFps)) {
    if (steps.sendServerFps) steps.sendServerFps(tickCount);
    tickCount = 0;
    nextServerFps = now + kServerFpsPeriodMs;
  }
  if (first || passed(now, nextGroundItemFlush)) {
    if (steps.flushGroundItemUpdates) steps.flushGroundItemUpdates();
    nextGroundItemFlush = now + kGroundItemPeriodMs;
  }
}
