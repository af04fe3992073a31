// Moments a script stamps inside the world's passes, through the real binary:
// a host a script chose in a spawn handler of the streamer's refresh, and a
// character a respawn handler killed, each after a few milliseconds of work
// in the handler, are read as just made by the same pass, not as weeks old.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "game_clients.h"
#include "game_modes.h"
#include "npc_host_client.h"
#include "network/packets/npc_packets.h"
#include "platform/clock.h"
#include "server_process.h"

namespace {

// The number that ends the line begun by `prefix` in `out`; -1 when there is
// none. (A line reaches the console whole.)
int64_t numberAfter(const std::string& out, const std::string& prefix) {
  const size_t at = out.find(prefix);
  if (at == std::string::npos) return -1;
  const size_t from = at + prefix.size(), end = out.find('\n', from);
  if (end == std::string::npos || end == from || out.find_first_not_of("0123456789", from) != end) return -1;
  return std::stoll(out.substr(from, end - from));
}

TEST(TickStampsE2ETest, AHostAScriptChoseInASpawnHandlerIsNotDroppedInTheSameTick) {
  ServerProcess server;
  server.writeConfig(gamemode::scripts(server, {"spawn_on_join.nut", "host_in_spawn_mode.nut"}));
  ASSERT_TRUE(server.startAndWait()) << server.output();
  GameClients clients(server);
  testclient::GameClient* player = gamemode::joinSpawned(clients, server, "Hosting");
  ASSERT_TRUE(player);
  const std::string pid = std::to_string(player->playerId());

  // The first NPC takes the id after the 8 player slots.
  const int32_t first = 8, count = 10;
  auto reportAll = [&] {
    for (int32_t id = first; id < first + count; ++id) npchost::keepHosting(*player, id);
  };
  ASSERT_TRUE(player->sendCommand("npcs"));
  ASSERT_TRUE(server.waitForOutput("npcs created\n", 10000)) << server.output();
  // The client hears it hosts each, and reports as a host does meanwhile.
  std::set<int32_t> hosting;
  int unhosted = 0;
  const uint32_t start = platform::nowMs();
  while (hosting.size() < static_cast<size_t>(count) && platform::nowMs() - start < 10000) {
    reportAll();
    const auto host = player->waitForRecord<PacketNPCHost>(100);
    if (host && host->isHost) hosting.insert(host->npcId);
    if (host && !host->isHost) ++unhosted;
  }
  ASSERT_EQ(hosting.size(), static_cast<size_t>(count)) << server.output();
  reportAll();
  // Asked in a later tick than the one that chose the hosts.
  ASSERT_TRUE(player->sendCommand("hosts"));
  ASSERT_TRUE(server.waitForOutput("hosts:", 10000)) << server.output();
  const std::string out = server.output();
  std::string all;
  for (int32_t id = first; id < first + count; ++id) {
    const std::string host = "host of " + std::to_string(id) + ": ";
    EXPECT_NE(out.find(host + "-1 -> " + pid + " at "), std::string::npos) << out;
    EXPECT_EQ(out.find(host + pid + " -> -1"), std::string::npos) << "dropped\n" << out;
    all += " " + pid;
  }
  EXPECT_NE(out.find("hosts:" + all + "\n"), std::string::npos) << out;
  while (const auto host = player->waitForRecord<PacketNPCHost>(0))
    if (!host->isHost) ++unhosted;
  EXPECT_EQ(unhosted, 0) << "the client was told it no longer hosts an NPC";
  EXPECT_EQ(out.find("[squirrel]"), std::string::npos) << out;

  EXPECT_EQ(server.stop(SIGINT), 0);
}

TEST(TickStampsE2ETest, ACharacterKilledInTheRespawnPassComesBackNoEarlierThanItsRespawnTime) {
  ServerProcess server;
  server.writeConfig(gamemode::scripts(server, {"kill_in_respawn_mode.nut"}));
  ASSERT_TRUE(server.startAndWait()) << server.output();
  ASSERT_TRUE(server.waitForOutput("wolf B killed at ", 10000)) << server.output();
  ASSERT_TRUE(server.waitForOutput("wolf B respawned at ", 20000)) << server.output();
  const std::string out = server.output();
  const int64_t killed = numberAfter(out, "wolf B killed at ");
  const int64_t respawned = numberAfter(out, "wolf B respawned at ");
  ASSERT_GE(killed, 0) << out;
  ASSERT_GE(respawned, 0) << out;
  // The server's own clock readings (32 bits: the difference taken as such).
  const auto dead = static_cast<uint32_t>(respawned - killed);
  EXPECT_GE(dead, 5000u) << out;
  EXPECT_LT(dead, 0x80000000u) << out;
  EXPECT_EQ(out.find("[squirrel]"), std::string::npos) << out;

  EXPECT_EQ(server.stop(SIGINT), 0);
}

}  // namespace
