/*
 * Keeps named script events, each with a list of script closures sorted by priority, and raises an
 * event by calling each live handler in turn. Handlers are shared between the list and any walk
 * over a copy of it, and during a raise they are only marked removed. The marked ones are dropped,
 * and their closure references released, once the event's count of running raises falls to zero. A
 * raise saves the current event and its cancel flag and restores both at the end, so nested raises
 * stay apart. Handler failures are gathered and reported only after that. The script functions at
 * the end find the host's manager and forward to it.
 */
#include "script/event_manager.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <new>

#include "foundation/logger.h"
#include "script/binding.h"
#include "script/native_support.h"
#include "script/registration.h"
#include "script/script_host.h"
#include "script/script_reports.h"

// The walk room grows before the insert, so a failed reserve throws with the list unchanged.
// Growth at least doubles: capacity 4 with 4 handlers reserves max(5, 8) = 8. While a walk uses
// the room it is skipped, and endRaise grows it later.
void Event::addHandler(HSQOBJECT closure, uint32_t priority) {
  // The room first: a handler is never added without it.
  if (!walkRoomInUse && walkRoom.capacity() <= handlers.size())
    walkRoom.reserve(std::max(handlers.size() + 1, 2 * walkRoom.capacity()));
  auto handler = std::make_shared<EventHandler>();
  handler->closure = closure;
  handler->priority = priority;
  // upper_bound finds the first handler with a larger priority, so equal priorities keep the order
  // they were added in. Adding 10 to [5, 10, 10, 20] inserts it between the second 10 and the 20.
  auto at = std::upper_bound(handlers.begin(), handlers.end(), priority,
                             [](uint32_t p, const std::shared_ptr<EventHandler>& h) { return p < h->priority; });
  handlers.insert(at, std::move(handler));
}

bool Event::removeHandler(HSQOBJECT closure) {
  for (auto& h : handlers) {
    // Matches the same object by type and raw value. Entries already marked are skipped, so a
    // closure added twice needs two calls to be marked twice. The reference is only released
    // later, by dropRemoved.
    if (!h->removed && h->closure._type == closure._type && h->closure._unVal.raw == closure._unVal.raw) {
      h->removed = true;
      return true;
    }
  }
  return false;
}

void Event::reserveWalkRoom() {
  if (!walkRoomInUse) walkRoom.reserve(handlers.size());
}

void Event::dropRemoved(HSQUIRRELVM vm) {
  // stable_partition keeps live handlers in priority order and moves the marked ones to the tail.
  // Each of those releases its closure reference once before it is erased.
  auto keep = std::stable_partition(handlers.begin(), handlers.end(), [](const auto& h) { return !h->removed; });
  for (auto it = keep; it != handlers.end(); ++it) sq_release(vm, &(*it)->closure);
  handlers.erase(keep, handlers.end());
}

EventManager::EventManager(HSQUIRRELVM vm) : vm_(vm) {}
EventManager::~EventManager() { clear(); }

bool EventManager::addEvent(const std::string& name) {
  // emplace never replaces an existing event, so a duplicate name returns false and the old
  // handlers stay.
  return events_.emplace(name, std::make_shared<Event>()).second;
}

void EventManager::removeEvent(std::string_view name) {
  auto it = events_.find(name);
  if (it == events_.end()) return;
  // The event leaves the map at once, but a raise still running holds its own shared pointer to
  // it.
  std::shared_ptr<Event> ev = std::move(it->second);
  events_.erase(it);
  for (auto& h : ev->handlers) h->removed = true;
  // A raise of it still running drops the handlers when it ends.
  if (ev->raising == 0) ev->dropRemoved(vm_);
}

Event* EventManager::findEvent(std::string_view name) {
  auto it = events_.find(name);
  return it == events_.end() ? nullptr : it->second.get();
}

bool EventManager::isEventActive(std::string_view name) {
  Event* ev = findEvent(name);
  return ev && ev->enabled;
}

std::vector<std::string> EventManager::eventNames() const {
  std::vector<std::string> names;
  names.reserve(events_.size());
  for (const auto& entry : events_) names.push_back(entry.first);
  return names;
}

