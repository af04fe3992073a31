/*
 * Shared helpers for native functions. Argument readers forward to sqbind, and each pusher leaves
 * one value on the calling VM's stack and returns the native's result count. The slot setters add
 * a key to the table on top of the stack. textOf goes through the VM's tostring and pops the
 * string it pushed, so the caller's stack height is unchanged.
 */
#include "script/native_support.h"

#include <cmath>

#include "script/binding.h"

namespace natives {

int32_t intArg(HSQUIRRELVM v, SQInteger idx) { return sqbind::getInt32Arg<sqbind::GameRules>(v, idx); }
float floatArg(HSQUIRRELVM v, SQInteger idx) { return sqbind::getFloatArg(v, idx); }
bool boolArg(HSQUIRRELVM v, SQInteger idx) { return sqbind::getBoolArg(v, idx); }
std::string stringArg(HSQUIRRELVM v, SQInteger idx) { return sqbind::getStringArg(v, idx); }

// sq_tostring pushes the converted string only on success, so a failure has nothing to pop. The
// text is copied with its size, which keeps embedded NULs, before the pop lets the VM string go.
bool textOf(HSQUIRRELVM v, SQInteger idx, std::string* text) {
  if (SQ_FAILED(sq_tostring(v, idx))) return false;
  const SQChar* s = nullptr;
  SQInteger size = 0;
  sq_getstringandsize(v, -1, &s, &size);
  text->assign(s, static_cast<size_t>(size));
  sq_poptop(v);
  return true;
}

// maxTop counts `this`, so with maxTop 3 a call passing three arguments has top 4 and throws. True
// means the error is already set.
bool tooManyArgs(HSQUIRRELVM v, SQInteger maxTop) {
  if (sq_gettop(v) <= maxTop) return false;
  sq_throwerror(v, sqbind::kWrongParameterCount);
  return true;
}

// The first non-finite value decides the message, e.g. {1.0f, -INFINITY} gives "got -inf".
bool finiteArgs(HSQUIRRELVM v, std::initializer_list<float> values) {
  for (const float value : values) {
    if (std::isfinite(value)) continue;
    const char* text = std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf";
    sqbind::recordError(v, std::string("wrong value (finite number expected, got ") + text + ")");
    return false;
  }
  return true;
}

void pushString(HSQUIRRELVM v, const std::string& s) { sq_pushstring(v, s.data(), static_cast<SQInteger>(s.size())); }

SQInteger pushNull(HSQUIRRELVM v) {
  sq_pushnull(v);
  return 1;
}

SQInteger pushInt(HSQUIRRELVM v, int32_t value) {
  sq_pushinteger(v, value);
  return 1;
}

SQInteger pushBool(HSQUIRRELVM v, bool value) {
  sq_pushbool(v, value ? SQTrue : SQFalse);
  return 1;
}

namespace {
// The key and then the value go on top of the table, so the table sits at -3. sq_newslot pops both
// and leaves the table on top, not static.
template <class PushValue>
void setSlot(HSQUIRRELVM v, const char* key, PushValue&& pushValue) {
  sq_pushstring(v, key, -1);
  pushValue();
  sq_newslot(v, -3, SQFalse);
}
}  // namespace

void setIntSlot(HSQUIRRELVM v, const char* key, SQInteger value) {
  setSlot(v, key, [&] { sq_pushinteger(v, value); });
}

void setFloatSlot(HSQUIRRELVM v, const char* key, float value) {
  setSlot(v, key, [&] { sq_pushfloat(v, value); });
}

void setStringSlot(HSQUIRRELVM v, const char* key, const std::string& value) {
  setSlot(v, key, [&] { pushString(v, value); });
}

}  // namespace natives
