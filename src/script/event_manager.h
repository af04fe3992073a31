#pragma once
// Named script events with prioritised handlers. The server raises an event
// with a list of arguments and learns whether a handler cancelled it.
#include <squirrel.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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
  // Where a held raise makes its walk's copy: taken as the handlers are
  // added, so that it holds them all whenever no walk uses it.
  std::vector<std::shared_ptr<EventHandler>> walkRoom;
  bool walkRoomInUse = false;

  // Inserts after every handler of a smaller or equal priority (stable order).
  // Throws (memory short) with the event as it was.
  void addHandler(HSQOBJECT closure, uint32_t priority);
  // Makes the walk room hold every handler, unless a walk uses it; throws
  // (memory short) with the room as it was.
  void reserveWalkRoom();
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
  void removeEvent(std::string_view name);
  // Finding an event needs no memory.
  Event* findEvent(std::string_view name);
  bool isEventActive(std::string_view name);
  // Every event's name, in no particular order.
  std::vector<std::string> eventNames() const;
  // Calls every live handler with args (this first), the hook after each;
  // true when a handler cancelled the event; false for an unknown name. What
  // it meets before the first handler (no memory for the walk's copy) is
  // thrown; a handler's failure is reported after the raise.
  bool callEvent(std::string_view name, const ScriptArgs& args, const std::function<void()>& afterCall = {});
  // A raise held ahead of its moment (a player's join and leave): the caller
  // made its arguments beforehand and reserveWalk'ed it, so the walk's copy
  // is made in the event's room and the raise needs no memory. Handlers
  // added during a held raise of their event get their room as it ends; only
  // a raise that finds the room short (that growth found no memory) or in
  // use (a raise of it already walking there) takes memory, and throws
  // before any handler ran when there is none: it never fails part-way.
  bool callHeld(std::string_view name, const ScriptArgs& args);
  // Takes the room of the walk of `name`'s next held raise; throws (memory
  // short) with nothing changed. Nothing for an unknown name.
  void reserveWalk(std::string_view name);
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
  // Names are found without a std::string made for them.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
  };
  bool raise(std::string_view name, const ScriptArgs& args, const std::function<void()>& afterCall, bool held);
  enum class HandlerCall { kCalled, kGone, kUnreported };
  // Calls one handler; never throws. kGone: its environment is gone, and it
  // is marked removed instead; kUnreported: the call failed and its report
  // could not be kept.
  HandlerCall callHandler(EventHandler& handler, const ScriptArgs& args, std::vector<CallError>& failed) noexcept;
  void reportFailures(std::string_view name, const std::vector<CallError>& failed, size_t unreported) noexcept;

  HSQUIRRELVM vm_;
  std::unordered_map<std::string, std::shared_ptr<Event>, NameHash, std::equal_to<>> events_;
  Event* current_ = nullptr;
};

// Registers the event functions (addEvent ... isEventCancelled).
void registerEventFunctions(HSQUIRRELVM v);
