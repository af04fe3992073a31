// The Way class and the waypoint functions over a small graph:
// A -> B -> C -> D, D -> A, an unconnected E, and F and G equally near the
// probe point (0, 0, 1000).
#include <gtest/gtest.h>

#include "script_world_fixture.h"
#include "world/waynet.h"

namespace {

class WayApiTest : public WorldApiFixture {
 protected:
  void SetUp() override {
    WorldApiFixture::SetUp();
    Waypoint& a = net.addWaypoint("WORLD.ZEN", "A", {0, 0, 0});
    Waypoint& b = net.addWaypoint("WORLD.ZEN", "B", {100, 0, 0});
    Waypoint& c = net.addWaypoint("WORLD.ZEN", "C", {200, 0, 0});
    Waypoint& d = net.addWaypoint("WORLD.ZEN", "D", {300, 0, 0});
    net.addWaypoint("WORLD.ZEN", "E", {5000, 0, 0});
    net.addWaypoint("WORLD.ZEN", "F", {100, 0, 1000});
    net.addWaypoint("WORLD.ZEN", "G", {-100, 0, 1000});
    a.addEdge(b);
    b.addEdge(c);
    c.addEdge(d);
    d.addEdge(a);
    scriptWorld().wayNet = &net;
  }
  WayNet net;
};

TEST_F(WayApiTest, PathsAndTheirEnds) {
  check({
      {"local w = Way(\"WORLD.ZEN\", \"A\", \"D\"); return w.getWaypoints().reduce(@(a, b) a + b)", "ABCD"},
      {"local w = Way(\"WORLD.ZEN\", \"A\", \"D\"); local p = w.getWaypoints();"
       "return (p[0] == w.start) + \",\" + (p.top() == w.end) + \",\" + w.getCountWaypoints()",
       "true,true,4"},
      // One node: start and end are the same waypoint.
      {"local w = Way(\"WORLD.ZEN\", \"B\", \"B\");"
       "return w.getCountWaypoints() + \",\" + w.getWaypoints()[0] + \",\" + (w.start == w.end)",
       "1,B,true"},
      // An unconnected pair makes a Way with an empty path.
      {"local w = Way(\"WORLD.ZEN\", \"A\", \"E\");"
       "return w.getCountWaypoints() + \",\" + w.getWaypoints().len() + \",\" + w.start + w.end",
       "0,0,AE"},
      {"local w = clone Way(\"WORLD.ZEN\", \"C\", \"A\"); return typeof w + w.start + w.end + w.getCountWaypoints()",
       "WayCA3"},
  });
}

TEST_F(WayApiTest, Errors) {
  check({
      {"Way(\"WORLD.ZEN\", \"X\", \"Y\")", "error: Way: cannot find start waypoint \"X\"."},
      {"Way(\"WORLD.ZEN\", \"A\", \"y \")", "error: Way: cannot find end waypoint \"y \"."},
      {"Way(\"world.zen\", \"A\", \"B\")", "error: Way: cannot find start waypoint \"A\"."},
      {"return getWaypoint(\"world.zen\", \"A\")", "null"},
      {"return getNearestWaypoint(\"OTHER.ZEN\", 0, 0, 0)", "null"},
      {"Way(\"WORLD.ZEN\", \"A\", 1)", "error: parameter 3 has an invalid type 'integer' ; expected: 'string'"},
      {"Way(\"WORLD.ZEN\", \"A\").len()", "error: wrong number of parameters"},
      {"Way(\"WORLD.ZEN\", \"A\", \"B\").getCountWaypoints(1)", "error: wrong number of parameters"},
      {"Way(\"WORLD.ZEN\", \"A\", \"B\").getWaypoints(1)", "error: wrong number of parameters"},
      {"local w = Way(\"WORLD.ZEN\", \"A\", \"B\"); try w.start = \"x\"; catch (e) return e + w.start",
       "the index 'start' does not existA"},
      {"return Way.getCountWaypoints.call({})", "error: wrong type (Way expected, got table)"},
      {"class Sub extends Way { constructor() {} } return Sub().getCountWaypoints()",
       "error: got unconstructed native class (call base.constructor in the constructor of Squirrel classes that "
       "extend native classes)"},
  });
}

TEST_F(WayApiTest, SingleWaypoints) {
  check({
      {"local p = getWaypoint(\"WORLD.ZEN\", \"C\"); return typeof p + p.x + \",\" + p.y + \",\" + p.z",
       "Vec3200,0,0"},
      {"local t = getNearestWaypoint(\"WORLD.ZEN\", 290, 0, 0); local k = [];"
       "foreach (key, v in t) k.append(key); k.sort(); return t.name + t.x + \":\" + k.reduce(@(a, b) a + b)",
       "D300:namexyz"},
      // Of two equally near waypoints the first entered wins; integers act as floats.
      {"return getNearestWaypoint(\"WORLD.ZEN\", 0, 0, 1000).name", "F"},
      {"return getNearestWaypoint(\"WORLD.ZEN\", 0.0, 0.0, 1000.0).name", "F"},
  });
}

}  // namespace
