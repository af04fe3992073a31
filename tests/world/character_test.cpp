// The character base: setters with their rules and events, death and the
// automatic respawn, instance switches, equipment, face animations, overlays.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "tinyxml.h"
#include "world/faceani_registry.h"
#include "world/npc.h"
#include "world_test_fixture.h"

using namespace worldtest;

namespace {

// The base on its own, counting respawns.
class TestCharacter : public NPC {
 public:
  using NPC::NPC;
  // These overrides make the base constructible on its own: it reports itself an NPC, views from
  // its own position, has the unassigned address and keeps its own visibility set.
  CharacterKind kind() const override { return CharacterKind::kNpc; }
  zVEC3 getViewPosition() const override { return position; }
  const netkit::SystemAddress& getSystemAddress() const override { return netkit::kUnassignedAddress; }
  using NPC::getVisibleTo;
  CharacterIdSet& getVisibleTo() override { return visibleTo; }
  const CharacterIdSet& getVisibleList() const override { return visibleTo; }
  // respawn only counts, so tests see when the base's tick decides on a respawn without the
  // respawn changing any state.
  void respawn() override { ++respawns; }

  CharacterIdSet visibleTo;
  int respawns = 0;
};

// An instance whose numbers show up in the tests. Max health 300 becomes both health and max
// health, and body_tex 0x10003 comes out as 3 after setInstance. The four weapon skills land in
// talents 1 to 4, read back as TALENT_1H 30, TALENT_2H 60 and TALENT_CROSSBOW 5.
jvx::DaedalusNPC orc() {
  jvx::DaedalusNPC n;
  n.name = "ORC";
  n.index = 77;
  n.max_health = 300;
  n.max_mana = 20;
  n.strength = 90;
  n.dexterity = 40;
  n.magic_level = 2;
  n.body_model = "ORC_BODY";
  n.head_model = "ORC_HEAD";
  n.body_tex = 0x10003;  // cut to 16 bits
  n.head_tex = 4;
  n.skill_weapon = {30, 60, 10, 5};
  return n;
}

jvx::DaedalusItem item(const char* name) {
  jvx::DaedalusItem i;
  i.name = name;
  return i;
}

class CharacterTest : public WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    // Character id 9, which is the first field of every expected event.
    c = std::make_shared<TestCharacter>(9, &orcInstance);
  }
  jvx::DaedalusNPC orcInstance = orc();
  std::shared_ptr<TestCharacter> c;
};

// Construction copies the instance's numbers but leaves the visual empty, with 65535 for both
// textures; the visual comes only from setInstance. A default CharacterAttributes holds 40 health,
// 10 mana and 10 strength.
TEST_F(CharacterTest, ConstructionTakesAttributesButNotTheVisual) {
  EXPECT_EQ(c->attributes.health, 300);
  EXPECT_EQ(c->attributes.maxHealth, 300);
  EXPECT_EQ(c->attributes.mana, 20);
  EXPECT_EQ(c->attributes.strength, 90);
  EXPECT_EQ(c->attributes.magicLevel, 2);
  EXPECT_EQ(c->attributes.talents[TALENT_2H], 60);
  EXPECT_EQ(c->attributes.talents[TALENT_CROSSBOW], 5);
  EXPECT_EQ(c->visual, (CharacterVisual{"", "", 65535, 65535, 0, 0}));
  EXPECT_EQ(c->gridHandle, 0x800000u);
  EXPECT_EQ(c->color, zCOLOR(245, 245, 245, 255));
  EXPECT_EQ(c->respawnTime, 10000);
  EXPECT_TRUE(c->collision);

  CharacterAttributes defaults;
  EXPECT_EQ(defaults.health, 40);
  EXPECT_EQ(defaults.mana, 10);
  EXPECT_EQ(defaults.strength, 10);
}

