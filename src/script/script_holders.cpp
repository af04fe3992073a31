/*
 * ScriptFunction and CompiledScript each own references on their VM. Constructors and copies add
 * one per held object, release drops them and resets the handles, and the destructors release. A
 * CompiledScript must be bound to a VM before takeTop captures a closure from that VM's stack.
 */
#include "script/script_holders.h"

ScriptFunction::ScriptFunction() {
  sq_resetobject(&env_);
  sq_resetobject(&func_);
}

ScriptFunction::ScriptFunction(HSQUIRRELVM vm, HSQOBJECT env, HSQOBJECT func) : vm_(vm), env_(env), func_(func) {
  sq_addref(vm_, &env_);
  sq_addref(vm_, &func_);
}

ScriptFunction::~ScriptFunction() { release(); }

// Starting from the reset state makes a copy of a null holder stay null.
ScriptFunction::ScriptFunction(const ScriptFunction& other) : ScriptFunction() { *this = other; }

ScriptFunction& ScriptFunction::operator=(const ScriptFunction& other) {
  if (this == &other) return *this;
  release();
  // A source without a VM leaves this holder reset, with no references taken.
  if (other.vm_) {
    vm_ = other.vm_;
    env_ = other.env_;
    func_ = other.func_;
    sq_addref(vm_, &env_);
    sq_addref(vm_, &func_);
  }
  return *this;
}

void ScriptFunction::release() {
  if (vm_) {
    sq_release(vm_, &env_);
    sq_release(vm_, &func_);
  }
  vm_ = nullptr;
  sq_resetobject(&env_);
  sq_resetobject(&func_);
}

CompiledScript::CompiledScript(const CompiledScript& other) : CompiledScript() { *this = other; }

CompiledScript& CompiledScript::operator=(const CompiledScript& other) {
  if (this == &other) return *this;
  release();
  vm_ = other.vm_;
  closure_ = other.closure_;
  if (vm_) sq_addref(vm_, &closure_);
  return *this;
}

// Any closure held on the previous VM is released before switching.
void CompiledScript::bind(HSQUIRRELVM vm) {
  release();
  vm_ = vm;
}

// The reference is added before the pop, so the closure stays alive once it leaves the stack. vm_
// must be bound first.
void CompiledScript::takeTop() {
  if (vm_) sq_release(vm_, &closure_);
  sq_getstackobj(vm_, -1, &closure_);
  sq_addref(vm_, &closure_);
  sq_poptop(vm_);
}

void CompiledScript::release() {
  if (vm_) sq_release(vm_, &closure_);
  sq_resetobject(&closure_);
}
