#include "script/values/value_support.h"

#include <vector>

namespace values {

void addOwnNative(HSQUIRRELVM v, HSQOBJECT cls, const char* name, SQFUNCTION f, const HSQOBJECT* freeVar) {
  if (freeVar) sq_pushobject(v, *freeVar);
  sq_newclosure(v, f, freeVar ? 1 : 0);
  sq_setnativeclosurename(v, -1, name);
  sqbind::addSlot(v, cls, name);
}

SQInteger raiseIndexError(HSQUIRRELVM v, SQInteger index) {
  std::string text = "the index '" + std::to_string(index) + "' does not exist";
  return sq_throwerror(v, text.c_str());
}

SQInteger raiseTypeError(HSQUIRRELVM v, const char* expected, SQInteger idx) {
  return sq_throwerror(v, sqbind::typeErrorText(expected, v, idx).c_str());
}

SQInteger raiseMulError(HSQUIRRELVM v, const char* className, SQInteger idx) {
  std::string text = std::string("arith op * on between '") + className + "' and '" + sqbind::typeOf(v, idx) + "'";
  return sq_throwerror(v, text.c_str());
}

bool numberOperand(HSQUIRRELVM v, SQInteger idx, SQFloat* out) {
  SQObjectType t = sq_gettype(v, idx);
  if (t != OT_INTEGER && t != OT_FLOAT) return false;
  sq_getfloat(v, idx, out);
  return true;
}

bool vmIntegerArg(HSQUIRRELVM v, SQInteger idx, SQInteger* out) {
  switch (sq_gettype(v, idx)) {
    case OT_INTEGER:
    case OT_BOOL:
      sq_getinteger(v, idx, out);
      return true;
    case OT_FLOAT: {
      SQFloat f = 0;
      sq_getfloat(v, idx, &f);
      *out = sqbind::truncToInt64(f);
      return true;
    }
    default:
      return false;
  }
}

bool matrixRowKey(HSQUIRRELVM v, SQInteger idx, SQInteger rows, SQInteger* row, SQInteger* result) {
  SQInteger i = 0;
  if (!vmIntegerArg(v, idx, &i)) {
    *result = raiseTypeError(v, "integer", idx);
    return false;
  }
  if (static_cast<uint64_t>(i) > static_cast<uint64_t>(rows - 1)) {
    *result = raiseIndexError(v, i);
    return false;
  }
  *row = i;
  return true;
}

namespace {

// Drops the entries whose view is gone; the next limit is twice what stays,
// so pruning costs a constant amount per view made.
void pruneOwners(HSQUIRRELVM v, SQInteger owners, const sqbind::ClassRecord& rowClass) {
  std::vector<SQUserPointer> dead;
  sq_pushnull(v);
  while (SQ_SUCCEEDED(sq_next(v, owners))) {
    SQUserPointer row = nullptr;
    if (sq_gettype(v, -2) == OT_USERPOINTER && SQ_SUCCEEDED(sq_getuserpointer(v, -2, &row)) &&
        rowClass.instances->count(row) == 0)
      dead.push_back(row);
    sq_pop(v, 2);
  }
  sq_poptop(v);
  for (SQUserPointer row : dead) {
    sq_pushuserpointer(v, row);
    sq_rawdeleteslot(v, owners, SQFalse);
  }
  sq_pushinteger(v, 0);
  sq_pushinteger(v, 2 * sq_getsize(v, owners) + 64);
  sq_rawset(v, owners);
}

}  // namespace

// The matrix of each live row view, in a registry table per row class keyed
// by the row's address (slot 0 holds the size that triggers the next prune).
// A view's entry holds its matrix; it goes when a prune finds the view gone.
void keepMatrixForView(HSQUIRRELVM v, SQInteger matrixIdx, const void* row, const sqbind::ClassRecord& rowClass) {
  const SQInteger top = sq_gettop(v);
  if (matrixIdx < 0) matrixIdx = top + matrixIdx + 1;
  const std::string name = "__rowViewOwners:" + rowClass.staticData->className;
  sq_pushregistrytable(v);
  sq_pushstring(v, name.c_str(), -1);
  if (SQ_FAILED(sq_rawget(v, -2))) {
    sq_newtable(v);
    sq_pushinteger(v, 0);
    sq_pushinteger(v, 64);
    sq_rawset(v, -3);
    sq_pushstring(v, name.c_str(), -1);
    sq_push(v, -2);
    sq_rawset(v, -4);
  }
  const SQInteger owners = sq_gettop(v);
  sq_pushuserpointer(v, const_cast<void*>(row));
  sq_push(v, matrixIdx);
  sq_rawset(v, owners);
  SQInteger limit = 64;
  sq_pushinteger(v, 0);
  if (SQ_SUCCEEDED(sq_rawget(v, owners))) {
    sq_getinteger(v, -1, &limit);
    sq_poptop(v);
  }
  if (sq_getsize(v, owners) > limit) pruneOwners(v, owners, rowClass);
  sq_settop(v, top);
}

}  // namespace values
