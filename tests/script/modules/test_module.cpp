// A native module for the tests: registers moduleAdd(a, b) and moduleCall(f)
// through the API table it is given and counts its loads in the global
// moduleLoads.
#include <sqmodule.h>

namespace {

HSQAPI sq = nullptr;

SQInteger moduleAdd(HSQUIRRELVM v) {
  SQInteger a = 0, b = 0;
  sq->getinteger(v, 2, &a);
  sq->getinteger(v, 3, &b);
  sq->pushinteger(v, a + b);
  return 1;
}

// Calls f() with its errors reported, as a module calling back into scripts
// does; a failure is raised again.
SQInteger moduleCall(HSQUIRRELVM v) {
  sq->push(v, 2);
  sq->pushroottable(v);
  if (SQ_FAILED(sq->call(v, 1, SQFalse, SQTrue))) return SQ_ERROR;
  return 0;
}

void addFunction(HSQUIRRELVM v, const SQChar* name, SQFUNCTION f, SQInteger params, const SQChar* mask) {
  sq->pushstring(v, name, -1);
  sq->newclosure(v, f, 0);
  sq->setparamscheck(v, params, mask);
  sq->setnativeclosurename(v, -1, name);
  sq->newslot(v, -3, SQFalse);
}

}  // namespace

extern "C" SQMODULE_EXPORT SQRESULT sqmodule_load(HSQUIRRELVM v, HSQAPI api) {
  sq = api;
  if (api->getversion() != 320) return -1;
  const SQInteger top = sq->gettop(v);
  sq->pushroottable(v);
  addFunction(v, "moduleAdd", moduleAdd, 3, ".ii");
  addFunction(v, "moduleCall", moduleCall, 2, ".c");
  // moduleLoads += 1
  sq->pushstring(v, "moduleLoads", -1);
  SQInteger loads = 0;
  if (SQ_SUCCEEDED(sq->get(v, -2))) {
    sq->getinteger(v, -1, &loads);
    sq->pop(v, 1);
  }
  sq->pushstring(v, "moduleLoads", -1);
  sq->pushinteger(v, loads + 1);
  sq->newslot(v, -3, SQFalse);
  sq->settop(v, top);
  return 0;
}
