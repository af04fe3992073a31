// Memory running out in a game mode's script: the script error is reported,
// the server goes on serving, and players join again once memory is back.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "game_clients.h"
#include "game_modes.h"
#include "network/packets/player_sync_packets.h"
#include "platform/clock.h"
#include "server_process.h"

namespace {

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
  EXPECT_TRUE(server.limitAddressSpace(extraBytes));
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

// A game mode fills memory and holds it while clients try to join: a
// connect whose handling finds no memory costs the network that step, with
// its line, and leaves the admission as it was. Once the memory is back, a
// client joins.
TEST(ScriptMemoryE2ETest, ClientsJoinOnceAGameModeLetsGoOfTheMemoryItFilled) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit leaves";
#else
  constexpr char kNetworkLine[] = "Network: not enough memory; what the network thread was doing is dropped";
  ServerProcess server;
  // One heap for every thread, so that the shortage is the network thread's
  // too (glibc may give it a heap of its own, reserved before the limit).
  server.environment = {"MALLOC_ARENA_MAX=1"};
  server.writeConfig(gamemode::scripts(server, {"memory_hoard.nut", "fill_memory_mode.nut"}));
  ASSERT_TRUE(server.startAndWait()) << server.output();
  ASSERT_TRUE(server.limitAddressSpace(64u << 20));
  server.writeFile("fill", "");
  ASSERT_TRUE(server.waitForOutput("full\n")) << server.output();

  // Each client tries until its connect was handled: it got in, or the
  // network logged a step that found no memory.
  const auto linesOf = [&] {
    size_t n = 0;
    const std::string out = server.output();
    for (size_t at = out.find(kNetworkLine); at != std::string::npos; at = out.find(kNetworkLine, at + 1)) ++n;
    return n;
  };
  std::vector<std::unique_ptr<testclient::GameClient>> tried;
  for (int i = 0; i < 3; ++i) {
    const size_t before = linesOf();
    auto& client = tried.emplace_back(std::make_unique<testclient::GameClient>());
    ASSERT_TRUE(client->startConnect("127.0.0.1", server.port()));
    const uint32_t t0 = platform::nowMs();
    while (!client->connected() && linesOf() == before && platform::nowMs() - t0 < 10000) {
      client->poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  EXPECT_GT(linesOf(), 0u) << server.output();

  server.writeFile("release", "");
  ASSERT_TRUE(server.liftAddressSpaceLimit());
  ASSERT_TRUE(server.waitForOutput("let go\n")) << server.output();
  GameClients clients(server);
  EXPECT_NE(clients.join("Ulla"), nullptr) << server.output();
  EXPECT_EQ(server.stop(), 0) << server.output();
#endif
}

// A game mode fills memory and holds it for some 2 s (40 runs of its timer,
// some 120 ticks): the steps of the tick that find no memory fail at every
// tick, and each is told once (then at most once every 10 s, with a count of
// those held back), not at every tick.
TEST(ScriptMemoryE2ETest, AShortageThatLastsTellsEachFailingTickStepOnce) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit leaves";
#else
  constexpr char kStepLine[] = "[error] The tick's step \"";
  ServerProcess server;
  server.environment = {"MALLOC_ARENA_MAX=1"};  // one heap for every thread, as above
  std::string config = gamemode::scripts(server, {"memory_hoard.nut"});
  // Counting the timer's runs takes no memory: the hold ends by itself.
  server.writeFile("hold_memory.nut",
                   "::stage <- \"waiting\"\n"
                   "::held <- 0\n"
                   "setTimer(function() {\n"
                   "  if (::stage == \"waiting\" && told(\"fill\")) {\n"
                   "    ::stage = \"full\"\n"
                   "    local reserve = blob(65536)\n"
                   "    fill()\n"
                   "    reserve = null\n"
                   "    print(\"full\")\n"
                   "    fill()\n"
                   "  } else if (::stage == \"full\" && ++::held == 40) {\n"
                   "    letGo()\n"
                   "    ::stage = \"let go\"\n"
                   "    print(\"let go\")\n"
                   "  }\n"
                   "}, 50, 0)\n");
  config += "  <script src=\"hold_memory.nut\" type=\"server\" />\n";
  server.writeConfig(config);
  ASSERT_TRUE(server.startAndWait()) << server.output();
  // A player plays on meanwhile: its packets and its synchronisation are
  // what the ticks find no memory for.
  GameClients clients(server);
  testclient::GameClient* ulla = clients.join("Ulla");
  ASSERT_NE(ulla, nullptr);
  ASSERT_TRUE(server.limitAddressSpace(64u << 20));
  const uint32_t t0 = platform::nowMs();
  server.writeFile("fill", "");
  PacketPlayerSyncClient sync;
  sync.body.health = 40;
  while (server.output().find("let go\n") == std::string::npos && platform::nowMs() - t0 < 60000) {
    ulla->sendSync(sync);
    ulla->sendHeartbeat();
    ulla->poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(server.waitForOutput("let go\n", 1000)) << server.output();
  const uint32_t elapsed = platform::nowMs() - t0;
  ASSERT_TRUE(server.liftAddressSpaceLimit());
  EXPECT_EQ(server.stop(), 0) << server.output();

  const std::string out = server.output();
  std::set<std::string> steps;
  size_t lines = 0;
  for (size_t at = out.find(kStepLine); at != std::string::npos; at = out.find(kStepLine, at + 1)) {
    ++lines;
    const size_t from = at + sizeof kStepLine - 1;
    steps.insert(out.substr(from, out.find('"', from) - from));
  }
  EXPECT_GT(lines, 0u) << "no step of the tick failed: the row tests nothing\n" << out;
  // Once a step, and once more each 10 s the run lasted.
  EXPECT_LE(lines, steps.size() * (1 + elapsed / 10000)) << out;
#endif
}

// A game mode fills memory as a player leaves (in its onPlayerDisconnect),
// so that what the server does after the event (the streamer, the others
// told, the manager) finds none. The player is gone all the same: once the
// memory is back, the next client takes its slot.
TEST(ScriptMemoryE2ETest, APlayerLeavingWhileMemoryIsShortLeavesItsSlotToTheNext) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit leaves";
#else
  ServerProcess server;
  server.environment = {"MALLOC_ARENA_MAX=1"};  // one heap for every thread, as above
  server.writeConfig(gamemode::scripts(server, {"memory_hoard.nut", "fill_on_leave_mode.nut"}));
  ASSERT_TRUE(server.startAndWait()) << server.output();
  GameClients clients(server);
  testclient::GameClient* ulla = clients.join("Ulla");
  ASSERT_NE(ulla, nullptr);
  const int32_t slot = ulla->playerId();
  ASSERT_TRUE(server.limitAddressSpace(64u << 20));
  ulla->kit().disconnect();
  ASSERT_TRUE(server.waitForOutput("full\n")) << server.output();

  // Memory back, a bounded grant: the game mode lets go of what it filled.
  server.writeFile("release", "");
  ASSERT_TRUE(server.limitAddressSpace(256u << 20));
  ASSERT_TRUE(server.waitForOutput("let go\n")) << server.output();
  testclient::GameClient* vera = clients.join("Vera");
  ASSERT_NE(vera, nullptr) << server.output();
  EXPECT_EQ(vera->playerId(), slot);
  EXPECT_EQ(server.stop(), 0) << server.output();
#endif
}

}  // namespace
