#pragma once
// What the eight value classes share beyond the binding layer: their own
// _get/_set/_mul natives (which read the stack themselves), the key and
// operand rules of those natives, and matrix row views.
#include <squirrel.h>

#include <cstdint>
#include <string>
#include <type_traits>

#include "script/binding.h"
#include "script/binding_class.h"

namespace values {

// Value classes convert floats to integers by the value-class rule (NaN and
// out-of-range floats give -2147483648).
template <class T>
using ValueClass = sqbind::Class<T, sqbind::DefaultAllocator, sqbind::ValueRules>;

// True when T is already registered in v: registration then adds nothing
// (a class cannot change once instances exist).
template <class T>
bool alreadyRegistered(HSQUIRRELVM v) {
  return sqbind::recordOf<T>(v) != nullptr;
}

// Adds an own native as the class slot `name`; `freeVar`, when given, is
// held as the native's one free variable.
void addOwnNative(HSQUIRRELVM v, HSQOBJECT cls, const char* name, SQFUNCTION f, const HSQOBJECT* freeVar = nullptr);

// Own natives that the VM calls with a fixed count may be called directly by
// scripts with fewer arguments: those calls are refused.
inline bool tooFewArguments(HSQUIRRELVM v, SQInteger scriptArgs, SQInteger freeVars) {
  return sq_gettop(v) < 1 + scriptArgs + freeVars;
}

// "the index '<i>' does not exist".
SQInteger raiseIndexError(HSQUIRRELVM v, SQInteger index);
// Raises "wrong type (<expected> expected, got <typeof value at idx>)".
SQInteger raiseTypeError(HSQUIRRELVM v, const char* expected, SQInteger idx);
// Raises "arith op * on between '<className>' and '<typeof operand>'".
SQInteger raiseMulError(HSQUIRRELVM v, const char* className, SQInteger idx);

// A number operand of _mul: an integer or a float, never a bool.
bool numberOperand(HSQUIRRELVM v, SQInteger idx, SQFloat* out);

// The M held by the operand at idx when it is a constructed instance of M's
// class (or a script class derived from it) and M is registered; otherwise
// null, and nothing is left pending.
template <class M>
M* instanceOperand(HSQUIRRELVM v, SQInteger idx) {
  if (sq_gettype(v, idx) != OT_INSTANCE || !sqbind::recordOf<M>(v)) return nullptr;
  sqbind::NativeScope quiet(v);
  return sqbind::getInstance<M>(v, idx, false);
}

// A value read as the VM reads an integer: an integer as is, a float
// truncated toward zero, a bool as 0 or 1. False for any other type.
bool vmIntegerArg(HSQUIRRELVM v, SQInteger idx, SQInteger* out);

// A matrix row key, read as the VM reads an integer (integer, float
// truncated, bool). False (with the error raised into *result) otherwise, or
// when the row is outside 0..rows-1.
bool matrixRowKey(HSQUIRRELVM v, SQInteger idx, SQInteger rows, SQInteger* row, SQInteger* result);

// Pushes the row view of `row` (a non-owning instance of Row's class, the
// same instance while one is alive). A new view keeps the matrix instance
// at stack index `matrixIdx` alive for as long as the view lives, so it never
// touches freed storage.
void keepMatrixForView(HSQUIRRELVM v, SQInteger matrixIdx, const void* row, const sqbind::ClassRecord& rowClass);
template <class Row>
void pushRowView(HSQUIRRELVM v, SQInteger matrixIdx, Row* row) {
  sqbind::ClassRecord* rec = sqbind::recordOf<Row>(v);
  bool hadView = rec && rec->instances->count(row) != 0;
  sqbind::pushValueReference(v, row);
  if (rec && !hadView) keepMatrixForView(v, matrixIdx, row, *rec);
}

// Index writes: float components take integers and floats; integer
// components take integers (low 32 bits), floats (truncated to 64 bits, low
// 32 bits kept) and bools.
template <class C>
bool indexValue(HSQUIRRELVM v, SQInteger idx, C* out) {
  SQObjectType t = sq_gettype(v, idx);
  if constexpr (std::is_floating_point_v<C>) {
    if (t != OT_INTEGER && t != OT_FLOAT) return false;
    SQFloat f = 0;
    sq_getfloat(v, idx, &f);
    *out = f;
    return true;
  } else {
    if (t == OT_FLOAT) {
      SQFloat f = 0;
      sq_getfloat(v, idx, &f);
      *out = sqbind::truncToInt32LowBits(f);
      return true;
    }
    if (t != OT_INTEGER && t != OT_BOOL) return false;
    SQInteger i = 0;
    sq_getinteger(v, idx, &i);
    *out = static_cast<C>(static_cast<uint32_t>(static_cast<uint64_t>(i)));
    return true;
  }
}

// The common vector _get (this, key) and _set (this, key, value): an integer
// key 0..N-1 reads or writes a component (of type C), a string key goes to
// the properties, any other key is a key type error.
template <class T, class C, int N, bool IsSet>
SQInteger vectorAccess(HSQUIRRELVM v) {
  if (tooFewArguments(v, IsSet ? 2 : 1, 1)) return sq_throwerror(v, sqbind::kWrongParameterCount);
  T* self = sqbind::getInstance<T>(v, 1, false);
  if (!self) return sqbind::raiseError(v);
  switch (sq_gettype(v, 2)) {
    case OT_INTEGER: {
      SQInteger i = 0;
      sq_getinteger(v, 2, &i);
      if (static_cast<uint64_t>(i) > N - 1) return raiseIndexError(v, i);
      C& component = (*self)[static_cast<int>(i)];
      if constexpr (IsSet) {
        C c{};
        if (!indexValue(v, 3, &c)) return raiseTypeError(v, std::is_floating_point_v<C> ? "float" : "integer", 3);
        component = c;
        return 0;
      } else if constexpr (std::is_floating_point_v<C>) {
        sq_pushfloat(v, component);
      } else {
        sq_pushinteger(v, component);
      }
      return 1;
    }
    case OT_STRING:
      return sqbind::accessorSlot(v, IsSet);
    default:
      return raiseTypeError(v, "integer|string", 2);
  }
}

// Binds the common vector _get and _set of T (N components of type C).
template <class T, class C, int N>
void bindVectorAccess(HSQUIRRELVM v, const sqbind::ClassRecord& record) {
  addOwnNative(v, record.classObject, "_get", &sqbind::guarded<&vectorAccess<T, C, N, false>>, &record.getTable);
  addOwnNative(v, record.classObject, "_set", &sqbind::guarded<&vectorAccess<T, C, N, true>>, &record.setTable);
}


// _mul: a number (not a bool) scales; otherwise the first of Operands whose
// constructed instance the right operand is gives `self * operand`; anything
// else is refused with the class's multiplication error.
template <class T, const char* Name, class... Operands>
SQInteger scaleOrProduct(HSQUIRRELVM v) {
  if (tooFewArguments(v, 1, 0)) return sq_throwerror(v, sqbind::kWrongParameterCount);
  T* self = sqbind::getInstance<T>(v, 1, false);
  if (!self) return sqbind::raiseError(v);
  SQFloat f = 0;
  if (numberOperand(v, 2, &f)) {
    sqbind::pushValueCopy(v, *self * f);
    return 1;
  }
  auto tryProduct = [&](auto* tag) {
    using M = std::remove_pointer_t<decltype(tag)>;
    M* m = instanceOperand<M>(v, 2);
    if (m) sqbind::pushValueCopy(v, *self * *m);
    return m != nullptr;
  };
  if ((tryProduct(static_cast<Operands*>(nullptr)) || ...)) return 1;
  return raiseMulError(v, Name, 2);
}

// _unm, _add, _sub: new values, `this` the first operand.
template <class T, class C>
void bindSignedArithmetic(C& cls) {
  cls.func("_unm", [](const T& a) { return -a; })
      .func("_add", [](const T& a, const T& b) { return a + b; })
      .func("_sub", [](const T& a, const T& b) { return a - b; });
}

}  // namespace values
