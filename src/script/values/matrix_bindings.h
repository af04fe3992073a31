#pragma once
// What Mat3 and Mat4 bind alike: row access through views, the element-wise
// metamethods and the members over their columns.
#include "script/values/value_support.h"

namespace values {

// _get(row) gives the row view (a Row instance over the matrix's own
// storage); _set(row, number) makes every element of the row the number.
template <class M, class Row, int Rows, bool IsSet>
SQInteger matrixAccess(HSQUIRRELVM v) {
  if (tooFewArguments(v, IsSet ? 2 : 1, 0)) return sq_throwerror(v, sqbind::kWrongParameterCount);
  M* self = sqbind::getInstance<M>(v, 1, false);
  if (!self) return sqbind::raiseError(v);
  SQInteger row = 0, failed = 0;
  if (!matrixRowKey(v, 2, Rows, &row, &failed)) return failed;
  Row& r = (*self)[static_cast<int>(row)];
  if constexpr (IsSet) {
    float value = 0;
    if (!indexValue(v, 3, &value)) return raiseTypeError(v, "float", 3);
    r = Row(value);
    return 0;
  } else {
    pushRowView<Row>(v, 1, &r);
    return 1;
  }
}

template <class M, class Row, int Rows>
void bindRowAccess(HSQUIRRELVM v, HSQOBJECT cls) {
  addOwnNative(v, cls, "_get", &sqbind::guarded<&matrixAccess<M, Row, Rows, false>>);
  addOwnNative(v, cls, "_set", &sqbind::guarded<&matrixAccess<M, Row, Rows, true>>);
}

// makeIdentity .. inverse: the members both matrices start with.
template <class M, class C>
void bindMatrixBasics(C& cls) {
  cls.func("makeIdentity", [](M& m) { m = M::identity; })
      .func("makeZero", [](M& m) { m.makeZero(); })
      .func("makeOrthonormal", [](M& m) { m.makeOrthonormal(); })
      .func("isUpper3x3Orthonormal", [](const M& m) { return m.isUpper3x3Orthonormal(); })
      .func("transpose", [](const M& m) { return m.transpose(); })
      .func("inverse", [](const M& m) { return m.inverse(); });
}

template <class M, class C>
void bindRotate(C& cls) {
  cls.func("rotate", [](const M& m, const zVEC3& p) { return m.rotate(p); });
}

// getRightVector .. setAtVector in the order given: pairs of column getter
// and setter.
template <class M, class C>
void bindColumn(C& cls, const char* get, const char* set, int column) {
  cls.func(get, [column](const M& m) { return m.column(column); })
      .func(set, [column](M& m, const zVEC3& c) { m.setColumn(column, c); });
}

// resetRotation .. postScale and the static swap.
template <class M, class C>
void bindMatrixChanges(C& cls) {
  cls.func("resetRotation", [](M& m) { m.resetRotation(); })
      .func("extractRotation", [](const M& m) { return m.extractRotation(); })
      .func("extractScaling", [](const M& m) { return m.extractScaling(); })
      .func("postRotateX", [](M& m, float degrees) { m.postRotateX(degrees); })
      .func("postRotateY", [](M& m, float degrees) { m.postRotateY(degrees); })
      .func("postRotateZ", [](M& m, float degrees) { m.postRotateZ(degrees); })
      .func("preScale", [](M& m, const zVEC3& s) { m.preScale(s); })
      .func("postScale", [](M& m, const zVEC3& s) { m.postScale(s); })
      .staticFunc("swap", [](M& a, M& b) { M::swap(a, b); });
}

}  // namespace values
