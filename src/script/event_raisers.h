#pragma once
// The raisers of the built-in events: each builds the arguments (the root
// table as `this` first) only when the event exists and is enabled, raises it
// and returns true when a handler cancelled it. The world calls the raisers of
// its events through raiseEvent as its parts arrive.
#include <squirrel.h>

#include <cstdint>
#include <string>
#include <type_traits>

#include "script/event_manager.h"
#include "script/script_host.h"
#include "world/after_change.h"

namespace events {

// The host's event manager with `name` active, or null.
EventManager* activeManager(const char* name);

inline void pushArg(HSQUIRRELVM, ScriptArgs& args, int32_t value) { args.pushInteger(value); }
inline void pushArg(HSQUIRRELVM, ScriptArgs& args, bool value) { args.pushBool(value); }
inline void pushArg(HSQUIRRELVM, ScriptArgs& args, std::nullptr_t) { args.pushNull(); }
inline void pushArg(HSQUIRRELVM v, ScriptArgs& args, const char* text) {
  if (text)
    args.pushString(v, text);
  else
    args.pushNull();
}
inline void pushArg(HSQUIRRELVM v, ScriptArgs& args, const std::string& text) { args.pushString(v, text.c_str()); }
inline void pushArg(HSQUIRRELVM v, ScriptArgs& args, HSQOBJECT object) { args.pushObject(v, object); }

template <class... A>
bool raiseEvent(const char* name, const A&... values) {
  EventManager* manager = activeManager(name);
  if (!manager) return false;
  HSQUIRRELVM v = ScriptHost::instance()->vm;
  ScriptArgs args;
  args.pushRootTable(v);
  (pushArg(v, args, values), ...);
  return manager->callEvent(name, args);
}

// The raise of arguments made ahead (see EventManager::callHeld).
inline bool raiseHeld(const char* name, const ScriptArgs& args) {
  EventManager* manager = activeManager(name);
  return manager && manager->callHeld(name, args);
}

// The raise of an event that tells of a change already made, whose result
// nobody acts on: what the raise meets (no memory for its arguments or its
// walk) is said apart on the server's error line, and the caller goes on
// with its change made. Whether a handler cancelled it (false when the
// raise failed).
template <class... A>
bool raiseAfterChange(const char* name, const A&... values) noexcept {
  bool cancelled = false;
  afterChange({"Raising ", name}, {}, [&] { cancelled = raiseEvent(name, values...); });
  return cancelled;
}

inline bool onInit() { return raiseEvent("onInit"); }
inline bool onExit() { return raiseEvent("onExit"); }
inline bool onTick() { return raiseEvent("onTick"); }
inline bool onTime(int32_t day, int32_t hour, int32_t minute) { return raiseEvent("onTime", day, hour, minute); }

}  // namespace events
