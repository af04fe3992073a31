#include "foundation/matrix.h"
#include "script/values/matrix_bindings.h"
#include "script/values/value_classes.h"

namespace {
constexpr char kName[] = "Mat4";
}

void registerMat4Class(HSQUIRRELVM v) {
  using namespace values;
  if (alreadyRegistered<zMAT4>(v)) return;
  ValueClass<zMAT4> cls(v, kName);
  cls.ctorWith([]() { return zMAT4(0.0f); })
      .ctor<float>()
      .ctor<const zVEC4&, const zVEC4&, const zVEC4&, const zVEC4&>();
  bindRowAccess<zMAT4, zVEC4, 4>(v, cls.object());
  bindSignedArithmetic<zMAT4>(cls);
  // Tried in order: a number scales; a Vec3 is a point (translation added, row
  // 3 unused); a Vec4 is a column vector; a Mat4 gives this * other.
  addOwnNative(v, cls.object(), "_mul", &sqbind::guarded<&scaleOrProduct<zMAT4, kName, zVEC3, zVEC4, zMAT4>>);
  cls.func("_div", [](const zMAT4& m, float f) { return m / f; });
  bindMatrixBasics<zMAT4>(cls);
  cls.func("inverseLinTrafo", [](const zMAT4& m) { return m.inverseLinTrafo(); });
  bindRotate<zMAT4>(cls);
  bindColumn<zMAT4>(cls, "getRightVector", "setRightVector", 0);
  bindColumn<zMAT4>(cls, "getAtVector", "setAtVector", 2);
  bindColumn<zMAT4>(cls, "getUpVector", "setUpVector", 1);
  bindColumn<zMAT4>(cls, "getTranslation", "setTranslation", 3);
  bindMatrixChanges<zMAT4>(cls);
  // Static: the eye, target and up arguments are the operands.
  cls.staticFunc("lookAt", [](const zVEC3& eye, const zVEC3& target, const zVEC3& up) {
    return zMAT4::lookAt(eye, target, up);
  });
  cls.placeInRoot(kName);
}
