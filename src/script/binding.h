#pragma once
// The binding layer between native types and the script VM: the per-VM class
// registry ("__classes"), the shared static data of each native type, script
// instances linked to native objects, the pending error of the running native
// call, argument conversions and the hand-over of objects and values.
// Class registration itself is in binding_class.h.
#include <squirrel.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sqbind {

inline constexpr const char* kUnconstructedError =
    "got unconstructed native class (call base.constructor in the constructor of Squirrel classes that extend "
    "native classes)";
inline constexpr const char* kUnknownError = "an unknown error has occurred";
// an allocation that failed: the text the VM gives its own
inline constexpr const char* kNoMemory = "not enough memory";
inline constexpr const char* kWrongParameterCount = "wrong number of parameters";

// ---- The default VM: the one the holders use when none is given -----------
void setDefaultVM(HSQUIRRELVM v);
HSQUIRRELVM defaultVM();

// ---- Pending error ----------------------------------------------------------
// Every bound native opens a NativeScope on entry: it starts with an empty
// slot, so nothing recorded elsewhere can fail it. Recording keeps the first
// text; raising takes the text out and throws it as the call's error.
class NativeScope {
public:
  explicit NativeScope(HSQUIRRELVM v);
  ~NativeScope();
  NativeScope(const NativeScope&) = delete;
  NativeScope& operator=(const NativeScope&) = delete;

private:
  struct VmState* state_;
};

// Records `text` unless an error is already pending in the running native
// call; outside a native call nothing is recorded (false).
bool recordError(HSQUIRRELVM v, std::string text);
bool hasError(HSQUIRRELVM v);
// Throws the pending text (or "an unknown error has occurred") and empties
// the slot; returns SQ_ERROR for the native to return.
SQInteger raiseError(HSQUIRRELVM v);

// What script `typeof` gives for the value at idx; "unknown" when it fails.
std::string typeOf(HSQUIRRELVM v, SQInteger idx);
// "wrong type (<expected> expected, got <typeof value>)".
std::string typeErrorText(std::string_view expected, HSQUIRRELVM v, SQInteger idx);

// ---- Float to integer, without undefined behaviour ---------------------------
// Truncated toward zero; NaN and values outside the 64-bit range give INT64_MIN
// (what the hardware conversion gives).
int64_t truncToInt64(double f);
// Game functions: truncated toward zero, low 32 bits kept.
int32_t truncToInt32LowBits(double f);
// Value classes: truncated toward zero; NaN and values outside the 32-bit
// range give -2147483648.
int32_t truncToInt32OrMin(double f);

struct GameRules {
  static int32_t toInt32(double f) { return truncToInt32LowBits(f); }
};
struct ValueRules {
  static int32_t toInt32(double f) { return truncToInt32OrMin(f); }
};

// ---- Static class data: one per native type, shared by every VM ----------------
struct ClassRecord;

struct AbstractStaticClassData {
  virtual ~AbstractStaticClassData() = default;
  // Converts a native pointer of this class to the wanted class (itself or a base).
  virtual void* cast(void* p, const AbstractStaticClassData* wanted) const {
    if (wanted == this) return p;
    return base ? base->cast(p, wanted) : nullptr;
  }

  std::shared_ptr<AbstractStaticClassData> base;  // none for our classes
  std::string className;
  void* (*create)() = nullptr;            // null: construction refused
  void* (*copy)(const void*) = nullptr;   // null: cloning refused
  void (*destroy)(void*) = nullptr;
  void* (*duplicate)(const void*) = nullptr;  // copies whatever the policy (detaching)
  // The class record of each VM that registered the type (registry identity).
  std::vector<std::pair<const void*, ClassRecord*>> records;

  ClassRecord* recordFor(HSQUIRRELVM v) const;
};

// The script instance bound to each native address of one class in one VM
// (no reference held; an instance's release hook erases its entry).
using InstanceMap = std::unordered_map<const void*, HSQOBJECT>;

