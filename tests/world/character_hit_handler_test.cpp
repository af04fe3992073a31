// Hits: who may report one, what scripts may change, the health that
// results and what the hit player's client is told.
#include <gtest/gtest.h>

#include <climits>
#include <optional>

#include "play_fixture.h"

using namespace worldtest;

namespace {

// Three joined players: a on slot 0, b on slot 1 and c on slot 2. The packets their joining
// produced are drained, so each test sees only what its hit sends.
class CharacterHitTest : public PlayWorld {
 protected:
  void SetUp() override {
    PlayWorld::SetUp();
    a = player(0);
    b = player(1);
    c = player(2);
    drain();
  }

  // Every hit carries attack context 42, which the context test expects to find on the attacker.
  PacketCharacterHitClient hit(int32_t attacker, int32_t target, int32_t damage) const {
    PacketCharacterHitClient h;
    h.attackerId = attacker;
    h.targetId = target;
    h.damage.damage = damage;
    h.damage.flags = DAMAGE_EDGE;
    h.damage.node = "BIP01 HEAD";
    h.attackContext = 42;
    return h;
  }

  // The kCharacterHit packets the slot received, decoded.
  std::vector<PacketCharacterHit> hitsTo(uint16_t slot) {
    // drain() takes every packet sent since the last drain, to any slot, so packets of other types
    // and to other slots are used up here as well.
    std::vector<PacketCharacterHit> out;
    for (const auto& bytes : packetsTo(drain(), slot, packets::kCharacterHit)) {
      PacketCharacterHit h;
      EXPECT_TRUE(packettest::decode(bytes, h));
      out.push_back(h);
    }
    return out;
  }

  std::shared_ptr<RemotePlayer> a, b, c;
};

// healthAfter is the health of the target, B. eventRaised means the first logged event is a damage
// event from attacker 0 on target 1.
struct HitCase {
  const char* name;
  int32_t attackerHealth;
  int32_t targetHealth;
  int32_t damage;
  bool cancel;
  std::optional<int32_t> scriptDamage;  // what onPlayerDamage sets
  int32_t healthAfter;
  bool packet;      // B receives kCharacterHit
  bool deadBit;
  bool eventRaised;
};

// Worked rows: for lethal, 40 - 50 stops at 0 and sets the dead bit. For negative heals, 40 -
// (-15) gives 55. For INT32_MIN, 40 - INT32_MIN would exceed int32, so the health stops at
// INT32_MAX. A dead attacker raises nothing, while a dead target raises the event but gets no
// packet.
TEST_F(CharacterHitTest, TheHitTable) {
  const HitCase cases[] = {
      {"plain", 40, 40, 10, false, {}, 30, true, false, true},
      {"lethal", 40, 40, 50, false, {}, 0, true, true, true},
      {"dead attacker", 0, 40, 10, false, {}, 40, false, false, false},
      {"dead target", 40, 0, 10, false, {}, 0, false, false, true},
      {"cancelled", 40, 40, 10, true, {}, 40, false, false, true},
      {"damage set to 0", 40, 40, 10, false, 0, 40, false, false, true},
      {"damage raised", 40, 40, 10, false, 100, 0, true, true, true},
      {"negative heals", 40, 40, -15, false, {}, 55, true, false, true},
      {"INT32_MIN", 40, 40, INT32_MIN, false, {}, INT32_MAX, true, false, true},
  };
  for (const HitCase& k : cases) {
    SCOPED_TRACE(k.name);
    a->attributes.health = k.attackerHealth;
    b->attributes.health = k.targetHealth;
    play.log.clear();
    // Answering true to the damage event cancels the hit, as the cancelled row shows: health stays
    // at 40 and no packet goes out.
    play.answer = [&](const std::string& e) { return k.cancel && e == "damage"; };
    play.onDamage = [&](DamageDescription& d) {
      if (k.scriptDamage) d.damage = *k.scriptDamage;
    };
    receive(0, hit(0, 1, k.damage));
    EXPECT_EQ(b->attributes.health, k.healthAfter);
    EXPECT_EQ(!play.log.empty() && play.log[0].rfind("damage(1,0,", 0) == 0, k.eventRaised);
    const auto hits = hitsTo(1);
    ASSERT_EQ(hits.size(), k.packet ? 1u : 0u);
    EXPECT_TRUE(hitsTo(0).empty());
    if (!k.packet) continue;
    EXPECT_EQ(hits[0].attackerId, 0);
    EXPECT_TRUE(hits[0].attackerIsPlayer);
    EXPECT_EQ(hits[0].targetDead, k.deadBit);
    // The packet carries the damage the script set, if it set one, and otherwise the client's.
    EXPECT_EQ(hits[0].damage.damage, k.scriptDamage.value_or(k.damage));
    EXPECT_EQ(hits[0].damage.node, "BIP01 HEAD");
    EXPECT_EQ(hits[0].damage.flags, DAMAGE_EDGE);
  }
}

TEST_F(CharacterHitTest, ADeathNamesTheAttackerAndClearsTheLastAttacker) {
  // The log runs: damage, then health from 40 to 0, then a death of 1 naming 0. After the death
  // the last attacker is -1 again.
  receive(0, hit(-1, 1, 40));  // -1: the sender
  EXPECT_EQ(play.log, (std::vector<std::string>{"damage(1,0,40,)", "health(1,40,0)", "dead(1,0)"}));
  EXPECT_EQ(b->lastAttacker, -1);
}

TEST_F(CharacterHitTest, OnlyAClientTakingPartMayReportAHit) {
  auto orc = npc();
  auto hostless = npc();
  orc->host = b;
  orc->hasHost = 1;
  struct Case {
    uint16_t sender;
    int32_t attacker;
    int32_t target;
    bool applied;
  };
  // The orc is hosted by b on slot 1, so b may report hits the orc deals or takes and slot 2 may
  // not. Slot 6 has no player, so its report is dropped.
  const Case cases[] = {
      {0, 0, 1, true},             // the attacker
      {1, 0, 1, true},             // the target
      {2, 0, 1, false},            // a stranger
      {2, -1, 1, true},            // -1 names the sender as the attacker
      {1, orc->id, 0, true},       // the host of the attacking NPC
      {1, 0, orc->id, true},       // the host of the target NPC
      {2, orc->id, 0, false},      // not the host
      {2, hostless->id, 0, false}, // nobody hosts it
      {6, 0, 1, false},            // no player on the connection
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.sender << ": " << k.attacker << " hits " << k.target);
    // Every character goes back to 40 each round, so a health of 35 tells an applied 5-point hit
    // from a refused one.
    for (auto& p : {a, b, c}) p->attributes.health = 40;
    orc->attributes.health = 40;
    hostless->attributes.health = 40;
    play.log.clear();
    receive(k.sender, hit(k.attacker, k.target, 5));
    auto target = CharacterManager::instance().get(k.target);
    EXPECT_EQ(target->attributes.health, k.applied ? 35 : 40);
    EXPECT_EQ(play.log.empty(), !k.applied);
  }
}

