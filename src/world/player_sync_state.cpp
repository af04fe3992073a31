/*
 * Runs each step whose deadline has strictly passed and sets its next deadline to now plus its
 * period, so a late tick runs it once instead of catching up.
 */
#include "world/player_sync_state.h"

#include "platform/clock.h"

namespace {
// "now > due"
bool passed(uint64_t now, uint64_t due) { return platform::msSince(due, now) > 0; }
}  // namespace

void PlayerSyncState::tick(uint64_t now, const PlayerSyncSteps& steps) {
  ++tickCount;
  const bool first = !started_;
  started_ = true;
  if (first || passed(now, nextGameTime)) {
    if (steps.sendGameTime) steps.sendGameTime();
    nextGameTime = now + kGameTimePeriodMs;
  }
  if (first || passed(now, nextServerFps)) {
    // The count includes this tick: the first tick sends 1.
    if (steps.sendServerFps) steps.sendServerFps(tickCount);
    tickCount = 0;
    nextServerFps = now + kServerFpsPeriodMs;
  }
  if (first || passed(now, nextGroundItemFlush)) {
    if (steps.flushGroundItemUpdates) steps.flushGroundItemUpdates();
    nextGroundItemFlush = now + kGroundItemPeriodMs;
  }
}
