// getWaypoint and getNearestWaypoint: single waypoints of the graphs.
#include <string>

#include "foundation/vector.h"
#include "script/api/script_world.h"
#include "script/api_registrations.h"
#include "script/binding.h"
#include "script/native_support.h"
#include "script/registration.h"
#include "world/waynet.h"

namespace {

// getWaypoint(world, name): a Vec3 copy of its position, or null.
SQInteger getWaypoint(HSQUIRRELVM v) {
  WayNet* net = scriptWorld().wayNet;
  const Waypoint* wp = net ? net->findWaypoint(sqbind::getStringArg(v, 2), sqbind::getStringArg(v, 3)) : nullptr;
  if (!wp) return natives::pushNull(v);
  sqbind::pushValueCopy(v, wp->position);
  return 1;
}

// getNearestWaypoint(world, x, y, z): {name, x, y, z} or null.
SQInteger getNearestWaypoint(HSQUIRRELVM v) {
  WayNet* net = scriptWorld().wayNet;
  const zVEC3 point(sqbind::getFloatArg(v, 3), sqbind::getFloatArg(v, 4), sqbind::getFloatArg(v, 5));
  const Waypoint* wp = net ? net->findNearestWaypoint(sqbind::getStringArg(v, 2), point) : nullptr;
  if (!wp) return natives::pushNull(v);
  sq_newtable(v);
  natives::setStringSlot(v, "name", wp->name);
  natives::setFloatSlot(v, "x", wp->position.x);
  natives::setFloatSlot(v, "y", wp->position.y);
  natives::setFloatSlot(v, "z", wp->position.z);
  return 1;
}

}  // namespace

void registerWaypointFunctions(HSQUIRRELVM v) {
  registerFunction(v, "getWaypoint", &sqbind::guarded<&getWaypoint>, 3, ".ss");
  registerFunction(v, "getNearestWaypoint", &sqbind::guarded<&getNearestWaypoint>, 5, ".snnn");
}
