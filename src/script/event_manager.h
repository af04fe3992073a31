#pragma once
// Named script events with prioritised handlers. The server raises an event
// with a list of arguments and learns whether a handler cancelled it.
#include <squirrel.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "script/script_args.h"

struct EventHandler {
  HSQOBJECT closure;        // the handler list holds one reference
  uint32_t priority = 9999;  // smaller first
  bool removed = false;     // no longer called; dropped when no raise runs
};

struct Event {
  bool cancelled = false;
  bool enabled = true;
  // Shared with the raises walking them, so a list change never invalidates a walk.
  std::vector<std::shared_ptr<EventHandler>> handlers;
  int raising = 0;  // raises of this event in progress (they may nest)

  // Inserts after every handler of a smaller or equal priority (stable order).
  void addHandler(HSQOBJECT closure, uint32_t priority);
  // Marks the first live handler holding this very closure; false when none.
  bool removeHandler(HSQOBJECT closure);
  // Drops removed handlers and releases their closures (no raise running).
  void dropRemoved(HSQUIRRELVM vm);
};

class EventManager {
public:
  explicit EventManager(HSQUIRRELVM vm);
  ~EventManager();
  EventManager(const EventManager&) = delete;
  EventManager& operator=(const EventManager&) = delete;

  bool addEvent(const std::string& name);
  void removeEvent(const std::string& name);
  Event* findEvent(const std::string& name);
  bool isEventActive(const std::string& name);
  // Every event's name, in no particular order.
  std::vector<std::string> eventNames() const;
  // Calls every live handler with args (this first), the hook after each;
  // true when a handler cancelled the event; false for an unknown name.
  bool callEvent(const std::string& name, const ScriptArgs& args, const std::function<void()>& afterCall = {});
  void cancelEvent();
  bool isEventCancelled() const;
  void clear();

  int32_t eventValue = 0;

private:
  struct CallError {
    std::string functionName;
    const void* closureAddress;
    std::string errorText;
  };
  // False when the call failed and its report could not be kept.
  bool callHandler(const EventHandler& handler, const ScriptArgs& args, std::vector<CallError>& failed);
  void reportFailures(const std::string& name, const std::vector<CallError>& failed, size_t unreported) noexcept;

  HSQUIRRELVM vm_;
  std::unordered_map<std::string, std::shared_ptr<Event>> events_;
  Event* current_ = nullptr;
};

// Registers the event functions (addEvent ... isEventCancelled).
void registerEventFunctions(HSQUIRRELVM v);
