/*
 * Keeps per-VM binding state and the links between script instances and native objects for a
 * Squirrel VM. Each VM's state is found by the address of its registry table, with the last lookup
 * cached, and is freed by the release hook of a registry userdata; its stack of error slots lets
 * bound natives record the first failure and raise it later. Class records live as userdata in the
 * registry's "__classes" table and map native addresses to script instances, whose user pointer is
 * an InstanceLink that may own the object. New classes get standard slots and count-dispatched
 * constructor overloads, and argument conversions apply the binding's truncation rules.
 */
#include "script/binding.h"

#include "script/binding_class.h"

#include <cstring>
#include <limits>
#include <memory>

namespace sqbind {

// ---- Per-VM state ---------------------------------------------------------------
// Kept beside the VM's registry table (its identity is the key) and freed by
// the release hook of a registry userdata when the VM closes.
struct VmState {
  // The registry table's address; releaseState erases the g_states entry under it.
  const void* key = nullptr;
  // One slot per running bound native, innermost last.
  std::vector<std::pair<bool, std::string>> slots;
};

namespace {

HSQUIRRELVM g_defaultVM = nullptr;
std::unordered_map<const void*, VmState*> g_states;
// Cache of the last stateOf lookup; releaseState clears it when it names the state being freed.
const void* g_lastKey = nullptr;
VmState* g_lastState = nullptr;

// The registry table exists once per VM and lives as long as it, so its address identifies the VM;
// the push and pop leave the stack unchanged.
const void* registryKey(HSQUIRRELVM v) {
  sq_pushregistrytable(v);
  HSQOBJECT o;
  sq_getstackobj(v, -1, &o);
  sq_poptop(v);
  return o._unVal.pTable;
}

// p is the userdata's memory, which holds only the VmState pointer.
SQInteger releaseState(SQUserPointer p, SQInteger) {
  VmState* s = *static_cast<VmState**>(p);
  g_states.erase(s->key);
  if (g_lastState == s) {
    g_lastState = nullptr;
    g_lastKey = nullptr;
  }
  delete s;
  return 1;
}

// Lookup order: the one-entry cache, then g_states, then a new state whose registry userdata
// "__binding" takes ownership.
VmState& stateOf(HSQUIRRELVM v) {
  const void* key = registryKey(v);
  if (key == g_lastKey && g_lastState) return *g_lastState;
  auto it = g_states.find(key);
  VmState* s;
  if (it != g_states.end()) {
    s = it->second;
  } else {
    // Whole or nothing: memory running out on the way leaves no state that
    // the VM's release would never free.
    auto made = std::make_unique<VmState>();
    made->key = key;
    made->slots.reserve(8);
    g_states.emplace(key, made.get());
    // Saved so both the success path and the failure path restore the stack.
    const SQInteger top = sq_gettop(v);
    bool handedOver = false;  // to the userdata, whose release frees it and its entry
    try {
      sq_pushregistrytable(v);
      sq_pushstring(v, "__binding", -1);
      *static_cast<VmState**>(sq_newuserdata(v, sizeof(VmState*))) = made.get();
      sq_setreleasehook(v, -1, releaseState);
      // Set once the hook is in place: from then on the userdata's release owns the state, so on a
      // throw the unique_ptr must let go; before that the map entry is erased and the unique_ptr
      // deletes it.
      handedOver = true;
      sq_rawset(v, -3);
    } catch (...) {
      if (handedOver) made.release();
      else g_states.erase(key);
      sq_settop(v, top);
      throw;
    }
    sq_settop(v, top);
    s = made.release();
  }
  g_lastKey = key;
  g_lastState = s;
  return *s;
}

// Removes the record from its static data's per-VM list so recordFor stops returning it, then
// frees it.
SQInteger releaseRecord(SQUserPointer p, SQInteger) {
  ClassRecord* rec = *static_cast<ClassRecord**>(p);
  auto& list = rec->staticData->records;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->second == rec) {
      list.erase(it);
      break;
    }
  }
  // The VM is closing: the references it handed out are dropped with it.
  delete rec;
  return 1;
}

// The user pointer of every bound script instance; null until bindInstance runs on it.
struct InstanceLink {
  void* object = nullptr;
  void (*destroy)(void*) = nullptr;  // set when the instance owns the object
  // Shared with the ClassRecord so the link can erase its own entry; detachObject and expireObject
  // reset it.
  std::shared_ptr<InstanceMap> map;
  const void* self = nullptr;  // the script instance
  bool expired = false;        // its lent object is gone
};

