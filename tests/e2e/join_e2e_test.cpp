// Joining through the real binary: the handshake and its refusals, the cache
// download with the token, the initial state, the ready message that makes
// the player, the world broadcasts, and the way out again.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"

#include "game_clients.h"
#include "network/packets/character_packets.h"
#include "network/packets/connection_packets.h"
#include "network/packets/player_sync_packets.h"
#include "server_process.h"

namespace {

using testclient::GameClient;
using testclient::Identity;

constexpr uint32_t kWaitMs = 5000;

Identity named(const std::string& name) {
  Identity id;
  id.name = name;
  return id;
}

bool listsCharacter(const PacketCharacterCreate& create, int32_t id, const std::string& name) {
  for (const auto& e : create.entries)
    if (e.characterId == id && e.name == name) return true;
  return false;
}

TEST(JoinE2ETest, HandshakeTokenOpensTheCacheUntilTheInitialState) {
  ServerProcess server;
  server.writeFile("client/main.nut", "print(\"hello from the client\");\n");
  server.writeConfig("  <script src=\"client/main.nut\" type=\"client\" />\n");
  ASSERT_TRUE(server.startAndWait()) << server.output();
  GameClients clients(server);
  GameClient* c = clients.connect();
  ASSERT_NE(c, nullptr);

  const auto result = c->handshake(named("Diego"));
  ASSERT_TRUE(result);
  ASSERT_EQ(result->result, PacketConnectionResult::kAccepted);
  EXPECT_EQ(result->accepted.hostName, "e2e");
  EXPECT_EQ(result->accepted.flags, 0);
  ASSERT_EQ(c->token().size(), 32u);
  EXPECT_TRUE(server.waitForOutput("[net] Diego has connected from: 127.0.0.1|"));
  EXPECT_TRUE(server.waitForOutput("MAC: 00-11-22-33-44-55 Serial: TESTSERIAL UID: TESTUID"));

  const auto whole = c->download("/data.bin", c->token());
  ASSERT_EQ(whole.status, 200);
  const auto part = c->download("/data.bin", c->token(), std::make_pair<size_t, size_t>(0, 9));
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, whole.body.substr(0, 10));
  EXPECT_EQ(c->download("/data.bin", std::string(32, 'x')).status, 403);

  const auto state = c->requestInitState();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->hostName, "e2e");
  EXPECT_EQ(state->maxSlots, 8u);
  EXPECT_EQ(state->archiveKey.size(), 32u);
  EXPECT_GE(state->playerId, 0);
  EXPECT_TRUE(server.waitForOutput("[net] Diego has finished patching state."));

  std::map<std::string, std::string> files;
  std::string error;
  ASSERT_TRUE(testclient::unpackDataArchive(whole.body, state->archiveKey, files, &error)) << error;
  bool found = false;
  for (const auto& [name, contents] : files) found |= contents.find("hello from the client") != std::string::npos;
  EXPECT_TRUE(found) << "the client script is inside data.bin";
  EXPECT_FALSE(testclient::unpackDataArchive(whole.body, std::string(32, 'k'), files)) << "a wrong key opens nothing";

  EXPECT_EQ(c->download("/data.bin", c->token()).status, 403) << "the token ends with the initial state";
  EXPECT_EQ(server.stop(SIGINT), 0);
}

TEST(JoinE2ETest, JoinAnnouncesPlayersAndLeavingDestroysThem) {
  ServerProcess server;
  server.writeConfig();
  ASSERT_TRUE(server.startAndWait()) << server.output();
  GameClients clients(server);
  GameClient* first = clients.join("Lester");
  ASSERT_NE(first, nullptr);
  GameClient* second = clients.join("Gorn");
  ASSERT_NE(second, nullptr);
  ASSERT_NE(first->playerId(), second->playerId());

  // The newcomer learns of the player already there; that one of the newcomer.
  bool secondSawFirst = false;
  for (int i = 0; i < 4 && !secondSawFirst; ++i) {
    const auto create = second->waitForRecord<PacketCharacterCreate>(kWaitMs);
    ASSERT_TRUE(create) << "no 144 for the player already there";
    secondSawFirst = listsCharacter(*create, first->playerId(), "Lester");
  }
  EXPECT_TRUE(secondSawFirst);
  bool firstSawSecond = false;
  for (int i = 0; i < 4 && !firstSawSecond; ++i) {
    const auto create = first->waitForRecord<PacketCharacterCreate>(kWaitMs);
    ASSERT_TRUE(create) << "no 144 for the newcomer";
    firstSawSecond = listsCharacter(*create, second->playerId(), "Gorn");
  }
  EXPECT_TRUE(firstSawSecond);

  first->kit().disconnect();
  const auto destroy = second->waitForRecord<PacketCharacterDestroy>(kWaitMs);
  ASSERT_TRUE(destroy);
  EXPECT_EQ(destroy->characterId, first->playerId());
  EXPECT_TRUE(server.waitForOutput("Lester disconnected from the server")) << server.output();
  EXPECT_EQ(server.stop(SIGINT), 0);
}

