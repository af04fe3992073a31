#pragma once
// Memory running out on a script's request, just before the call under test:
// failAbove(bytes) refuses every block larger than that, failAfter(n) the
// calling thread's allocation after the next n; disarm() ends either.
#include <squirrel.h>

#include <cstddef>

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

}  // namespace failing_natives