// Erases the map entry only when it still names this instance, since another instance may since
// have been bound to the address; an owned object is then destroyed. map and self stay set.
void unlink(InstanceLink& link) {
  if (link.map && link.object) {
    auto it = link.map->find(link.object);
    if (it != link.map->end() && it->second._unVal.pInstance == link.self) link.map->erase(it);
  }
  if (link.destroy && link.object) link.destroy(link.object);
  link.object = nullptr;
  link.destroy = nullptr;
}

// Reads the user pointer with no typetag, so any instance passes.
InstanceLink* linkOf(HSQUIRRELVM v, HSQOBJECT instance) {
  sq_pushobject(v, instance);
  SQUserPointer up = nullptr;
  sq_getinstanceup(v, -1, &up, nullptr, SQFalse);
  sq_poptop(v);
  return static_cast<InstanceLink*>(up);
}

// A null pointer means the instance was never bound.
SQInteger releaseInstance(SQUserPointer p, SQInteger) {
  auto* link = static_cast<InstanceLink*>(p);
  if (!link) return 1;
  unlink(*link);
  delete link;
  return 1;
}

}  // namespace

void setDefaultVM(HSQUIRRELVM v) { g_defaultVM = v; }
HSQUIRRELVM defaultVM() { return g_defaultVM; }

// ---- Pending error ---------------------------------------------------------------
NativeScope::NativeScope(HSQUIRRELVM v) : state_(&stateOf(v)) { state_->slots.emplace_back(false, std::string()); }
// Pops the innermost slot, which is this scope's own only while scopes end in reverse order of
// opening.
NativeScope::~NativeScope() { state_->slots.pop_back(); }

// With two failed arguments in one call, the first one's text is kept and the second call returns
// false.
bool recordError(HSQUIRRELVM v, std::string text) {
  VmState& s = stateOf(v);
  if (s.slots.empty()) return false;
  auto& slot = s.slots.back();
  if (slot.first) return false;
  slot.first = true;
  slot.second = std::move(text);
  return true;
}

bool hasError(HSQUIRRELVM v) {
  VmState& s = stateOf(v);
  return !s.slots.empty() && s.slots.back().first;
}

// The text is moved into a local so the slot is empty again before the throw.
SQInteger raiseError(HSQUIRRELVM v) {
  VmState& s = stateOf(v);
  if (s.slots.empty() || !s.slots.back().first) return sq_throwerror(v, kUnknownError);
  std::string text = std::move(s.slots.back().second);
  s.slots.back().first = false;
  s.slots.back().second.clear();
  return sq_throwerror(v, text.c_str());
}

std::string typeOf(HSQUIRRELVM v, SQInteger idx) {
  // An absolute index keeps naming the same value; settop drops the typeof result whether or not
  // it succeeded.
  const SQInteger top = sq_gettop(v);
  if (idx < 0) idx = top + idx + 1;
  std::string result = "unknown";
  if (SQ_SUCCEEDED(sq_typeof(v, idx))) {
    const SQChar* s = nullptr;
    if (SQ_SUCCEEDED(sq_getstring(v, -1, &s)) && s) result = s;
  } else {
    sq_reseterror(v);
  }
  sq_settop(v, top);
  return result;
}

std::string typeErrorText(std::string_view expected, HSQUIRRELVM v, SQInteger idx) {
  std::string text = "wrong type (";
  text += expected;
  text += " expected, got ";
  text += typeOf(v, idx);
  text += ")";
  return text;
}

// ---- Float to integer ----------------------------------------------------------------
int64_t truncToInt64(double f) {
  // -2^63 and 2^63 are exact as doubles.
  if (std::isnan(f) || f >= 9223372036854775808.0 || f < -9223372036854775808.0)
    return std::numeric_limits<int64_t>::min();
  // In range here, so the cast is defined: -3.7 gives -3.
  return static_cast<int64_t>(f);
}

// Example: 4294967297.5 truncates to 4294967297 (2^32 + 1), whose low 32 bits give 1; -1.5 gives
// -1.
int32_t truncToInt32LowBits(double f) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(truncToInt64(f))));
}

int32_t truncToInt32OrMin(double f) {
  const double t = std::trunc(f);
  // The negated test also sends NaN to the minimum; 2147483647.9 truncates to 2147483647 and
  // passes, 2147483648.0 does not.
  if (!(t >= -2147483648.0 && t <= 2147483647.0)) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(t);
}

