// The example game mode of examples/ through the real binary: a copy of the
// folder in its own working folder on a free port, two joined clients (one
// of them on the admin list), and every chat command with the packets it
// makes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "network/packets/character_packets.h"
#include "network/packets/connection_packets.h"
#include "network/packets/npc_packets.h"
#include "network/packets/player_state_packets.h"
#include "network/packets/player_sync_packets.h"
#include "network/packets/script_channel_packets.h"
#include "npc_host_client.h"
#include "platform/clock.h"
#include "server_process.h"
#include "testclient/game_client.h"

namespace {

using testclient::GameClient;

constexpr uint32_t kWaitMs = 5000;
const std::filesystem::path kExamples = std::filesystem::path(HARROWMERE_SOURCE_DIR) / "examples";
// The spawn waypoint of examples/scripts/spawn.nut in examples/data/newworld.xml.
constexpr float kSpawnX = -3200, kSpawnY = -120, kSpawnZ = 12500;
// examples/config.xml has 32 slots; NPC ids come after them.
constexpr int32_t kFirstNpcId = 32;

// Replaces the one `from` in `text`; fails the test when it is not there, so
// a changed example shows here at once.
void replaceOnce(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << "the example no longer holds: " << from;
  text.replace(at, from.size(), to);
}

// Reads a packet as record R (for kScriptChannel only when its subtype is R's).
template <class R>
std::optional<R> decode(const testclient::Received& packet) {
  size_t skip = 1;
  if constexpr (packets::ScriptChannelRecord<R>) {
    if (packet.bytes.size() < 2 || packet.bytes[1] != R::subtype) return std::nullopt;
    skip = 2;
  }
  if (packet.bytes.size() < skip) return std::nullopt;
  NetStream s(packet.bytes.data() + skip, packet.bytes.size() - skip, false);
  R record{};
  if (!record.read(s)) return std::nullopt;
  return record;
}

// Waits for a packet of record R that `accept` takes, dropping the others of
// its id; `meanwhile` runs about every 100 ms.
template <class R>
std::optional<R> waitFor(GameClient& client, const std::function<bool(const R&)>& accept,
                         const std::function<void()>& meanwhile = nullptr, uint32_t waitMs = kWaitMs) {
  const uint32_t start = platform::nowMs();
  while (platform::nowMs() - start < waitMs) {
    if (meanwhile) meanwhile();
    const auto packet = client.waitFor(R::id, 100);
    if (!packet) continue;
    if (auto record = decode<R>(*packet); record && accept(*record)) return record;
  }
  return std::nullopt;
}

bool receivesChat(GameClient& client, const std::string& text) {
  return waitFor<PacketChatMessage>(client, [&](const PacketChatMessage& m) { return m.text == text; }).has_value();
}

class DemoE2ETest : public ::testing::Test {
 protected:
  // Copies the example folder with the test's port and an admin list naming
  // the admin client; `weatherMs` (when set) replaces the weather interval.
  void startDemo(const std::string& weatherMs = "") {
    server.writeConfig();  // picks the free port
    for (const char* folder : {"scripts", "data"})
      std::filesystem::copy(kExamples / folder, server.dir() / folder, std::filesystem::copy_options::recursive);
    std::string config = ServerProcess::sourceFile("examples/config.xml");
    replaceOnce(config, "port=\"28970\"", "port=\"" + std::to_string(server.port()) + "\"");
    server.writeFile("config.xml", config);
    server.writeFile("scripts/admins.nut",
                     "admins <- [ { name = \"Admin\", uid = \"" + std::string(kAdminUid) + "\" } ];\n");
    if (!weatherMs.empty()) {
      std::string weather = ServerProcess::sourceFile("examples/scripts/weather.nut");
      replaceOnce(weather, "const WEATHER_CHANGE_MS = 300000;", "const WEATHER_CHANGE_MS = " + weatherMs + ";");
      server.writeFile("scripts/weather.nut", weather);
    }
    if (HasFatalFailure()) return;  // a copy that differs from what the test knows
    ASSERT_TRUE(server.startAndWait()) << server.output();
    admin = join("Admin", kAdminUid);
    ASSERT_NE(admin, nullptr);
    visitor = join("Visitor", "VISITORUID");
    ASSERT_NE(visitor, nullptr);
    for (GameClient* c : {admin, visitor}) {
      const auto at = arrive(*c);
      ASSERT_TRUE(at) << server.output();
      placed[c] = *at;
    }
  }