EventManager::HandlerCall EventManager::callHandler(EventHandler& handler, const ScriptArgs& args,
                                                    std::vector<CallError>& failed) noexcept {
  // Every path returns the stack to this top, so the pushed closure, the arguments and any call
  // result never stay on the VM stack.
  const SQInteger top = sq_gettop(vm_);
  HandlerCall outcome = HandlerCall::kCalled;
  try {
    sq_pushobject(vm_, handler.closure);
    // A handler whose environment is gone is marked removed instead of being called, and raise
    // skips the hook for it.
    if (sq_isclosureenvalive(vm_, -1) == SQFalse) {
      handler.removed = true;
      outcome = HandlerCall::kGone;
    } else {
      args.pushAll(vm_);
      if (SQ_FAILED(sq_call(vm_, static_cast<SQInteger>(args.size()), SQFalse, SQTrue))) {
        // The name defaults to "unknown". The stack is reset and the closure pushed again, and the
        // name is taken only when sq_getclosurename leaves a string.
        CallError error{"function", handler.closure._unVal.pRefCounted, "unknown"};
        sq_settop(vm_, top);
        sq_pushobject(vm_, handler.closure);
        if (SQ_SUCCEEDED(sq_getclosurename(vm_, -1))) {
          const SQChar* s = nullptr;
          if (sq_gettype(vm_, -1) == OT_STRING && SQ_SUCCEEDED(sq_getstring(vm_, -1, &s))) error.functionName = s;
        }
        error.errorText = lastErrorText(vm_);
        failed.push_back(std::move(error));
      }
    }
  } catch (...) {
    // No memory for the call or for its report: the raise goes on, and a
    // fixed line tells of the failure after it.
    outcome = HandlerCall::kUnreported;
  }
  sq_settop(vm_, top);
  return outcome;
}

void EventManager::reportFailures(std::string_view name, const std::vector<CallError>& failed,
                                  size_t unreported) noexcept {
  Logger& log = scriptReportLogger();
  for (const CallError& e : failed) {
    // The callback builds the same line with the closure's address added as 16 uppercase hex
    // digits, so handlers with the same name can be told apart.
    reportOrFallback(log, FallbackLine::kEventCall,
                     {"[squirrel] Failed to call event \"", name, "\" in handler \"", e.functionName, "\": ",
                      e.errorText},
                     [&] {
                       char address[32];
                       std::snprintf(address, sizeof address, "%016" PRIX64,
                                     static_cast<uint64_t>(reinterpret_cast<uintptr_t>(e.closureAddress)));
                       log.print(ColoredText("[squirrel]", 14),
                                 ColoredString(" Failed to call event \"" + reportText(name) + "\" in handler \"" +
                                                   reportText(e.functionName) + "(0x" + address + ")\": " + e.errorText,
                                               12));
                     });
  }
  // One fixed line for each failure whose report could not be kept; it carries no handler name.
  for (size_t i = 0; i < unreported; ++i)
    printFallbackLine(log, FallbackLine::kEventCall,
                      {"[squirrel] Failed to call event \"", name, "\" in a handler (", kReportNeedsMemory, ")"});
}

bool EventManager::callEvent(std::string_view name, const ScriptArgs& args, const std::function<void()>& afterCall) {
  return raise(name, args, afterCall, false);
}

bool EventManager::callHeld(std::string_view name, const ScriptArgs& args) { return raise(name, args, {}, true); }

void EventManager::reserveWalk(std::string_view name) {
  if (Event* ev = findEvent(name)) ev->reserveWalkRoom();
}

