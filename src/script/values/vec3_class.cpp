/*
 * Builds the script class Vec3 over zVEC3 once per Squirrel VM and places it in the root table
 * under that name. Binding runs in a fixed order: constructors and fields first, then operators
 * and methods, so the shared groups from vector_bindings.h keep their listed order.
 */
#include "foundation/matrix.h"
#include "script/values/value_classes.h"
#include "script/values/vector_bindings.h"

namespace {
constexpr char kName[] = "Vec3";
}

void registerVec3Class(HSQUIRRELVM v) {
  using namespace values;
  // A second call for the same VM returns here, so the class is bound only once.
  if (alreadyRegistered<zVEC3>(v)) return;
  ValueClass<zVEC3> cls(v, kName);
  bindVectorConstructors<zVEC3, float, float, float>(cls);
  cls.var("x", &zVEC3::x).var("y", &zVEC3::y).var("z", &zVEC3::z);
  bindVectorAccess<zVEC3, float, 3>(v, cls.record());
  bindSignedArithmetic<zVEC3>(cls);
  // A Mat4 on the right takes the vector as the row (x, y, z, 1).
  addOwnNative(v, cls.object(), "_mul", &sqbind::guarded<&scaleOrProduct<zVEC3, kName, zMAT4>>);
  bindDivisionAndLengths<zVEC3>(cls);
  cls.func("distance", [](const zVEC3& a, const zVEC3& b) { return zVEC3::distance(a, b); })
      .func("distance2d", [](const zVEC3& a, const zVEC3& b) { return zVEC3::distance2d(a, b); });
  bindNormalisations<zVEC3>(cls);
  cls.func("set", [](zVEC3& a, float x, float y, float z) { a.set(x, y, z); });
  bindEqualEpsAndAbs<zVEC3>(cls);
  cls.func("reflect", [](const zVEC3& a, const zVEC3& n) { return a.reflect(n); });
  bindPairStatics<zVEC3>(cls);
  bindDot<zVEC3>(cls);
  cls.staticFunc("cross", [](const zVEC3& a, const zVEC3& b) { return zVEC3::cross(a, b); });
  bindLerp<zVEC3>(cls);
  cls.placeInRoot(kName);
}
