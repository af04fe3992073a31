/*
 * Runs script timers on a caller-supplied clock. addTimer keeps each CTimer both in a
 * creation-ordered list, which process walks once per call, and in an id container for lookups by
 * id. process calls each due timer's closure with its saved arguments, counts down its executions,
 * and erases killed or finished timers, releasing the closure reference the manager owns.
 * killTimer only removes the id and marks the timer, so list entries are erased only by process or
 * clear. The script functions at the end reach the manager through the running ScriptHost and
 * answer -1 or do nothing when there is no host or no such id.
 */
#include "script/timer_manager.h"

#include <charconv>

#include "foundation/logger.h"
#include "platform/clock.h"
#include "script/binding.h"
#include "script/native_support.h"
#include "script/registration.h"
#include "script/script_host.h"
#include "script/script_reports.h"

TimerManager::TimerManager(HSQUIRRELVM vm, Clock clock) : vm_(vm), clock_(std::move(clock)) {}
// Releases every remaining closure reference through clear.
TimerManager::~TimerManager() { clear(); }

uint32_t TimerManager::addTimer(HSQOBJECT closure, uint32_t interval, uint32_t executions, ScriptArgs arguments,
                                SourceLocation location) {
  auto timer = std::make_shared<CTimer>();
  timer->interval = interval;
  // The first call comes one interval after creation, not at once: with the clock at 1000 and an
  // interval of 200, nextDue is 1200.
  timer->nextDue = clock_() + interval;
  timer->executionsLeft = executions;
  timer->closure = closure;
  timer->arguments = std::move(arguments);
  timer->location = std::move(location);
  // Listed first: an id that cannot be given (memory short) takes it out
  // again, and the manager is as it was.
  timers_.push_back(timer);
  try {
    timer->id = static_cast<uint32_t>(ids_.add(timer));
  } catch (...) {
    // Undoes the push_back above. The closure reference is still the caller's to release, as
    // setTimer does.
    timers_.pop_back();
    throw;
  }
  return timer->id;
}

// Returns null for an id not in ids_, and that includes every killed timer, since killTimer
// removes the id.
std::shared_ptr<CTimer> TimerManager::findTimer(uint32_t id) { return ids_.get(id); }

void TimerManager::killTimer(uint32_t id) {
  std::shared_ptr<CTimer> timer = ids_.get(id);
  if (!timer) return;
  // Only the id is released here. The timer stays in timers_, marked killed, so a callback that
  // kills its own timer does not disturb process's iterator; process erases the entry when it next
  // reaches it.
  ids_.remove(static_cast<int32_t>(id));
  timer->killed = true;
}

void TimerManager::drop(std::list<std::shared_ptr<CTimer>>::iterator& it) {
  // Releases the manager's one closure reference, then erases the entry and advances `it` to the
  // next one, so process's loop goes on from there.
  sq_release(vm_, &(*it)->closure);
  it = timers_.erase(it);
}

void TimerManager::call(CTimer& timer) {
  // Saves the stack top so that whatever the call or its report leaves on the stack is cut back
  // afterwards.
  const SQInteger top = sq_gettop(vm_);
  Logger& log = scriptReportLogger();
  char line[16];
  // Formats the line number into a fixed 16-byte buffer without allocating, so the fallback line
  // can still be built when memory is short. An int32 needs at most 11 characters.
  const std::string_view lineText(line, std::to_chars(line, line + sizeof line, timer.location.line).ptr - line);
  // Neither the call nor its report may end the tick: a report that cannot be
  // built (memory short) is a fixed line, paced as a shortage lasts.
  reportOrFallback(log, FallbackLine::kTimerCall,
                   {"[squirrel] Error runtime: '", timer.location.file, "' (Ln: ", lineText,
                    "): Timer function failed (", kReportNeedsMemory, ")"},
                   [&] {
                     sq_pushobject(vm_, timer.closure);
                     timer.arguments.pushAll(vm_);
                     // setTimer stores the environment first in arguments, so arguments.size() is
                     // the parameter count sq_call expects. No return value is kept, and errors
                     // are raised so that lastErrorText can read them.
                     if (SQ_SUCCEEDED(sq_call(vm_, static_cast<SQInteger>(timer.arguments.size()), SQFalse, SQTrue)))
                       return;
                     // The line says what failed: its classic text fits a refused call only.
                     const std::string error = lastErrorText(vm_);
                     const std::string what = error.starts_with("wrong number of parameters")
                                                  ? "Timer cannot call function, wrong numbers of parameters!"
                                                  : "Timer function failed: " + error;
                     log.print(ColoredText("[squirrel] ", 14), "Error runtime: '", reportText(timer.location.file),
                               "' (Ln: ", timer.location.line, "): ", what, "\n");
                   });
  sq_settop(vm_, top);
}

void TimerManager::process() {
  for (auto it = timers_.begin(); it != timers_.end();) {
    // The shared_ptr copy keeps this timer for the whole step, whatever the callback does to ids_.
    std::shared_ptr<CTimer> timer = *it;
    if (timer->killed) {
      drop(it);
      continue;
    }
    // Due once the clock is not before the due time, however long ago.
    if (platform::msSince(timer->nextDue, clock_()) < 0) {
      ++it;
      continue;
    }
    // executionsLeft is read before the call, so a count the callback sets is overwritten below.
    // With a count of 3, the timer leaves with 2 even if the callback set 10. When the count was
    // 0, the callback's value stands.
    const uint32_t count = timer->executionsLeft;
    call(*timer);
    // A count of 1 means that was the last run, so the timer leaves both containers now.
    if (count == 1) {
      // A timer killed during its call has lost its id already (maybe to a new timer).
      if (!timer->killed) ids_.remove(static_cast<int32_t>(timer->id));
      drop(it);
      continue;
    }
    // 0 means unlimited and is left unchanged.
    if (count != 0) timer->executionsLeft = count - 1;
    // The next due time counts from after the call and uses the current interval. A late tick or a
    // slow callback therefore shifts every later call instead of catching up.
    timer->nextDue = clock_() + timer->interval;
    ++it;
  }
}

