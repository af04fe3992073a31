// Memory running out in a game mode's script: the script error is reported and
// the server goes on serving.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "server_process.h"

namespace {

// The address space a process has now, in bytes.
rlim_t addressSpaceOf(pid_t pid) {
  long pages = 0;
  if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/statm").c_str(), "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

// Runs `script` as the game mode, gives the started server `extraBytes` of
// address space beyond what it has, waits for "still serving" and stops it
// with SIGINT: its console output, after checking that it exits with 0.
std::string runWithMemoryLimit(const std::string& script, rlim_t extraBytes) {
  ServerProcess server;
  server.writeFile("scripts/memory.nut", script);
  server.writeConfig("  <script src=\"scripts/memory.nut\" type=\"server\" />\n");
  if (!server.startAndWait()) {
    ADD_FAILURE() << "no start: " << server.output();
    return server.output();
  }
  const rlim_t bytes = addressSpaceOf(server.pid()) + extraBytes;
  const rlimit limit{bytes, bytes};
  EXPECT_EQ(prlimit(server.pid(), RLIMIT_AS, &limit, nullptr), 0);
  EXPECT_TRUE(server.waitForOutput("still serving\n", 30000)) << server.output();
  server.sendSignal(SIGINT);
  EXPECT_EQ(server.waitForExit(), 0) << server.output();
  return server.output();
}

TEST(ScriptMemoryE2ETest, RunningOutOfMemoryIsAScriptErrorAndTheServerGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit leaves";
#else
  // the first timer fills memory once the limit is set; the second shows the server still runs scripts
  const std::string out = runWithMemoryLimit("setTimer(function() {\n"
                                             "  print(\"filling\")\n"
                                             "  local s = \"x\"\n"
                                             "  while (true) s += s\n"
                                             "}, 2000, 1)\n"
                                             "setTimer(function() {\n"
                                             "  local s = \"x\"; for (local i = 0; i < 24; i++) s += s\n"
                                             "  array(8, s).reduce(@(p, c) p + c)\n"
                                             "}, 2500, 1)\n"
                                             "setTimer(function() { print(\"still serving\") }, 3000, 1)\n",
                                             256u << 20);
  expectInOrder(out, {"filling\n", "not enough memory", "not enough memory", "still serving\n"});
#endif
}

// A game mode fills memory with small values from a timer, catching the
// shortage itself, and then fails while memory is still short: building the
// failure's report finds no memory either. The report is a fixed line, and
// the server goes on and stops cleanly.
TEST(ScriptMemoryE2ETest, AFailureReportedWhileMemoryIsShortEndsNothing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit leaves";
#else
  // Chains of small tables and closures, then of the smallest arrays: no
  // block is large, so the last allocation that fails leaves next to nothing
  // behind, far too little for the report of the failure's long text.
  const std::string out =
      runWithMemoryLimit("::hoard <- null\n"
                         "::tail <- null\n"
                         "::failure <- \"x\"\n"
                         "for (local i = 0; i < 20; i++) ::failure += ::failure\n"
                         "setTimer(function() {\n"
                         "  print(\"filling\")\n"
                         "  try {\n"
                         "    while (true) ::hoard = {next = ::hoard, f = function() { return 1 }, a = [1, 2]}\n"
                         "  } catch (e) {}\n"
                         "  try {\n"
                         "    while (true) ::tail = [::tail]\n"
                         "  } catch (e) {}\n"
                         "  throw ::failure\n"
                         "}, 2000, 1)\n"
                         "setTimer(function() { ::hoard = null; ::tail = null; print(\"still serving\") }, 3000, 1)\n",
                         128u << 20);
  expectInOrder(out, {"filling\n", "Timer function failed", "still serving\n"});
#endif
}

}  // namespace