  void TearDown() override {
    EXPECT_EQ(server.output().find("[squirrel]"), std::string::npos) << "a script error\n" << server.output();
    EXPECT_EQ(server.stop(SIGINT), 0) << server.output();
  }

  GameClient* join(const std::string& name, const std::string& uid) {
    auto client = std::make_unique<GameClient>();
    if (client->connect("127.0.0.1", server.port()) != netkit::kConnectionRequestAccepted) return nullptr;
    testclient::Identity identity;
    identity.name = name;
    identity.uid = uid;
    std::string error;
    if (!client->join(identity, &error) || !server.waitForOutput(name + " joined to the server", kWaitMs)) {
      ADD_FAILURE() << name << ": " << error << "\n" << server.output();
      return nullptr;
    }
    clients.push_back(std::move(client));
    return clients.back().get();
  }

  void command(GameClient& client, const std::string& word, const std::string& parameters = "") {
    ASSERT_TRUE(client.sendCommand(word, parameters));
  }

  // Waits for the position the script puts the client at (with the sync
  // generation its sync packets must carry from then on) and looks from
  // there, as a game client's camera does: the streamer shows a player what
  // is near its camera.
  std::optional<PacketScriptSetPosition> arrive(GameClient& client) {
    auto at = waitFor<PacketScriptSetPosition>(client, [](const PacketScriptSetPosition&) { return true; });
    if (!at) return at;
    PacketPlayerCamera camera;
    camera.syncGeneration = at->syncGeneration;
    camera.position = at->position;
    EXPECT_TRUE(client.sendRecord(camera));
    return at;
  }

  // A sync packet of the client at `position` reporting `health`.
  void sync(GameClient& client, uint8_t generation, const zVEC3& position, int32_t health) {
    PacketPlayerSyncClient s;
    s.body.syncGeneration = generation;
    s.body.position = position;
    s.body.health = health;
    ASSERT_TRUE(client.sendRecord(s));
  }