// Each case runs on a fresh character, so the old value in each expected event is the instance's:
// mana 20, max health 300, focus -1 and weapon mode 0. Negative mana, max mana, strength, magic
// level and skill values are refused, and strength, dexterity, talents and skills change with no
// event.
TEST_F(CharacterTest, SettersStoreByTheirRulesAndRaiseOnChangeOnly) {
  using Get = std::function<int32_t(const NPC&)>;
  using Set = std::function<void(NPC&)>;
  struct Case {
    const char* what;
    Set set;
    Get get;
    int32_t want;
    std::vector<std::string> events;
  };
  const Get mana = [](const NPC& n) { return n.attributes.mana; };
  const Get maxMana = [](const NPC& n) { return n.attributes.maxMana; };
  const Get maxHealth = [](const NPC& n) { return n.attributes.maxHealth; };
  const Get strength = [](const NPC& n) { return n.attributes.strength; };
  const Get talent = [](const NPC& n) { return n.attributes.talents[4]; };
  const Get talent21 = [](const NPC& n) { return n.attributes.talents[21]; };
  // Skill indices 0 to 3 map to talents 1 to 4 and any other index is ignored. Talent indices run
  // 0 to 21 and take negative values. Weapon mode keeps 0x107, but its event reports 7, the low
  // byte. zCOLOR(1, 2, 3) is stored as 0xFF010203, with alpha 255 in the top byte.
  const Case cases[] = {
      {"mana negative", [](NPC& n) { n.setMana(-1); }, mana, 20, {}},
      {"mana same", [](NPC& n) { n.setMana(20); }, mana, 20, {}},
      {"mana", [](NPC& n) { n.setMana(5); }, mana, 5, {"onPlayerChangeMana(9,20,5)"}},
      {"mana zero", [](NPC& n) { n.setMana(0); }, mana, 0, {"onPlayerChangeMana(9,20,0)"}},
      {"max mana", [](NPC& n) { n.setMaxMana(7); }, maxMana, 7, {"onPlayerChangeMaxMana(9,20,7)"}},
      {"max mana negative", [](NPC& n) { n.setMaxMana(-7); }, maxMana, 20, {}},
      {"max health", [](NPC& n) { n.setMaxHealth(301); }, maxHealth, 301, {"onPlayerChangeMaxHealth(9,300,301)"}},
      {"max health same", [](NPC& n) { n.setMaxHealth(300); }, maxHealth, 300, {}},
      {"strength silent", [](NPC& n) { n.setStrength(70000); }, strength, 70000, {}},
      {"strength negative", [](NPC& n) { n.setStrength(-3); }, strength, 90, {}},
      {"dexterity", [](NPC& n) { n.setDexterity(0); }, [](const NPC& n) { return n.attributes.dexterity; }, 0, {}},
      {"magic level negative", [](NPC& n) { n.setMagicLevel(-1); }, [](const NPC& n) { return n.attributes.magicLevel; },
       2, {}},
      {"skill 3 is talent 4", [](NPC& n) { n.setSkillWeapon(3, 61); }, talent, 61, {}},
      {"skill negative value", [](NPC& n) { n.setSkillWeapon(3, -1); }, talent, 5, {}},
      {"skill index 4", [](NPC& n) { n.setSkillWeapon(4, 9); }, [](const NPC& n) { return n.attributes.talents[5]; }, 0,
       {}},
      {"skill index -1", [](NPC& n) { n.setSkillWeapon(-1, 9); }, [](const NPC& n) { return n.attributes.talents[0]; }, 0,
       {}},
      {"talent stores negatives", [](NPC& n) { n.setTalent(21, -5); }, talent21, -5, {}},
      {"talent 22 ignored", [](NPC& n) { n.setTalent(22, 1); }, talent21, 0, {}},
      {"talent -1 ignored", [](NPC& n) { n.setTalent(-1, 1); }, talent21, 0, {}},
      {"focus", [](NPC& n) { n.setFocus(3); }, [](const NPC& n) { return n.focus; }, 3, {"onPlayerChangeFocus(9,-1,3)"}},
      {"focus same", [](NPC& n) { n.setFocus(-1); }, [](const NPC& n) { return n.focus; }, -1, {}},
      {"weapon mode low bytes", [](NPC& n) { n.setWeaponMode(0x107); }, [](const NPC& n) { return n.weaponMode; }, 0x107,
       {"onPlayerChangeWeaponMode(9,0,7)"}},
      {"weapon mode same", [](NPC& n) { n.setWeaponMode(0); }, [](const NPC& n) { return n.weaponMode; }, 0, {}},
      {"colour", [](NPC& n) { n.setColor(zCOLOR(1, 2, 3)); },
       [](const NPC& n) { return static_cast<int32_t>(n.color.value()); }, static_cast<int32_t>(0xFF010203u),
       {"onPlayerChangeColor(9,1,2,3)"}},
      {"colour same", [](NPC& n) { n.setColor(zCOLOR(245, 245, 245)); },
       [](const NPC& n) { return static_cast<int32_t>(n.color.r); }, 245, {}},
      {"respawn time any value", [](NPC& n) { n.setRespawnTime(-4); }, [](const NPC& n) { return n.respawnTime; }, -4, {}},
      {"sync state", [](NPC& n) { n.setSyncState(200); }, [](const NPC& n) { return n.syncState; }, 200, {}},
  };
  for (const Case& k : cases) {
    // A new character per case keeps one case's change from becoming the next case's old value.
    auto fresh = std::make_shared<TestCharacter>(9, &orcInstance);
    events.seen.clear();
    k.set(*fresh);
    EXPECT_EQ(k.get(*fresh), k.want) << k.what;
    EXPECT_EQ(events.seen, k.events) << k.what;
  }
}

