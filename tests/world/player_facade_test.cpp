// The player facade: the exact bytes of every command to the own client, the
// guards that send nothing, the reads, and what is stored and marked.
#include <gtest/gtest.h>

#include <functional>

#include "../world/play_fixture.h"
#include "network/packets/player_sync_packets.h"
#include "network/packets/script_channel_packets.h"
#include "world/player_facade.h"

using namespace worldtest;
using packettest::Bytes;
using packettest::hex;

namespace {

// Player 0 is the one under test, and player 1 is put in its visibleTo so packets meant for
// viewers have somewhere to go. Mana and strength start at 10 so that later calls with other
// values get through the unchanged-value guards. The drain empties the outbox so no test sees
// setup traffic.
class PlayerFacadeTest : public PlayWorld {
 protected:
  void SetUp() override {
    PlayWorld::SetUp();
    p = player(0);
    viewer = player(1);
    p->visibleTo.insert(viewer->id);
    p->attributes.mana = 10;
    p->attributes.strength = 10;
    drain();
  }

  // Every call goes through the player's own facade object, the one getSdkInterface returns.
  jvx::IPlayer& facade() { return p->facade; }

  // What one call sent to the player's own connection (all of it must be
  // a command with the command delivery).
  std::vector<Bytes> commands(const std::function<void(jvx::IPlayer&)>& call) {
    // Drains first so only what the call itself sends is collected. Each send must go to slot 0
    // with low priority, reliable ordered delivery and channel 0, or the test fails.
    drain();
    call(facade());
    std::vector<Bytes> out;
    for (const auto& s : drain()) {
      EXPECT_EQ(s.to.systemIndex, 0);
      EXPECT_EQ(s.priority, netkit::LOW_PRIORITY);
      EXPECT_EQ(s.reliability, netkit::RELIABLE_ORDERED);
      EXPECT_EQ(s.channel, 0);
      out.push_back(s.bytes);
    }
    return out;
  }

  // 187 is the BB that every golden row starts with, followed by the command's subtype.
  static Bytes header(uint8_t subtype) { return {187, subtype}; }
  // A command whose payload holds strings, written field by field.
  static Bytes withStrings(uint8_t subtype, const std::function<void(NetStream&)>& fields) {
    NetStream s;
    s.writeU8(187);
    s.writeU8(subtype);
    fields(s);
    return packettest::bytesOf(s);
  }

