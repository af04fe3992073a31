// Chat and ground items from a game-mode script through the real binary: a
// chat line answered to everyone, items created and destroyed by the script,
// and the drop and take events carrying the ground item. Joined players are
// spawned through the world-command seam; the events go to the script.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "game_clients.h"
#include "network/packets/connection_packets.h"
#include "network/packets/item_ground_packets.h"
#include "server_process.h"
#include "world_commands.h"

namespace {

using testclient::GameClient;

constexpr uint32_t kWaitMs = 5000;
constexpr int32_t kAppleIndex = 8702;  // ITFO_APPLE in the example instances

constexpr const char* kGameMode = R"nut(
addEventHandler("onPlayerMessage", function(pid, text) {
  if (text == "create") {
    print("created " + ItemsGround.create({instance = "itfo_apple", amount = 2, position = {x = 100, y = 0, z = 50}}));
  } else if (text.find("destroy ") == 0) {
    ItemsGround.destroy(text.slice(8).tointeger());
  } else {
    sendMessageToAll(10, 20, 30, "echo " + pid + ": " + text);
  }
});
foreach (name in ["onPlayerDropItem", "onPlayerTakeItem"]) {
  local event = name;
  addEventHandler(event, function(pid, item) {
    print(event + " " + pid + " " + typeof item + " " + item.id + " " + item.instance + " " + item.amount);
  });
}
)nut";

std::string exampleFile(const std::string& name) {
  std::ifstream in(std::string(HARROWMERE_SOURCE_DIR) + "/examples/data/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ChatItemsApiE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.writeFile("data/instances.xml", exampleFile("instances.xml"));
    server.writeFile("main.nut", kGameMode);
    server.writeConfig("  <data src=\"data/instances.xml\" />\n  <script src=\"main.nut\" type=\"server\" />\n");
    // The seam's stand-in game mode would take the events from the script.
    ::unsetenv("HARROWMERE_E2E_EVENTS");
    ASSERT_TRUE(server.startAndWait()) << server.output();
    a = clients.join("Alice");
    ASSERT_NE(a, nullptr);
    b = clients.join("Bob");
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(commands.spawn(a->playerId(), 0, 0, 0));
    ASSERT_TRUE(commands.spawn(b->playerId(), 100, 0, 0));
  }

  void TearDown() override { EXPECT_EQ(server.stop(SIGINT), 0); }

  ServerProcess server;
  WorldCommands commands{server};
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