// -90 becomes 270 and 725 becomes 5. -1e-6 must end at 0 rather than at a value that rounds to
// 360, which EXPECT_LT checks for every input.
TEST_F(CharacterTest, AnglesAreKeptBelow360) {
  const std::pair<float, float> cases[] = {{-90, 270}, {360, 0}, {725, 5}, {0, 0}, {-1e-6f, 0}, {359.5f, 359.5f}};
  for (auto [in, want] : cases) {
    c->setAngle(in);
    EXPECT_FLOAT_EQ(c->angle, want) << in;
    EXPECT_LT(c->angle, 360.0f) << in;
  }
}

// setHealth(-5) is refused and 300 equals the current health, so neither raises anything. Setting
// 0 raises the change and then onPlayerDead with the killer id 4. It also stores the now from
// fakeNow as the death time, clears the overlays and resets the killer id to -1.
TEST_F(CharacterTest, DeathRecordsTimeClearsOverlaysAndNamesTheKiller) {
  c->overlays = {1, 2};
  c->lastAttacker = 4;
  fakeNow = 123456;
  c->setHealth(-5);
  c->setHealth(300);
  EXPECT_TRUE(events.seen.empty());
  c->setHealth(0);
  EXPECT_EQ(events.seen, (std::vector<std::string>{"onPlayerChangeHealth(9,300,0)", "onPlayerDead(9,4)"}));
  EXPECT_EQ(c->deathTime, 123456u);
  EXPECT_TRUE(c->overlays.empty());
  EXPECT_EQ(c->lastAttacker, -1);
}

