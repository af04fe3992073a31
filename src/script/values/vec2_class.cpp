/*
 * Registers the Vec2 script class over zVEC2 once per VM, binding the shared vector helpers plus a
 * _mul that also takes a Mat3, then places it in the root table.
 */
#include "foundation/matrix.h"
#include "script/values/value_classes.h"
#include "script/values/vector_bindings.h"

namespace {
constexpr char kName[] = "Vec2";
}

void registerVec2Class(HSQUIRRELVM v) {
  using namespace values;
  if (alreadyRegistered<zVEC2>(v)) return;
  ValueClass<zVEC2> cls(v, kName);
  bindVectorConstructors<zVEC2, float, float>(cls);
  cls.var("x", &zVEC2::x).var("y", &zVEC2::y);
  // Key 1 reaches y; key 2 or -1 raises the index error, as -1 turns into a huge unsigned value.
  bindVectorAccess<zVEC2, float, 2>(v, cls.record());
  bindSignedArithmetic<zVEC2>(cls);
  // A Mat3 on the right takes the point as the row (x, y, 1), divided by w.
  addOwnNative(v, cls.object(), "_mul", &sqbind::guarded<&scaleOrProduct<zVEC2, kName, zMAT3>>);
  bindDivisionAndLengths<zVEC2>(cls);
  cls.func("distance", [](const zVEC2& a, const zVEC2& b) { return zVEC2::distance(a, b); });
  bindNormalisations<zVEC2>(cls);
  cls.func("set", [](zVEC2& a, float x, float y) { a.set(x, y); });
  bindEqualEpsAndAbs<zVEC2>(cls);
  bindPairStatics<zVEC2>(cls);
  bindDot<zVEC2>(cls);
  bindLerp<zVEC2>(cls);
  cls.placeInRoot(kName);
}
