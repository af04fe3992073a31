#include "script/registration.h"

#include <gtest/gtest.h>

#include <string>

#include "script/binding.h"
#include "script/script_args.h"
#include "test_vm.h"

namespace {

// readField(table, key, raise): the reader's result as text, the error text
// when it raised; stack height checked by the caller.
template <class Reader>
SQInteger readerNative(HSQUIRRELVM v, Reader read) {
  const SQChar* key = nullptr;
  sq_getstring(v, 3, &key);
  SQBool raise = SQFalse;
  sq_getbool(v, 4, &raise);
  const SQInteger top = sq_gettop(v);
  std::string out;
  SQRESULT r = read(v, key, raise != SQFalse, &out);
  if (SQ_FAILED(r)) {
    if (raise) return r;
    out = "failed";
  }
  if (sq_gettop(v) != top) return sq_throwerror(v, "stack changed");
  sq_pushstring(v, out.c_str(), -1);
  return 1;
}

SQInteger readInteger(HSQUIRRELVM v) {
  return readerNative(v, [](HSQUIRRELVM vm, const char* key, bool raise, std::string* out) {
    SQInteger i = 0;
    SQRESULT r = getTableInteger(vm, 2, key, &i, raise);
    *out = std::to_string(i);
    return r;
  });
}
SQInteger readFloat(HSQUIRRELVM v) {
  return readerNative(v, [](HSQUIRRELVM vm, const char* key, bool raise, std::string* out) {
    SQFloat f = 0;
    SQRESULT r = getTableFloat(vm, 2, key, &f, raise);
    *out = std::to_string(f);
    return r;
  });
}
SQInteger readBool(HSQUIRRELVM v) {
  return readerNative(v, [](HSQUIRRELVM vm, const char* key, bool raise, std::string* out) {
    SQBool b = SQFalse;
    SQRESULT r = getTableBool(vm, 2, key, &b, raise);
    *out = b ? "true" : "false";
    return r;
  });
}
SQInteger readString(HSQUIRRELVM v) {
  return readerNative(v, [](HSQUIRRELVM vm, const char* key, bool raise, std::string* out) {
    return getTableString(vm, 2, key, out, raise);
  });
}
// The table at stack index 3 instead of 2.
SQInteger readIntegerAt3(HSQUIRRELVM v) {
  SQInteger i = 0;
  return getTableInteger(v, 3, "k", &i, true);
}

class RegistrationTest : public ::testing::Test {
protected:
  void SetUp() override {
    HSQUIRRELVM v = vm.vm();
    registerFunction(v, "readInteger", readInteger, 4, ".tsb");
    registerFunction(v, "readFloat", readFloat, 4, ".tsb");
    registerFunction(v, "readBool", readBool, 4, ".tsb");
    registerFunction(v, "readString", readString, 4, ".tsb");
    registerFunction(v, "readIntegerAt3", readIntegerAt3, 3, ".nt");
    registerIntegerConstant(v, "TOP_BIT", static_cast<int32_t>(0x80000000u), false);
    registerIntegerConstant(v, "IN_ROOT", 5, true);
    registerBoolConstant(v, "FLAG", true, false);
  }
  TestVm vm;
};

TEST_F(RegistrationTest, TableReaders) {
  struct Case {
    const char* code;
    const char* expected;
  } cases[] = {
      {"return readInteger({k = 2.9}, \"k\", true)", "2"},
      {"return readInteger({k = true}, \"k\", true)", "1"},
      {"return readInteger({k = \"2\"}, \"k\", true)",
       "error: parameter 1 value under index 'k' has an invalid type 'string'; expected: 'integer'"},
      {"return readInteger({k = \"2\"}, \"k\", false)", "failed"},
      {"return readInteger({}, \"k\", true)", "error: the index 'k' does not exist"},
      {"return readInteger({}, \"k\", false)", "failed"},
      {"return readFloat({k = 3}, \"k\", true)", "3.000000"},
      {"return readFloat({k = true}, \"k\", true)",
       "error: parameter 1 value under index 'k' has an invalid type 'bool'; expected: 'float'"},
      {"return readBool({k = true}, \"k\", true)", "true"},
      {"return readBool({}, \"k\", false)", "failed"},
      {"return readBool({k = 1}, \"k\", true)",
       "error: parameter 1 value under index 'k' has an invalid type 'integer'; expected: 'bool'"},
      {"return readString({k = \"abc\"}, \"k\", true)", "abc"},
      {"return readString({k = 1}.setdelegate({k = 2}), \"k\", true)",
       "error: parameter 1 value under index 'k' has an invalid type 'integer'; expected: 'string'"},
      {"return readString({}.setdelegate({k = \"via delegate\"}), \"k\", true)", "via delegate"},
      {"return readIntegerAt3(0, {k = \"x\"})",
       "error: parameter 2 value under index 'k' has an invalid type 'string'; expected: 'integer'"},
      {"return readInteger({k = 1}, \"k\")", "error: wrong number of parameters"},
      {"return readInteger([], \"k\", true)",
       "error: parameter 1 has an invalid type 'array' ; expected: 'table'"},
      {"return TOP_BIT", "-2147483648"},
      {"return FLAG", "true"},
      {"return getconsttable().rawin(\"IN_ROOT\")", "false"},
      {"return IN_ROOT", "5"},
  };
  for (const auto& c : cases) EXPECT_EQ(vm.run(c.code), c.expected) << c.code;
}

SQInteger collectArgs(HSQUIRRELVM v) {
  auto* args = static_cast<ScriptArgs*>(sq_getforeignptr(v));
  args->pushEnvironment(v);
  args->pushStack(v, 5);
  args->pushStack(v, 2);
  return 0;
}

TEST(ScriptArgsTest, HoldsReferencesUntilDestroyed) {
  TestVm vm;
  HSQUIRRELVM v = vm.vm();
  registerFunction(v, "collect", collectArgs, 0, nullptr);
  sq_newtable(v);
  HSQOBJECT table;
  sq_getstackobj(v, -1, &table);
  sq_addref(v, &table);
  vm.setGlobal("t");
  const SQUnsignedInteger base = sq_getrefcount(v, &table);
  {
    ScriptArgs args;
    sq_setforeignptr(v, &args);
    // Four values: pushStack from 5 adds nothing.
    EXPECT_EQ(vm.run("collect.call(t, t, 1, \"s\")"), "null");
    ASSERT_EQ(args.size(), 4u);
    args.pushString(v, "text");
    args.pushInteger(-3);
    args.pushBool(true);
    args.pushNull();
    args.pushRootTable(v);
    EXPECT_EQ(args.size(), 9u);
    EXPECT_EQ(sq_getrefcount(v, &table), base + 2);
    const SQInteger top = sq_gettop(v);
    args.pushAll(v);
    EXPECT_EQ(sq_gettop(v), top + 9);
    EXPECT_EQ(vm.text(-4), "-3");
    sq_settop(v, top);
  }
  sq_setforeignptr(v, nullptr);
  EXPECT_EQ(sq_getrefcount(v, &table), base);
  sq_release(v, &table);
}

}  // namespace