// Death is decided after the change event returns. A handler that restores health to 5 prevents
// onPlayerDead, and a handler that kills again inside yields one death only, with killer -1 since
// none was set.
TEST_F(CharacterTest, HandlersThatChangeHealthDecideTheDeath) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> handler;
    std::vector<std::string> events;
    int32_t health;
  };
  // once stops the handler from reacting to the health changes it makes itself, which would
  // otherwise recurse.
  bool once = false;
  const Case cases[] = {
      {"restored: no death",
       [&](const std::string& e) {
         if (e == "onPlayerChangeHealth" && c->attributes.health == 0) c->setHealth(5);
       },
       {"onPlayerChangeHealth(9,300,0)", "onPlayerChangeHealth(9,0,5)"},
       5},
      {"killed again inside: one death",
       [&](const std::string& e) {
         if (e != "onPlayerChangeHealth" || once) return;
         once = true;
         c->setHealth(5);
         c->setHealth(0);
       },
       {"onPlayerChangeHealth(9,300,0)", "onPlayerChangeHealth(9,0,5)", "onPlayerChangeHealth(9,5,0)",
        "onPlayerDead(9,-1)"},
       0},
  };
  for (const Case& k : cases) {
    c = std::make_shared<TestCharacter>(9, &orcInstance);
    events.seen.clear();
    events.handler = k.handler;
    c->setHealth(0);
    events.handler = nullptr;
    EXPECT_EQ(events.seen, k.events) << k.what;
    EXPECT_EQ(c->attributes.health, k.health) << k.what;
  }
}

// The tick's now is the pass's: a character killed inside the pass (by a
// handler, after the pass read its now) died after it.
TEST_F(CharacterTest, RespawnWaitsForTheRespawnTimeSinceTheDeath) {
  // half is 2^31 and wrap is 2^32. A respawn comes once dead reaches respawnTime: 9999 ms of 10000
  // does nothing and 10000 respawns, also across the 32-bit wrap and after several wraps. A
  // respawn time of 0 or -1 never respawns, even after half - 1 ms.
  const int64_t half = 0x80000000, wrap = int64_t{1} << 32;
  struct Case {
    uint64_t death;
    int32_t respawnTime;
    int64_t dead;  // the tick's now - the death
    int respawns;
  };
  const Case cases[] = {
      {500, 10000, 9999, 0},
      {500, 10000, 10000, 1},
      {500, 1, 1, 1},
      {500, 0, half - 1, 0},
      {500, -1, half - 1, 0},
      {wrap - 16, 10000, 9999, 0},  // across the 32-bit clock's wrap
      {wrap - 16, 10000, 10000, 1},
      {500, 10000, half, 1},
      {500, 10000, wrap + 1000, 1},
      {wrap - 16, 10000, 3 * wrap + 1000, 1},
      // killed 2 ms after the pass read its now: just dead, not long dead
      {5000, 5000, -2, 0},
      {5000, 1, -2, 0},
      {wrap - 1, 5000, -2, 0},
      {wrap + 5000, 1, -2, 0},
  };
  for (const Case& k : cases) {
    c = std::make_shared<TestCharacter>(9, &orcInstance);
    fakeNow = k.death;
    c->setRespawnTime(k.respawnTime);
    c->setHealth(0);
    // A negative dead wraps in the cast and adds as a subtraction, so the tick's now lies 2 ms
    // before the death, as in 5000 - 2 = 4998. No respawn follows, even with a 1 ms respawn time.
    c->tick(k.death + static_cast<uint64_t>(k.dead));
    EXPECT_EQ(c->respawns, k.respawns) << k.death << " + " << k.dead << " of " << k.respawnTime;
  }
  // Alive: never.
  c = std::make_shared<TestCharacter>(9, &orcInstance);
  // With health untouched, even the largest 32-bit now brings no respawn.
  c->tick(0xFFFFFFFFu);
  EXPECT_EQ(c->respawns, 0);
}

