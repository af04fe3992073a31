#pragma once
// Reference-counted holders of VM objects: a function with the environment to
// call it with, and a compiled script. Copies take references of their own.
#include <squirrel.h>

class ScriptFunction {
public:
  ScriptFunction();
  // Takes references to env and func on vm.
  ScriptFunction(HSQUIRRELVM vm, HSQOBJECT env, HSQOBJECT func);
  ~ScriptFunction();
  ScriptFunction(const ScriptFunction& other);
  ScriptFunction& operator=(const ScriptFunction& other);

  bool isNull() const { return vm_ == nullptr || sq_isnull(func_); }
  void release();
  HSQUIRRELVM vm() const { return vm_; }
  const HSQOBJECT& env() const { return env_; }
  const HSQOBJECT& func() const { return func_; }

private:
  HSQUIRRELVM vm_ = nullptr;
  HSQOBJECT env_;
  HSQOBJECT func_;
};

class CompiledScript {
public:
  CompiledScript() { sq_resetobject(&closure_); }
  ~CompiledScript() { release(); }
  CompiledScript(const CompiledScript& other);
  CompiledScript& operator=(const CompiledScript& other);

  // Binds the holder to vm (nothing held yet).
  void bind(HSQUIRRELVM vm);
  bool isBound() const { return vm_ != nullptr; }
  // Takes the closure on top of vm's stack (popped) as the held one.
  void takeTop();
  void release();
  bool empty() const { return sq_isnull(closure_); }
  HSQUIRRELVM vm() const { return vm_; }
  const HSQOBJECT& closure() const { return closure_; }

private:
  HSQUIRRELVM vm_ = nullptr;
  HSQOBJECT closure_;
};
