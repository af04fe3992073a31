#pragma once
// Script timers: a function called after an interval, a number of times (0:
// until killed), run once per main-loop tick in creation order.
#include <squirrel.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "foundation/vec_container.h"
#include "script/script_args.h"

struct SourceLocation {
  std::string file = "unknown_source_file";
  int32_t line = 0;
};

struct CTimer {
  uint32_t id = 0;
  uint32_t interval = 0;
  uint64_t nextDue = 0;  // the manager's clock
  uint32_t executionsLeft = 0;  // 0: no limit
  bool killed = false;
  SourceLocation location;
  HSQOBJECT closure;  // one reference, released by the manager
  ScriptArgs arguments;

  void setInterval(uint32_t ms) { interval = ms; }
};

class TimerManager {
public:
  using Clock = std::function<uint64_t()>;  // platform::nowMs64()'s
  TimerManager(HSQUIRRELVM vm, Clock clock);
  ~TimerManager();
  TimerManager(const TimerManager&) = delete;
  TimerManager& operator=(const TimerManager&) = delete;

  // closure already referenced by the caller; the manager releases it.
  uint32_t addTimer(HSQOBJECT closure, uint32_t interval, uint32_t executions, ScriptArgs arguments,
                    SourceLocation location);
  std::shared_ptr<CTimer> findTimer(uint32_t id);
  void killTimer(uint32_t id);
  void process();
  void clear();

private:
  void call(CTimer& timer);
  void drop(std::list<std::shared_ptr<CTimer>>::iterator& it);

  HSQUIRRELVM vm_;
  Clock clock_;
  std::list<std::shared_ptr<CTimer>> timers_;
  VecContainer<CTimer> ids_;
};

// The timer functions (setTimer ... getTimerExecuteTimes).
void registerTimerFunctions(HSQUIRRELVM v);
