// What scripts see of every bound class: no binding internals among its
// members, and a constructor called on a receiver of another type refuses it
// with the type error and leaves the receiver as it was.
#include <gtest/gtest.h>

#include <string>

#include "host_fixture.h"

namespace {

class BoundClassesTest : public HostFixture {
protected:
  void SetUp() override {
    HostFixture::SetUp();
    ASSERT_TRUE(host->init(false));
  }
};

TEST_F(BoundClassesTest, MembersShowNoBindingInternals) {
  // Every class of the root table; the property tables are public members.
  EXPECT_EQ(eval("local seen = \"\"; foreach (name, c in getroottable()) if (typeof c == \"class\")"
                 " foreach (m, _ in c) if (m.len() > 2 && m.slice(0, 2) == \"__\" && m != \"__getTable\""
                 " && m != \"__setTable\") seen += name + \".\" + m + \" \"; return seen"),
            "");
}

TEST_F(BoundClassesTest, AConstructorRefusesAReceiverOfAnotherType) {
  struct Row {
    const char* call;  // on the receiver r, a Vec3(1, 2, 3) unless given
    const char* receiver;
    const char* expected;
  };
  const Row rows[] = {
      {"Packet.constructor.call(r)", nullptr, "wrong type (Packet expected, got Vec3)"},
      {"Packet.constructor.call(r)", "{x = 1, y = 2, z = 3}", "wrong type (Packet expected, got table)"},
      {"Vec2.constructor.call(r, 5)", nullptr, "wrong type (Vec2 expected, got Vec3)"},
      {"Vec2i.constructor.call(r)", nullptr, "wrong type (Vec2i expected, got Vec3)"},
      {"Vec3.constructor.call(r, 5)", "Vec4(1, 2, 3, 4)", "wrong type (Vec3 expected, got Vec4)"},
      {"Vec3.constructor.call(r, 7, 8, 9)", "Packet()", "wrong type (Vec3 expected, got Packet)"},
      {"Vec4.constructor.call(r)", nullptr, "wrong type (Vec4 expected, got Vec3)"},
      {"Quat.constructor.call(r)", nullptr, "wrong type (Quat expected, got Vec3)"},
      {"Mat3.constructor.call(r, 2)", nullptr, "wrong type (Mat3 expected, got Vec3)"},
      {"Mat4.constructor.call(r)", nullptr, "wrong type (Mat4 expected, got Vec3)"},
      {"Color.constructor.call(r, 1, 2, 3)", nullptr, "wrong type (Color expected, got Vec3)"},
      {"NpcAction.constructor.call(r)", nullptr, "wrong type (NpcAction expected, got Vec3)"},
      {"DamageDescription.constructor.call(r)", nullptr, "wrong type (DamageDescription expected, got Vec3)"},
      {"queue.constructor.call(r)", nullptr, "wrong type (queue expected, got Vec3)"},
      {"Way.constructor.call(r, \"w\", \"a\", \"b\")", nullptr, "wrong type (Way expected, got Vec3)"},
      {"ItemGround.constructor.call(r)", nullptr, "ItemGround constructing is not allowed"},
      // The argument count is checked before the receiver.
      {"Packet.constructor.call(r, 1)", nullptr, "wrong number of parameters"},
  };
  for (const Row& row : rows) {
    const std::string receiver = row.receiver ? row.receiver : "Vec3(1, 2, 3)";
    const std::string body = "local r = " + receiver + "; local result; try { " + row.call +
                             "; result = \"constructed\"; } catch (e) { result = e; }"
                             " return result + \" / \" + (typeof r == \"Packet\" ? \"Packet\" : r.x + \",\" + r.y + \",\" + r.z)";
    std::string kept = "1,2,3";
    if (row.receiver && std::string(row.receiver) == "Packet()") kept = "Packet";
    EXPECT_EQ(eval(body), std::string(row.expected) + " / " + kept) << row.call << " on " << receiver;
  }
}

// A game mode may extend a bound class after instances exist: methods and
// metamethods reach those instances; fields cannot come any more.
TEST_F(BoundClassesTest, MethodsAddedAfterInstancesReachThem) {
  check({
      {"local v = Vec3(1, 2, 3); Vec3.sum <- function() { return x + y + z }; return v.sum()", "6"},
      {"local p = Packet(); Packet.kind <- function() { return typeof this }; return p.kind()", "Packet"},
      {"local c = Color(1, 2, 3); Color._tostring <- function() { return \"rgb \" + r + \" \" + g + \" \" + b };"
       " return c.tostring()",
       "rgb 1 2 3"},
      {"local v = Vec3(1, 2, 3); try { Vec3.extra <- 1 } catch (e) { return e }",
       "trying to modify a class that has already been instantiated"},
  });
}

}  // namespace
