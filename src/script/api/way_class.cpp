// The Way class: a path between two named waypoints of one world, searched
// once when the object is made.
#include <string>
#include <vector>

#include "script/api/script_world.h"
#include "script/api_registrations.h"
#include "script/binding_class.h"
#include "world/waynet.h"

namespace {

struct SqWay {
  std::vector<Waypoint*> path;  // walking order, both ends included; empty without a path
  Waypoint* startWaypoint = nullptr;
  Waypoint* endWaypoint = nullptr;
};

SQInteger raiseNotFound(HSQUIRRELVM v, const char* which, const std::string& name) {
  const std::string text = std::string("Way: cannot find ") + which + " waypoint \"" + name + "\".";
  return sq_throwerror(v, text.c_str());
}

// Way(world, start, end): the VM has checked three strings.
SQInteger wayConstructor(HSQUIRRELVM v) {
  sqbind::ClassRecord* rec = sqbind::recordOf<SqWay>(v);
  SQUserPointer up = nullptr;
  if (!rec || SQ_FAILED(sq_getinstanceup(v, 1, &up, rec->staticData.get(), SQFalse)))
    return sq_throwerror(v, sqbind::typeErrorText("Way", v, 1).c_str());
  const std::string world = sqbind::getStringArg(v, 2);
  const std::string startName = sqbind::getStringArg(v, 3);
  const std::string endName = sqbind::getStringArg(v, 4);
  WayNet* net = scriptWorld().wayNet;
  Waypoint* start = net ? net->findWaypoint(world, startName) : nullptr;
  if (!start) return raiseNotFound(v, "start", startName);
  Waypoint* end = net->findWaypoint(world, endName);
  if (!end) return raiseNotFound(v, "end", endName);
  auto* way = new SqWay{{}, start, end};
  net->findPath(world, start, end, way->path);
  sqbind::bindInstance(v, 1, *rec, way, [](void* p) { delete static_cast<SqWay*>(p); });
  return 0;
}

// getWaypoints(): a new array of the names along the path.
SQInteger wayGetWaypoints(HSQUIRRELVM v) {
  if (sq_gettop(v) != 1) return sq_throwerror(v, sqbind::kWrongParameterCount);
  const SqWay* way = sqbind::getInstance<SqWay>(v, 1, false);
  if (!way) return sqbind::raiseError(v);
  sq_newarray(v, 0);
  for (const Waypoint* wp : way->path) {
    sq_pushstring(v, wp->name.data(), static_cast<SQInteger>(wp->name.size()));
    sq_arrayappend(v, -2);
  }
  return 1;
}

const char* waypointName(const Waypoint* wp) { return wp ? wp->name.c_str() : nullptr; }

}  // namespace

void registerWayClass(HSQUIRRELVM v) {
  if (sqbind::recordOf<SqWay>(v)) return;
  sqbind::Class<SqWay> cls(v, "Way");
  cls.rawFunc("constructor", &sqbind::guarded<&wayConstructor>, 4, ".sss");
  cls.prop("start", [](const SqWay& w) { return waypointName(w.startWaypoint); });
  cls.prop("end", [](const SqWay& w) { return waypointName(w.endWaypoint); });
  cls.rawFunc("getWaypoints", &sqbind::guarded<&wayGetWaypoints>);
  cls.func("getCountWaypoints", [](const SqWay& w) { return static_cast<SQInteger>(w.path.size()); });
  cls.placeInRoot("Way");
}
