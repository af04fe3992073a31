// The player functions through the real binary: a game-mode script spawns
// joining players and runs chat lines as commands on their speaker.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "game_clients.h"
#include "game_modes.h"
#include "network/packets/player_state_packets.h"
#include "network/packets/script_channel_packets.h"
#include "server_process.h"

namespace {

using testclient::GameClient;

// Upper bound in milliseconds for each wait on a record, and the default wait for waitForCommand.
constexpr uint32_t kWaitMs = 5000;

// The next kScriptChannel command of the subtype, skipping the others.
template <class Command>
std::optional<Command> waitForCommand(GameClient& client, uint32_t waitMs = kWaitMs) {
  // Up to 50 channel packets of other subtypes are skipped. The result is nullopt when a wait
  // times out, when the record fails to read, or when all 50 are skipped.
  for (int i = 0; i < 50; ++i) {
    const auto packet = client.waitFor(packets::kScriptChannel, waitMs);
    if (!packet) return std::nullopt;
    // Packets too short to hold a subtype byte are skipped along with those of other subtypes.
    if (packet->bytes.size() < 2 || packet->bytes[1] != Command::subtype) continue;
    NetStream s(packet->bytes.data() + 2, packet->bytes.size() - 2, false);
    Command command;
    if (!command.read(s)) return std::nullopt;
    return command;
  }
  return std::nullopt;
}

// player_api_mode.nut spawns joining players by itself, so SetUp uses plain joins and then waits
// for the mode's spawned line for each of the two players.
class PlayerApiE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.writeConfig(gamemode::scripts(server, {"player_api_mode.nut"}));
    ASSERT_TRUE(server.startAndWait()) << server.output();
    a = clients.join("Alice");
    ASSERT_NE(a, nullptr);
    b = clients.join("Bob");
    ASSERT_NE(b, nullptr);
    for (GameClient* c : {a, b})
      ASSERT_TRUE(server.waitForOutput("[mode] spawned " + std::to_string(c->playerId()) + " true\n"))
          << server.output();
  }

  void TearDown() override { EXPECT_EQ(server.stop(SIGINT), 0) << server.output(); }

  // Waits until `viewer` is told of the other's spawn.
  void expectSpawnOf(GameClient& viewer, const GameClient& other) {
    for (int i = 0; i < 10; ++i) {
      const auto spawn = viewer.waitForRecord<PacketPlayerSpawn>(kWaitMs);
      ASSERT_TRUE(spawn) << server.output();
      if (spawn->head.characterId == other.playerId()) return;
    }
    ADD_FAILURE() << "no spawn of " << other.playerId();
  }

  ServerProcess server;
  GameClients clients{server};
  GameClient* a = nullptr;
  GameClient* b = nullptr;
};

TEST_F(PlayerApiE2ETest, SpawnedPlayersSeeEachOtherAndTheSyncIsRelayed) {
  expectSpawnOf(*b, *a);
  expectSpawnOf(*a, *b);
  PacketPlayerSyncClient sync;
  sync.body.position = {120, 5, -40};
  sync.body.health = 40;
  // Sent until one arrives: the relay learns whom A sees just after the spawn.
  std::optional<PacketPlayerSync> relayed;
  // The sync is sent again every 100 ms, up to 50 times (about five seconds), until B gets one
  // relayed.
  for (int i = 0; i < 50 && !relayed; ++i) {
    ASSERT_TRUE(a->sendSync(sync));
    relayed = b->waitForRecord<PacketPlayerSync>(100);
  }
  ASSERT_TRUE(relayed) << server.output();
  // The relayed sync names A as the sender and keeps the position A sent.
  EXPECT_EQ(relayed->senderId, a->playerId());
  EXPECT_FLOAT_EQ(relayed->body.position.x, 120);
  EXPECT_FLOAT_EQ(relayed->body.position.z, -40);

  ASSERT_TRUE(a->sendChat("who"));
  // The who command prints the speaker's name, address and serial, followed by true.
  EXPECT_TRUE(server.waitForOutput("[mode] Alice 127.0.0.1 TESTSERIAL true\n")) << server.output();
}

