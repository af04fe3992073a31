/*
 * Binds native closures and constants into the VM's tables, and reads typed fields out of script
 * tables. registerFunction and the constant registrars leave the stack at the height they found
 * it. registerTableFunction needs the caller's table on top and leaves it there. Every table
 * reader goes through readField: it looks the key up, accepts or rejects the value by its runtime
 * type, hands the stack top to a per-type extractor, and restores the stack. A failure either just
 * returns SQ_ERROR or throws a script error with a fixed message format.
 */
#include "script/registration.h"

#include <string>

#include "script/binding.h"
#include "script/script_args.h"

// The closure is named so that errors and traces show `name`. The parameter check applies to the
// closure on top before sq_newslot at -3 pops the name and the closure into the table.
void registerTableFunction(HSQUIRRELVM v, const char* name, SQFUNCTION f, SQInteger nparams, const char* typemask) {
  sq_pushstring(v, name, -1);
  sq_newclosure(v, f, 0);
  sq_setnativeclosurename(v, -1, name);
  sq_setparamscheck(v, nparams, typemask);
  sq_newslot(v, -3, SQFalse);
}

// The root table is pushed and popped around the slot, so the caller's stack is unchanged.
void registerFunction(HSQUIRRELVM v, const char* name, SQFUNCTION f, SQInteger nparams, const char* typemask) {
  sq_pushroottable(v);
  registerTableFunction(v, name, f, nparams, typemask);
  sq_poptop(v);
}

namespace {

// Constants in the const table are compile-time values, so only scripts compiled afterwards see
// them. The root table makes them ordinary globals instead.
void pushConstantTable(HSQUIRRELVM v, bool inRootTable) {
  if (inRootTable)
    sq_pushroottable(v);
  else
    sq_pushconsttable(v);
}

// Object accepts a value of any type, so a read of that kind fails only when the key is missing.
enum class FieldKind { Bool, Float, Integer, String, Object };

// One field read; the converted value is left for `take` on the stack top.
template <class Take>
SQRESULT readField(HSQUIRRELVM v, SQInteger idx, const char* key, bool raiseError, FieldKind kind,
                   const char* expected, Take take) {
  // A relative index is made absolute before the key push shifts the stack, e.g. idx -1 with top 5
  // becomes 5.
  if (idx < 0) idx = sq_gettop(v) + idx + 1;
  const SQInteger top = sq_gettop(v);
  sq_pushstring(v, key, -1);
  // A failed lookup's error is reset so that a non-raising caller leaves no pending VM error, and
  // the stack returns to its height before the key push.
  if (SQ_FAILED(sq_get(v, idx))) {
    sq_reseterror(v);
    sq_settop(v, top);
    if (!raiseError) return SQ_ERROR;
    return sq_throwerror(v, (std::string("the index '") + key + "' does not exist").c_str());
  }
  bool ok = false;
  // Bool passes as Integer (0/1), integer and float values pass as Float or Integer, and strings
  // pass only as String. Any other type passes only as Object.
  switch (sq_gettype(v, -1)) {
    case OT_BOOL: ok = kind == FieldKind::Bool || kind == FieldKind::Integer || kind == FieldKind::Object; break;
    case OT_INTEGER:
    case OT_FLOAT: ok = kind == FieldKind::Float || kind == FieldKind::Integer || kind == FieldKind::Object; break;
    case OT_STRING: ok = kind == FieldKind::String || kind == FieldKind::Object; break;
    default: ok = kind == FieldKind::Object; break;
  }
  if (ok) {
    take();
    sq_settop(v, top);
    return SQ_OK;
  }
  // Stack index 1 is `this`, so a table at stack index 2 is reported as parameter 1.
  std::string message = "parameter " + std::to_string(idx - 1) + " value under index '" + key +
                        "' has an invalid type '" + sqbind::typeOf(v, -1) + "'; expected: '" + expected + "'";
  sq_settop(v, top);
  if (!raiseError) return SQ_ERROR;
  return sq_throwerror(v, message.c_str());
}

}  // namespace

// The const or root table pushed first is popped after the slot, leaving the stack as found.
void registerIntegerConstant(HSQUIRRELVM v, const char* name, int32_t value, bool inRootTable) {
  pushConstantTable(v, inRootTable);
  sq_pushstring(v, name, -1);
  sq_pushinteger(v, static_cast<SQInteger>(value));
  sq_newslot(v, -3, SQFalse);
  sq_poptop(v);
}

void registerBoolConstant(HSQUIRRELVM v, const char* name, bool value, bool inRootTable) {
  pushConstantTable(v, inRootTable);
  sq_pushstring(v, name, -1);
  sq_pushbool(v, value ? SQTrue : SQFalse);
  sq_newslot(v, -3, SQFalse);
  sq_poptop(v);
}

SQRESULT getTableBool(HSQUIRRELVM v, SQInteger idx, const char* key, SQBool* out, bool raiseError) {
  return readField(v, idx, key, raiseError, FieldKind::Bool, "bool", [&] { sq_getbool(v, -1, out); });
}

SQRESULT getTableFloat(HSQUIRRELVM v, SQInteger idx, const char* key, SQFloat* out, bool raiseError) {
  return readField(v, idx, key, raiseError, FieldKind::Float, "float", [&] { sq_getfloat(v, -1, out); });
}

// A float value goes through sqbind::truncToInt64 and a bool becomes 1 or 0, so integer reads
// accept all three accepted types.
SQRESULT getTableInteger(HSQUIRRELVM v, SQInteger idx, const char* key, SQInteger* out, bool raiseError) {
  return readField(v, idx, key, raiseError, FieldKind::Integer, "integer", [&] {
    switch (sq_gettype(v, -1)) {
      case OT_FLOAT: {
        SQFloat f = 0;
        sq_getfloat(v, -1, &f);
        *out = sqbind::truncToInt64(f);
        break;
      }
      case OT_BOOL: {
        SQBool b = SQFalse;
        sq_getbool(v, -1, &b);
        *out = b ? 1 : 0;
        break;
      }
      default: sq_getinteger(v, -1, out); break;
    }
  });
}

// The text is copied with its size inside `take`, before readField's settop lets go of the value.
SQRESULT getTableString(HSQUIRRELVM v, SQInteger idx, const char* key, std::string* out, bool raiseError) {
  return readField(v, idx, key, raiseError, FieldKind::String, "string", [&] {
    const SQChar* text = nullptr;
    SQInteger size = 0;
    sq_getstringandsize(v, -1, &text, &size);
    out->assign(text, static_cast<size_t>(size));
  });
}

// The expected-type text is empty because an Object read never fails its type check. The
// ScriptValue takes its own reference, so the object outlives the pop.
SQRESULT getTableObject(HSQUIRRELVM v, SQInteger idx, const char* key, ScriptValue* out, bool raiseError) {
  return readField(v, idx, key, raiseError, FieldKind::Object, "", [&] {
    HSQOBJECT object;
    sq_getstackobj(v, -1, &object);
    *out = ScriptValue(v, object);
  });
}
