// The distance functions and the Mds table.
#include <gtest/gtest.h>

#include <string>

#include "script_world_fixture.h"
#include <tinyxml.h>
#include "world/mds_registry.h"

namespace {

class DistanceMdsApiTest : public WorldApiFixture {};

TEST_F(DistanceMdsApiTest, Distances) {
  check({
      {"return getDistance2d(0, 0, 3, 4)", "5"},
      {"return getDistance2d(0.0, 0.0, 3.0, 4.0) == getDistance2d(0, 0, 3, 4)", "true"},
      {"return getDistance3d(1, 2, 3, 1, 2, 3)", "0"},
      {"return getDistance3d(0, 0, 0, 2, 3, 6)", "7"},
      {"getDistance2d(0, 0, 3)", "error: wrong number of parameters"},
  });
}

TEST_F(DistanceMdsApiTest, Angles) {
  struct Row {
    const char* args;
    float angle;
  };
  const Row rows[] = {
      {"0, 0, 0, 0", 0.0f},       {"0, 0, 0, 1", 0.0f},         {"0, 0, 1, 0", 90.0456f},
      {"0, 0, 0, -1", 180.0f},    {"0, 0, -1, 0", 269.9544f},   {"0, 0, 1, 1", 45.0228f},
      {"0, 0, 1, -1", 134.9772f}, {"0, 0, -1, -1", 225.0228f},  {"0, 0, -1, 1", 314.9772f},
      {"0, 0, -0.00001, 1000", 360.0f},  // a hair left of +y rounds up to 360 itself
  };
  for (const Row& r : rows) {
    const std::string result = eval(std::string("return getVectorAngle(") + r.args + ")");
    EXPECT_NEAR(std::stof(result), r.angle, 0.001f) << r.args;
  }
  EXPECT_EQ(eval("return getVectorAngle(0, 0, -0.00001, 1000) == 360"), "true");
  EXPECT_EQ(eval("return getVectorAngle(0, 0, 0, -1) == 180"), "true");
}

TEST_F(DistanceMdsApiTest, MdsNamesAndIds) {
  MdsRegistry mds;
  TiXmlDocument doc;
  doc.Parse("<mds><name>humans.mds</name><name>Humans_Relaxed.mds</name><name>123</name></mds>");
  ASSERT_TRUE(mds.load(doc));
  scriptWorld().mds = &mds;
  check({
      {"return Mds.id(Mds.name(0).tolower()) == 0", "true"},
      {"return Mds.id(Mds.name(1)) == 1", "true"},
      {"local n = Mds.name(0); return n == n.toupper()", "true"},
      {"return Mds.id(\"humans_relaxed.MDS\") == Mds.id(\"HUMANS_RELAXED.MDS\")", "true"},
      {"return Mds.id(\"NONE.MDS\")", "-1"},
      {"return Mds.id(123) == Mds.id(\"123\")", "true"},
      {"return Mds.id(5)", "-1"},
      {"class T { function _tostring() { throw \"no text\" } } try Mds.id(T()); catch (e) return e", "no text"},
      {"return Mds.name(-1)", "null"},
      {"return Mds.name(3)", "null"},
      {"return Mds.name(0.9) == Mds.name(0)", "true"},
      {"return Mds.name(true) == Mds.name(1)", "true"},
      {"Mds.name(\"0\")", "error: wrong type (integer expected, got string)"},
      {"Mds.id()", "error: wrong number of parameters"},
      {"Mds.name(0, 1)", "error: wrong number of parameters"},
  });
}

}  // namespace
