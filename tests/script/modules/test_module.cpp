// A native module for the tests: registers moduleAdd(a, b) through the API
// table it is given and counts its loads in the global moduleLoads.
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

}  // namespace

extern "C" SQMODULE_EXPORT SQRESULT sqmodule_load(HSQUIRRELVM v, HSQAPI api) {
  sq = api;
  if (api->getversion() != 320) return -1;
  const SQInteger top = sq->gettop(v);
  sq->pushroottable(v);
  sq->pushstring(v, "moduleAdd", -1);
  sq->newclosure(v, moduleAdd, 0);
  sq->setparamscheck(v, 3, ".ii");
  sq->setnativeclosurename(v, -1, "moduleAdd");
  sq->newslot(v, -3, SQFalse);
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