// ---- Class records ----------------------------------------------------------------------
ClassRecord* AbstractStaticClassData::recordFor(HSQUIRRELVM v) const {
  // The empty check spares the stack work of registryKey.
  if (records.empty()) return nullptr;
  const void* key = registryKey(v);
  for (const auto& [k, rec] : records)
    if (k == key) return rec;
  return nullptr;
}

// Used by binding_class.h: finds or makes the record of `sd` under `name`.
ClassRecord* findOrCreateRecord(HSQUIRRELVM v, const char* name, const std::shared_ptr<AbstractStaticClassData>& sd,
                                bool* created) {
  *created = false;
  // The record already exists in v, so *created stays false.
  if (ClassRecord* existing = sd->recordFor(v)) return existing;
  const SQInteger top = sq_gettop(v);
  sq_pushregistrytable(v);
  sq_pushstring(v, "__classes", -1);
  // On a miss the table is made and stored in the registry; either way it ends at -1 with the
  // registry at -2.
  if (SQ_FAILED(sq_rawget(v, -2))) {
    sq_newtable(v);
    sq_pushstring(v, "__classes", -1);
    sq_push(v, -2);
    sq_rawset(v, -4);
  }
  auto* rec = new ClassRecord;
  sq_resetobject(&rec->constructors);
  rec->staticData = sd;
  rec->instances = std::make_shared<InstanceMap>();
  rec->vmKey = registryKey(v);
  // The record is owned by a userdata stored under `name` in "__classes"; rawset(-3) targets that
  // table.
  sq_pushstring(v, name, -1);
  *static_cast<ClassRecord**>(sq_newuserdata(v, sizeof(ClassRecord*))) = rec;
  sq_setreleasehook(v, -1, releaseRecord);
  sq_rawset(v, -3);
  sd->records.emplace_back(rec->vmKey, rec);

  sq_newclass(v, SQFalse);
  sq_getstackobj(v, -1, &rec->classObject);
  // A VM reference keeps the class alive; the typetag is what sq_getinstanceup checks against the
  // static data.
  sq_addref(v, &rec->classObject);
  sq_settypetag(v, -1, sd.get());
  sq_settop(v, top);
  *created = true;
  return rec;
}

// ---- Instances ---------------------------------------------------------------------------
void bindInstance(HSQUIRRELVM v, SQInteger idx, ClassRecord& record, void* object, void (*destroy)(void*)) {
  // Made absolute so every call below names the same instance.
  if (idx < 0) idx = sq_gettop(v) + idx + 1;
  SQUserPointer up = nullptr;
  sq_getinstanceup(v, idx, &up, nullptr, SQFalse);
  auto* link = static_cast<InstanceLink*>(up);
  if (link) {
    // Rebinding releases the earlier binding's map entry and owned object first.
    unlink(*link);
  } else {
    link = new InstanceLink;
  }
  HSQOBJECT self;
  sq_getstackobj(v, idx, &self);
  link->object = object;
  link->destroy = destroy;
  link->expired = false;
  link->map = record.instances;
  link->self = self._unVal.pInstance;
  sq_setinstanceup(v, idx, link);
  sq_setreleasehook(v, idx, releaseInstance);
  (*record.instances)[object] = self;
}

void pushObject(HSQUIRRELVM v, ClassRecord* record, void* object, void (*destroy)(void*)) {
  // Nothing can be pushed, so an owned object is destroyed here to keep it from leaking.
  if (!object || !record) {
    if (object && destroy) destroy(object);
    sq_pushnull(v);
    return;
  }
  // Reusing the live instance gives each address one script identity.
  auto it = record->instances->find(object);
  if (it != record->instances->end()) {
    sq_pushobject(v, it->second);
    return;
  }
  sq_pushobject(v, record->classObject);
  sq_createinstance(v, -1);
  // Removes the class below the new instance.
  sq_remove(v, -2);
  bindInstance(v, -1, *record, object, destroy);
}

void* fetchObject(HSQUIRRELVM v, SQInteger idx, AbstractStaticClassData* sd, bool allowNull) {
  ClassRecord* rec = sd ? sd->recordFor(v) : nullptr;
  // Checks run in order: a record in v, an allowed null, the typetag, a bound object.
  if (!rec) {
    recordError(v, typeErrorText("unknown", v, idx));
    return nullptr;
  }
  if (allowNull && sq_gettype(v, idx) == OT_NULL) return nullptr;
  SQUserPointer up = nullptr;
  if (SQ_FAILED(sq_getinstanceup(v, idx, &up, sd, SQFalse))) {
    recordError(v, typeErrorText(sd->className, v, idx));
    return nullptr;
  }
  auto* link = static_cast<InstanceLink*>(up);
  // A null link means the instance was never bound, as when a script subclass skipped
  // base.constructor; an expired link says why its object is gone.
  if (!link || !link->object) {
    if (link && link->expired)
      recordError(v, sd->className + " is no longer valid: it was lent to scripts for one call only");
    else
      recordError(v, kUnconstructedError);
    return nullptr;
  }
  return link->object;
}

