#pragma once
// Memory running out on a script's request, just before the call under test:
// failAbove(bytes) refuses every block larger than that, failAfter(n) the
// calling thread's allocation after the next n; disarm() ends either.
#include <squirrel.h>

#include <cstddef>
#include <string>

#include "../support/failing_allocations.h"
#include "script/registration.h"

namespace failing_natives {

inline SQInteger failAbove(HSQUIRRELVM v) {
  SQInteger bytes = 0;
  sq_getinteger(v, 2, &bytes);
  failing_allocations::failAbove(static_cast<size_t>(bytes));
  return 0;
}

inline SQInteger failAfter(HSQUIRRELVM v) {
  SQInteger n = 0;
  sq_getinteger(v, 2, &n);
  failing_allocations::failAfterOnThisThread(static_cast<long>(n));
  return 0;
}

inline SQInteger disarm(HSQUIRRELVM) {
  failing_allocations::disarm();
  return 0;
}

inline void registerAll(HSQUIRRELVM v) {
  registerFunction(v, "failAbove", failAbove, 2, ".n");
  registerFunction(v, "failAfter", failAfter, 2, ".n");
  registerFunction(v, "disarm", disarm, 1, nullptr);
}

// The value of the snippet `call` run with the calling thread's allocation
// after the next n refused (through `eval`, a fixture's), or its error's
// text; a failure may also meet the script around the call, outside its try.
template <class Eval>
std::string callFailingAfter(Eval&& eval, const std::string& call, long n) {
  const std::string r = eval("failAfter(" + std::to_string(n) + "); local r; try { r = " + call +
                             " } catch (e) { r = e } disarm(); return r");
  failing_allocations::disarm();
  return r.starts_with("error: ") ? r.substr(7) : r;
}

}  // namespace failing_natives
