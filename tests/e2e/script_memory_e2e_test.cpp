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

TEST(ScriptMemoryE2ETest, RunningOutOfMemoryIsAScriptErrorAndTheServerGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit leaves";
#else
  ServerProcess server;
  // the first timer fills memory once the limit is set; the second shows the server still runs scripts
  server.writeFile("scripts/memory.nut",
                   "setTimer(function() {\n"
                   "  print(\"filling\")\n"
                   "  local s = \"x\"\n"
                   "  while (true) s += s\n"
                   "}, 2000, 1)\n"
                   "setTimer(function() {\n"
                   "  local s = \"x\"; for (local i = 0; i < 24; i++) s += s\n"
                   "  array(8, s).reduce(@(p, c) p + c)\n"
                   "}, 2500, 1)\n"
                   "setTimer(function() { print(\"still serving\") }, 3000, 1)\n");
  server.writeConfig("  <script src=\"scripts/memory.nut\" type=\"server\" />\n");
  ASSERT_TRUE(server.startAndWait()) << server.output();
  // what the server has now, and 256 MiB for the scripts
  const rlim_t bytes = addressSpaceOf(server.pid()) + (256u << 20);
  const rlimit limit{bytes, bytes};
  ASSERT_EQ(prlimit(server.pid(), RLIMIT_AS, &limit, nullptr), 0);
  ASSERT_TRUE(server.waitForOutput("still serving\n", 30000)) << server.output();
  server.sendSignal(SIGINT);
  EXPECT_EQ(server.waitForExit(), 0) << server.output();
  expectInOrder(server.output(), {"filling\n", "not enough memory", "not enough memory", "still serving\n"});
#endif
}

}  // namespace
