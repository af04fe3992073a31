// The player, connection and ban functions over recording facades: what each
// answers and which facade operation it calls, for a player, an NPC and an
// id that names no character.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <memory>
#include <string>
#include <vector>

#include "../network/network_test_transport.h"
#include "failing_natives.h"
#include "host_fixture.h"
#include "network/network.h"
#include "network/packets/character_packets.h"
#include "network/packets/connection_packets.h"
#include "script/api/script_world.h"
#include "recording_facade.h"
#include "world/character_manager.h"
#include "world/daedalus_registry.h"
#include "world/faceani_registry.h"
#include "world/mds_registry.h"
#include "world/world_services.h"

namespace {

constexpr int32_t kPlayerId = 0;
constexpr int32_t kNpcId = 4;

// Script values as comparable text: tables with sorted keys, floats rounded.
constexpr const char* kShow = R"sq(
::show <- function(v) {
  switch (typeof v) {
    case "null": return "null";
    case "float": return format("%.4g", v);
    case "string": return "\"" + v + "\"";
    case "Vec3": return "Vec3(" + show(v.x) + "," + show(v.y) + "," + show(v.z) + ")";
    case "Color": return "Color(" + v.r + "," + v.g + "," + v.b + "," + v.a + ")";
    case "array": {
      local s = "";
      foreach (e in v) s += (s == "" ? "" : ",") + show(e);
      return "[" + s + "]";
    }
    case "table": {
      local keys = [];
      foreach (k, _ in v) keys.append(k);
      keys.sort();
      local s = "";
      foreach (k in keys) s += (s == "" ? "" : ",") + k + "=" + show(v[k]);
      return "{" + s + "}";
    }
  }
  return v.tostring();
}
)sq";

jvx::DaedalusItem item(const char* name, int32_t index) {
  jvx::DaedalusItem record;
  record.name = name;
  record.index = index;
  return record;
}

template <class Registry>
void loadNames(Registry& registry, const char* xml) {
  TiXmlDocument document;
  document.Parse(xml);
  ASSERT_TRUE(registry.load(document));
}

class PlayerFunctionsTest : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    jvx::DaedalusNPC hero;
    hero.name = "PC_HERO";
    hero.index = 1;
    hero.mds = "HUMANS";
    DaedalusRegistry::addNpc(hero);
    for (const auto& record : {item("ITAR_LEATHER", 100), item("ITMW_SWORD", 101), item("ITRU_FIREBOLT", 102),
                               item("ITRI_GOLD", 103)})
      DaedalusRegistry::addItem(record);
    AniTable::add("HUMANS", "S_RUN");
    AniTable::add("HUMANS", "S_WALK");
    loadNames(mds, "<mds><name>HUMANS_RELAXED.MDS</name></mds>");
    loadNames(faceAnis, "<faceani><ani name=\"S_FRIENDLY\" layer=\"1\"/></faceani>");
    scriptWorld().mds = &mds;
    worldServices().faceAnis = &faceAnis;

    CharacterManager& manager = CharacterManager::instance();
    manager.init(4);
    player = std::make_shared<RecordingPlayer>(netkit::SystemAddress(0x7F000001, 5000, kPlayerId),
                                               DaedalusRegistry::findNpc("PC_HERO"));
    player->angle = 30;
    player->faceAnis = {{3, 7}, {1, 0}};
    facade().equipped[0] = DaedalusRegistry::findItem("ITAR_LEATHER");
    facade().equipped[1] = DaedalusRegistry::findItem("ITMW_SWORD");
    facade().equipped[6] = DaedalusRegistry::findItem("ITRI_GOLD");
    facade().equipped[9] = DaedalusRegistry::findItem("ITRU_FIREBOLT");
    manager.slots[kPlayerId] = player;
    manager.players.push_back(player);
    npc = std::make_shared<RecordingNpc>(kNpcId, DaedalusRegistry::findNpc("PC_HERO"));
    manager.slots.push_back(npc);
    manager.npcs.push_back(npc);

    host->hooks.banPlayer = [this](const RemotePlayer& p, int32_t minutes, const std::string& reason) {
      bans.push_back(std::to_string(p.id) + "," + std::to_string(minutes) + "," + reason);
      return 77u;
    };
    ASSERT_TRUE(host->init(false));
    ASSERT_EQ(eval(kShow), "null");
  }

  void TearDown() override {
    HostFixture::TearDown();
    CharacterManager::instance().clear();
    scriptWorld().mds = nullptr;
    worldServices().faceAnis = nullptr;
    DaedalusRegistry::clear();
    AniTable::clear();
  }

  RecordingFacade& facade() { return player->recorder; }

  // `call` with the id put in for every "@": its result shown, and the
  // operations the character's facade saw.
  std::pair<std::string, std::string> run(const std::string& call, int64_t id, RecordingFacade& watched) {
    std::string code = call;
    for (size_t at = code.find('@'); at != std::string::npos; at = code.find('@'))
      code.replace(at, 1, std::to_string(id));
    facade().calls.clear();
    npc->recorder.calls.clear();
    std::string result = eval("return show(" + code + ")");
    return {result, watched.joined()};
  }

  MdsRegistry mds{log.get()};
  FaceAniRegistry faceAnis{log.get()};
  std::shared_ptr<RecordingPlayer> player;
  std::shared_ptr<RecordingNpc> npc;
  std::vector<std::string> bans;
};