// With respawn time 0 the character lies dead through daily ticks. Respawn time 5000 is then set,
// and the next tick respawns exactly when 5000 ms or more have passed since the death, even when
// that death lies more than 2^31 ms or several 2^32 wraps back.
TEST_F(CharacterTest, ARespawnTimeSetLongAfterTheDeathCountsFromTheDeath) {
  const uint64_t half = 0x80000000u, wrap = uint64_t{1} << 32, day = 86400000;
  const struct Case {
    uint64_t death;
    uint64_t later;  // ms dead, ticked daily, before the respawn time is set and the tick that follows
    int respawns;
  } cases[] = {
      {500, 4999, 0},
      {500, 5000, 1},
      {500, half + 60000, 1},
      {0xFFFFFFF0u, half + 60000, 1},
      {500, wrap + 1000, 1},
      {0xFFFFFFF0u, 3 * wrap + 1000, 1},
  };
  for (const Case& k : cases) {
    c = std::make_shared<TestCharacter>(9, &orcInstance);
    fakeNow = k.death;
    c->setRespawnTime(0);  // none while it lies dead
    c->setHealth(0);
    // day is 86400000 ms. For the 4999 and 5000 cases the loop does not run at all, so only the
    // final tick happens.
    for (uint64_t t = day; t < k.later; t += day) c->tick(k.death + t);
    c->setRespawnTime(5000);
    c->tick(k.death + k.later);
    EXPECT_EQ(c->respawns, k.respawns) << k.death << " + " << k.later;
  }
}

// Slots 0 to 15 raise one event each, in order: armour, melee, ranged, shield, helmet, amulet,
// rings 0 and 1, belt, then spells 0 to 6 in slots 9 to 15. Slots -1 and 16 raise nothing.
TEST_F(CharacterTest, EquipmentRaisesTheSlotsEvent) {
  jvx::DaedalusItem sword = item("ITMW_SWORD");
  const std::vector<std::string> want = {
      "onPlayerEquipArmor(9,ITMW_SWORD)",     "onPlayerEquipMeleeWeapon(9,ITMW_SWORD)",
      "onPlayerEquipRangedWeapon(9,ITMW_SWORD)", "onPlayerEquipShield(9,ITMW_SWORD)",
      "onPlayerEquipHelmet(9,ITMW_SWORD)",    "onPlayerEquipAmulet(9,ITMW_SWORD)",
      "onPlayerEquipRing(9,0,ITMW_SWORD)",    "onPlayerEquipRing(9,1,ITMW_SWORD)",
      "onPlayerEquipBelt(9,ITMW_SWORD)",      "onPlayerEquipSpell(9,0,ITMW_SWORD)",
      "onPlayerEquipSpell(9,1,ITMW_SWORD)",   "onPlayerEquipSpell(9,2,ITMW_SWORD)",
      "onPlayerEquipSpell(9,3,ITMW_SWORD)",   "onPlayerEquipSpell(9,4,ITMW_SWORD)",
      "onPlayerEquipSpell(9,5,ITMW_SWORD)",   "onPlayerEquipSpell(9,6,ITMW_SWORD)",
  };
  for (int slot = -1; slot <= 16; ++slot) c->equip(slot, &sword);
  EXPECT_EQ(events.seen, want);
  events.seen.clear();
  c->equip(0, &sword);     // the same item again
  c->unequip(16);          // out of range
  // Slot 12 is spell 3, so its unequip is reported with null as the item.
  c->unequip(12);
  c->unequip(12);          // already empty
  EXPECT_EQ(events.seen, (std::vector<std::string>{"onPlayerEquipSpell(9,3,null)"}));
  EXPECT_EQ(c->equipment[12], nullptr);
  EXPECT_EQ(c->equipment[0], &sword);
}

// playFaceAni(ani, layer) returns true only when it replaced another animation on the same layer,
// raising a stop and then a start. stopFaceAni returns false and raises nothing when that
// animation is not playing, as with 5 after 7 took layer 1.
TEST_F(CharacterTest, FaceAnimationsKeepOnePerLayer) {
  EXPECT_FALSE(c->playFaceAni(5, 1));
  EXPECT_TRUE(c->playFaceAni(7, 1));
  EXPECT_FALSE(c->stopFaceAni(5));
  EXPECT_FALSE(c->playFaceAni(5, 0));
  EXPECT_TRUE(c->stopFaceAni(5));
  // No registry: no names.
  EXPECT_EQ(events.seen, (std::vector<std::string>{
                             "onPlayerToggleFaceAni(9,null,1)", "onPlayerToggleFaceAni(9,null,0)",
                             "onPlayerToggleFaceAni(9,null,1)", "onPlayerToggleFaceAni(9,null,1)",
                             "onPlayerToggleFaceAni(9,null,0)"}));
  EXPECT_EQ(c->faceAnis, (std::map<int32_t, uint8_t>{{1, 7}}));
}

