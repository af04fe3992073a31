// The script host registers the value classes in its VM: scripts it runs see
// all eight, and an uncaught value-class error is reported like any other.
#include <gtest/gtest.h>

#include "host_fixture.h"

namespace {
class ValuesInHostTest : public HostFixture {};
}  // namespace

TEST_F(ValuesInHostTest, EveryClassIsRegisteredAndErrorsAreReported) {
  ASSERT_TRUE(host->init(false));
  EXPECT_EQ(eval("local names = []; foreach (c in [Color(), Vec2(), Vec2i(), Vec3(), Vec4(), Mat3(), Mat4(), Quat()])"
                 " names.append(typeof c); return names.reduce(@(a, b) a + \",\" + b)"),
            "Color,Vec2,Vec2i,Vec3,Vec4,Mat3,Mat4,Quat");
  EXPECT_EQ(eval("return (Mat4(1) * Vec3(1, 2, 3)).x"), "7");
  EXPECT_EQ(eval("return Vec3(1, 2)"), "error: wrong number of parameters");

  console.str("");
  HSQUIRRELVM v = host->vm;
  const SQInteger top = sq_gettop(v);
  const std::string code = "local v = Vec3(1, 2, 3)\nv * true";
  ASSERT_TRUE(SQ_SUCCEEDED(sq_compilebuffer(v, code.c_str(), static_cast<SQInteger>(code.size()), "snip.nut", SQTrue)));
  sq_pushroottable(v);
  EXPECT_TRUE(SQ_FAILED(sq_call(v, 1, SQFalse, SQTrue)));
  sq_settop(v, top);
  EXPECT_NE(console.str().find("[squirrel] Runtime error: snip.nut:2 arith op * on between 'Vec3' and 'bool'"),
            std::string::npos)
      << console.str();
}