struct Row {
  const char* call;      // "@" stands for the id
  const char* result;    // for the player
  const char* calls;     // what the player's facade saw
  const char* missing;   // for an id that names no character
};

// One row a function (more where an argument changes the way).
const Row kRows[] = {
    {"kick(@)", "null", "", "null"},
    {"kick(@, \"spam\")", "null", "", "null"},
    {"ban(@, 5, \"spam\")", "null", "", "null"},
    {"spawnPlayer(@)", "null", "spawn()", "null"},
    {"unspawnPlayer(@)", "null", "unspawn()", "null"},
    {"respawnPlayer(@)", "null", "respawn()", "null"},
    {"isPlayerConnected(@)", "true", "", "false"},
    {"isPlayerSpawned(@)", "true", "isSpawned()", "false"},
    {"isPlayerDead(@)", "true", "isDead()", "false"},
    {"isPlayerUnconscious(@)", "true", "isUnconscious()", "false"},
    {"setPlayerRespawnTime(@, 7000)", "null", "setRespawnTime(7000)", "null"},
    {"getPlayerRespawnTime(@)", "5000", "getRespawnTime()", "null"},
    {"getPlayerPing(@)", "33", "getPing()", "null"},
    {"getPlayerIP(@)", "\"127.0.0.1\"", "", "null"},
    {"getPlayerMacAddr(@)", "\"00-11-22-33-44-55\"", "getClientInfo()", "null"},
    {"getPlayerSerial(@)", "\"SERIAL\"", "getClientInfo()", "\"\""},
    {"getPlayerUID(@)", "\"UID\"", "getClientInfo()", "\"\""},
    {"getPlayerFocus(@)", "3", "getFocus()", "-1"},
    {"setPlayerName(@, \"Lester\")", "true", "setName(Lester)", "false"},
    {"setPlayerName(@, \"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456\")", "false", "setName(ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456)",
     "false"},
    {"getPlayerName(@)", "\"Diego\"", "getName()", "null"},
    {"setPlayerColor(@, 257, 2.7, -1)", "null", "setColor(1,2,255,255)", "null"},
    {"getPlayerColor(@)", "Color(10,20,30,40)", "getColor()", "null"},
    {"setPlayerPosition(@, 1, 2.5, -3)", "null", "setPosition(1,2.5,-3)", "null"},
    {"getPlayerPosition(@)", "Vec3(1,2,3)", "getPosition()", "null"},
    {"setPlayerAngle(@, 45)", "null", "setAngle(45,true)", "null"},
    {"setPlayerAngle(@, 45, false)", "null", "setAngle(45,false)", "null"},
    {"getPlayerAngle(@)", "90.5", "getAngle()", "null"},
    {"getPlayerAtVector(@)", "Vec3(0.5,0,0.866)", "", "null"},
    {"setPlayerCollision(@, false)", "null", "setCollision(false)", "null"},
    {"getPlayerCollision(@)", "false", "hasCollision()", "null"},
    {"setPlayerVisual(@, \"B\", 65537, \"H\", 3)", "null", "setVisual(B,1,H,3,0,0)", "null"},
    {"setPlayerVisual(@, \"B\", 1, \"H\", 3, 4, -1)", "null", "setVisual(B,1,H,3,4,65535)", "null"},
    {"getPlayerVisual(@)",
     "{bodyModel=\"HUM_BODY_NAKED0\",bodyTxt=8,headModel=\"HUM_HEAD_PONY\",headTxt=18,skinColor=2,teethTxt=1}",
     "getVisual()", "null"},
    {"setPlayerFatness(@, 2)", "null", "setFatness(2)", "null"},
    {"getPlayerFatness(@)", "1.5", "getFatness()", "null"},
    {"setPlayerScale(@, 1, 2, 3.5)", "null", "setScale(1,2,3.5)", "null"},
    {"getPlayerScale(@)", "{x=2,y=3,z=4}", "getScale()", "null"},
    {"setPlayerInstance(@, \"PC_THIEF\")", "null", "setInstance(PC_THIEF)", "null"},
    {"getPlayerInstance(@)", "\"PC_HERO\"", "getInstance()", "null"},
    {"setPlayerHealth(@, 50)", "null", "setHealth(50)", "null"},
    {"setPlayerHealth(@, -5)", "null", "setHealth(0)", "null"},
    {"getPlayerHealth(@)", "13", "getHealth()", "null"},
    {"setPlayerMaxHealth(@, -1)", "null", "setMaxHealth(0)", "null"},
    {"getPlayerMaxHealth(@)", "14", "getMaxHealth()", "null"},
    {"setPlayerMana(@, -1)", "null", "setMana(0)", "null"},
    {"getPlayerMana(@)", "11", "getMana()", "null"},
    {"setPlayerMaxMana(@, -3)", "null", "setMaxMana(0)", "null"},
    {"getPlayerMaxMana(@)", "12", "getMaxMana()", "null"},
    {"setPlayerStrength(@, -4)", "null", "setStrength(-4)", "null"},
    {"getPlayerStrength(@)", "15", "getStrength()", "null"},
    {"setPlayerDexterity(@, 20)", "null", "setDexterity(20)", "null"},
    {"getPlayerDexterity(@)", "16", "getDexterity()", "null"},
    {"setPlayerMagicLevel(@, 3)", "null", "setMagicLevel(3)", "null"},
    {"getPlayerMagicLevel(@)", "17", "getMagicLevel()", "null"},
    {"setPlayerWeaponMode(@, 1)", "null", "setWeaponMode(1)", "null"},
    {"getPlayerWeaponMode(@)", "2", "getWeaponMode()", "null"},
    {"setPlayerSkillWeapon(@, 1, 60)", "null", "setSkillWeapon(1,60)", "null"},
    {"getPlayerSkillWeapon(@, 3)", "33", "getSkillWeapon(3)", "null"},
    {"getPlayerSkillWeapon(@, 4)", "null", "", "null"},
    {"getPlayerSkillWeapon(@, -1)", "null", "", "null"},
    {"setPlayerWorld(@, \"W.ZEN\")", "null", "setWorld(W.ZEN,)", "null"},
    {"setPlayerWorld(@, \"W.ZEN\", \"START\")", "null", "setWorld(W.ZEN,START)", "null"},
    {"getPlayerWorld(@)", "\"NEWWORLD.ZEN\"", "getWorld()", "null"},
    {"setPlayerVirtualWorld(@, 2)", "null", "setVirtualWorld(2)", "null"},
    {"getPlayerVirtualWorld(@)", "5", "getVirtualWorld()", "null"},
    {"setPlayerTalent(@, 7, 2)", "null", "setTalent(7,2)", "null"},
    {"getPlayerTalent(@, 21)", "61", "getTalent(21)", "null"},
    {"getPlayerTalent(@, 22)", "null", "", "null"},
    {"getPlayerTalent(@, -1)", "null", "", "null"},
    {"getPlayerOverlays(@)", "[\"HUMANS_RELAXED.MDS\",null]", "getOverlays()", "null"},
    {"applyPlayerOverlay(@, \"humans_relaxed.mds\")", "true", "applyOverlay(0)", "false"},
    {"applyPlayerOverlay(@, \"NONE.MDS\")", "true", "applyOverlay(-1)", "false"},
    {"removePlayerOverlay(@, \"HUMANS_RELAXED.MDS\")", "true", "removeOverlay(0)", "false"},
    {"playAni(@, \"S_RUN\")", "null", "getInstance() playAni(0)", "null"},
    {"playAni(@, \"S_NONE\")", "null", "getInstance()", "null"},
    {"stopAni(@)", "null", "getInstance() stopAni(-1)", "null"},
    {"stopAni(@, \"S_WALK\")", "null", "getInstance() stopAni(1)", "null"},
    {"fadeOutAni(@, \"S_RUN\")", "null", "getInstance() fadeOutAni(0)", "null"},
    {"fadeOutAni(@)", "null", "getInstance() fadeOutAni(-1)", "null"},
    {"playFaceAni(@, \"S_FRIENDLY\")", "null", "playFaceAni(S_FRIENDLY)", "null"},
    {"stopFaceAni(@)", "null", "stopFaceAni()", "null"},
    {"stopFaceAni(@, \"S_FRIENDLY\")", "null", "stopFaceAni(S_FRIENDLY)", "null"},
    {"getPlayerFaceAnis(@)", "[{aniName=\"S_FRIENDLY\",layer=1},{aniName=null,layer=3}]", "", "[]"},
    {"getPlayerAni(@)", "\"S_WALK\"", "getInstance() getAni()", "null"},
    {"getPlayerArmor(@)", "\"ITAR_LEATHER\"", "getEquippedItem(0)", "null"},
    {"getPlayerMeleeWeapon(@)", "\"ITMW_SWORD\"", "getEquippedItem(1)", "null"},
    {"getPlayerRangedWeapon(@)", "null", "getEquippedItem(2)", "null"},
    {"getPlayerHelmet(@)", "null", "getEquippedItem(4)", "null"},
    {"getPlayerShield(@)", "null", "getEquippedItem(3)", "null"},
    {"getPlayerAmulet(@)", "null", "getEquippedItem(5)", "null"},
    {"getPlayerRing(@, HAND_LEFT)", "\"ITRI_GOLD\"", "getEquippedItem(6)", "null"},
    {"getPlayerRing(@, HAND_RIGHT)", "null", "getEquippedItem(7)", "null"},
    {"getPlayerRing(@, 2)", "null", "", "null"},
    {"getPlayerBelt(@)", "null", "getEquippedItem(8)", "null"},
    {"getPlayerSpell(@, 0)", "\"ITRU_FIREBOLT\"", "getEquippedItem(9)", "null"},
    {"getPlayerSpell(@, 7)", "null", "getEquippedItem(16)", "null"},
    {"getPlayerSpell(@, -9)", "\"ITAR_LEATHER\"", "getEquippedItem(0)", "null"},
    {"getPlayerSpell(@, 2147483647)", "null", "", "null"},
    {"equipItem(@, \"itmw_sword\")", "null", "equipItem(ITMW_SWORD,255)", "null"},
    {"equipItem(@, \"ITMW_SWORD\", 257)", "null", "equipItem(ITMW_SWORD,1)", "null"},
    {"equipItem(@, \"NO_ITEM\")", "null", "", "null"},
    {"unequipItem(@, \"ITMW_SWORD\")", "null", "unequipItem(ITMW_SWORD)", "null"},
    {"useItem(@, \"ITMW_SWORD\")", "null", "useItem(ITMW_SWORD)", "null"},
    {"useItemToState(@, \"ITMW_SWORD\", 2)", "null", "useItemToState(ITMW_SWORD,2)", "null"},
    {"giveItem(@, \"ITMW_SWORD\", 3)", "null", "giveItem(ITMW_SWORD,3)", "null"},
    {"giveItem(@, \"ITMW_SWORD\", 0)", "null", "", "null"},
    {"removeItem(@, \"ITMW_SWORD\", 2)", "null", "removeItem(ITMW_SWORD,2)", "null"},
    {"removeItem(@, \"ITMW_SWORD\", -1)", "null", "", "null"},
    {"setPlayerInvisible(@, true)", "null", "setInvisible(true)", "null"},
    {"getPlayerInvisible(@)", "true", "isInvisible()", "null"},
    {"getPlayerCameraPosition(@)", "Vec3(7,8,9)", "getCameraPosition()", "null"},
    {"getPlayerContext(@, 1)", "61", "getContext(1)", "null"},
    {"setPlayerContext(@, 1, 5)", "null", "setContext(1,5)", "null"},
    {"getPlayerWaterLevel(@)", "1", "getWaterLevel()", "null"},
    {"drawWeapon(@, 3)", "null", "drawWeapon(3)", "null"},
    {"removeWeapon(@)", "null", "removeWeapon()", "null"},
    {"readySpell(@, 1, 100)", "null", "readySpell(1,100)", "null"},
    {"unreadySpell(@)", "null", "unreadySpell()", "null"},
    {"hitPlayer(@, 4)", "true", "", "false"},
};