  std::shared_ptr<RemotePlayer> p, viewer;
};

struct Golden {
  const char* name;
  std::function<void(jvx::IPlayer&)> call;
  Bytes bytes;
};

TEST_F(PlayerFacadeTest, EveryCommandHasItsBytes) {
  const jvx::DaedalusItem* sword = itemAt(10);
  const jvx::DaedalusItem* apple = itemAt(1234);
  // Worked numbers. Strength 70000 is 0x11170, and its low 16 bits go out as 11 70. Talent 258
  // goes out as four bytes, 00 00 01 02. Max health 500 goes out low byte first as F4 01 00 00.
  // Items are written as index plus one, low byte first: the sword at index 10 becomes 0B and the
  // apple at 1234 becomes D3 04. Animation values are also sent plus one, low byte first: 5
  // becomes 06 00, -1 becomes 00 00 and 300 becomes 2D 01.
  const Golden table[] = {
      {"2 skill weapon", [](auto& f) { f.setSkillWeapon(1, 30); }, hex("BB 02 01 1E")},
      {"3 strength, low 16 bits", [](auto& f) { f.setStrength(70000); }, hex("BB 03 11 70")},
      {"4 dexterity", [](auto& f) { f.setDexterity(300); }, hex("BB 04 01 2C")},
      {"5 talent", [](auto& f) { f.setTalent(3, 258); }, hex("BB 05 03 00 00 01 02")},
      {"5 negative talent", [](auto& f) { f.setTalent(21, -2); }, hex("BB 05 15 FF FF FF FE")},
      {"6 world alone", [](auto& f) { f.setWorld("NEWWORLD.ZEN", ""); },
       withStrings(6, [](NetStream& s) { s.writeStr("NEWWORLD.ZEN", 32); })},
      {"6 world and start point", [](auto& f) { f.setWorld("NEWWORLD.ZEN", "START"); },
       withStrings(6, [](NetStream& s) {
         s.writeStr("NEWWORLD.ZEN", 32);
         s.writeStr("START", 32);
       })},
      {"9 equip", [&](auto& f) { f.equipItem(sword, 1); }, hex("BB 09 0B 00 00 01 00 00 00 00 80")},
      {"9 unequip", [&](auto& f) { f.unequipItem(sword); }, hex("BB 09 0B 00 00 00 00 00 00 00 00")},
      {"10 use", [&](auto& f) { f.useItem(sword); }, hex("BB 0A 0B 00 00 00 00 00 00")},
      {"11 use to state", [&](auto& f) { f.useItemToState(sword, 2); }, hex("BB 0B 0B 00 00 02 00 00 00 00")},
      {"12 give", [&](auto& f) { f.giveItem(apple, 5); }, hex("BB 0C 00 D3 04 00 00 00 00 05")},
      {"12 remove", [&](auto& f) { f.removeItem(apple, -1); }, hex("BB 0C 01 D3 04 00 FF FF FF FF")},
      {"13 instance", [](auto& f) { f.setInstance("ORC"); },
       withStrings(13, [](NetStream& s) { s.writeStr("ORC", 32); })},
      {"14 fatness 0", [](auto& f) { f.setFatness(0); }, hex("BB 0E 7F FF")},
      {"14 fatness clamped", [](auto& f) { f.setFatness(25); }, hex("BB 0E FF FF")},
      {"14 fatness -20", [](auto& f) { f.setFatness(-20); }, hex("BB 0E 00 00")},
      {"15 scale", [](auto& f) { f.setScale({1, 0.5f, 100}); }, hex("BB 0F 00 10 00 02 00 0F 0C")},
      {"16 visual",
       [](auto& f) { f.setVisual(CharacterVisual{"HUM_BODY", "HUM_HEAD", 1, 2, 3, 0x0405}); },
       withStrings(16, [](NetStream& s) {
         s.writeStr("HUM_BODY", 32);
         s.writeStr("HUM_HEAD", 32);
         s.writeBytes("\x00\x01\x00\x02\x00\x03\x04\x05", 8);
       })},
      {"17 position", [](auto& f) { f.setPosition({1, 2, 3}); },
       hex("BB 11 01 3F 80 00 00 40 00 00 00 40 40 00 00")},
      {"18 angle", [](auto& f) { f.setAngle(450, true); }, hex("BB 12 3F FF")},
      {"18 negative angle", [](auto& f) { f.setAngle(-90, false); }, hex("BB 12 BF FF")},
      {"20 play", [](auto& f) { f.playAni(5); }, hex("BB 14 00 06 00")},
      {"20 stop -1", [](auto& f) { f.stopAni(-1); }, hex("BB 14 01 00 00")},
      {"20 fade out", [](auto& f) { f.fadeOutAni(300); }, hex("BB 14 02 2D 01")},
      {"21 play face", [](auto& f) { f.playFaceAni("S_ANGRY"); },
       withStrings(21, [](NetStream& s) {
         s.writeU8(0);
         s.writeStr("S_ANGRY", 32);
       })},
      {"21 stop face, no name", [](auto& f) { f.stopFaceAni("S_ANGRY"); }, hex("BB 15 01")},
      {"22 health", [](auto& f) { f.setHealth(30); }, hex("BB 16 01 1E 00 00 00")},
      {"23 max health", [](auto& f) { f.setMaxHealth(500); }, hex("BB 17 F4 01 00 00")},
      {"24 mana", [](auto& f) { f.setMana(7); }, hex("BB 18 01 07 00 00 00")},
      {"25 max mana", [](auto& f) { f.setMaxMana(0x01020304); }, hex("BB 19 04 03 02 01")},
      {"26 magic level, low byte", [](auto& f) { f.setMagicLevel(300); }, hex("BB 1A 2C")},
      {"27 weapon mode", [](auto& f) { f.setWeaponMode(3); }, hex("BB 1B 03")},
      {"28 collision off", [](auto& f) { f.setCollision(false); }, hex("BB 1C 00")},
      {"29 apply overlay", [](auto& f) { EXPECT_TRUE(f.applyOverlay(3)); }, hex("BB 1D 81 80")},
      {"29 remove overlay", [](auto& f) { EXPECT_TRUE(f.removeOverlay(3)); }, hex("BB 1D 01 80")},
  };
  for (const Golden& g : table) {
    SCOPED_TRACE(g.name);
    // Each from a fresh player: generations at 0, collision on, health 40.
    CharacterManager::instance().remove(0);
    p = player(0);
    // Mana is set back to 10 so that the mana row's 7 differs from the stored value and is sent.
    p->attributes.mana = 10;
    EXPECT_EQ(commands(g.call), std::vector<Bytes>{g.bytes});
  }
}

TEST_F(PlayerFacadeTest, GuardedCallsSendNothingAndChangeNothing) {
  // The rows cover values equal to the stored ones, negative values, indexes outside skill 0 to 3
  // and talent 0 to 21, names over 32 characters, instances that are empty, unknown or name an
  // item, null items, respawning a living player, and setContext.
  const std::pair<const char*, std::function<void(jvx::IPlayer&)>> table[] = {
      {"health unchanged", [](auto& f) { f.setHealth(40); }},
      {"health negative", [](auto& f) { f.setHealth(-1); }},
      {"mana unchanged", [](auto& f) { f.setMana(10); }},
      {"mana negative", [](auto& f) { f.setMana(-5); }},
      {"max health unchanged", [](auto& f) { f.setMaxHealth(40); }},
      {"max health negative", [](auto& f) { f.setMaxHealth(-1); }},
      {"max mana negative", [](auto& f) { f.setMaxMana(-1); }},
      {"strength negative", [](auto& f) { f.setStrength(-1); }},
      {"dexterity negative", [](auto& f) { f.setDexterity(-1); }},
      {"magic level negative", [](auto& f) { f.setMagicLevel(-1); }},
      {"skill 4", [](auto& f) { f.setSkillWeapon(4, 10); }},
      {"skill -1", [](auto& f) { f.setSkillWeapon(-1, 10); }},
      {"skill value negative", [](auto& f) { f.setSkillWeapon(0, -1); }},
      {"talent 22", [](auto& f) { f.setTalent(22, 1); }},
      {"talent -1", [](auto& f) { f.setTalent(-1, 1); }},
      {"instance empty", [](auto& f) { f.setInstance(""); }},
      {"instance 33 characters", [](auto& f) { f.setInstance(std::string(33, 'A')); }},
      {"instance unknown", [](auto& f) { f.setInstance("NOBODY"); }},
      {"instance of an item", [](auto& f) { f.setInstance("ITMW_SWORD"); }},
      {"world 33 characters", [](auto& f) { f.setWorld(std::string(33, 'W'), "START"); }},
      {"collision unchanged", [](auto& f) { f.setCollision(true); }},
      {"give null", [](auto& f) { f.giveItem(nullptr, 1); }},
      {"remove null", [](auto& f) { f.removeItem(nullptr, 1); }},
      {"respawn alive", [](auto& f) { f.respawn(); }},
      {"context", [](auto& f) { f.setContext(0, 5); }},
      {"virtual world unchanged", [](auto& f) { f.setVirtualWorld(0); }},
      {"respawn time negative", [](auto& f) { f.setRespawnTime(-1); }},
  };
  for (const auto& [name, call] : table) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(commands(call).empty());
  }
  // After all the rows, nothing is stored or marked either: the change mask and the health
  // generation are still 0.
  EXPECT_EQ(p->attributes.maxHealth, 40);
  EXPECT_EQ(p->attributes.strength, 10);
  EXPECT_EQ(p->instance, &hero);
  EXPECT_EQ(p->world, "WORLD");
  EXPECT_EQ(p->respawnTime, NPC::kDefaultRespawnTime);
  EXPECT_EQ(p->context, (std::array<int32_t, 2>{-1, -1}));
  EXPECT_EQ(p->sync.changeMask, 0u);
  EXPECT_EQ(p->sync.healthGeneration, 0);
  // setName reports its refusal as false instead of just sending nothing, and the name stays "P0".
  EXPECT_FALSE(facade().setName(std::string(33, 'N')));
  EXPECT_EQ(p->name, "P0");