TEST_F(PlayerApiE2ETest, SetHealthReachesTheClientAsItsCommand) {
  ASSERT_TRUE(a->sendChat("health"));
  const auto command = waitForCommand<PacketScriptSetHealth>(*a);
  ASSERT_TRUE(command) << server.output();
  EXPECT_EQ(command->value, 50);
  // B is given 300 ms to show that the command went only to the speaker's client.
  EXPECT_FALSE(waitForCommand<PacketScriptSetHealth>(*b, 300)) << "only the player's own client";
}

TEST_F(PlayerApiE2ETest, KickTellsTheReasonAndDisconnects) {
  ASSERT_TRUE(a->sendChat("kick"));
  const auto result = a->waitForRecord<PacketConnectionResult>(kWaitMs);
  ASSERT_TRUE(result) << server.output();
  EXPECT_EQ(result->result, PacketConnectionResult::kKicked);
  EXPECT_EQ(result->kicked.reason, "see you");
  EXPECT_TRUE(a->waitFor(netkit::kDisconnectionNotification, kWaitMs));
  // A is kicked while B gets no connection result within 300 ms.
  EXPECT_FALSE(b->waitFor(packets::kConnectionResult, 300)) << "the other player stays";
}

TEST_F(PlayerApiE2ETest, BanIsStoredAndRefusesTheSameClientsReconnect) {
  ASSERT_TRUE(a->sendChat("ban"));
  const auto result = a->waitForRecord<PacketConnectionResult>(kWaitMs);
  ASSERT_TRUE(result) << server.output();
  EXPECT_EQ(result->result, PacketConnectionResult::kBanned);
  EXPECT_EQ(result->banned.reason, "x");
  // A ban of one minute carries a non-zero expiry, unlike the added ban in the next test, whose
  // expiry is 0.
  EXPECT_GT(result->banned.expiry, 0u) << "a ban of one minute ends";
  EXPECT_TRUE(a->waitFor(netkit::kDisconnectionNotification, kWaitMs));

  // The file is written beside the main loop, soon after the ban.
  std::string bans = server.readFile("bans.json");
  // bans.json is polled for up to 500 tries of 10 ms (about five seconds) until it names Alice.
  for (int i = 0; i < 500 && bans.find("\"Alice\"") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bans = server.readFile("bans.json");
  }
  EXPECT_NE(bans.find("\"Alice\""), std::string::npos) << bans;
  EXPECT_NE(bans.find("\"TESTSERIAL\""), std::string::npos) << bans;
  EXPECT_NE(bans.find("\"x\""), std::string::npos) << bans;

  // A fresh connection that handshakes as Alice is refused with the stored ban's reason instead of
  // being accepted.
  GameClient* again = clients.connect();
  ASSERT_NE(again, nullptr);
  testclient::Identity alice;
  alice.name = "Alice";
  const auto refused = again->handshake(alice);
  ASSERT_TRUE(refused) << server.output();
  EXPECT_EQ(refused->result, PacketConnectionResult::kBanned);
  EXPECT_EQ(refused->banned.reason, "x");
}

TEST_F(PlayerApiE2ETest, AnAddedBanDropsTheConnectedPlayerItNames) {
  // The addban command is sent by A, but the ban it adds names B, so B is the one dropped.
  ASSERT_TRUE(a->sendChat("addban"));
  const auto result = b->waitForRecord<PacketConnectionResult>(kWaitMs);
  ASSERT_TRUE(result) << server.output();
  EXPECT_EQ(result->result, PacketConnectionResult::kBanned);
  EXPECT_EQ(result->banned.reason, "y");
  EXPECT_EQ(result->banned.expiry, 0u);
  EXPECT_TRUE(b->waitFor(netkit::kDisconnectionNotification, kWaitMs));
  // The mode prints the result of adding the ban.
  EXPECT_TRUE(server.waitForOutput("[mode] added true\n")) << server.output();
  EXPECT_FALSE(a->waitFor(packets::kConnectionResult, 300)) << "the speaker is not named";
}

}  // namespace