TEST_F(PlayerFunctionsTest, EachFunctionAnswersAndCallsItsFacadeOperation) {
  for (const Row& row : kRows) {
    const auto [result, calls] = run(row.call, kPlayerId, facade());
    EXPECT_EQ(result, row.result) << row.call;
    EXPECT_EQ(calls, row.calls) << row.call;
    // No character: the neutral value, and no facade is touched.
    for (int64_t missing : {int64_t{9}, int64_t{-1}}) {
      const auto [noResult, noCalls] = run(row.call, missing, facade());
      EXPECT_EQ(noResult, row.missing) << row.call << " with id " << missing;
      EXPECT_EQ(noCalls, "") << row.call << " with id " << missing;
    }
  }
}

TEST_F(PlayerFunctionsTest, IdsAreCutToTheirLow32Bits) {
  for (const char* id : {"4294967296", "0.9", "-0.9"}) {
    EXPECT_EQ(eval(std::string("return getPlayerHealth(") + id + ")"), "13") << id;
  }
  EXPECT_EQ(eval("return getPlayerHealth(4294967300)"), "13") << "4 above 2^32 names the NPC";
  EXPECT_EQ(eval("return getPlayerHealth(4294967295)"), "null") << "-1";
}

TEST_F(PlayerFunctionsTest, NpcIdsReachTheNpcFacadeOrArePlayersOnly) {
  const Row rows[] = {
      {"getPlayerHealth(@)", "13", "getHealth()", ""},
      {"spawnPlayer(@)", "null", "spawn()", ""},
      {"setPlayerName(@, \"Wolf\")", "true", "setName(Wolf)", ""},
      {"isPlayerConnected(@)", "true", "", ""},
      {"getPlayerCameraPosition(@)", "null", "", ""},
      {"giveItem(@, \"ITMW_SWORD\", 1)", "null", "", ""},
      {"removeItem(@, \"ITMW_SWORD\", 1)", "null", "", ""},
      {"getPlayerPing(@)", "null", "", ""},
      {"getPlayerIP(@)", "null", "", ""},
      {"getPlayerMacAddr(@)", "null", "", ""},
      {"getPlayerSerial(@)", "\"\"", "", ""},
      {"getPlayerUID(@)", "\"\"", "", ""},
      {"kick(@)", "null", "", ""},
      {"ban(@)", "null", "", ""},
      {"hitPlayer(@, @)", "false", "", ""},
      {"hitPlayer(@, 0)", "true", "", ""},
  };
  for (const Row& row : rows) {
    const auto [result, calls] = run(row.call, kNpcId, npc->recorder);
    EXPECT_EQ(result, row.result) << row.call;
    EXPECT_EQ(calls, row.calls) << row.call;
    EXPECT_EQ(facade().joined(), "") << row.call << ": the player is not touched";
  }
  EXPECT_TRUE(bans.empty()) << "an NPC is never banned";
}