void TimerManager::clear() {
  // Killed timers still in the list are released here as well.
  for (auto& timer : timers_) sq_release(vm_, &timer->closure);
  timers_.clear();
  ids_.clear();
}

// ---- Script functions ---------------------------------------------------------------------------
namespace {

// setTimer and setTimerInterval refuse intervals below 50 ms.
constexpr SQInteger kMinInterval = 50;

TimerManager* manager() {
  ScriptHost* host = ScriptHost::instance();
  return host ? host->timerManager.get() : nullptr;
}

// Negative ids wrap around: -1 becomes 4294967295.
uint32_t idArg(HSQUIRRELVM v, SQInteger idx) { return static_cast<uint32_t>(natives::intArg(v, idx)); }

// Checked before and after narrowing: 2^31 must not become a negative interval.
bool validInterval(SQInteger interval) {
  // For example, 2147483648 passes the first test but narrows to INT32_MIN and fails the second.
  return interval >= kMinInterval && static_cast<int32_t>(static_cast<uint32_t>(interval)) >= kMinInterval;
}

SQInteger setTimer(HSQUIRRELVM v) {
  TimerManager* m = manager();
  // Argument 2 is the closure, 3 the interval, 4 the executions, and 5 onward the extra values for
  // the callback.
  const SQInteger interval = sqbind::getInt64Arg(v, 3);
  if (!m || !validInterval(interval)) {
    // -1 tells the script that no timer was made, either because there is no host or because the
    // interval is out of range.
    sq_pushinteger(v, -1);
    return 1;
  }
  const SQInteger executions = sqbind::getInt64Arg(v, 4);
  ScriptArgs args;
  args.pushEnvironment(v);
  args.pushStack(v, 5);
  SourceLocation location;
  SQStackInfos caller;
  if (SQ_SUCCEEDED(sq_stackinfos(v, 1, &caller))) {
    // Level 1 is the script function that called setTimer. Its source name is cut to 259
    // characters.
    if (caller.source) location.file = std::string(caller.source).substr(0, 259);
    location.line = static_cast<int32_t>(caller.line);
  }
  HSQOBJECT closure;
  sq_getstackobj(v, 2, &closure);
  // The manager takes over this added reference, and drop or clear releases it.
  sq_addref(v, &closure);
  uint32_t id = 0;
  try {
    id = m->addTimer(closure, static_cast<uint32_t>(interval), static_cast<uint32_t>(executions), std::move(args),
                     std::move(location));
  } catch (...) {
    sq_release(v, &closure);  // no timer holds it
    throw;
  }
  sq_pushinteger(v, id);
  return 1;
}

SQInteger killTimer(HSQUIRRELVM v) {
  if (TimerManager* m = manager()) m->killTimer(idArg(v, 2));
  return 0;
}

SQInteger setTimerInterval(HSQUIRRELVM v) {
  TimerManager* m = manager();
  const SQInteger interval = sqbind::getInt64Arg(v, 3);
  if (!m || !validInterval(interval)) return 0;
  // Only the interval changes. The due time already set stays, so the new interval applies after
  // the next call.
  if (auto timer = m->findTimer(idArg(v, 2))) timer->setInterval(static_cast<uint32_t>(interval));
  return 0;
}

SQInteger getTimerInterval(HSQUIRRELVM v) {
  TimerManager* m = manager();
  auto timer = m ? m->findTimer(idArg(v, 2)) : nullptr;
  sq_pushinteger(v, timer ? static_cast<SQInteger>(timer->interval) : -1);
  return 1;
}

SQInteger setTimerExecuteTimes(HSQUIRRELVM v) {
  TimerManager* m = manager();
  const SQInteger count = sqbind::getInt64Arg(v, 3);
  // Negative counts are ignored, and 0 makes the timer unlimited.
  if (!m || count < 0) return 0;
  if (auto timer = m->findTimer(idArg(v, 2))) timer->executionsLeft = static_cast<uint32_t>(count);
  return 0;
}

SQInteger getTimerExecuteTimes(HSQUIRRELVM v) {
  TimerManager* m = manager();
  auto timer = m ? m->findTimer(idArg(v, 2)) : nullptr;
  sq_pushinteger(v, timer ? static_cast<SQInteger>(timer->executionsLeft) : -1);
  return 1;
}

}  // namespace

void registerTimerFunctions(HSQUIRRELVM v) {
  // -4 requires the environment, the closure, the interval and the executions. Any further values
  // are passed to the callback.
  registerFunction(v, "setTimer", setTimer, -4, ".cnn");
  registerFunction(v, "killTimer", killTimer, 2, ".n");
  registerFunction(v, "setTimerInterval", setTimerInterval, 3, ".nn");
  registerFunction(v, "getTimerInterval", getTimerInterval, 2, ".n");
  registerFunction(v, "setTimerExecuteTimes", setTimerExecuteTimes, 3, ".nn");
  registerFunction(v, "getTimerExecuteTimes", getTimerExecuteTimes, 2, ".n");
}