// The binding record of one class in one VM, owned by its "__classes" entry.
struct ClassRecord {
  HSQOBJECT classObject;  // held by a VM reference for the VM's life
  HSQOBJECT getTable;     // held by the class as __getTable
  HSQOBJECT setTable;     // held by the class as __setTable
  HSQOBJECT constructors; // script argument count -> constructor overload; null until the first, then held by a VM reference
  std::shared_ptr<InstanceMap> instances;
  std::shared_ptr<AbstractStaticClassData> staticData;
  const void* vmKey = nullptr;
};

// Allocator policies.
struct NoConstructor {};
struct DefaultAllocator {};

template <class T>
struct StaticClassData final : AbstractStaticClassData {
  ~StaticClassData() override {
    if (current() == this) current() = nullptr;
  }
  // The live static data of T, or null when no VM has T registered.
  static StaticClassData*& current() {
    static StaticClassData* p = nullptr;
    return p;
  }
  static std::weak_ptr<StaticClassData>& weak() {
    static std::weak_ptr<StaticClassData> w;
    return w;
  }
  template <class Alloc>
  static std::shared_ptr<StaticClassData> acquire(const char* name) {
    if (auto live = weak().lock()) return live;
    auto sd = std::make_shared<StaticClassData>();
    sd->className = name;
    sd->destroy = [](void* p) { delete static_cast<T*>(p); };
    if constexpr (std::is_copy_constructible_v<T>)
      sd->duplicate = [](const void* p) -> void* { return new T(*static_cast<const T*>(p)); };
    if constexpr (std::is_same_v<Alloc, DefaultAllocator>) {
      if constexpr (std::is_default_constructible_v<T>) sd->create = []() -> void* { return new T(); };
      if constexpr (std::is_copy_constructible_v<T>)
        sd->copy = [](const void* p) -> void* { return new T(*static_cast<const T*>(p)); };
    }
    weak() = sd;
    current() = sd.get();
    return sd;
  }
};

template <class T>
ClassRecord* recordOf(HSQUIRRELVM v) {
  StaticClassData<T>* sd = StaticClassData<T>::current();
  return sd ? sd->recordFor(v) : nullptr;
}

// ---- Instances ----------------------------------------------------------------
// Binds `object` to the instance at idx (replacing and releasing an earlier
// binding); `destroy` non-null makes the instance own the object.
void bindInstance(HSQUIRRELVM v, SQInteger idx, ClassRecord& record, void* object, void (*destroy)(void*));
// Pushes the instance bound to `object`, or a new instance of the record's
// class bound to it. An owned object is deleted when it cannot be pushed.
void pushObject(HSQUIRRELVM v, ClassRecord* record, void* object, void (*destroy)(void*));
// The native object of the instance at idx, for the class of `sd` (may be
// null: then the type error names "unknown"). Errors are recorded; null then.
void* fetchObject(HSQUIRRELVM v, SQInteger idx, AbstractStaticClassData* sd, bool allowNull);
// Gives a non-owning instance bound to `object` its own copy and forgets the
// address (for objects that go away while scripts may keep the instance).
void detachObject(HSQUIRRELVM v, ClassRecord* record, const void* object);

// Fetches the T held by the instance at idx (null allowed or not).
template <class T>
T* getInstance(HSQUIRRELVM v, SQInteger idx, bool allowNull = false) {
  return static_cast<T*>(fetchObject(v, idx, StaticClassData<T>::current(), allowNull));
}
// By pointer: null gives null; the live instance of the address is reused.
template <class T>
void pushPointer(HSQUIRRELVM v, T* p, bool owned) {
  void (*destroy)(void*) = [](void* o) { delete static_cast<T*>(o); };
  pushObject(v, recordOf<T>(v), p, owned ? destroy : nullptr);
}
// By value: a new instance owning a copy; null when T is not registered in v.
template <class T>
void pushCopy(HSQUIRRELVM v, const T& value) {
  ClassRecord* rec = recordOf<T>(v);
  if (!rec) {
    sq_pushnull(v);
    return;
  }
  pushObject(v, rec, new T(value), [](void* o) { delete static_cast<T*>(o); });
}
template <class T>
void detach(HSQUIRRELVM v, const T* p) {
  detachObject(v, recordOf<T>(v), p);
}
// Cuts a non-owning instance bound to `object` loose for good (objects lent
// to scripts for one call): any later use of it raises "<class> is no longer
// valid ...", so a script that kept it never reaches the gone object.
void expireObject(HSQUIRRELVM v, ClassRecord* record, const void* object);
template <class T>
void expire(HSQUIRRELVM v, const T* p) {
  expireObject(v, recordOf<T>(v), p);
}

