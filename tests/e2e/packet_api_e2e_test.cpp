// Script packets and damage descriptions through the real binary, with a
// game mode of the test's own (scripts/packet_api_mode.nut); joining players
// are spawned by the shared scripts/spawn_on_join.nut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game_clients.h"
#include "game_modes.h"
#include "network/packets/character_packets.h"
#include "server_process.h"

namespace {

using testclient::GameClient;

constexpr uint32_t kWaitMs = 5000;

class PacketApiE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.writeConfig(gamemode::scripts(server, {"spawn_on_join.nut", "packet_api_mode.nut"}));
    ASSERT_TRUE(server.startAndWait()) << server.output();
  }
  void TearDown() override { EXPECT_EQ(server.stop(SIGINT), 0); }

  // The next script packet (kScriptChannel, subtype kScriptPacket) the client
  // gets.
  static std::vector<uint8_t> nextScriptPacket(GameClient& c) {
    for (int i = 0; i < 20; ++i) {
      const auto packet = c.waitFor(NetStream::kScriptChannelId, kWaitMs);
      if (!packet) break;
      if (packet->bytes.size() >= 2 && packet->bytes[1] == 0) return packet->bytes;
    }
    return {};
  }

  ServerProcess server;
  GameClients clients{server};
};

TEST_F(PacketApiE2ETest, AScriptPacketIsReadAndEchoedByteForByte) {
  GameClient* a = clients.join("Alice");
  ASSERT_NE(a, nullptr);
  NetStream out(true);
  out.writeU8(7);
  out.writeString("echo me", NetStream::kUnlimitedChars);
  out.writeBe32(static_cast<uint32_t>(-5));
  const std::vector<uint8_t> sent(out.data(), out.data() + out.bytesUsed());
  ASSERT_TRUE(a->kit().send(out));
  a->kit().peer().flush();
  EXPECT_TRUE(server.waitForOutput("packet from " + std::to_string(a->playerId()) + ": 7 echo me -5"))
      << server.output();
  EXPECT_EQ(nextScriptPacket(*a), sent);  // the received packet, sent back
  EXPECT_EQ(nextScriptPacket(*a), sent);  // written again from what was read
}

TEST_F(PacketApiE2ETest, AHandlerDoublingTheDamageDoublesWhatTheTargetLoses) {
  GameClient* a = gamemode::joinSpawned(clients, server, "Alice");
  ASSERT_NE(a, nullptr);
  GameClient* b = gamemode::joinSpawned(clients, server, "Bob");
  ASSERT_NE(b, nullptr);
  PacketCharacterHitClient hit;
  hit.attackerId = -1;
  hit.targetId = b->playerId();
  hit.damage.damage = 15;
  ASSERT_TRUE(a->sendRecord(hit));
  const auto told = b->waitForRecord<PacketCharacterHit>(kWaitMs);
  ASSERT_TRUE(told) << server.output();
  EXPECT_EQ(told->damage.damage, 30);
  EXPECT_TRUE(server.waitForOutput("health of " + std::to_string(b->playerId()) + ": 40 -> 10")) << server.output();
  // The description the handler kept is cut loose from the finished hit.
  ASSERT_TRUE(a->sendChat("check"));
  EXPECT_TRUE(server.waitForOutput(
      "kept description: DamageDescription is no longer valid: it was lent to scripts for one call only"))
      << server.output();
}

}  // namespace
