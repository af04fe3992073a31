// getWaypoint and getNearestWaypoint: single waypoints of the graphs.
#include <string>

#include "foundation/vector.h"
#include "script/api/script_world.h"
#include "script/api_registrations.h"
#include "script/binding.h"
#include "script/registration.h"
#include "world/waynet.h"

namespace {

void pushFloatSlot(HSQUIRRELVM v, const char* key, float value) {
  sq_pushstring(v, key, -1);
  sq_pushfloat(v, value);
  sq_newslot(v, -3, SQFalse);
}

// getWaypoint(world, name): a Vec3 copy of its position, or null.
SQInteger getWaypoint(HSQUIRRELVM v) {
  WayNet* net = scriptWorld().wayNet;
  const Waypoint* wp = net ? net->findWaypoint(sqbind::getStringArg(v, 2), sqbind::getStringArg(v, 3)) : nullptr;
  if (!wp) {
    sq_pushnull(v);
    return 1;
  }
  sqbind::pushValueCopy(v, wp->position);
  return 1;
}

// getNearestWaypoint(world, x, y, z): {name, x, y, z} or null.
SQInteger getNearestWaypoint(HSQUIRRELVM v) {
  WayNet* net = scriptWorld().wayNet;
  const zVEC3 point(sqbind::getFloatArg(v, 3), sqbind::getFloatArg(v, 4), sqbind::getFloatArg(v, 5));
  const Waypoint* wp = net ? net->findNearestWaypoint(sqbind::getStringArg(v, 2), point) : nullptr;
  if (!wp) {
    sq_pushnull(v);
    return 1;
  }
  sq_newtable(v);
  sq_pushstring(v, "name", -1);
  sq_pushstring(v, wp->name.data(), static_cast<SQInteger>(wp->name.size()));
  sq_newslot(v, -3, SQFalse);
  pushFloatSlot(v, "x", wp->position.x);
  pushFloatSlot(v, "y", wp->position.y);
  pushFloatSlot(v, "z", wp->position.z);
  return 1;
}

}  // namespace

void registerWaypointFunctions(HSQUIRRELVM v) {
  registerFunction(v, "getWaypoint", &sqbind::guarded<&getWaypoint>, 3, ".ss");
  registerFunction(v, "getNearestWaypoint", &sqbind::guarded<&getNearestWaypoint>, 5, ".snnn");
}