void detachObject(HSQUIRRELVM v, ClassRecord* record, const void* object) {
  if (!record || !object) return;
  auto it = record->instances->find(object);
  if (it == record->instances->end()) return;
  // The link is read before the entry is erased.
  InstanceLink* link = linkOf(v, it->second);
  record->instances->erase(it);
  // Owned instances keep their object.
  if (!link || link->destroy || !record->staticData->duplicate) return;
  link->object = record->staticData->duplicate(object);
  link->destroy = record->staticData->destroy;
  link->map.reset();  // the copy's address is its own; nobody looks it up
}

void expireObject(HSQUIRRELVM v, ClassRecord* record, const void* object) {
  if (!record || !object) return;
  auto it = record->instances->find(object);
  if (it == record->instances->end()) return;
  InstanceLink* link = linkOf(v, it->second);
  // An owned object lives with its instance, so its entry is kept.
  if (link && link->destroy) return;  // owned: it lives as long as the instance
  record->instances->erase(it);
  if (!link) return;
  link->object = nullptr;
  link->expired = true;
  link->map.reset();
}

// ---- Argument conversions -------------------------------------------------------------------
SQInteger getIntegerArg(HSQUIRRELVM v, SQInteger idx, double* floatValue, bool* isFloat) {
  *isFloat = false;
  // Floats go out through floatValue so the caller picks the truncation rule; bools give 1 or 0;
  // other types record an error and give 0.
  switch (sq_gettype(v, idx)) {
    case OT_INTEGER: {
      SQInteger i = 0;
      sq_getinteger(v, idx, &i);
      return i;
    }
    case OT_FLOAT: {
      SQFloat f = 0;
      sq_getfloat(v, idx, &f);
      *floatValue = f;
      *isFloat = true;
      return 0;
    }
    case OT_BOOL: {
      SQBool b = SQFalse;
      sq_getbool(v, idx, &b);
      return b ? 1 : 0;
    }
    default:
      recordError(v, typeErrorText("integer", v, idx));
      return 0;
  }
}

// 2.9 gives 2; NaN gives INT64_MIN.
SQInteger getInt64Arg(HSQUIRRELVM v, SQInteger idx) {
  double f = 0;
  bool isFloat = false;
  SQInteger i = getIntegerArg(v, idx, &f, &isFloat);
  return isFloat ? truncToInt64(f) : i;
}

SQFloat getFloatArg(HSQUIRRELVM v, SQInteger idx) {
  switch (sq_gettype(v, idx)) {
    case OT_INTEGER:
    case OT_FLOAT: {
      SQFloat f = 0;
      sq_getfloat(v, idx, &f);
      return f;
    }
    case OT_BOOL: {
      SQBool b = SQFalse;
      sq_getbool(v, idx, &b);
      return b ? 1.0f : 0.0f;
    }
    default:
      recordError(v, typeErrorText("float", v, idx));
      return 0.0f;
  }
}

// Uses script truthiness, so any type is accepted and no error is recorded.
bool getBoolArg(HSQUIRRELVM v, SQInteger idx) {
  SQBool b = SQFalse;
  sq_tobool(v, idx, &b);
  return b != SQFalse;
}

std::string getStringArg(HSQUIRRELVM v, SQInteger idx) {
  if (idx < 0) idx = sq_gettop(v) + idx + 1;
  const SQChar* s = nullptr;
  SQInteger size = 0;
  // The size is taken along, so embedded NUL characters are kept.
  if (sq_gettype(v, idx) == OT_STRING) {
    sq_getstringandsize(v, idx, &s, &size);
    return std::string(s, static_cast<size_t>(size));
  }
  std::string result;
  // Other values go through sq_tostring (12 gives "12"); a failure gives "" and clears the VM
  // error.
  if (SQ_SUCCEEDED(sq_tostring(v, idx))) {
    if (SQ_SUCCEEDED(sq_getstringandsize(v, -1, &s, &size))) result.assign(s, static_cast<size_t>(size));
    sq_poptop(v);
  } else {
    sq_reseterror(v);
  }
  return result;
}


