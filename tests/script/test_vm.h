#pragma once
// A bare VM with the standard libraries for running script snippets in tests.
#include <squirrel.h>
#include <sqstdblob.h>
#include <sqstdio.h>
#include <sqstdmath.h>
#include <sqstdstring.h>
#include <sqstdsystem.h>

#include <string>

class TestVm {
public:
  TestVm() {
    vm_ = sq_open(1024);
    sq_pushroottable(vm_);
    sqstd_register_iolib(vm_);
    sqstd_register_mathlib(vm_);
    sqstd_register_stringlib(vm_);
    sqstd_register_systemlib(vm_);
    sqstd_register_bloblib(vm_);
    sq_poptop(vm_);
  }
  ~TestVm() { sq_close(vm_); }
  TestVm(const TestVm&) = delete;
  TestVm& operator=(const TestVm&) = delete;

  HSQUIRRELVM vm() const { return vm_; }

  // Runs `code` with the root table as `this`: its result as tostring()
  // gives it, or "error: " + the error text.
  std::string run(const std::string& code) {
    const SQInteger top = sq_gettop(vm_);
    std::string result;
    if (SQ_FAILED(sq_compilebuffer(vm_, code.c_str(), static_cast<SQInteger>(code.size()), "test", SQFalse))) {
      result = "compile error: " + lastError();
    } else {
      sq_pushroottable(vm_);
      if (SQ_FAILED(sq_call(vm_, 1, SQTrue, SQFalse)))
        result = "error: " + lastError();
      else
        result = text(-1);
    }
    sq_settop(vm_, top);
    return result;
  }

  // Makes the value on top of the stack the global `name` (popped).
  void setGlobal(const char* name) {
    sq_pushroottable(vm_);
    sq_pushstring(vm_, name, -1);
    sq_push(vm_, -3);
    sq_newslot(vm_, -3, SQFalse);
    sq_pop(vm_, 2);
  }

  std::string text(SQInteger idx) {
    std::string s;
    if (SQ_SUCCEEDED(sq_tostring(vm_, idx))) {
      const SQChar* t = nullptr;
      SQInteger n = 0;
      sq_getstringandsize(vm_, -1, &t, &n);
      s.assign(t, static_cast<size_t>(n));
      sq_poptop(vm_);
    }
    return s;
  }

private:
  std::string lastError() {
    sq_getlasterror(vm_);
    std::string s = sq_gettype(vm_, -1) == OT_NULL ? "null" : text(-1);
    sq_poptop(vm_);
    return s;
  }

  HSQUIRRELVM vm_;
};
