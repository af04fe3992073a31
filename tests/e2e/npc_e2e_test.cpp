// Server-side NPCs through the real binary: the nearest spawned client
// becomes the NPC's host, receives its queued action, finishes it and moves
// it for the other client; a client that is not the host changes nothing.
// The shared game-mode scripts spawn the clients and print the events;
// scripts/npc_commands.nut makes and drives the NPC on chat commands.
#include <gtest/gtest.h>

#include <string>

#include "game_clients.h"
#include "game_modes.h"
#include "npc_host_client.h"
#include "network/packets/npc_packets.h"
#include "network/packets/player_state_packets.h"
#include "server_process.h"

namespace {

using npchost::keepHosting;
using npchost::waitForMatching;

// Runs a chat command of npc_commands.nut and waits for its answer line;
// false (with the console added to the failure) when it does not come.
bool run(ServerProcess& server, testclient::GameClient& client, const std::string& word,
         const std::string& parameters, const std::string& answer) {
  if (client.sendCommand(word, parameters) && server.waitForOutput(answer + "\n", 10000)) return true;
  ADD_FAILURE() << "no \"" << answer << "\" after /" << word << " " << parameters << "\n" << server.output();
  return false;
}

TEST(NpcE2ETest, TheNearestClientHostsTheNpcAndOnlyItsReportsCount) {
  ServerProcess server;
  server.writeFile("data/instances.xml", ServerProcess::sourceFile("examples/data/instances.xml"));
  server.writeConfig("  <data src=\"data/instances.xml\" />\n" +
                     gamemode::scripts(server, {"spawn_on_join.nut", "event_log.nut", "npc_commands.nut"}));
  ASSERT_TRUE(server.startAndWait()) << server.output();
  GameClients clients(server);
  testclient::GameClient* host = gamemode::joinSpawned(clients, server, "Hosting");
  testclient::GameClient* other = gamemode::joinSpawned(clients, server, "Watching");
  ASSERT_TRUE(host && other);
  // Both joined at the origin; the host stays nearer to the NPC.
  const std::string otherId = std::to_string(other->playerId());
  ASSERT_TRUE(run(server, *other, "goto", "0 0 900", "position of " + otherId + ": 0 0 900"));

  // The first NPC takes the id after the 8 player slots.
  const int32_t npcId = 8;
  ASSERT_TRUE(run(server, *host, "npc", "100 0 0", "npc 8 created"));
  const auto hosting = waitForMatching<PacketNPCHost>(*host, [&](const PacketNPCHost& p) { return p.npcId == npcId; });
  ASSERT_TRUE(hosting);
  EXPECT_TRUE(hosting->isHost);
  EXPECT_TRUE(server.waitForOutput("[event] onNpcChangeHostPlayer(8, " + std::to_string(host->playerId()) + ", -1)"));
  EXPECT_FALSE(other->waitForRecord<PacketNPCHost>(200)) << "only the host hears of it";
  const auto spawn =
      waitForMatching<PacketNPCSpawn>(*host, [&](const PacketNPCSpawn& p) { return p.head.characterId == npcId; },
                                      [&] { keepHosting(*host, npcId); });
  ASSERT_TRUE(spawn) << "the host sees the NPC";

  // Its queued action reaches the host as kNPCActions.
  keepHosting(*host, npcId);
  // The sixth of the hero's animations in the example data.
  ASSERT_TRUE(run(server, *host, "playani", "8 T_DANCE_01", "queued 0 for 8"));
  const auto actions = waitForMatching<PacketNPCActions>(
      *host, [&](const PacketNPCActions& p) { return p.npcId == npcId; }, [&] { keepHosting(*host, npcId); });
  ASSERT_TRUE(actions);
  EXPECT_EQ(actions->firstActionId, 0);
  std::vector<PacketNPCActions::Action> decoded;
  ASSERT_TRUE(actions->decodeActions(decoded));
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0].type, kNpcPlayAni);
  EXPECT_EQ(decoded[0].id, 5);
  ASSERT_TRUE(server.waitForOutput("[event] onNpcActionSent(8, 3, 0)"));

  // A report from the other client is ignored; the host's finishes it.
  PacketNPCStateClient report;
  PacketNPCStateClient::Entry entry;
  entry.npcId = npcId;
  entry.flags = PacketNPCStateClient::Entry::kFinishedActions;
  entry.finished = {{0, 0}};
  report.entries = {entry};
  keepHosting(*host, npcId);
  ASSERT_TRUE(other->sendRecord(report));
  host->waitForRecord<PacketNPCHost>(300);  // lets the first report arrive first
  report.entries[0].finished = {{0, 1}};
  ASSERT_TRUE(host->sendRecord(report));
  EXPECT_TRUE(server.waitForOutput("[event] onNpcActionFinished(8, 3, 0, true)")) << server.output();
  EXPECT_EQ(server.output().find("[event] onNpcActionFinished(8, 3, 0, false)"), std::string::npos);

  // Movement: the other client's is neither applied nor relayed; the host's
  // moves the NPC on the server and reaches the other client.
  PacketNPCSyncClient move;
  NpcSyncEntry step;
  step.npcId = npcId;
  step.syncGeneration = spawn->head.syncGeneration;
  step.position = {999, 0, 0};
  move.entries = {step};
  keepHosting(*host, npcId);
  ASSERT_TRUE(other->sendRecord(move, netkit::HIGH_PRIORITY, netkit::RELIABLE_ORDERED));
  EXPECT_FALSE(host->waitForRecord<PacketNPCSync>(300)) << "nothing relayed from a client that is not the host";
  move.entries[0].position = {50, 0, 25};
  // The relay is unreliable, as a game client's NPC sync is: the host sends
  // it until the other client got one.
  const auto relayed = waitForMatching<PacketNPCSync>(
      *other, [&](const PacketNPCSync& p) { return !p.entries.empty() && p.entries[0].npcId == npcId; },
      [&] { host->sendRecord(move, netkit::HIGH_PRIORITY, netkit::UNRELIABLE_SEQUENCED); });
  ASSERT_TRUE(relayed) << server.output();
  EXPECT_FLOAT_EQ(relayed->entries[0].position.x, 50);
  EXPECT_TRUE(run(server, *host, "where", "8", "position of 8: 50 0 25"));
  // The host never fell silent: it was chosen once.
  const std::string output = server.output();
  const std::string chosen = "[event] onNpcChangeHostPlayer(8, ";
  EXPECT_EQ(output.find(chosen, output.find(chosen) + 1), std::string::npos)
      << output;

  EXPECT_EQ(server.stop(SIGINT), 0);
}

}  // namespace
