/*
 * ScriptValue holds one VM object. For reference-counted types it also holds a reference, taken on
 * the host's default VM when there is one, and plain integers and bools are built in place with
 * none. Moves hand the reference over and reset the source, so each reference is released once.
 * ScriptArgs collects values from the stack, the root table or C strings, pushing each only long
 * enough to capture it. pushAll then replays them in order for a call.
 */
#include "script/script_args.h"

#include <cstring>

#include "script/binding.h"

namespace {
// References are taken on the host's VM (valid for all its threads), so a
// value outlives the thread that handed it over.
HSQUIRRELVM owningVM(HSQUIRRELVM v) {
  HSQUIRRELVM host = sqbind::defaultVM();
  return host ? host : v;
}
}  // namespace

// vm_ stays null for non-counted types, so release() skips sq_release for them.
ScriptValue::ScriptValue(HSQUIRRELVM vm, HSQOBJECT object) : object_(object) {
  if (ISREFCOUNTED(object_._type)) {
    vm_ = owningVM(vm);
    sq_addref(vm_, &object_);
  }
}

ScriptValue ScriptValue::integer(int32_t value) {
  ScriptValue s;
  s.object_._type = OT_INTEGER;
  s.object_._unVal.nInteger = value;
  return s;
}

ScriptValue ScriptValue::boolean(bool value) {
  ScriptValue s;
  s.object_._type = OT_BOOL;
  s.object_._unVal.nInteger = value ? 1 : 0;
  return s;
}

ScriptValue::~ScriptValue() { release(); }

ScriptValue::ScriptValue(ScriptValue&& other) noexcept : vm_(other.vm_), object_(other.object_) {
  other.vm_ = nullptr;
  sq_resetobject(&other.object_);
}

// The self-move check keeps release() from dropping the reference about to be kept.
ScriptValue& ScriptValue::operator=(ScriptValue&& other) noexcept {
  if (this != &other) {
    release();
    vm_ = other.vm_;
    object_ = other.object_;
    other.vm_ = nullptr;
    sq_resetobject(&other.object_);
  }
  return *this;
}

void ScriptValue::release() {
  if (vm_) sq_release(vm_, &object_);
  vm_ = nullptr;
  sq_resetobject(&object_);
}

// The root table is pushed only to read its handle, and is popped once the value holds its
// reference.
void ScriptArgs::pushRootTable(HSQUIRRELVM v) {
  sq_pushroottable(v);
  HSQOBJECT o;
  sq_getstackobj(v, -1, &o);
  values_.emplace_back(v, o);
  sq_poptop(v);
}

// Stack value 1 belongs to the running native, so it is read without a pop.
void ScriptArgs::pushEnvironment(HSQUIRRELVM v) {
  HSQOBJECT o;
  sq_getstackobj(v, 1, &o);
  values_.emplace_back(v, o);
}

// With first 2 and top 4 this adds values 2, 3 and 4, and a first above the top adds nothing.
void ScriptArgs::pushStack(HSQUIRRELVM v, SQInteger first) {
  const SQInteger top = sq_gettop(v);
  for (SQInteger i = first; i <= top; ++i) {
    HSQOBJECT o;
    sq_getstackobj(v, i, &o);
    values_.emplace_back(v, o);
  }
}

void ScriptArgs::pushObject(HSQUIRRELVM v, HSQOBJECT object) { values_.emplace_back(v, object); }

// text must be non-null and NUL-terminated for strlen; pushArg sends null as pushNull instead. The
// push makes the VM string object whose reference the list keeps.
void ScriptArgs::pushString(HSQUIRRELVM v, const char* text) {
  sq_pushstring(v, text, static_cast<SQInteger>(std::strlen(text)));
  HSQOBJECT o;
  sq_getstackobj(v, -1, &o);
  values_.emplace_back(v, o);
  sq_poptop(v);
}

// Nothing is popped here: the values stay on v's stack for the call that follows.
void ScriptArgs::pushAll(HSQUIRRELVM v) const {
  for (const ScriptValue& value : values_) sq_pushobject(v, value.object());
}
