/*
 * Registers the Vec2i script class over zVEC2i, with width and height naming x and y, and a
 * division that records an error rather than dividing when the engine cannot.
 */
#include "foundation/vector.h"
#include "script/values/value_classes.h"
#include "script/values/vector_bindings.h"

namespace {

// The engine division has no result for 0 or for -2147483648 / -1.
zVEC2i checkedDivide(HSQUIRRELVM v, const zVEC2i& a, int32_t n) {
  // Otherwise a comes back unchanged: a of (4, 6) divided by 0 records "division by zero" and
  // yields (4, 6).
  if (a.canDivideBy(n)) return a / n;
  sqbind::recordError(v, n == 0 ? "division by zero" : "integer overflow in division");
  return a;
}

}  // namespace

void registerVec2iClass(HSQUIRRELVM v) {
  using namespace values;
  if (alreadyRegistered<zVEC2i>(v)) return;
  ValueClass<zVEC2i> cls(v, "Vec2i");
  bindVectorConstructors<zVEC2i, int32_t, int32_t>(cls);
  cls.var("x", &zVEC2i::x).var("y", &zVEC2i::y).var("width", &zVEC2i::x).var("height", &zVEC2i::y);
  // Index writes take integers, bools and floats: 2.9 is stored as 2, and only the low 32 bits are
  // kept.
  bindVectorAccess<zVEC2i, int32_t, 2>(v, cls.record());
  bindSignedArithmetic<zVEC2i>(cls);
  cls.func("_mul", [](const zVEC2i& a, int32_t n) { return a * n; })
      .func("_div", &checkedDivide)
      .func("len", [](const zVEC2i& a) { return a.len(); })
      .func("len2", [](const zVEC2i& a) { return a.len2(); })
      .func("lenApprox", [](const zVEC2i& a) { return a.lenApprox(); })
      .func("distance", [](const zVEC2i& a, const zVEC2i& b) { return zVEC2i::distance(a, b); })
      .func("set", [](zVEC2i& a, int32_t x, int32_t y) { a.set(x, y); })
      .func("abs", [](const zVEC2i& a) { return a.abs(); });
  bindPairStatics<zVEC2i>(cls);
  cls.placeInRoot("Vec2i");
}
