// The value classes' own metamethods are natives that read the stack. The VM
// always passes their full count, and scripts cannot reach them by name; a
// direct call with too few arguments (through the C API) is still refused
// rather than reading a leftover stack slot.
#include "foundation/color.h"
#include "foundation/matrix.h"
#include "script/values/matrix_bindings.h"
#include "script/values/vector_bindings.h"
#include "values_harness.h"

using values_test::expectRows;
using values_test::Row;
using values_test::ValueScript;

namespace {
constexpr char kVec3[] = "Vec3";

// Puts f into the root table as `name`, with `freeVars` null free variables
// where the class slot would hold the default accessor.
void exposeNative(HSQUIRRELVM v, const char* name, SQFUNCTION f, int freeVars) {
  sq_pushroottable(v);
  sq_pushstring(v, name, -1);
  for (int i = 0; i < freeVars; ++i) sq_pushnull(v);
  sq_newclosure(v, f, freeVars);
  sq_newslot(v, -3, SQFalse);
  sq_poptop(v);
}
}  // namespace

TEST(ValueOwnNativesTest, DirectCallsCountAndCheckTheirReceiver) {
  ValueScript vm;
  exposeNative(vm.vm(), "vecGet", &sqbind::guarded<&values::vectorAccess<zVEC3, float, 3, false>>, 1);
  exposeNative(vm.vm(), "vecSet", &sqbind::guarded<&values::vectorAccess<zVEC3, float, 3, true>>, 1);
  exposeNative(vm.vm(), "vecMul", &sqbind::guarded<&values::scaleOrProduct<zVEC3, kVec3, zMAT4>>, 0);
  exposeNative(vm.vm(), "matGet", &sqbind::guarded<&values::matrixAccess<zMAT4, zVEC4, 4, false>>, 0);
  exposeNative(vm.vm(), "matSet", &sqbind::guarded<&values::matrixAccess<zMAT3, zVEC3, 3, true>>, 0);
  const Row rows[] = {
      {"vecGet.call(Vec3(1, 2, 3))", "error: wrong number of parameters"},
      {"vecGet.call(Vec3(1, 2, 3), 1)", "2.0"},
      {"vecGet.call(Vec3(1, 2, 3), 1, 99)", "2.0"},
      {"vecGet.call({}, 0)", "error: wrong type (Vec3 expected, got table)"},
      {"vecSet.call(Vec3(1, 2, 3), 0)", "error: wrong number of parameters"},
      {"local v = Vec3(); vecSet.call(v, 0, 4); return v", "Vec3(4, 0, 0)"},
      {"vecMul.call(Vec3(1, 2, 3))", "error: wrong number of parameters"},
      {"vecMul.call(Vec4(), 2)", "error: wrong type (Vec3 expected, got Vec4)"},
      {"vecMul.call(Vec3(1, 2, 3), 2)", "Vec3(2, 4, 6)"},
      {"matGet.call(Mat4(1))", "error: wrong number of parameters"},
      {"matGet.call({}, 0)", "error: wrong type (Mat4 expected, got table)"},
      {"matGet.call(Mat3(), 0)", "error: wrong type (Mat4 expected, got Mat3)"},
      {"matSet.call(Mat3(), 0)", "error: wrong number of parameters"},
  };
  expectRows(vm, rows);
}

// Natives hand values over as copies; without the class there is nothing to
// make, and null is pushed.
TEST(ValueHandOverTest, PushCopiesAndNullWithoutTheClass) {
  ValueScript vm;
  HSQUIRRELVM v = vm.vm();
  zVEC3 position(1, 2, 3);
  sq_pushroottable(v);
  sq_pushstring(v, "position", -1);
  pushVec3(v, position);
  sq_newslot(v, -3, SQFalse);
  sq_pushstring(v, "colour", -1);
  pushColor(v, zCOLOR(1, 2, 3, 4));
  sq_newslot(v, -3, SQFalse);
  sq_poptop(v);
  EXPECT_EQ(vm.run("::position.x = 9; return ::position"), "Vec3(9, 2, 3)");
  EXPECT_EQ(position.x, 1.0f);
  EXPECT_EQ(vm.run("::colour"), "Color(1, 2, 3, 4)");

  HSQUIRRELVM bare = sq_open(64);
  pushVec3(bare, position);
  pushColor(bare, zCOLOR::red);
  EXPECT_EQ(sq_gettype(bare, -1), OT_NULL);
  EXPECT_EQ(sq_gettype(bare, -2), OT_NULL);
  sq_close(bare);
}