TEST_F(PlayerFunctionsTest, OptionalArgumentsAreCounted) {
  for (const char* call : {
           "kick(0, \"a\", \"b\")",
           "ban(0, 1, \"x\", 2)",
           "removeBan({name = \"a\"}, true, 1)",
           "setPlayerAngle(0, 1, true, 1)",
           "setPlayerVisual(0, \"B\", 1, \"H\", 2, 3, 4, 5)",
           "setPlayerWorld(0, \"W\", \"S\", \"X\")",
           "equipItem(0, \"ITMW_SWORD\", 1, 2)",
           "stopAni(0, \"S_RUN\", 1)",
           "fadeOutAni(0, \"S_RUN\", 1)",
           "stopFaceAni(0, \"S_FRIENDLY\", 1)",
       }) {
    EXPECT_EQ(eval(std::string("return ") + call), "error: wrong number of parameters") << call;
    EXPECT_EQ(facade().joined(), "") << call;
  }
  EXPECT_TRUE(bans.empty());
}

TEST_F(PlayerFunctionsTest, BanHandsThePlayerToTheBanList) {
  EXPECT_EQ(eval("ban(0, 5, \"spam\"); ban(0); ban(0, -3); ban(9, 1)"), "null");
  EXPECT_EQ(bans, (std::vector<std::string>{"0,5,spam", "0,0,", "0,-3,"}));
  // Without the server's list the table functions answer their neutral values.
  EXPECT_EQ(eval("return show([addBan({name = \"a\"}), removeBan({name = \"a\"}), getBans()])"), "[false,0,[]]");
}

