// Chat and ground items through the real binary, with a game mode of the
// test's own (scripts/chat_items_api_mode.nut): a chat line answered to
// everyone, items created and destroyed by the script, and the drop and take
// events carrying the ground item. Joining players are spawned by the
// shared scripts/spawn_on_join.nut.
#include <gtest/gtest.h>

#include <string>

#include "game_clients.h"
#include "game_modes.h"
#include "network/packets/connection_packets.h"
#include "network/packets/item_ground_packets.h"
#include "server_process.h"

namespace {

using testclient::GameClient;

constexpr uint32_t kWaitMs = 5000;
constexpr int32_t kAppleIndex = 8702;  // ITFO_APPLE in the example instances

class ChatItemsApiE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.writeFile("data/instances.xml", ServerProcess::sourceFile("examples/data/instances.xml"));
    server.writeConfig("  <data src=\"data/instances.xml\" />\n" +
                       gamemode::scripts(server, {"spawn_on_join.nut", "chat_items_api_mode.nut"}));
    ASSERT_TRUE(server.startAndWait()) << server.output();
    a = gamemode::joinSpawned(clients, server, "Alice");
    ASSERT_NE(a, nullptr);
    b = gamemode::joinSpawned(clients, server, "Bob");
    ASSERT_NE(b, nullptr);
  }

  void TearDown() override { EXPECT_EQ(server.stop(SIGINT), 0); }

  ServerProcess server;
  GameClients clients{server};
  GameClient* a = nullptr;
  GameClient* b = nullptr;
};

TEST_F(ChatItemsApiE2ETest, AScriptAnswersAChatLineToEveryone) {
  ASSERT_TRUE(a->sendChat("Hello, Bob!"));
  const std::string expected = "echo " + std::to_string(a->playerId()) + ": Hello, Bob!";
  for (GameClient* c : {a, b}) {
    const auto line = c->waitForRecord<PacketChatMessage>(kWaitMs);
    ASSERT_TRUE(line) << server.output();
    EXPECT_EQ(line->senderId, -1);
    EXPECT_EQ(line->r, 10);
    EXPECT_EQ(line->g, 20);
    EXPECT_EQ(line->b, 30);
    EXPECT_EQ(line->text, expected);
  }
}

TEST_F(ChatItemsApiE2ETest, ScriptItemsReachTheClientsAndLeaveThem) {
  ASSERT_TRUE(a->sendChat("create"));
  const auto created = b->waitForRecord<PacketItemGroundCreate>(kWaitMs);
  ASSERT_TRUE(created) << server.output();
  ASSERT_EQ(created->entries.size(), 1u);
  EXPECT_EQ(created->entries[0].instance, kAppleIndex);
  EXPECT_EQ(created->entries[0].amount, 2);
  EXPECT_EQ(created->entries[0].position.x, 100.0f);
  const int32_t id = created->entries[0].itemId;
  EXPECT_TRUE(server.waitForOutput("created " + std::to_string(id) + "\n")) << server.output();

  ASSERT_TRUE(a->sendChat("destroy " + std::to_string(id)));
  for (GameClient* c : {a, b}) {
    const auto removed = c->waitForRecord<PacketItemGroundDestroy>(kWaitMs);
    ASSERT_TRUE(removed) << server.output();
    EXPECT_EQ(removed->itemId, id);
  }
}

TEST_F(ChatItemsApiE2ETest, DropAndTakeEventsCarryTheGroundItem) {
  PacketItemGroundDrop drop;
  drop.position = {100, 0, 50};
  drop.instance = kAppleIndex;
  drop.amount = 3;
  ASSERT_TRUE(a->sendRecord(drop));
  const auto created = b->waitForRecord<PacketItemGroundCreate>(kWaitMs);
  ASSERT_TRUE(created) << server.output();
  const std::string item = std::to_string(created->entries[0].itemId) + " ITFO_APPLE 3\n";
  const std::string player = std::to_string(a->playerId());
  EXPECT_TRUE(server.waitForOutput("onPlayerDropItem " + player + " ItemGround " + item)) << server.output();

  PacketItemGroundTake take;
  take.itemId = created->entries[0].itemId;
  ASSERT_TRUE(a->sendRecord(take));
  EXPECT_TRUE(server.waitForOutput("onPlayerTakeItem " + player + " ItemGround " + item)) << server.output();
  EXPECT_TRUE(b->waitForRecord<PacketItemGroundDestroy>(kWaitMs)) << server.output();
}

}  // namespace