// A script instance of T over a native object the caller keeps, for the
// length of one call: object() is the instance to hand over (null when T is
// not registered in v); the destructor expires it.
template <class T>
class LentInstance {
public:
  LentInstance(HSQUIRRELVM v, T& object) : v_(v), object_(&object) {
    pushPointer(v, &object, false);
    sq_getstackobj(v, -1, &handle_);
    sq_addref(v, &handle_);
    sq_poptop(v);
  }
  ~LentInstance() {
    expire(v_, object_);
    sq_release(v_, &handle_);
  }
  LentInstance(const LentInstance&) = delete;
  LentInstance& operator=(const LentInstance&) = delete;

  HSQOBJECT object() const { return handle_; }

private:
  HSQUIRRELVM v_;
  T* object_;
  HSQOBJECT handle_;
};

// The value-class names of the same operations.
template <class T>
T* getValueInstance(HSQUIRRELVM v, SQInteger idx, bool allowNull = false) {
  return getInstance<T>(v, idx, allowNull);
}
template <class T>
void pushValueCopy(HSQUIRRELVM v, const T& value) {
  pushCopy(v, value);
}
template <class T>
void pushValueReference(HSQUIRRELVM v, T* p) {
  pushPointer(v, p, false);
}

// ---- Argument conversions ------------------------------------------------------
// Each failure records "wrong type (...)" and gives a zero value.
SQInteger getIntegerArg(HSQUIRRELVM v, SQInteger idx, double* floatValue, bool* isFloat);
template <class Rules>
int32_t getInt32Arg(HSQUIRRELVM v, SQInteger idx) {
  double f = 0;
  bool isFloat = false;
  SQInteger i = getIntegerArg(v, idx, &f, &isFloat);
  return isFloat ? Rules::toInt32(f) : static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(i)));
}
SQInteger getInt64Arg(HSQUIRRELVM v, SQInteger idx);
SQFloat getFloatArg(HSQUIRRELVM v, SQInteger idx);
bool getBoolArg(HSQUIRRELVM v, SQInteger idx);
std::string getStringArg(HSQUIRRELVM v, SQInteger idx);

// ---- Callables held by native closures ------------------------------------------
// Pushes a userdata holding f (destroyed with the userdata).
template <class F>
void pushCallable(HSQUIRRELVM v, F f) {
  void* p = sq_newuserdata(v, sizeof(F));
  new (p) F(std::move(f));
  if constexpr (!std::is_trivially_destructible_v<F>) {
    sq_setreleasehook(v, -1, [](SQUserPointer up, SQInteger) -> SQInteger {
      static_cast<F*>(up)->~F();
      return 1;
    });
  }
}
template <class F>
F& callableAt(HSQUIRRELVM v, SQInteger idx) {
  SQUserPointer p = nullptr;
  sq_getuserdata(v, idx, &p, nullptr);
  return *static_cast<F*>(p);
}

// Runs body() as a bound native: inside a NativeScope, with no C++ exception
// let through the VM.
template <class Body>
SQInteger guardedCall(HSQUIRRELVM v, Body&& body) {
  NativeScope scope(v);
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return sq_throwerror(v, kNoMemory);
  } catch (const std::exception& e) {
    return sq_throwerror(v, e.what());
  } catch (...) {
    return sq_throwerror(v, kUnknownError);
  }
}

// Wraps a native that reads the stack itself the same way.
template <SQInteger (*F)(HSQUIRRELVM)>
SQInteger guarded(HSQUIRRELVM v) {
  return guardedCall(v, [v] { return F(v); });
}

}  // namespace sqbind