  // A dead player gets no health: only respawn brings it back.
  p->attributes.health = 0;
  // A positive health value is refused once health is 0, and health stays at 0.
  EXPECT_TRUE(commands([](auto& f) { f.setHealth(20); }).empty());
  EXPECT_EQ(p->attributes.health, 0);
}

TEST_F(PlayerFacadeTest, HealthAndManaAreTheClientsAndAdvanceTheHealthGeneration) {
  // The command goes out, but the stored health stays 40 until the client reports back.
  facade().setHealth(30);
  EXPECT_EQ(facade().getHealth(), 40);  // until the client reports back
  // Health and mana share one generation. setHealth takes it to 1 and setMana(3) to 2, so the mana
  // command below carries 03 ahead of the value 4 written low byte first.
  facade().setMana(3);
  const auto sent = commands([](auto& f) { f.setMana(4); });
  EXPECT_EQ(sent, std::vector<Bytes>{hex("BB 18 03 04 00 00 00")});
  EXPECT_EQ(p->sync.healthGeneration, 3);
  EXPECT_EQ(facade().getMana(), 10);
}

TEST_F(PlayerFacadeTest, StoredValuesAreSetAndMarked) {
  // The mage talent is also the magic level, so one set changes both reads and marks the change
  // mask.
  facade().setTalent(TALENT_MAGE, 4);
  EXPECT_EQ(facade().getMagicLevel(), 4);
  EXPECT_EQ(facade().getTalent(TALENT_MAGE), 4);
  EXPECT_NE(p->sync.changeMask, 0u);

  facade().setScale({1, 100, 1});
  EXPECT_EQ(facade().getScale().y, 100.0f);
  // Weapon skill 2 and TALENT_BOW read the same value.
  facade().setSkillWeapon(2, 55);
  EXPECT_EQ(facade().getSkillWeapon(2), 55);
  EXPECT_EQ(facade().getTalent(TALENT_BOW), 55);
  facade().setInstance("ORC");
  EXPECT_EQ(facade().getInstance(), "ORC");
  facade().setPosition({5, 6, 7});
  EXPECT_EQ(facade().getPosition().z, 7.0f);
  EXPECT_EQ(p->sync.generation, 1);
  // An angle of -90 is stored and read back as 270.
  facade().setAngle(-90, false);
  EXPECT_EQ(facade().getAngle(), 270.0f);
  EXPECT_TRUE(facade().setName("Xardas"));
  EXPECT_EQ(facade().getName(), "Xardas");
  facade().setRespawnTime(0);
  EXPECT_EQ(facade().getRespawnTime(), 0);
  facade().setInvisible(true);
  EXPECT_TRUE(facade().isInvisible());
}

