#include "foundation/matrix.h"
#include "script/values/matrix_bindings.h"
#include "script/values/value_classes.h"

namespace {
constexpr char kName[] = "Mat3";
}

void registerMat3Class(HSQUIRRELVM v) {
  using namespace values;
  if (alreadyRegistered<zMAT3>(v)) return;
  ValueClass<zMAT3> cls(v, kName);
  cls.ctorWith([]() { return zMAT3(0.0f); })
      .ctor<float>()
      .ctor<const zVEC3&, const zVEC3&, const zVEC3&>();
  bindRowAccess<zMAT3, zVEC3, 3>(v, cls.object());
  bindSignedArithmetic<zMAT3>(cls);
  // A number scales; a Vec2 is a point (x, y, 1) divided by its third
  // component; a Mat3 gives this * other.
  addOwnNative(v, cls.object(), "_mul", &sqbind::guarded<&scaleOrProduct<zMAT3, kName, zVEC2, zMAT3>>);
  cls.func("_div", [](const zMAT3& m, float f) { return m / f; });
  bindMatrixBasics<zMAT3>(cls);
  bindRotate<zMAT3>(cls);
  bindColumn<zMAT3>(cls, "getRightVector", "setRightVector", 0);
  bindColumn<zMAT3>(cls, "getUpVector", "setUpVector", 1);
  bindColumn<zMAT3>(cls, "getAtVector", "setAtVector", 2);
  bindMatrixChanges<zMAT3>(cls);
  cls.placeInRoot(kName);
}