TEST_F(CharacterTest, FaceAnimationsOnTooManyLayersStopTheOneStartedLongestAgo) {
  const auto max = static_cast<int32_t>(NPC::kMaxFaceAniLayers);
  // Layers 0 to max - 1 are filled, each playing the animation numbered like its layer.
  for (int32_t layer = 0; layer < max; ++layer) c->playFaceAni(static_cast<uint8_t>(layer), layer);
  // Restarting a playing layer at the bound stops no other layer, and makes
  // it the newest.
  for (const int32_t restarted : {3, 0}) {
    events.seen.clear();
    // Replacing 3 with 53 and then 0 with 50 returns true, keeps the count at the bound and makes
    // these two layers the newest.
    EXPECT_TRUE(c->playFaceAni(static_cast<uint8_t>(50 + restarted), restarted));
    EXPECT_EQ(events.seen, (std::vector<std::string>{"onPlayerToggleFaceAni(9,null,0)",
                                                     "onPlayerToggleFaceAni(9,null,1)"}));
    EXPECT_EQ(c->faceAnis.size(), NPC::kMaxFaceAniLayers);
  }
  events.seen.clear();
  // Layer 1000 is new at the bound, so the oldest layer, 1, is stopped first. The call returns
  // false because nothing on layer 1000 was replaced.
  EXPECT_FALSE(c->playFaceAni(60, 1000));
  EXPECT_EQ(events.seen, (std::vector<std::string>{"onPlayerToggleFaceAni(9,null,0)",
                                                   "onPlayerToggleFaceAni(9,null,1)"}));
  EXPECT_FALSE(c->faceAnis.contains(1));  // layer 1 was the oldest
  EXPECT_EQ(c->faceAnis.at(0), 50);
  EXPECT_EQ(c->faceAnis.at(1000), 60);
  // Then 2, 4 to 7, and only then the restarted 3 and 0.
  for (const int32_t stopped : {2, 4, 5, 6, 7, 3, 0}) {
    // Each call uses a new layer, so each one evicts the oldest remaining layer in the order
    // listed.
    c->playFaceAni(61, 1001 + stopped);
    EXPECT_FALSE(c->faceAnis.contains(stopped));
    EXPECT_EQ(c->faceAnis.size(), NPC::kMaxFaceAniLayers);
  }
  // A client naming a new layer each time never grows the map beyond the bound.
  for (int32_t layer = 2000; layer < 12000; ++layer) c->playFaceAni(3, layer);
  EXPECT_EQ(c->faceAnis.size(), NPC::kMaxFaceAniLayers);
  EXPECT_EQ(c->faceAnis.begin()->first, 12000 - max);
  // Every remaining layer plays 3, yet stopping 3 removes only one of them.
  EXPECT_TRUE(c->stopFaceAni(3));
  EXPECT_EQ(c->faceAnis.size(), NPC::kMaxFaceAniLayers - 1);
}

TEST_F(CharacterTest, FaceAnimationEventsCarryTheRegistrysNames) {
  // With the loaded document, animation 0 on layer 1 is reported as S_ANGRY. Animation 200 has no
  // name and is reported as null after the named one is stopped.
  FaceAniRegistry registry;
  TiXmlDocument doc;
  doc.Parse("<faceani><ani name=\"S_ANGRY\" layer=\"1\"/></faceani>");
  ASSERT_TRUE(registry.load(doc));
  worldServices().faceAnis = &registry;
  c->playFaceAni(0, 1);
  c->playFaceAni(200, 1);
  EXPECT_EQ(events.seen, (std::vector<std::string>{"onPlayerToggleFaceAni(9,S_ANGRY,1)",
                                                   "onPlayerToggleFaceAni(9,S_ANGRY,0)",
                                                   "onPlayerToggleFaceAni(9,null,1)"}));
  // The registry is reached through the shared services object, so the pointer is cleared before
  // the local registry goes out of scope.
  worldServices().faceAnis = nullptr;
}

