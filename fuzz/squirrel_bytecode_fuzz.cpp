// Our Squirrel's bytecode loader on arbitrary streams, and the VM on what it
// accepts: a stream that loads is run, with a bound on its loop steps and calls.
// Inputs that start with a '#' line are compiled first and their bytecode,
// with the rest of the input patched over it, is loaded: that reaches past the
// header checks. The seed corpus holds streams our `sq -c` wrote.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <squirrel.h>

namespace {

struct Source {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
};

SQInteger readBytes(SQUserPointer user, SQUserPointer dst, SQInteger count) {
  auto* src = static_cast<Source*>(user);
  if (count <= 0) return -1;
  const size_t n = static_cast<size_t>(count);
  if (src->size - src->at < n) return -1;
  std::memcpy(dst, src->data + src->at, n);
  src->at += n;
  return count;
}

SQInteger writeBytes(SQUserPointer user, SQUserPointer src, SQInteger count) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(src), static_cast<size_t>(count));
  return count;
}

void quiet(HSQUIRRELVM, const SQChar*, ...) {}

// The request stays raised, so every loop step and call asks the hook: damaged
// code that loops without end runs out of steps.
SQInt32 g_attention = 2;
long g_steps = 0;
SQRESULT stepHook(HSQUIRRELVM v, SQInt32) { return --g_steps > 0 ? SQ_OK : sq_throwerror(v, "out of steps"); }

// Removes a slot from the table on top of the stack and pops the table.
void removeSlot(HSQUIRRELVM vm, const char* name) {
  sq_pushstring(vm, name, -1);
  sq_rawdeleteslot(vm, -2, SQFalse);
  sq_pop(vm, 1);
}

// In a VM of its own: what one input's code leaves in the root table must not
// change how the next input runs.
void loadAndRun(const uint8_t* data, size_t size) {
  HSQUIRRELVM vm = sq_open(1024);
  sq_setprintfunc(vm, quiet, quiet);
  sq_setinterrupthook(vm, &g_attention, stepHook);
  // A changed literal handed to array(n) or resize(n) asks for gigabytes in one
  // call, as the same call in source would: nothing about bytecode is learnt.
  sq_pushroottable(vm);
  removeSlot(vm, "array");
  sq_getdefaultdelegate(vm, OT_ARRAY);
  removeSlot(vm, "resize");
  Source src{data, size};
  if (SQ_SUCCEEDED(sq_readclosure(vm, readBytes, &src))) {
    g_steps = 20000;
    sq_pushroottable(vm);
    sq_call(vm, 1, SQFalse, SQFalse);
  }
  sq_close(vm);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static HSQUIRRELVM vm = sq_open(1024);
  static const std::string compiled = [] {
    const char* program = "local t = {a = 1, b = [1.5, \"x\"]}; function f(x, y = 2) { return x + y; } class C { v = 3; function g() { return this.v; } }";
    std::string out;
    sq_compilebuffer(vm, program, static_cast<SQInteger>(std::strlen(program)), "seed", SQFalse);
    sq_writeclosure(vm, writeBytes, &out);
    sq_pop(vm, 1);
    return out;
  }();
  if (size > 0 && data[0] == '#' && !compiled.empty()) {
    // Overwrite a stretch of the valid bytecode at the offset the input names.
    std::string patched = compiled;
    const size_t offset = size > 2 ? (size_t(data[1]) << 8 | data[2]) % patched.size() : 0;
    for (size_t i = 3; i < size && offset + i - 3 < patched.size(); ++i) patched[offset + i - 3] = char(data[i]);
    loadAndRun(reinterpret_cast<const uint8_t*>(patched.data()), patched.size());
  } else {
    loadAndRun(data, size);
  }
  return 0;
}