TEST(JoinE2ETest, ACrashReportRemovesThePlayerButKeepsTheConnection) {
  ServerProcess server;
  server.writeConfig();
  ASSERT_TRUE(server.startAndWait()) << server.output();
  GameClients clients(server);
  GameClient* crashing = clients.join("Xardas");
  ASSERT_NE(crashing, nullptr);
  GameClient* watcher = clients.join("Saturas");
  ASSERT_NE(watcher, nullptr);
  // Play traffic first: sync, heartbeat and chat are taken without harm.
  PacketPlayerSyncClient sync;
  sync.body.health = 40;
  EXPECT_TRUE(crashing->sendSync(sync));
  EXPECT_TRUE(crashing->sendHeartbeat());
  EXPECT_TRUE(crashing->sendChat("hello"));

  ASSERT_TRUE(crashing->sendCrashReport());
  const auto destroy = watcher->waitForRecord<PacketCharacterDestroy>(kWaitMs);
  ASSERT_TRUE(destroy);
  EXPECT_EQ(destroy->characterId, crashing->playerId());
  EXPECT_TRUE(server.waitForOutput("Xardas was crashed")) << server.output();
  EXPECT_FALSE(crashing->waitFor(netkit::kDisconnectionNotification, 500)) << "the connection stays open";
  EXPECT_TRUE(crashing->connected());
  EXPECT_EQ(server.stop(SIGINT), 0);
}

TEST(JoinE2ETest, AJoinedPlayerReceivesTheServerRateAboutOnceASecond) {
  ServerProcess server;
  server.writeConfig();
  ASSERT_TRUE(server.startAndWait()) << server.output();
  GameClients clients(server);
  GameClient* c = clients.join("Milten");
  ASSERT_NE(c, nullptr);
  // Skip the first (it may count a partial second), then time two.
  ASSERT_TRUE(c->waitForRecord<PacketServerFps>(3000));
  const uint32_t t0 = platform::nowMs();
  for (int i = 0; i < 2; ++i) {
    const auto fps = c->waitForRecord<PacketServerFps>(3000);
    ASSERT_TRUE(fps);
    EXPECT_GE(fps->ticks, 45) << "default tick rate 60";
    EXPECT_LE(fps->ticks, 66) << "a late tick may be made up within the next second";
  }
  const uint32_t elapsed = platform::nowMs() - t0;
  EXPECT_GE(elapsed, 1500u);
  EXPECT_LE(elapsed, 3000u);
  EXPECT_EQ(server.stop(SIGINT), 0);
}

TEST(JoinE2ETest, AJoinedPlayerReceivesTheClockWhenAScriptSetsIt) {
  ServerProcess server;
  // The running clock alone never sends kGameTime; setting it does.
  server.writeFile("clock.nut", "setTimer(function() { setTime(14, 25, 3); }, 1500, 1);\n");
  server.writeConfig("  <script src=\"clock.nut\" type=\"server\" />\n");
  ASSERT_TRUE(server.startAndWait()) << server.output();
  GameClients clients(server);
  GameClient* c = clients.join("Diego");
  ASSERT_NE(c, nullptr);
  const auto time = c->waitForRecord<PacketGameTime>(5000);
  ASSERT_TRUE(time) << server.output();
  EXPECT_EQ(time->day, 3);
  EXPECT_EQ(time->hour, 14);
  EXPECT_EQ(time->minute, 25);
  EXPECT_EQ(server.stop(SIGINT), 0);
}