TEST_F(PlayerFunctionsTest, MagicLevelWarnsAtEveryCallEvenWithoutACharacter) {
  EXPECT_EQ(eval("return getPlayerMagicLevel(9)"), "null");
  EXPECT_EQ(eval("setPlayerMagicLevel(9, 1)"), "null");
  const std::string out = console.str();
  EXPECT_NE(out.find("[warn] getPlayerMagicLevel is deprecated. Use getPlayerTalent instead.\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("[warn] setPlayerMagicLevel is deprecated. Use setPlayerTalent instead.\n"), std::string::npos)
      << out;
}

// The same world with a network whose sends are recorded.
class PlayerFunctionsNetworkTest : public PlayerFunctionsTest {
 protected:
  void SetUp() override {
    PlayerFunctionsTest::SetUp();
    nettest::makeState(net.threadState(), transport, 4);
    net.threadState().running = true;
    net.threadState().peers[kPlayerId].connect(player->systemAddress);
    other = std::make_shared<RecordingPlayer>(nettest::slotAddress(1), DaedalusRegistry::findNpc("PC_HERO"));
    net.threadState().peers[1].connect(other->systemAddress);
    CharacterManager::instance().slots[1] = other;
    CharacterManager::instance().players.push_back(other);
    worldServices().network = &net;
  }
  void TearDown() override {
    worldServices().network = nullptr;
    PlayerFunctionsTest::TearDown();
  }

  std::vector<nettest::Sent> drain() {
    transport.sent.clear();
    transport.closed.clear();
    net.runCommands();
    return transport.sent;
  }

  template <class R>
  static R read(const nettest::Sent& sent) {
    R record;
    NetStream s(sent.bytes.data() + 1, sent.bytes.size() - 1, false);
    EXPECT_TRUE(record.read(s));
    return record;
  }

  Network net;
  nettest::RecordingTransport transport;
  std::shared_ptr<RecordingPlayer> other;
};

TEST_F(PlayerFunctionsNetworkTest, HitPlayerTellsTheFirstPlayersClientElseTheSeconds) {
  struct Case {
    const char* call;
    int32_t attacker, target;  // the packet's id fields
    const netkit::SystemAddress* to;
  };
  const Case cases[] = {
      {"hitPlayer(1, 0)", 0, 1, &other->systemAddress},
      {"hitPlayer(0, 1)", 1, 0, &player->systemAddress},
      {"hitPlayer(4, 1)", 1, 4, &other->systemAddress},
      {"hitPlayer(0, 4)", 4, 0, &player->systemAddress},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eval(std::string("return ") + c.call), "true") << c.call;
    const auto sent = drain();
    ASSERT_EQ(sent.size(), 1u) << c.call;
    EXPECT_EQ(sent[0].bytes[0], packets::kPlayerHit) << c.call;
    EXPECT_EQ(sent[0].to, *c.to) << c.call;
    EXPECT_EQ(sent[0].priority, netkit::LOW_PRIORITY) << c.call;
    EXPECT_EQ(sent[0].reliability, netkit::RELIABLE) << c.call;
    EXPECT_EQ(sent[0].channel, 0) << c.call;
    const auto hit = read<PacketPlayerHit>(sent[0]);
    EXPECT_EQ(hit.attackerId, c.attacker) << c.call;
    EXPECT_EQ(hit.targetId, c.target) << c.call;
  }
  EXPECT_EQ(eval("return hitPlayer(4, 4)"), "false");
  EXPECT_EQ(eval("return hitPlayer(0, 9)"), "false");
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(facade().joined() + other->recorder.joined(), "") << "the records stay as they are";
}

TEST_F(PlayerFunctionsNetworkTest, KickAndBanTellTheReasonThenClose) {
  struct Case {
    const char* call;
    uint8_t result;
    const char* reason;
    uint32_t expiry;
  };
  const Case cases[] = {
      {"kick(1, \"bye\")", PacketConnectionResult::kKicked, "bye", 0},
      {"kick(1)", PacketConnectionResult::kKicked, "", 0},
      {"ban(1, 5, \"spam\")", PacketConnectionResult::kBanned, "spam", 77},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eval(std::string("return ") + c.call), "null") << c.call;
    const auto sent = drain();
    ASSERT_EQ(sent.size(), 1u) << c.call;
    EXPECT_EQ(sent[0].to, other->systemAddress) << c.call;
    EXPECT_EQ(sent[0].priority, netkit::LOW_PRIORITY) << c.call;
    EXPECT_EQ(sent[0].reliability, netkit::RELIABLE) << c.call;
    EXPECT_EQ(sent[0].channel, 0) << c.call;
    const auto answer = read<PacketConnectionResult>(sent[0]);
    EXPECT_EQ(answer.result, c.result) << c.call;
    EXPECT_EQ(c.result == PacketConnectionResult::kKicked ? answer.kicked.reason : answer.banned.reason, c.reason)
        << c.call;
    if (c.result == PacketConnectionResult::kBanned) {
      EXPECT_EQ(answer.banned.expiry, c.expiry) << c.call;
    }
    EXPECT_EQ(transport.closed, std::vector<netkit::SystemAddress>{other->systemAddress}) << c.call;
    net.threadState().peers[1].connect(other->systemAddress);
  }
  EXPECT_EQ(bans, std::vector<std::string>{"1,5,spam"});
  EXPECT_EQ(eval("kick(4); ban(4); kick(9)"), "null");
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(transport.closed.empty());
}