// ---- The standard slots of every bound class -------------------------------------------------
namespace {

ClassRecord* recordAtTop(HSQUIRRELVM v) {
  SQUserPointer p = nullptr;
  // The record pointer is the closure's free variable, pushed after the call arguments, so it is
  // the top value.
  sq_getuserpointer(v, sq_gettop(v), &p);
  return static_cast<ClassRecord*>(p);
}

SQInteger defaultConstructor(HSQUIRRELVM v) {
  NativeScope scope(v);
  ClassRecord* rec = recordAtTop(v);
  const AbstractStaticClassData& sd = *rec->staticData;
  if (!sd.create) return sq_throwerror(v, (sd.className + " constructing is not allowed").c_str());
  SQUserPointer up = nullptr;
  // The receiver must carry this class's typetag before an object of this class is bound to it.
  if (SQ_FAILED(sq_getinstanceup(v, 1, &up, rec->staticData.get(), SQFalse)))
    return sq_throwerror(v, typeErrorText(sd.className, v, 1).c_str());
  bindInstance(v, 1, *rec, sd.create(), sd.destroy);
  return 0;
}

SQInteger clonedSlot(HSQUIRRELVM v) {
  NativeScope scope(v);
  ClassRecord* rec = recordAtTop(v);
  const AbstractStaticClassData& sd = *rec->staticData;
  // Null is allowed here so a null source passes the type check and, after the copy check, raises
  // the unconstructed error.
  void* source = fetchObject(v, 2, rec->staticData.get(), true);
  if (hasError(v)) return raiseError(v);
  if (!sd.copy) return sq_throwerror(v, (sd.className + " cloning is not allowed").c_str());
  if (!source) return sq_throwerror(v, kUnconstructedError);
  bindInstance(v, 1, *rec, sd.copy(source), sd.destroy);
  return 0;
}

SQInteger typeofSlot(HSQUIRRELVM v) {
  ClassRecord* rec = recordAtTop(v);
  const std::string& name = rec->staticData->className;
  sq_pushstring(v, name.c_str(), static_cast<SQInteger>(name.size()));
  return 1;
}

SQInteger weakrefSlot(HSQUIRRELVM v) {
  // Pushes a weak reference to the receiver.
  sq_weakref(v, 1);
  return 1;
}

// Re-raises the error of a failed accessor call with its text ("" for null).
SQInteger reraiseAccessorError(HSQUIRRELVM v) {
  // Pushes the last error; a non-string error such as null gives "".
  sq_getlasterror(v);
  const SQChar* text = nullptr;
  std::string message;
  if (sq_gettype(v, -1) == OT_STRING && SQ_SUCCEEDED(sq_getstring(v, -1, &text)) && text) message = text;
  sq_poptop(v);
  return sq_throwerror(v, message.c_str());
}

}  // namespace

// _get(key) and _set(key, value): the accessor found under the key in the
// table held as free variable; a clean miss (null error) when there is none,
// which the VM reports as "the index '...' does not exist".
SQInteger accessorSlot(HSQUIRRELVM v, bool isSet) {
  NativeScope scope(v);
  const SQInteger top = sq_gettop(v);
  // The get or set table is the free variable, so it is the top value.
  const SQInteger table = top;
  // A get call holds this, key and the table, so top is 3; a set adds the value.
  if (top < (isSet ? 4 : 3)) return sq_throwerror(v, kWrongParameterCount);
  sq_push(v, 2);
  // On a miss the stack is restored and null is thrown.
  if (SQ_FAILED(sq_rawget(v, table))) {
    sq_reseterror(v);
    sq_settop(v, top);
    sq_pushnull(v);
    return sq_throwobject(v);
  }
  sq_push(v, 1);
  if (isSet) sq_push(v, 3);
  // A set passes this and the value with no result; a get passes this and keeps the accessor's
  // result.
  if (SQ_FAILED(sq_call(v, isSet ? 2 : 1, isSet ? SQFalse : SQTrue, SQFalse))) {
    sq_settop(v, top);
    return reraiseAccessorError(v);
  }
  if (isSet) {
    sq_settop(v, top);
    return 0;
  }
  // The getter's result is on top.
  return 1;
}

