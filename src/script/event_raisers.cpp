/*
 * Looks up the host's event manager, and gives it only when the named event is active.
 */
#include "script/event_raisers.h"

namespace events {

EventManager* activeManager(const char* name) {
  ScriptHost* host = ScriptHost::instance();
  if (!host || !host->eventManager || !host->eventManager->isEventActive(name)) return nullptr;
  return host->eventManager.get();
}

}  // namespace events
