// The Mds table: animation-model names and the ids clients know them by.
#include <string>

#include "script/api/script_world.h"
#include "script/api_registrations.h"
#include "script/binding.h"
#include "script/native_support.h"
#include "script/registration.h"
#include "world/mds_registry.h"

namespace {

// Mds.id(name): any value, taken as its text; -1 when not registered.
SQInteger mdsId(HSQUIRRELVM v) {
  if (sq_gettop(v) != 2) return sq_throwerror(v, sqbind::kWrongParameterCount);
  std::string text;
  if (!natives::textOf(v, 2, &text)) return SQ_ERROR;
  const MdsRegistry* mds = scriptWorld().mds;
  sq_pushinteger(v, mds ? mds->indexOf(text) : -1);
  return 1;
}

// Mds.name(id): the upper-case name, or null.
SQInteger mdsName(HSQUIRRELVM v) {
  if (sq_gettop(v) != 2) return sq_throwerror(v, sqbind::kWrongParameterCount);
  const int32_t id = sqbind::getInt32Arg<sqbind::GameRules>(v, 2);
  if (sqbind::hasError(v)) return sqbind::raiseError(v);
  const MdsRegistry* mds = scriptWorld().mds;
  const char* name = mds ? mds->nameAt(id) : nullptr;
  if (name)
    sq_pushstring(v, name, -1);
  else
    sq_pushnull(v);
  return 1;
}

}  // namespace

void registerMdsTable(HSQUIRRELVM v) {
  sq_pushroottable(v);
  sq_pushstring(v, "Mds", -1);
  sq_newtable(v);
  // No check by the VM: each counts its one argument itself.
  registerTableFunction(v, "id", &sqbind::guarded<&mdsId>, 0, nullptr);
  registerTableFunction(v, "name", &sqbind::guarded<&mdsName>, 0, nullptr);
  sq_newslot(v, -3, SQFalse);
  sq_poptop(v);
}
