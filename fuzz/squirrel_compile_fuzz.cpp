// Our Squirrel's compiler on arbitrary source text (compiled, never run).
#include <cstddef>
#include <cstdint>

#include <squirrel.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static HSQUIRRELVM vm = sq_open(1024);
  const SQInteger top = sq_gettop(vm);
  sq_compilebuffer(vm, reinterpret_cast<const SQChar*>(data), static_cast<SQInteger>(size), "fuzz", SQFalse);
  sq_settop(vm, top);
  return 0;
}
