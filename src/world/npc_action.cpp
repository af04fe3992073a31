/*
 * Numbers an NPC's actions and moves them from waiting to pending to out: flush puts the waiting
 * ones behind the pending ones, and popFinished takes the oldest pending one.
 */
#include "world/npc_action.h"

#include <utility>

NpcActionId NpcActionQueue::push(std::shared_ptr<INPCAction> action) {
  ++lastIssued;
  waiting.push_back({lastIssued, std::move(action)});
  return lastIssued;
}

void NpcActionQueue::flush() {
  for (auto& handle : waiting) pending.push_back(std::move(handle));
  waiting.clear();
}

NpcActionHandle NpcActionQueue::popFinished() {
  if (pending.empty()) return {};
  NpcActionHandle handle = std::move(pending.front());
  pending.pop_front();
  lastFinished = handle.id;
  return handle;
}

void NpcActionQueue::clear() {
  // Makes isFinished true for every id issued so far.
  lastFinished = lastIssued;
  waiting.clear();
  pending.clear();
}