// The handler cancels every event, yet the context is already 42 while onPlayerDamage runs.
// Afterwards the second entry is -1.
TEST_F(CharacterHitTest, TheAttackersContextIsSetEvenWhenTheHitIsCancelled) {
  a->context = {7, 8};
  int32_t insideEvent = 0;
  play.onDamage = [&](DamageDescription&) { insideEvent = a->context[RemotePlayer::DAMAGE_CTX]; };
  play.answer = [](const std::string&) { return true; };
  receive(0, hit(0, 1, 5));
  EXPECT_EQ(insideEvent, 42);
  EXPECT_EQ(a->context, (std::array<int32_t, 2>{42, -1}));
}

TEST_F(CharacterHitTest, TheItemInstanceNameIsLookedUp) {
  auto h = hit(0, 1, 5);
  // Instance 10 puts ITMW_SWORD into the damage event, while 50 gives an empty name. Both hits
  // apply, taking health from 40 to 35 to 30.
  h.damage.itemInstance = 10;
  receive(0, h);
  h.damage.itemInstance = 50;  // an NPC record
  receive(0, h);
  EXPECT_EQ(play.log, (std::vector<std::string>{"damage(1,0,5,ITMW_SWORD)", "health(1,40,35)",
                                                "damage(1,0,5,)", "health(1,35,30)"}));
}

TEST_F(CharacterHitTest, AHitNpcTracksItsHealthAndNobodyGetsAPacket) {
  auto orc = npc();
  receive(0, hit(0, orc->id, 15));
  EXPECT_EQ(orc->attributes.health, 25);
  // The NPC's health goes 40 - 15 = 25 and the change is recorded in its sync mask; no packet is
  // sent for it.
  EXPECT_NE(orc->sync.changeMask, 0u);
  EXPECT_TRUE(drain().empty());
}

TEST_F(CharacterHitTest, ADamageHandlerThatRemovesBothCharactersEndsTheHit) {
  play.answer = [&](const std::string& e) {
    CharacterManager::instance().remove(0);
    CharacterManager::instance().remove(1);
    return false;
  };
  receive(0, hit(0, 1, 5));
  // With both characters removed during the damage event, no health event is raised and no packet
  // is sent.
  EXPECT_EQ(play.log, std::vector<std::string>{"damage(1,0,5,)"});
  EXPECT_TRUE(drain().empty());
}

TEST_F(CharacterHitTest, AHandlerThatRemovesTheTargetEndsTheHit) {
  play.answer = [&](const std::string& e) {
    if (e == "health") CharacterManager::instance().remove(1);
    return false;
  };
  receive(0, hit(0, 1, 5));
  // The health was already applied when the health handler removed the target, but no hit packet
  // follows.
  EXPECT_EQ(b->attributes.health, 35);
  EXPECT_TRUE(hitsTo(1).empty());
}

}  // namespace