bool EventManager::raise(std::string_view name, const ScriptArgs& args, const std::function<void()>& afterCall,
                         bool held) {
  auto it = events_.find(name);
  if (it == events_.end()) return false;
  std::shared_ptr<Event> ev = it->second;  // the raise keeps its own
  // current_ points at the innermost raise, so cancelEvent from a handler marks that raise;
  // endRaise restores the saved pointer.
  Event* saved = current_;
  current_ = ev.get();
  // A nested raise of the same event neither sees nor consumes an outer cancel.
  const bool outerCancelled = ev->cancelled;
  ev->cancelled = false;
  ++ev->raising;
  std::vector<CallError> failed;
  size_t unreported = 0;
  bool inRoom = false;
  // Whatever the raise meets (no memory for the walk's copy, a hook that
  // throws), the event is left as it was before the raise.
  const auto endRaise = [&] {
    // clear keeps the room's capacity but lets go of its handler pointers, so the next held raise
    // can refill it without allocating.
    if (inRoom) {
      ev->walkRoom.clear();
      ev->walkRoomInUse = false;
    }
    --ev->raising;
    if (ev->raising == 0) ev->dropRemoved(vm_);
    if (inRoom) {
      // Handlers added during the walk found the room in use: it grows now,
      // while memory may still be had, not at the next held raise.
      try {
        ev->reserveWalkRoom();
      } catch (const std::bad_alloc&) {
        // the next held raise takes it, or fails before any handler ran
      }
    }
    // The result is this raise's own cancellation. If an outer raise was cancelled and a nested
    // one was not, the nested one returns false and the outer one gets its true back.
    const bool cancelled = ev->cancelled;
    current_ = saved;
    ev->cancelled = outerCancelled;
    return cancelled;
  };
  try {
    if (ev->enabled) {
      // Handlers added meanwhile wait for the next raise: the walk is a copy,
      // made in the event's room for a held raise that finds it free.
      std::vector<std::shared_ptr<EventHandler>> copy;
      // reserveWalkRoom does nothing when the capacity is already enough, so assign then fits
      // without allocating. The plain copy in the else branch may allocate and throw before any
      // handler runs.
      if (held && !ev->walkRoomInUse) {
        ev->reserveWalkRoom();
        ev->walkRoom.assign(ev->handlers.begin(), ev->handlers.end());
        ev->walkRoomInUse = inRoom = true;
      } else {
        copy = ev->handlers;
      }
      // From here only a hook can throw: callHandler does not.
      for (const auto& handler : inRoom ? ev->walkRoom : copy) {
        if (handler->removed) continue;
        const HandlerCall outcome = callHandler(*handler, args, failed);
        // A gone handler gets no hook call. An unreported failure is counted and still followed by
        // the hook.
        if (outcome == HandlerCall::kGone) continue;
        if (outcome == HandlerCall::kUnreported) ++unreported;
        if (afterCall) afterCall();
      }
    }
  } catch (...) {
    endRaise();
    reportFailures(name, failed, unreported);
    throw;
  }
  // The failures are reported after the raise, with the event as it was.
  const bool result = endRaise();
  reportFailures(name, failed, unreported);
  return result;
}

void EventManager::cancelEvent() {
  // Outside any raise there is no current event, so the cancel is ignored.
  if (current_) current_->cancelled = true;
}

bool EventManager::isEventCancelled() const { return current_ && current_->cancelled; }

void EventManager::clear() {
  for (auto& [name, ev] : events_) {
    for (auto& h : ev->handlers) h->removed = true;
    // Events with a raise running keep their marked handlers; that raise holds the Event and drops
    // them when it ends.
    if (ev->raising == 0) ev->dropRemoved(vm_);
  }
  events_.clear();
}