TEST(JoinE2ETest, RefusedHandshakes) {
  ServerProcess server;
  server.writeFile("bans.json", R"([{"mac":"BA-DD-00-00-00-01","reason":"griefing","timestamp":4000000000}])");
  server.writeConfig();
  // One slot, so a second player finds the server full.
  std::string config = ServerProcess::minimalConfig(server.port());
  config.replace(config.find("max_slots=\"8\""), 13, "max_slots=\"1\"");
  server.writeFile("config.xml", config);
  ASSERT_TRUE(server.startAndWait()) << server.output();
  GameClients clients(server);
  GameClient* joined = clients.join("Cavalorn");
  ASSERT_NE(joined, nullptr);

  {  // a wrong version gets exactly 87 05 and the connection ends
    GameClient* c = clients.connect();
    ASSERT_NE(c, nullptr);
    Identity old = named("Oldie");
    old.protocolVersion = 769;
    ASSERT_TRUE(c->sendHandshake(old));
    const auto answer = c->waitFor(PacketConnectionResult::id, kWaitMs);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->bytes, (std::vector<uint8_t>{0x87, 0x05}));
    EXPECT_TRUE(c->waitFor(netkit::kDisconnectionNotification, kWaitMs));
    EXPECT_TRUE(server.waitForOutput("Oldie using incorrect version"));
  }
  {  // a banned identifier gets the ban's result, expiry and reason
    GameClient* c = clients.connect();
    ASSERT_NE(c, nullptr);
    Identity banned = named("Griefer");
    banned.mac = "BA-DD-00-00-00-01";
    const auto result = c->handshake(banned);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->result, PacketConnectionResult::kBanned);
    EXPECT_EQ(result->banned.reason, "griefing");
    EXPECT_EQ(result->banned.expiry, 4000000000u);
    EXPECT_TRUE(c->waitFor(netkit::kDisconnectionNotification, kWaitMs));
    EXPECT_TRUE(server.waitForOutput("Griefer is already banned"));
  }
  {  // the one slot is taken: the server is full
    GameClient* c = clients.connect();
    ASSERT_NE(c, nullptr);
    const auto result = c->handshake(named("Latecomer"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->result, PacketConnectionResult::kRefused);
    EXPECT_TRUE(c->waitFor(netkit::kDisconnectionNotification, kWaitMs));
    EXPECT_TRUE(server.waitForOutput("Latecomer tried to join to full server and was disconnected"));
  }
  EXPECT_EQ(server.log().find("Oldie has connected"), std::string::npos) << "refusals store nothing";
  EXPECT_EQ(server.stop(SIGINT), 0);
}

// A client process whose banned player's join is refused makes its next
// client at once, where the refused one was (bots, load tests, a game that
// retries at once), several times in a row; the server still holds each
// refused connection, whose client vanished without a word. ENet drew a
// host's connect ids from its memory address and the time, so each client
// repeated the ids of those before it, was asked again once for each, and
// the fifth in a row failed at once. Each gets in, and so does a player.
TEST(JoinE2ETest, ClientsMadeOneAfterAnotherWhereARefusedOneWasEachGetIn) {
  ServerProcess server;
  server.writeFile("bans.json", R"([{"name":"Griefer","reason":"griefing"}])");
  server.writeConfig();
  // Room for the refused connections the server still holds.
  std::string config = ServerProcess::minimalConfig(server.port());
  config.replace(config.find("max_slots=\"8\""), 13, "max_slots=\"32\"");
  server.writeFile("config.xml", config);
  ASSERT_TRUE(server.startAndWait()) << server.output();
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    auto refused = std::make_unique<GameClient>();
    ASSERT_EQ(refused->connect("127.0.0.1", server.port(), kWaitMs), netkit::kConnectionRequestAccepted);
    const auto result = refused->handshake(named("Griefer"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->result, PacketConnectionResult::kBanned);
    refused->kit().vanish();
  }
  GameClients clients(server);
  EXPECT_NE(clients.join("Cavalorn"), nullptr);
  EXPECT_EQ(server.stop(SIGINT), 0);
}

TEST(JoinE2ETest, AJoinedSlotCannotHandshakeAgain) {
  ServerProcess server;
  server.writeConfig();
  ASSERT_TRUE(server.startAndWait()) << server.output();
  GameClients clients(server);
  GameClient* joined = clients.join("Cavalorn");
  ASSERT_NE(joined, nullptr);
  const auto again = joined->handshake(named("Cavalorn"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->result, PacketConnectionResult::kRefused);
  EXPECT_TRUE(joined->waitFor(netkit::kDisconnectionNotification, kWaitMs));
  EXPECT_TRUE(server.waitForOutput("[net] Cavalorn disconnected due to pending connection limit"));
  EXPECT_TRUE(server.waitForOutput("Cavalorn disconnected from the server")) << server.output();
  EXPECT_EQ(server.stop(SIGINT), 0);
}

}  // namespace
