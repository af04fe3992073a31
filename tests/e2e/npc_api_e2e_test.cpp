// The NPC script API through the real binary, with a game mode of the test's
// own (scripts/npc_api_mode.nut): an NPC a script creates beside a spawned
// client is hosted by it, a script action reaches it as its type, length and
// data, and the client's report of it runs the action's onFinished and the
// onNpcActionFinished event.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game_clients.h"
#include "game_modes.h"
#include "npc_host_client.h"
#include "server_process.h"

namespace {

using npchost::keepHosting;
using npchost::waitForMatching;

TEST(NpcApiE2ETest, AScriptNpcIsHostedAndItsScriptActionRunsItsCourse) {
  ServerProcess server;
  server.writeConfig(gamemode::scripts(server, {"npc_api_mode.nut"}));
  ASSERT_TRUE(server.startAndWait()) << server.output();
  GameClients clients(server);
  testclient::GameClient* host = clients.join("Hosting");
  ASSERT_TRUE(host);

  // The first NPC takes the id after the 8 player slots.
  const int32_t npcId = 8;
  auto reporting = [&] { keepHosting(*host, npcId); };
  ASSERT_TRUE(host->sendCommand("npc"));
  ASSERT_TRUE(server.waitForOutput("onNpcCreated(8)\n", 5000)) << server.output();
  const auto hosting = waitForMatching<PacketNPCHost>(*host, [&](const PacketNPCHost& p) { return p.npcId == npcId; });
  ASSERT_TRUE(hosting) << server.output();
  EXPECT_TRUE(hosting->isHost);
  EXPECT_TRUE(server.waitForOutput("onNpcChangeHostPlayer(8, " + std::to_string(host->playerId()) + ", -1)\n", 5000));

  reporting();
  ASSERT_TRUE(host->sendCommand("wave", "7"));
  ASSERT_TRUE(server.waitForOutput("wave 0 of type 24 queued\n", 5000)) << server.output();
  const auto actions =
      waitForMatching<PacketNPCActions>(*host, [&](const PacketNPCActions& p) { return p.npcId == npcId; }, reporting);
  ASSERT_TRUE(actions) << server.output();
  EXPECT_EQ(actions->firstActionId, 0);
  // Type 24 (le16), 2 bytes (be16), the byte 7 and the bool padded to a byte.
  const NetStream& entries = actions->actions;
  EXPECT_EQ(std::vector<uint8_t>(entries.data(), entries.data() + entries.bytesUsed()),
            (std::vector<uint8_t>{0x18, 0x00, 0x00, 0x02, 0x07, 0x80}));
  std::vector<PacketNPCActions::Action> decoded;
  ASSERT_TRUE(actions->decodeActions(decoded));
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0].type, 24);
  EXPECT_TRUE(server.waitForOutput("onNpcActionSent(8, 24, 0)\n", 5000));

  PacketNPCStateClient report;
  report.entries.emplace_back();
  report.entries[0].npcId = npcId;
  report.entries[0].flags = PacketNPCStateClient::Entry::kFinishedActions;
  report.entries[0].finished = {{0, 1}};
  ASSERT_TRUE(host->sendRecord(report));
  ASSERT_TRUE(server.waitForOutput("onNpcActionFinished(8, 24, 0, true)\n", 5000)) << server.output();
  const std::string out = server.output();
  const size_t finished = out.find("Wave.onFinished(8, true)\n");
  ASSERT_NE(finished, std::string::npos) << out;
  EXPECT_LT(finished, out.find("onNpcActionFinished(8, 24, 0, true)")) << "the action's own step comes first";
  EXPECT_EQ(out.find("[squirrel]"), std::string::npos) << out;

  EXPECT_EQ(server.stop(SIGINT), 0);
}

// A script may create NPCs and queue actions while it loads; when a later
// script fails start-up, those actions (holding script objects) go before
// the VM, and the server ends cleanly.
TEST(NpcApiE2ETest, ActionsQueuedByAScriptBeforeAFailedStartEndCleanly) {
  ServerProcess server;
  server.writeFile("first.nut",
                   "class A extends NpcAction { function onSerialize(p) {} }\n"
                   "print(\"queued \" + pushNpcAction(createNpc(\"Early\"), A()))\n");
  server.writeFile("second.nut", "this is not squirrel\n");
  // The instances come from a data file: the built-in hero is added later.
  server.writeFile("data/instances.xml", ServerProcess::sourceFile("examples/data/instances.xml"));
  server.writeConfig(
      "  <data src=\"data/instances.xml\" />\n"
      "  <script src=\"first.nut\" type=\"server\" />\n"
      "  <script src=\"second.nut\" type=\"server\" />\n");
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.waitForOutput("Server failed to start...")) << server.output();
  EXPECT_NE(server.output().find("queued 0\n"), std::string::npos) << server.output();
  EXPECT_EQ(server.stop(SIGINT), 1) << server.output();
}

}  // namespace