  static constexpr const char* kAdminUid = "DEMOADMINUID0001";
  ServerProcess server;
  std::vector<std::unique_ptr<GameClient>> clients;
  GameClient* admin = nullptr;
  GameClient* visitor = nullptr;
  std::map<GameClient*, PacketScriptSetPosition> placed;
};

TEST_F(DemoE2ETest, JoiningPlayersSpawnAtTheWaypointAreGreetedAndGetTheClientScript) {
  startDemo();
  for (GameClient* c : {admin, visitor}) EXPECT_EQ(placed[c].position, (zVEC3{kSpawnX, kSpawnY, kSpawnZ}));
  // Each sees the other spawned at the waypoint.
  for (auto [watcher, other] : {std::pair{admin, visitor}, std::pair{visitor, admin}}) {
    const auto spawn = waitFor<PacketPlayerSpawn>(
        *watcher, [&](const PacketPlayerSpawn& p) { return p.head.characterId == other->playerId(); });
    ASSERT_TRUE(spawn) << server.output();
    EXPECT_EQ(spawn->head.position, (zVEC3{kSpawnX, kSpawnY, kSpawnZ}));
  }
  EXPECT_TRUE(receivesChat(*admin, "Welcome to Harrowmere Example Server, Admin! Type /help for the commands."));
  EXPECT_TRUE(receivesChat(*admin, "Visitor joined the game."));
  EXPECT_TRUE(receivesChat(*visitor, "Welcome to Harrowmere Example Server, Visitor! Type /help for the commands."));

  // The client script came with the downloaded content, as written.
  const std::string clientScript = ServerProcess::sourceFile("examples/scripts/client/welcome.nut");
  bool shipped = false;
  for (const auto& [name, content] : visitor->scripts())
    shipped |= name.ends_with("client/welcome.nut") && content == clientScript;
  EXPECT_TRUE(shipped);
}

TEST_F(DemoE2ETest, HelpPosHealTimeAndUnknownCommands) {
  startDemo();
  const PacketScriptSetPosition& at = placed[admin];

  // The command word comes with or without its slash, in any case.
  command(*admin, "/Pos");
  EXPECT_TRUE(receivesChat(*admin, "You are at -3200 -120 12500, near NW_CITY_ENTRANCE_01; the way to the "
                                   "marketplace passes 3 waypoints."))
      << server.output();
  command(*admin, "help");
  EXPECT_TRUE(receivesChat(*admin, "/pos, /heal, /time [hour minute], /weather [rain|snow|auto], /npc, /kick id [reason]"));
  command(*admin, "dance");
  EXPECT_TRUE(receivesChat(*admin, "Unknown command /dance. Type /help."));

  // Hurt (as the client reports), then healed to the maximum health.
  sync(*admin, at.syncGeneration, at.position, 10);
  command(*admin, "heal");
  const auto health = waitFor<PacketScriptSetHealth>(*admin, [](const PacketScriptSetHealth&) { return true; });
  ASSERT_TRUE(health) << server.output();
  EXPECT_EQ(health->value, 40);
  EXPECT_TRUE(receivesChat(*admin, "You feel refreshed."));

  // The clock reaches both players.
  command(*visitor, "time", "21 30");
  for (GameClient* c : {admin, visitor}) {
    const auto time = waitFor<PacketGameTime>(*c, [](const PacketGameTime& t) { return t.hour == 21; });
    ASSERT_TRUE(time) << server.output();
    EXPECT_EQ(time->minute, 30);
  }
  EXPECT_TRUE(receivesChat(*admin, "Visitor turned the clock."));
  EXPECT_TRUE(waitFor<PacketChatMessage>(*visitor, [](const PacketChatMessage& m) {
    return m.text.starts_with("It is 21:30 on day ");
  }));
}

TEST_F(DemoE2ETest, TheWolfIsHostedByItsPlayerFollowsAndLeavesWithIt) {
  startDemo();
  const PacketScriptSetPosition& at = placed[admin];
  command(*admin, "npc");
  EXPECT_TRUE(receivesChat(*admin, "A wolf joins you.")) << server.output();
  for (GameClient* c : {admin, visitor}) {
    const auto created = waitFor<PacketCharacterCreate>(*c, [](const PacketCharacterCreate& p) {
      return !p.entries.empty() && p.entries[0].characterId == kFirstNpcId;
    });
    ASSERT_TRUE(created) << server.output();
    EXPECT_EQ(created->entries[0].name, "Wolf");
  }
  const auto host = waitFor<PacketNPCHost>(*admin, [](const PacketNPCHost& p) { return p.npcId == kFirstNpcId; });
  ASSERT_TRUE(host) << server.output();
  EXPECT_TRUE(host->isHost);
  const auto spawn = waitFor<PacketNPCSpawn>(
      *visitor, [](const PacketNPCSpawn& p) { return p.head.characterId == kFirstNpcId; });
  ASSERT_TRUE(spawn) << server.output();
  EXPECT_EQ(spawn->head.position, (zVEC3{kSpawnX + 150, kSpawnY, kSpawnZ}));
  command(*admin, "npc");
  EXPECT_TRUE(receivesChat(*admin, "Your wolf is already with you."));

  // The admin walks 20 m away; the wolf is put next to them again. The host
  // keeps reporting the NPC as a game client does.
  const zVEC3 walked{kSpawnX + 2000, kSpawnY, kSpawnZ};
  auto keepHosting = [&] { npchost::keepHosting(*admin, kFirstNpcId); };
  sync(*admin, at.syncGeneration, walked, 40);
  const auto followed = waitFor<PacketCharacterPosition>(
      *visitor, [](const PacketCharacterPosition& p) { return p.characterId == kFirstNpcId; }, keepHosting);
  ASSERT_TRUE(followed) << server.output();
  EXPECT_EQ(followed->position, (zVEC3{walked.x + 150, walked.y, walked.z}));

  // Its player leaves: the wolf goes too.
  admin->kit().disconnect();
  EXPECT_TRUE(waitFor<PacketCharacterDestroy>(
      *visitor, [](const PacketCharacterDestroy& p) { return p.characterId == kFirstNpcId; }))
      << server.output();
  EXPECT_TRUE(receivesChat(*visitor, "Admin left."));
}

TEST_F(DemoE2ETest, TheTimerChangesTheWeatherUntilAPlayerHoldsIt) {
  startDemo("1000");
  auto weatherIs = [](uint8_t kind) {
    return [kind](const PacketWeather& w) { return (w.mask & PacketWeather::kWeather) && w.values.weather == kind; };
  };
  // The server starts with rain; the timer brings snow, then rain again.
  ASSERT_TRUE(waitFor<PacketWeather>(*visitor, weatherIs(0))) << server.output();
  EXPECT_TRUE(receivesChat(*visitor, "It turns cold: snow is coming."));
  ASSERT_TRUE(waitFor<PacketWeather>(*visitor, weatherIs(1))) << server.output();

  // Held: the command's weather arrives, and then the timer is quiet.
  command(*admin, "weather", "snow");
  EXPECT_TRUE(receivesChat(*visitor, "Admin called for snow."));
  bool snowSent = false;
  for (const auto& packet : visitor->kit().inbox()) {
    if (const auto w = packet.id == packets::kWeather ? decode<PacketWeather>(packet) : std::nullopt)
      snowSent |= weatherIs(0)(*w);
  }
  EXPECT_TRUE(snowSent);
  visitor->kit().inbox().clear();
  EXPECT_FALSE(waitFor<PacketWeather>(*visitor, weatherIs(1), nullptr, 2500)) << "the timer was stopped";

  command(*admin, "weather", "auto");
  EXPECT_TRUE(receivesChat(*admin, "The weather changes by itself again."));
  EXPECT_TRUE(waitFor<PacketWeather>(*visitor, weatherIs(1))) << server.output();
}

TEST_F(DemoE2ETest, OnlyAnAdminKicks) {
  startDemo();
  command(*visitor, "kick", std::to_string(admin->playerId()));
  EXPECT_TRUE(receivesChat(*visitor, "Only admins may kick."));
  command(*admin, "kick", "99");
  EXPECT_TRUE(receivesChat(*admin, "Usage: /kick id [reason], with the id of a connected player."));

  command(*admin, "kick", std::to_string(visitor->playerId()) + " spamming the chat");
  const auto result = waitFor<PacketConnectionResult>(*visitor, [](const PacketConnectionResult&) { return true; });
  ASSERT_TRUE(result) << server.output();
  EXPECT_EQ(result->result, PacketConnectionResult::kKicked);
  EXPECT_EQ(result->kicked.reason, "spamming the chat");
  // The client confirms the disconnection, and only then the server lets the player go.
  EXPECT_TRUE(visitor->waitFor(netkit::kDisconnectionNotification, kWaitMs));
  EXPECT_TRUE(receivesChat(*admin, "Visitor was kicked: spamming the chat"));
  EXPECT_TRUE(receivesChat(*admin, "Visitor left.")) << server.output();
  EXPECT_NE(server.log().find("Admin kicked Visitor: spamming the chat"), std::string::npos);
  EXPECT_TRUE(admin->connected());
}

}  // namespace