TEST_F(PlayerFacadeTest, ReadsCheckTheirRanges) {
  // Slot 15 is the last valid equipment slot. Outside 0 to 15, outside context 0 to 1, and for
  // out-of-range talents and skills, reads give nullptr or -1.
  p->equipment[15] = itemAt(12);
  p->context = {4, 5};
  EXPECT_EQ(facade().getEquippedItem(15), itemAt(12));
  EXPECT_EQ(facade().getEquippedItem(16), nullptr);
  EXPECT_EQ(facade().getEquippedItem(-1), nullptr);
  EXPECT_EQ(facade().getContext(0), 4);
  EXPECT_EQ(facade().getContext(1), 5);
  EXPECT_EQ(facade().getContext(2), -1);
  EXPECT_EQ(facade().getContext(-1), -1);
  EXPECT_EQ(facade().getTalent(22), -1);
  EXPECT_EQ(facade().getTalent(-1), -1);
  EXPECT_EQ(facade().getSkillWeapon(4), -1);
  EXPECT_EQ(facade().getSkillWeapon(-1), -1);
  // A player's facade reports kind 0 and the player's own id.
  EXPECT_EQ(facade().kind(), 0);
  EXPECT_EQ(facade().getId(), 0);
  EXPECT_FALSE(facade().isUnconscious());
  p->cameraPosition = {1, 2, 3};
  EXPECT_EQ(facade().getCameraPosition().y, 2.0f);
  p->setPing(77);
  EXPECT_EQ(facade().getPing(), 77);
  EXPECT_EQ(p->getSdkInterface(), static_cast<jvx::INPC*>(&p->facade));
}

