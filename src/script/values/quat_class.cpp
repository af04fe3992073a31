#include "foundation/quaternion.h"
#include "script/values/value_classes.h"
#include "script/values/vector_bindings.h"

namespace {
constexpr char kName[] = "Quat";
}

void registerQuatClass(HSQUIRRELVM v) {
  using namespace values;
  if (alreadyRegistered<zCQuat>(v)) return;
  ValueClass<zCQuat> cls(v, kName);
  // Quat() starts at zero like the other classes; Quat(w) is (0, 0, 0, w).
  cls.ctorWith([]() { return zCQuat(0, 0, 0, 0); })
      .ctor<float>()
      .ctor<float, float, float, float>()
      .var("x", &zCQuat::x)
      .var("y", &zCQuat::y)
      .var("z", &zCQuat::z)
      .var("w", &zCQuat::w);
  bindSignedArithmetic<zCQuat>(cls);
  // A Quat on the right gives the Hamilton product with this on the left.
  addOwnNative(v, cls.object(), "_mul", &sqbind::guarded<&scaleOrProduct<zCQuat, kName, zCQuat>>);
  cls.func("toMat3", [](const zCQuat& q) { return q.toMat3(); })
      .func("fromMat3", [](zCQuat& q, const zMAT3& m) { q.fromMat3(m); })
      .func("toMat4", [](const zCQuat& q) { return q.toMat4(); })
      .func("fromMat4", [](zCQuat& q, const zMAT4& m) { q.fromMat4(m); })
      .func("toEuler", [](const zCQuat& q) { return q.toEuler(); })
      .func("fromEuler", [](zCQuat& q, const zVEC3& angles) { q.fromEuler(angles); })
      .func("toAxisAngle", [](const zCQuat& q) { return q.toAxisAngle(); })
      .func("fromAxisAngle", [](zCQuat& q, const zVEC3& axis, float angle) { q.fromAxisAngle(axis, angle); })
      .func("makeIdentity", [](zCQuat& q) { q = zCQuat::identity; })
      // Exact: no tolerance and no normalising first.
      .func("isIdentity", [](const zCQuat& q) { return q.x == 0.0f && q.y == 0.0f && q.z == 0.0f && q.w == 1.0f; })
      .func("len", [](const zCQuat& q) { return q.len(); })
      .func("len2", [](const zCQuat& q) { return q.len2(); })
      .func("lenApprox", [](const zCQuat& q) { return q.lenApprox(); });
  bindNormalisations<zCQuat>(cls);
  cls.func("set", [](zCQuat& q, float x, float y, float z, float w) { q.set(x, y, z, w); })
      .func("inverse", [](const zCQuat& q) { return q.inverse(); })
      .func("conjugate", [](const zCQuat& q) { return q.conjugate(); });
  bindDot<zCQuat>(cls);
  bindLerp<zCQuat>(cls);
  cls.staticFunc("slerp", [](float t, const zCQuat& a, const zCQuat& b) { return zCQuat::slerp(t, a, b); })
      .staticFunc("squad",
                  [](float t, const zCQuat& p, const zCQuat& a, const zCQuat& b, const zCQuat& q) {
                    return zCQuat::squad(t, p, a, b, q);
                  })
      // By value: the engine normalises its forward vector in place, and the
      // script's own vectors must not change.
      .staticFunc("lookRotation", [](zVEC3 forward, zVEC3 up) { return zCQuat::lookRotation(forward, up); })
      .placeInRoot(kName);
}