// ---- Script functions ------------------------------------------------------------------------
namespace {

// Null when there is no host; each script function then pushes false or does nothing.
EventManager* manager() {
  ScriptHost* host = ScriptHost::instance();
  return host ? host->eventManager.get() : nullptr;
}

SQInteger addEvent(HSQUIRRELVM v) {
  EventManager* m = manager();
  sq_pushbool(v, m && m->addEvent(sqbind::getStringArg(v, 2)));
  return 1;
}

SQInteger removeEvent(HSQUIRRELVM v) {
  if (EventManager* m = manager()) m->removeEvent(sqbind::getStringArg(v, 2));
  return 0;
}

SQInteger toggleEvent(HSQUIRRELVM v) {
  EventManager* m = manager();
  Event* ev = m ? m->findEvent(sqbind::getStringArg(v, 2)) : nullptr;
  if (ev) {
    SQBool b = SQFalse;
    // If the flag cannot be read, b stays false and the event is disabled.
    sq_getbool(v, 3, &b);
    ev->enabled = b != SQFalse;
  }
  return 0;
}

SQInteger callEvent(HSQUIRRELVM v) {
  EventManager* m = manager();
  if (!m) {
    sq_pushbool(v, SQFalse);
    return 1;
  }
  ScriptArgs args;
  // The handlers receive this raise's environment first, then every script argument from stack
  // index 3 on.
  args.pushEnvironment(v);
  args.pushStack(v, 3);
  sq_pushbool(v, m->callEvent(sqbind::getStringArg(v, 2), args));
  return 1;
}

// Keeps the low 32 bits: 2^32 + 5 gives 5. eventValue then casts this to int32_t, so 0xFFFFFFFF
// becomes -1.
uint32_t lowBits(HSQUIRRELVM v, SQInteger idx) { return static_cast<uint32_t>(natives::intArg(v, idx)); }

SQInteger addEventHandler(HSQUIRRELVM v) {
  // At most this, name, closure and priority. Without a priority the handler gets 9999.
  if (sq_gettop(v) > 4) return sq_throwerror(v, "wrong number of parameters");
  EventManager* m = manager();
  Event* ev = m ? m->findEvent(sqbind::getStringArg(v, 2)) : nullptr;
  if (!ev) {
    sq_pushbool(v, SQFalse);
    return 1;
  }
  const uint32_t priority = sq_gettop(v) == 4 ? lowBits(v, 4) : 9999u;
  HSQOBJECT closure;
  sq_getstackobj(v, 3, &closure);
  // The list owns this reference; if the insert throws, it is released before rethrowing.
  sq_addref(v, &closure);
  try {
    ev->addHandler(closure, priority);
  } catch (...) {
    sq_release(v, &closure);  // not added: the list holds no reference
    throw;
  }
  sq_pushbool(v, SQTrue);
  return 1;
}

SQInteger removeEventHandler(HSQUIRRELVM v) {
  EventManager* m = manager();
  Event* ev = m ? m->findEvent(sqbind::getStringArg(v, 2)) : nullptr;
  HSQOBJECT closure;
  sq_getstackobj(v, 3, &closure);
  const bool removed = ev && ev->removeHandler(closure);
  // During a raise the mark alone is kept, and the raise's end drops the handler.
  if (removed && ev->raising == 0) ev->dropRemoved(v);
  sq_pushbool(v, removed);
  return 1;
}

SQInteger cancelEvent(HSQUIRRELVM v) {
  if (EventManager* m = manager()) m->cancelEvent();
  return 0;
}

SQInteger eventValue(HSQUIRRELVM v) {
  if (EventManager* m = manager()) m->eventValue = static_cast<int32_t>(lowBits(v, 2));
  return 0;
}

SQInteger isEventCancelled(HSQUIRRELVM v) {
  EventManager* m = manager();
  sq_pushbool(v, m && m->isEventCancelled());
  return 1;
}

}  // namespace

// Counts include the environment slot, and a negative count gives a minimum. In the masks, "." is
// any type, s a string, b a bool, c a closure and n a number.
void registerEventFunctions(HSQUIRRELVM v) {
  registerFunction(v, "addEvent", addEvent, 2, ".s");
  registerFunction(v, "removeEvent", removeEvent, 2, ".s");
  registerFunction(v, "toggleEvent", toggleEvent, 3, ".sb");
  registerFunction(v, "callEvent", callEvent, -2, ".s");
  registerFunction(v, "addEventHandler", addEventHandler, -3, ".scn");
  registerFunction(v, "removeEventHandler", removeEventHandler, 3, ".sc");
  registerFunction(v, "cancelEvent", cancelEvent, 1, nullptr);
  registerFunction(v, "eventValue", eventValue, 2, ".n");
  registerFunction(v, "isEventCancelled", isEventCancelled, 1, nullptr);
}