TEST_F(PlayerFacadeTest, WeaponsGoToThePlayerAndSpellsToItsViewers) {
  // Weapon commands go to the player's own slot with the same delivery as the other commands.
  // Drawing mode 6 and removing the weapon differ only in the last byte, 0C against 01.
  EXPECT_EQ(commands([](auto& f) { f.drawWeapon(6); }), std::vector<Bytes>{hex("94 01 00 00 00 0C")});
  EXPECT_EQ(commands([](auto& f) { f.removeWeapon(); }), std::vector<Bytes>{hex("94 01 00 00 00 01")});

  drain();
  // Spell packets go to the viewer in slot 1 and nothing goes to slot 0. The first packet carries
  // 5 and 0x10 for readySpell(2, 0x10), and unreadySpell sends 00.
  facade().readySpell(2, 0x10);
  facade().unreadySpell();
  const auto sent = drain();
  EXPECT_TRUE(idsTo(sent, 0).empty());
  EXPECT_EQ(packetsTo(sent, 1, packets::kPlayerSpell),
            (std::vector<Bytes>{hex("95 01 00 00 00 05 00 00 00 10"), hex("95 01 00 00 00 00")}));
  EXPECT_EQ(sent.at(0).reliability, netkit::RELIABLE_ORDERED);
}

TEST_F(PlayerFacadeTest, SpawningAndVirtualWorldsBringTheirGroundItems) {
  // One apple lies in virtual world 0 and one in virtual world 1, both in "WORLD". Clearing
  // spawned and knownGroundItems lets spawn rebuild what the player knows.
  const int32_t here = createGroundItem(items, itemAt(1234), 1, true, {}, {}, "WORLD", 0);
  const int32_t elsewhere = createGroundItem(items, itemAt(1234), 1, true, {}, {}, "WORLD", 1);
  p->spawned = false;
  p->knownGroundItems.clear();
  drain();

  facade().spawn();
  EXPECT_TRUE(facade().isSpawned());
  EXPECT_EQ(p->knownGroundItems, (CharacterIdSet{here}));

  // Changing the virtual world swaps the known set to the items of the new world only.
  facade().setVirtualWorld(1);
  EXPECT_EQ(facade().getVirtualWorld(), 1);
  EXPECT_EQ(p->knownGroundItems, (CharacterIdSet{elsewhere}));

  drain();
  // unspawn empties the known set and sends exactly one ground-clear packet to the player itself.
  facade().unspawn();
  EXPECT_FALSE(facade().isSpawned());
  EXPECT_TRUE(p->knownGroundItems.empty());
  EXPECT_EQ(packetsTo(drain(), 0, packets::kItemGroundClear).size(), 1u);
}

TEST_F(PlayerFacadeTest, RespawnBringsBackOnlyADeadPlayer) {
  // Makes sure a default hero exists before the dead player is brought back.
  DaedalusRegistry::addDefaultHeroIfMissing();
  p->attributes.health = 0;
  facade().respawn();
  EXPECT_EQ(play.log.size(), 0u);  // the respawn event is not among the play events
  // Health comes back above 0 and the sync generation goes to 1.
  EXPECT_GT(facade().getHealth(), 0);
  EXPECT_EQ(p->sync.generation, 1);
}

}  // namespace
