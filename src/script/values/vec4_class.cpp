/*
 * Builds the script class Vec4 over zVEC4 the same way Vec3 is built, adding a fourth component w.
 * It binds no distance, distance2d, reflect or cross, and it is placed in the root table only
 * after every member is bound.
 */
#include "foundation/matrix.h"
#include "script/values/value_classes.h"
#include "script/values/vector_bindings.h"

namespace {
constexpr char kName[] = "Vec4";
}

void registerVec4Class(HSQUIRRELVM v) {
  using namespace values;
  if (alreadyRegistered<zVEC4>(v)) return;
  ValueClass<zVEC4> cls(v, kName);
  // Vec4(), Vec4(v) and Vec4(x, y, z, w), each component a float.
  bindVectorConstructors<zVEC4, float, float, float, float>(cls);
  cls.var("x", &zVEC4::x).var("y", &zVEC4::y).var("z", &zVEC4::z).var("w", &zVEC4::w);
  bindVectorAccess<zVEC4, float, 4>(v, cls.record());
  bindSignedArithmetic<zVEC4>(cls);
  // A Mat4 on the right takes the vector as the row (x, y, z, w).
  addOwnNative(v, cls.object(), "_mul", &sqbind::guarded<&scaleOrProduct<zVEC4, kName, zMAT4>>);
  bindDivisionAndLengths<zVEC4>(cls);
  bindNormalisations<zVEC4>(cls);
  cls.func("set", [](zVEC4& a, float x, float y, float z, float w) { a.set(x, y, z, w); });
  bindEqualEpsAndAbs<zVEC4>(cls);
  bindPairStatics<zVEC4>(cls);
  bindDot<zVEC4>(cls);
  bindLerp<zVEC4>(cls);
  cls.placeInRoot(kName);
}