namespace {

SQInteger getSlot(HSQUIRRELVM v) { return accessorSlot(v, false); }
SQInteger setSlot(HSQUIRRELVM v) { return accessorSlot(v, true); }

void addClosure(HSQUIRRELVM v, HSQOBJECT target, const char* name, SQFUNCTION f, ClassRecord* rec,
                bool isStatic = false) {
  // rec becomes the free variable that recordAtTop reads.
  if (rec) sq_pushuserpointer(v, rec);
  sq_newclosure(v, f, rec ? 1 : 0);
  sq_setnativeclosurename(v, -1, name);
  addSlot(v, target, name, isStatic);
}

}  // namespace

void addSlot(HSQUIRRELVM v, HSQOBJECT target, const char* name, bool isStatic) {
  sq_pushobject(v, target);
  sq_pushstring(v, name, -1);
  // Stack: closure, target, name, copy of closure; newslot consumes name and copy, and pop(2)
  // removes target and the original closure.
  sq_push(v, -3);
  sq_newslot(v, -3, isStatic ? SQTrue : SQFalse);
  sq_pop(v, 2);
}

void fillNewClass(HSQUIRRELVM v, ClassRecord* rec) {
  const HSQOBJECT cls = rec->classObject;
  addClosure(v, cls, "constructor", defaultConstructor, rec);
  // Each table is held by the class as a static slot and is also the free variable of its accessor
  // closure, which accessorSlot reads from the top.
  sq_newtable(v);
  sq_getstackobj(v, -1, &rec->setTable);
  addSlot(v, cls, "__setTable", true);
  sq_newtable(v);
  sq_getstackobj(v, -1, &rec->getTable);
  addSlot(v, cls, "__getTable", true);
  sq_pushobject(v, rec->setTable);
  sq_newclosure(v, setSlot, 1);
  sq_setnativeclosurename(v, -1, "_set");
  addSlot(v, cls, "_set");
  sq_pushobject(v, rec->getTable);
  sq_newclosure(v, getSlot, 1);
  sq_setnativeclosurename(v, -1, "_get");
  addSlot(v, cls, "_get");
  addClosure(v, cls, "weakref", weakrefSlot, nullptr);
  addClosure(v, cls, "_typeof", typeofSlot, rec);
  addClosure(v, cls, "_cloned", clonedSlot, rec);
}

namespace {

// The class's constructor: the overload for the number of script arguments,
// from the overload table that is its free variable (out of scripts' sight, so
// the receiver cannot pick another class's overload). The overload checks the
// receiver.
SQInteger constructorDispatcher(HSQUIRRELVM v) {
  NativeScope scope(v);
  const SQInteger top = sq_gettop(v);
  const SQInteger callTop = top - 1;  // without the overload table
  // The key is the script argument count: Foo(1, 2) gives this, 1, 2, table, so top is 4, callTop
  // 3 and the key 2.
  sq_pushinteger(v, callTop - 1);
  if (SQ_FAILED(sq_rawget(v, top))) {
    sq_reseterror(v);
    sq_settop(v, top);
    return sq_throwerror(v, kWrongParameterCount);
  }
  // this and the arguments are pushed again above the overload as its call arguments.
  for (SQInteger i = 1; i <= callTop; ++i) sq_push(v, i);
  if (SQ_FAILED(sq_call(v, callTop, SQFalse, SQFalse))) {
    sq_settop(v, top);
    // The error object is rethrown as it is, so non-string errors survive.
    sq_getlasterror(v);
    return sq_throwobject(v);
  }
  sq_settop(v, top);
  return 0;
}

}  // namespace

void addConstructorOverload(HSQUIRRELVM v, ClassRecord& record, SQInteger nargs) {
  // The first overload makes the table and holds it by a VM reference.
  if (sq_isnull(record.constructors)) {
    sq_newtable(v);
    sq_getstackobj(v, -1, &record.constructors);
    sq_addref(v, &record.constructors);
    sq_poptop(v);
  }
  sq_pushobject(v, record.constructors);
  sq_pushinteger(v, nargs);
  // Stack: closure, table, nargs, closure copy; rawset(-3) stores the copy, and pop(2) removes the
  // table and the original closure, so a later overload with the same count replaces the earlier
  // one.
  sq_push(v, -3);
  sq_rawset(v, -3);
  sq_pop(v, 2);
  sq_pushobject(v, record.constructors);
  // A fresh dispatcher is installed each time, and all of them share the one overload table.
  sq_newclosure(v, &constructorDispatcher, 1);
  sq_setnativeclosurename(v, -1, "constructor");
  addSlot(v, record.classObject, "constructor");
}

}  // namespace sqbind
