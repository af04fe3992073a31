// Scripts that would have run the server out of C stack, through the real
// binary: threads nested inside each other, and chains too long to free link
// by link. The server reports the script error and goes on serving.
#include <gtest/gtest.h>

#include <string>

#include "game_clients.h"
#include "server_process.h"

namespace {

TEST(ScriptCStackE2ETest, NestedThreadsAndLongChainsLeaveTheServerServing) {
  ServerProcess server;
  server.writeFile("scripts/main.nut",
                   "function nest() { return newthread(nest).call() }\n"
                   "addEventHandler(\"onInit\", function() {\n"
                   "  try { nest() } catch (e) { print(\"caught: \" + e) }\n"
                   "})\n"
                   "addEventHandler(\"onPlayerJoin\", function(pid) {\n"
                   "  local l = null\n"
                   "  for (local i = 0; i < 1000000; i++) l = { next = l }\n"
                   "  l = null\n"
                   "  local c = class {}\n"
                   "  for (local i = 0; i < 300000; i++) c = class extends c {}\n"
                   "  c = null\n"
                   "  print(\"chains freed for \" + getPlayerName(pid))\n"
                   "  nest()\n"
                   "})\n");
  server.writeConfig("  <script src=\"scripts/main.nut\" type=\"server\" />\n");
  ASSERT_TRUE(server.startAndWait()) << server.output();
  ASSERT_TRUE(server.waitForOutput("caught: Native stack overflow\n")) << server.output();

  GameClients clients(server);
  ASSERT_NE(clients.join("Lester"), nullptr);
  ASSERT_TRUE(server.waitForOutput("Failed to call event \"onPlayerJoin\"", 60000)) << server.output();
  expectInOrder(server.output(), {"chains freed for Lester\n", "[squirrel] Runtime error: scripts/main.nut:1 Native "
                                                               "stack overflow\n",
                                  "Failed to call event \"onPlayerJoin\""});
  // still serving: the next player joins and the script runs for it too
  ASSERT_NE(clients.join("Gorn"), nullptr);
  ASSERT_TRUE(server.waitForOutput("chains freed for Gorn\n", 60000)) << server.output();
  EXPECT_EQ(server.stop(SIGINT), 0) << server.output();
}

}  // namespace
