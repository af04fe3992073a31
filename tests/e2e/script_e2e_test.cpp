// Scripts and native modules through the real server binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server_process.h"

namespace {

// Reads the whole file as bytes. A path that cannot be opened gives an empty string.
std::string fileContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ScriptE2ETest, ModulesAndServerScriptsLoadInOrder) {
  ServerProcess server;
  // The built test module is copied into the server's modules folder so that the config can name
  // it by a relative path.
  server.writeFile("modules/test_module.so", fileContent(TEST_MODULE_PATH));
  server.writeFile("scripts/one.nut", "print(\"one says \" + moduleAdd(2, 3))\n");
  server.writeFile("scripts/two.nut", "print(\"two runs\")\n");
  server.writeConfig(
      "  <module src=\"modules/test_module.so\" type=\"server\" />\n"
      "  <script src=\"scripts/one.nut\" type=\"server\" />\n"
      "  <script src=\"scripts/two.nut\" type=\"server\" />\n");
  ASSERT_TRUE(server.startAndWait()) << server.output();
  EXPECT_EQ(server.stop(SIGINT), 0);
  const std::string out = server.output();
  // Modules are listed before scripts. Each script's output comes before its "+ path" line, so a
  // script runs before it is listed, and one.nut runs before two.nut.
  expectInOrder(out, {"Server modules:\n", "+ modules/test_module.so\n", "Server scripts:\n", "one says 5\n",
                      "+ scripts/one.nut\n", "two runs\n", "+ scripts/two.nut\n", "Server has successfully started..."});
  // Script output goes to the console only.
  EXPECT_EQ(server.log().find("one says"), std::string::npos);
  // The loader's listing, unlike script output, does reach the log.
  EXPECT_NE(server.log().find("+ scripts/one.nut"), std::string::npos);
}

// A standard-library constructor called on another class's instance is a script
// error; the instance stays whole and the server goes on serving.
TEST(ScriptE2ETest, ConstructorsCalledOnAnotherClassesInstanceAreScriptErrors) {
  ServerProcess server;
  server.writeFile("scripts/main.nut",
                   "addEventHandler(\"onInit\", function() {\n"
                   "  local r = regexp(\"(a)(b)\")\n"
                   "  try { blob.constructor.call(r, 1 << 20) } catch (e) { print(\"blob: \" + e) }\n"
                   "  try { file.constructor.call(r, \"/dev/null\", \"r\") } catch (e) { print(\"file: \" + e) }\n"
                   "  print(\"match: \" + r.match(\"ab\") + \" \" + r.capture(\"ab\").len())\n"
                   "})\n"
                   "local ticks = 0\n"
                   "addEventHandler(\"onTick\", function() { if (++ticks == 3) print(\"still serving\") })\n");
  server.writeConfig("  <script src=\"scripts/main.nut\" type=\"server\" />\n");
  ASSERT_TRUE(server.startAndWait()) << server.output();
  ASSERT_TRUE(server.waitForOutput("still serving\n")) << server.output();
  EXPECT_EQ(server.stop(SIGINT), 0);
  // After both failed calls the regexp still matches, and capture gives 3 entries: the whole match
  // and its two groups.
  expectInOrder(server.output(), {"blob: wrong type (blob expected, got regexp)\n",
                                  "file: wrong type (file expected, got regexp)\n", "match: true 3\n",
                                  "still serving\n", "-== Shutting down ==-\n"});
}

TEST(ScriptE2ETest, LoadFailuresStopTheStart) {
  // Holds every descriptor the server has left.
  const char* greedy =
      "::held <- []\n"
      "for (local i = 0; i < 100000; i++) { try { ::held.push(file(\"scripts/greedy.nut\", \"r\")) } catch (e) break }\n";
  struct Case {
    const char* name;
    std::string entries;
    std::vector<std::string> expected;
  } cases[] = {
      {"module without entry point",
       "  <module src=\"modules/plain.so\" type=\"server\" />\n",
       {"Server modules:\n", "[error] Cannot load: modules/plain.so (", "undefined symbol: sqmodule_load)\n",
        "Server failed to start..."}},
      {"script with a syntax error",
       "  <script src=\"scripts/bad.nut\" type=\"server\" />\n",
       {"Server scripts:\n", "[squirrel] Syntax error: scripts/bad.nut:2:", "[error] Cannot load: scripts/bad.nut\n",
        "Server failed to start..."}},
      {"script after one that took every descriptor",
       "  <script src=\"scripts/greedy.nut\" type=\"server\" />\n"
       "  <script src=\"scripts/bad.nut\" type=\"server\" />\n",
       {"Server scripts:\n", "+ scripts/greedy.nut\n",
        "[error] Cannot load: scripts/bad.nut (cannot open the file: Too many open files)\n",
        "Server failed to start..."}},
  };
  for (const Case& c : cases) {
    ServerProcess server;
    // A limit of 256 descriptors keeps greedy.nut's loop short; the loop breaks at the first file
    // it cannot open.
    server.descriptorLimit = rlimit{256, 256};
    server.writeFile("modules/plain.so", fileContent(NO_ENTRY_MODULE_PATH));
    // The second line is the syntax error, which is why the expected error names bad.nut:2.
    server.writeFile("scripts/bad.nut", "local fine = 1\nlocal = 2\n");
    server.writeFile("scripts/greedy.nut", greedy);
    server.writeConfig(c.entries);
    // start rather than startAndWait is used here, since the start is meant to fail.
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitForOutput("Server failed to start...")) << c.name << "\n" << server.output();
    expectInOrder(server.output(), c.expected);
    EXPECT_TRUE(server.running()) << "waits for Ctrl+C";
    // After a failed start the process keeps waiting; SIGINT then ends it with exit code 1, not 0.
    EXPECT_EQ(server.stop(SIGINT), 1) << c.name;
  }
}

}  // namespace
