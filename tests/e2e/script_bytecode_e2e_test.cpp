// Damaged compiled scripts (.cnut) through the real server binary: a clear
// error, never a crash; at start-up they stop the start as any script that
// cannot be loaded does, and loaded by a running script they are script errors.
#include <gtest/gtest.h>
#include <squirrel.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "server_process.h"
#include "../../src/squirrel/core/sqopcodes.h"

namespace {

SQInteger appendBytes(SQUserPointer user, SQUserPointer src, SQInteger count) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(src), static_cast<size_t>(count));
  return count;
}

// A compiled script that builds a three-element array, with the register the
// array is made in changed to `target` (none: as compiled).
std::string arrayScript(std::optional<uint8_t> target = std::nullopt) {
  const char* src = "local a = [1, 2, 3]\nprint(\"array of \" + a.len())\n";
  HSQUIRRELVM v = sq_open(1024);
  std::string bytes;
  if (SQ_SUCCEEDED(sq_compilebuffer(v, src, static_cast<SQInteger>(std::strlen(src)), "array.nut", SQFalse)))
    sq_writeclosure(v, appendBytes, &bytes);
  sq_close(v);
  // the instruction: opcode, target, two unused bytes, capacity 3
  const std::string newArray{static_cast<char>(OP_NEWARRAY)};
  const std::string rest("\0\0\3\0\0\0", 6);
  for (size_t at = bytes.find(newArray); at != std::string::npos; at = bytes.find(newArray, at + 1)) {
    if (bytes.compare(at + 2, rest.size(), rest) == 0) {
      if (target) bytes[at + 1] = static_cast<char>(*target);
      return bytes;
    }
  }
  ADD_FAILURE() << "no array instruction in the compiled script";
  return bytes;
}

TEST(ScriptBytecodeE2ETest, DamagedCompiledScriptsStopTheStartWithTheirError) {
  struct Case {
    const char* name;
    uint8_t target;
    std::vector<std::string> expected;
  } cases[] = {
      {"register out of the frame", 200,
       {"Server scripts:\n",
        "[squirrel] Bytecode error: scripts/bad.cnut invalid or damaged bytecode: register 200 out of the stack size ",
        "[error] Cannot load: scripts/bad.cnut\n", "Server failed to start..."}},
      {"appends to what is no array", 0,
       {"Server scripts:\n", "cannot append to a null", "[error] Cannot load: scripts/bad.cnut\n",
        "Server failed to start..."}},
  };
  for (const Case& c : cases) {
    ServerProcess server;
    server.writeFile("scripts/bad.cnut", arrayScript(c.target));
    server.writeConfig("  <script src=\"scripts/bad.cnut\" type=\"server\" />\n");
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitForOutput("Server failed to start...")) << c.name << "\n" << server.output();
    expectInOrder(server.output(), c.expected);
    EXPECT_TRUE(server.running()) << c.name << ": waits for Ctrl+C";
    EXPECT_EQ(server.stop(SIGINT), 1) << c.name;
  }
}

TEST(ScriptBytecodeE2ETest, DamagedCompiledScriptsLoadedAtRunTimeAreScriptErrors) {
  ServerProcess server;
  server.writeFile("scripts/out.cnut", arrayScript(200));
  server.writeFile("scripts/moved.cnut", arrayScript(0));
  server.writeFile("scripts/whole.cnut", arrayScript());
  // read while the server serves: between ticks, as a reloaded script would be
  server.writeFile("scripts/main.nut",
                   "local ticks = 0\n"
                   "addEventHandler(\"onTick\", function() {\n"
                   "  if (++ticks == 2) foreach (name in [\"out\", \"moved\", \"whole\"]) {\n"
                   "    try { loadfile(\"scripts/\" + name + \".cnut\")() } catch (e) { print(name + \": \" + e) }\n"
                   "  }\n"
                   "  if (ticks == 4) print(\"served tick 4\")\n"
                   "})\n");
  server.writeConfig("  <script src=\"scripts/main.nut\" type=\"server\" />\n");
  ASSERT_TRUE(server.startAndWait()) << server.output();
  ASSERT_TRUE(server.waitForOutput("served tick 4\n")) << server.output();
  EXPECT_EQ(server.stop(SIGINT), 0);
  expectInOrder(server.output(), {"out: invalid or damaged bytecode: register 200 out of the stack size ",
                                  "moved: cannot append to a ", "array of 3\n", "served tick 4\n"});
}

}  // namespace
