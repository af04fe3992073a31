// Playing together through the real binary: two spawned clients see each
// other's teleport, hit and dropped item, and the server's main thread gets
// the chat. Shared game-mode scripts spawn the joining players and print
// the events.
#include <gtest/gtest.h>

#include <string>

#include "game_clients.h"
#include "game_modes.h"
#include "network/packets/character_packets.h"
#include "network/packets/item_ground_packets.h"
#include "network/packets/player_state_packets.h"
#include "network/packets/script_channel_packets.h"
#include "server_process.h"

namespace {

using testclient::GameClient;

// Upper bound in milliseconds for each client-side wait in these tests; a record that has not come
// in that time reads as absent and the ASSERT on it fails.
constexpr uint32_t kWaitMs = 5000;
// The item instance dropped and expected back in the ground-create and give-item records; it has
// to name an entry of the instances file SetUp copies in.
constexpr int32_t kAppleIndex = 8702;  // in the example instances

class PlayE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The example instances file is copied into the server's folder so that the data entry written
    // just below can load it before the scripts run.
    server.writeFile("data/instances.xml", ServerProcess::sourceFile("examples/data/instances.xml"));
    server.writeConfig("  <data src=\"data/instances.xml\" />\n" +
                       gamemode::scripts(server, {"spawn_on_join.nut", "event_log.nut"}));
    ASSERT_TRUE(server.startAndWait()) << server.output();
    a = gamemode::joinSpawned(clients, server, "Alice");
    ASSERT_NE(a, nullptr);
    b = gamemode::joinSpawned(clients, server, "Bob");
    ASSERT_NE(b, nullptr);
    // Both players are joined and spawned; this event line shows that the event log script has
    // handled Bob's join too.
    ASSERT_TRUE(server.waitForOutput("[event] onPlayerJoin(" + std::to_string(b->playerId()) + ")\n"));
    // The streamer shows each spawned player to the other.
    ASSERT_TRUE(b->waitFor(packets::kPlayerSpawn, kWaitMs)) << server.output();
    // Both waits are needed so that each test starts with each player already shown to the other.
    ASSERT_TRUE(a->waitFor(packets::kPlayerSpawn, kWaitMs)) << server.output();
  }

  void TearDown() override { EXPECT_EQ(server.stop(SIGINT), 0); }

  ServerProcess server;
  GameClients clients{server};
  GameClient* a = nullptr;
  GameClient* b = nullptr;
};

TEST_F(PlayE2ETest, ATeleportReachesBothWithTheNextGeneration) {
  PacketPlayerTeleportClient teleport;
  teleport.type = 1;  // the client's generation is still 0
  teleport.target = "TOWER";
  ASSERT_TRUE(a->sendRecord(teleport));
  // The sender gets its own teleport back as well, so both clients are checked for the same
  // character id, type and target.
  for (GameClient* c : {a, b}) {
    const auto got = c->waitForRecord<PacketPlayerTeleport>(kWaitMs);
    ASSERT_TRUE(got) << server.output();
    EXPECT_EQ(got->characterId, a->playerId());
    EXPECT_EQ(got->body.type, 1);
    EXPECT_EQ(got->body.target, "TOWER");
  }
  EXPECT_TRUE(server.waitForOutput("[event] onPlayerTeleport(" + std::to_string(a->playerId()) + ", TOWER)"));
}

TEST_F(PlayE2ETest, AHitChangesTheTargetsHealthAndTheTargetIsTold) {
  PacketCharacterHitClient hit;
  // The attacker id is sent as -1; the record B receives names A, the sender, as the attacker.
  hit.attackerId = -1;
  hit.targetId = b->playerId();
  hit.damage.damage = 15;
  hit.damage.node = "BIP01 HEAD";
  ASSERT_TRUE(a->sendRecord(hit));
  const auto got = b->waitForRecord<PacketCharacterHit>(kWaitMs);
  ASSERT_TRUE(got) << server.output();
  EXPECT_EQ(got->attackerId, a->playerId());
  EXPECT_EQ(got->damage.damage, 15);
  EXPECT_TRUE(got->attackerIsPlayer);
  EXPECT_FALSE(got->targetDead);
  const std::string bId = std::to_string(b->playerId());
  // Health goes from 40 to 25 because 40 minus the 15 damage is 25, and the target is not dead.
  EXPECT_TRUE(server.waitForOutput("[event] onPlayerChangeHealth(" + bId + ", 40, 25)")) << server.output();
  // Only the target is told of the hit: within 300 ms the attacker gets no hit record.
  EXPECT_FALSE(a->waitFor(packets::kCharacterHit, 300));
}

TEST_F(PlayE2ETest, ChatReachesTheMainThreadAsTheEvent) {
  ASSERT_TRUE(a->sendChat("Hello, Bob!"));
  EXPECT_TRUE(server.waitForOutput("[event] onPlayerMessage(" + std::to_string(a->playerId()) + ", Hello, Bob!)"))
      << server.output();
}

TEST_F(PlayE2ETest, ADroppedItemIsSeenByTheOtherAndTakenBack) {
  PacketItemGroundDrop drop;
  drop.position = {100, 0, 50};
  drop.instance = kAppleIndex;
  drop.amount = 2;
  ASSERT_TRUE(a->sendRecord(drop));
  const auto created = b->waitForRecord<PacketItemGroundCreate>(kWaitMs);
  ASSERT_TRUE(created) << server.output();
  ASSERT_EQ(created->entries.size(), 1u);
  EXPECT_EQ(created->entries[0].instance, kAppleIndex);
  EXPECT_EQ(created->entries[0].amount, 2);
  // This is the id the server gave the ground item; it is used for the take and is checked again
  // in the destroy B receives.
  const int32_t id = created->entries[0].itemId;

  PacketItemGroundTake take;
  // The id is narrowed to the take record's 16-bit field.
  take.itemId = static_cast<uint16_t>(id);
  ASSERT_TRUE(a->sendRecord(take));
  // kScriptChannel carries a subtype byte before the record.
  const auto command = a->waitFor(packets::kScriptChannel, kWaitMs);
  ASSERT_TRUE(command) << server.output();
  ASSERT_GE(command->bytes.size(), 2u);
  EXPECT_EQ(command->bytes[1], packets::kGiveItem);
  // The give-item record starts after the two leading bytes, one of which is the subtype checked
  // above.
  NetStream s(command->bytes.data() + 2, command->bytes.size() - 2, false);
  std::optional<PacketScriptGiveItem> given(std::in_place);
  ASSERT_TRUE(given->read(s));
  EXPECT_EQ(given->operation, PacketScriptGiveItem::kGive);
  EXPECT_EQ(given->item, kAppleIndex);
  EXPECT_EQ(given->amount, 2);
  // Taking the item also removes it for the other player, under the same id.
  const auto removed = b->waitForRecord<PacketItemGroundDestroy>(kWaitMs);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->itemId, id);
}

}  // namespace