// Removing 3 moves the last overlay, 9, into its place, so the order becomes 9, 8 rather than 8,
// 9.
TEST_F(CharacterTest, OverlaysHaveNoDuplicatesAndRemoveBySwappingTheLast) {
  for (uint8_t o : {3, 8, 9}) EXPECT_TRUE(c->applyOverlay(o));
  EXPECT_FALSE(c->applyOverlay(8));
  EXPECT_TRUE(c->removeOverlay(3));
  EXPECT_FALSE(c->removeOverlay(3));
  EXPECT_EQ(c->overlays, (std::vector<uint8_t>{9, 8}));
}

// setInstance refuses null. With the orc it rebuilds body, head and textures from the instance,
// with 0x10003 becoming 3, while the last two visual fields keep 3 and 4. It resets fatness,
// scale, weapon mode, animation, overlays, equipment and talents without raising any event.
TEST_F(CharacterTest, InstanceSwitchResetsAllButTeethAndSkin) {
  jvx::DaedalusItem sword = item("ITMW_SWORD");
  EXPECT_FALSE(c->setInstance(nullptr));
  c->visual = {"A", "B", 1, 2, 3, 4};
  c->fatness = 2;
  c->scale = {2, 2, 2};
  c->weaponMode = 3;
  c->animation = 12;
  c->overlays = {1};
  c->equip(0, &sword);
  c->setTalent(9, 4);
  events.seen.clear();
  EXPECT_TRUE(c->setInstance(&orcInstance));
  EXPECT_EQ(c->visual, (CharacterVisual{"ORC_BODY", "ORC_HEAD", 3, 4, 3, 4}));
  EXPECT_EQ(c->fatness, 1.0f);
  EXPECT_EQ(c->scale.x, 1.0f);
  EXPECT_EQ(c->scale.z, 1.0f);
  EXPECT_EQ(c->weaponMode, 0);
  EXPECT_EQ(c->animation, -1);
  EXPECT_TRUE(c->overlays.empty());
  EXPECT_EQ(c->equipment[0], nullptr);
  EXPECT_EQ(c->attributes.talents[9], 0);
  EXPECT_EQ(c->attributes.talents[TALENT_1H], 30);
  EXPECT_TRUE(events.seen.empty());
}

// Even a difference of 0.0001 is stored, and a NaN component is stored too.
TEST_F(CharacterTest, ScaleStoresOnAnyDifference) {
  c->setScale({1, 1, 1.0001f});
  EXPECT_EQ(c->scale.z, 1.0001f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  c->setScale({nan, 1, 1});
  EXPECT_TRUE(std::isnan(c->scale.x));
}

// The damage is subtracted in 64 bits and the result is clamped to the range 0 through INT32_MAX.
// 100 - INT32_MIN is 2147483748, so it clamps to INT32_MAX. INT32_MAX - (-1) would overflow 32
// bits but also clamps to INT32_MAX, and 5 - 4 * INT32_MAX clamps to 0.
TEST(HealthAfterDamage, SixtyFourBitsClampedToTheRange) {
  struct Case {
    int32_t health;
    int64_t damage;
    int32_t want;
  } cases[] = {
      {100, 30, 70},
      {100, 130, 0},
      {100, -20, 120},  // negative damage heals
      {INT32_MAX, -1, INT32_MAX},
      {100, INT32_MIN, INT32_MAX},
      {0, INT32_MAX, 0},
      {5, static_cast<int64_t>(INT32_MAX) * 4, 0},
  };
  for (const auto& k : cases) EXPECT_EQ(healthAfterDamage(k.health, k.damage), k.want) << k.health << " - " << k.damage;
}

}  // namespace