// Wherever memory runs out, a kick or ban either fails before it did
// anything or closes the connection, telling the player why where it can: a
// ban stored is never reported as a failure.
TEST_F(PlayerFunctionsNetworkTest, AKickOrBanThatFindsNoMemoryForItsReasonStillCloses) {
  failing_natives::registerAll(host->vm);
  net.openSlots(4);  // a close asked for without memory is posted again
  for (const std::string call : {"kick(1, \"bye\")", "ban(1, 5, \"spam\")"}) {
    bool ranThrough = false;
    for (long n = 0; !ranThrough && n < 1000; ++n) {
      const size_t stored = bans.size();
      const std::string r =
          failing_natives::callFailingAfter([this](const std::string& code) { return eval(code); }, call, n);
      ranThrough = !failing_allocations::failed();
      net.processPackets();
      drain();
      const bool closed = transport.closed == std::vector<netkit::SystemAddress>{other->systemAddress};
      if (r == "null") {
        EXPECT_TRUE(closed) << call << " " << n;
      } else {
        EXPECT_EQ(r, "not enough memory") << call << " " << n;
        EXPECT_FALSE(closed) << call << " " << n;
        EXPECT_EQ(bans.size(), stored) << call << " " << n;
      }
      net.threadState().peers[1].connect(other->systemAddress);
    }
    EXPECT_TRUE(ranThrough) << call;
  }
}

}  // namespace
