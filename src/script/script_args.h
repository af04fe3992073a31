#pragma once
// Arguments of a script call made by the server (event raises, callEvent,
// timers): each value owns its VM reference; the list puts `this` first.
#include <squirrel.h>

#include <cstdint>
#include <vector>

class ScriptValue {
public:
  ScriptValue() { sq_resetobject(&object_); }
  // Takes a new reference to `object` on vm (none for plain values).
  ScriptValue(HSQUIRRELVM vm, HSQOBJECT object);
  static ScriptValue integer(int32_t value);
  static ScriptValue boolean(bool value);
  ~ScriptValue();
  ScriptValue(ScriptValue&& other) noexcept;
  ScriptValue& operator=(ScriptValue&& other) noexcept;
  ScriptValue(const ScriptValue&) = delete;
  ScriptValue& operator=(const ScriptValue&) = delete;

  const HSQOBJECT& object() const { return object_; }

private:
  void release();
  HSQUIRRELVM vm_ = nullptr;  // set while a reference is held
  HSQOBJECT object_;
};

class ScriptArgs {
public:
  // Values a list takes with no memory beyond what it is made with.
  static constexpr size_t kFirstRoom = 4;

  ScriptArgs() { values_.reserve(kFirstRoom); }

  void pushRootTable(HSQUIRRELVM v);
  // The `this` of the native running on v (its stack value 1).
  void pushEnvironment(HSQUIRRELVM v);
  // Every stack value of v from `first` to the top, in order.
  void pushStack(HSQUIRRELVM v, SQInteger first);
  void pushObject(HSQUIRRELVM v, HSQOBJECT object);
  void pushString(HSQUIRRELVM v, const char* text);
  void pushInteger(int32_t value) { values_.push_back(ScriptValue::integer(value)); }
  void pushBool(bool value) { values_.push_back(ScriptValue::boolean(value)); }
  void pushNull() { values_.emplace_back(); }
  // Pushes every value onto v's stack, `this` first.
  void pushAll(HSQUIRRELVM v) const;

  size_t size() const { return values_.size(); }
  const ScriptValue& operator[](size_t i) const { return values_[i]; }

private:
  std::vector<ScriptValue> values_;
};
