// Player spawn, state and respawn records.
#include <gtest/gtest.h>

#include "network/packets/player_state_packets.h"
#include "packets_test_util.h"

using namespace packettest;

namespace {

// Appends b to the copy of a. It lets the spawn vector be written as a header followed by a run of
// zero bytes.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Sets every head field that the default spawn vector spells out. aniId -1 goes out as zero under
// the plus-one id shift.
PacketPlayerSpawn defaultSpawn() {
  PacketPlayerSpawn p;  // only the collision bit
  p.head.syncGeneration = 1;
  p.head.characterId = 0;
  p.head.instance = 0;
  p.head.health = 40;
  p.head.mana = 10;
  p.head.position = {0, 0, 0};
  p.head.angle = 0;
  p.head.weaponMode = 0;
  p.head.aniId = -1;
  return p;
}

TEST(PlayerStatePackets, GoldenVectors) {
  PacketPlayerState emptied;
  emptied.characterId = 1;
  // slotBit(2) is bit 34 of the 48-bit mask, the 04 in its second byte. After the generation byte,
  // slot -1 goes as 00 00 00, then the two zero list counts.
  emptied.mask = PacketPlayerState::slotBit(2);
  emptied.slots[2] = -1;

  PacketPlayerState collisionOff;
  collisionOff.characterId = 1;
  // With bit 15 alone the mask is 00 00 00 00 80 00. Only the generation byte and the two list
  // counts follow, all zero, so collision adds no value byte.
  collisionOff.mask = PacketPlayerState::kCollisionChanged;

  PacketPlayerState bits0and32;
  bits0and32.characterId = 1;
  // kInstance is bit 0 and slotBit(0) is bit 32, so the big-endian mask reads 00 01 00 00 00 01.
  // Instance 0 and slot 0 then each follow as 01 00 00.
  bits0and32.mask = PacketPlayerState::kInstance | PacketPlayerState::slotBit(0);
  bits0and32.instance = 0;
  bits0and32.slots[0] = 0;

  PacketPlayerRespawn respawn;
  respawn.syncGeneration = 7;

  struct Case {
    const char* what;
    Bytes got, want;
  };
  // In the default vector, mask 00 00 80 00 is the collision bit 15 and the generation is 01.
  // Character id 0 goes as 01 00 00 00 and instance 0 as 01 00 00. Health 40 is 28 00 00 00 and
  // mana 10 is 0A 00 00 00.
  const Case cases[] = {
      {"default spawn",
       encode(defaultSpawn()),
       // then position, angle, weapon mode, animation and both list counts: 19 zero bytes
       concat(hex("98 00 00 80 00 01 01 00 00 00 01 00 00 28 00 00 00 0A 00 00 00"), Bytes(19, 0))},
      {"slot 2 emptied", encode(emptied), hex("9A 02 00 00 00 00 04 00 00 00 00 00 00 00 00 00 00")},
      {"collision off", encode(collisionOff), hex("9A 02 00 00 00 00 00 00 00 80 00 00 00 00")},
      {"be48 bits 0 and 32", encode(bits0and32), hex("9A 02 00 00 00 00 01 00 00 00 01 00 01 00 00 01 00 00 00 00")},
      {"respawn", encode(respawn), hex("9B 07")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_EQ(encode(defaultSpawn()).size(), 40u);
}

// Every field holds a value; the mask sends them all.
PacketPlayerSpawn fullSpawn() {
  PacketPlayerSpawn p = defaultSpawn();
  p.mask = 0xFFFFFFFFu;
  p.attributes.maxHealth = 400;
  p.attributes.maxMana = 50;
  p.attributes.strength = 30;
  p.attributes.dexterity = 20;
  p.attributes.magicLevel = 6;
  p.attributes.skills = {1, 2, 3, 4};
  p.attributes.scale = {1.5f, 0.5f, 2.0f};
  p.attributes.fatness = 2.0f;  // not exact through q16: compared by re-encoding
  p.attributes.visual = {"HUM_BODY_NAKED0", "HUM_HEAD_BALD", 1, 2, 3, 4};
  p.spellItem = 10;
  p.leftHandItem = 11;
  p.rightHandItem = 12;
  for (int i = 0; i < kEquipmentSlots; ++i) p.slots[i] = 100 + i;
  p.overlays = {5, 1, 3};   // application order is kept
  p.faceAnis = {1, 2, 9};
  return p;
}

TEST(PlayerStatePackets, SpawnRoundTripsEveryMaskBit) {
  const PacketPlayerSpawn p = fullSpawn();
  PacketPlayerSpawn back = expectRoundTrip(p);
  EXPECT_EQ(back.overlays, p.overlays);
  EXPECT_EQ(back.slots, p.slots);
  EXPECT_EQ(back.attributes.visual, p.attributes.visual);
  EXPECT_EQ(back.attributes.skills, p.attributes.skills);
  EXPECT_EQ(back.rightHandItem, 12);
  expectCutFails(p);

  // Fields of clear bits are not sent, whatever the record holds.
  PacketPlayerSpawn sparse = defaultSpawn();
  // Only slot 15 and strength are set, so slot 0 and maxHealth are not sent even though the record
  // holds values for them.
  sparse.mask = PacketPlayerSpawn::slotBit(15) | CharacterAttributesWire::kStrength;
  sparse.attributes.strength = 99;
  sparse.attributes.maxHealth = 12345;
  sparse.slots[15] = 7;
  sparse.slots[0] = 8;
  PacketPlayerSpawn sparseBack = expectRoundTrip(sparse);
  EXPECT_EQ(sparseBack.attributes.strength, 99);
  EXPECT_EQ(sparseBack.attributes.maxHealth, 0);
  EXPECT_EQ(sparseBack.slots[15], 7);
  // A slot that is not sent decodes as -1, not the 8 the writer held.
  EXPECT_EQ(sparseBack.slots[0], -1);
  // The default 40 bytes, plus four for strength and three for slot 15.
  EXPECT_EQ(encode(sparse).size(), 40u + 4 + 3);
}

PacketPlayerState fullState() {
  PacketPlayerState p;
  p.characterId = 3;
  p.mask = PacketPlayerState::kMaskBits;
  p.syncGeneration = 4;
  p.instance = 77;
  p.attributes.maxHealth = 1;
  p.attributes.maxMana = 2;
  p.attributes.strength = 3;
  p.attributes.dexterity = 4;
  p.attributes.magicLevel = 5;
  p.attributes.skills = {6, 7, 8, 9};
  p.attributes.scale = {0.25f, 1.0f, 3.0f};
  p.attributes.fatness = 0.5f;
  p.attributes.visual = {"A", "B", 1, 2, 3, 4};
  p.spellItem = -1;
  p.leftHandItem = 5;
  p.rightHandItem = 6;
  // i % 3 - 1 cycles through -1, 0 and 1, so both empty and filled slots are covered.
  for (int i = 0; i < kEquipmentSlots; ++i) p.slots[i] = i % 3 - 1;
  p.overlayChanges = {{1, true}, {4, false}};
  p.faceAniChanges = {{2, false}};
  return p;
}

TEST(PlayerStatePackets, StateRoundTripsEveryMaskBit) {
  const PacketPlayerState p = fullState();
  PacketPlayerState back = expectRoundTrip(p);
  EXPECT_EQ(back.instance, 77);
  EXPECT_EQ(back.attributes.magicLevel, 5);
  EXPECT_EQ(back.attributes.visual, p.attributes.visual);
  EXPECT_EQ(back.slots, p.slots);
  EXPECT_EQ(back.overlayChanges, p.overlayChanges);
  EXPECT_EQ(back.faceAniChanges, p.faceAniChanges);
  expectCutFails(p);

  // Bits above 47 never reach the wire; bits 20 to 31 go as given and
  // announce no field.
  PacketPlayerState wide;
  wide.mask = (1ull << 50) | (1ull << 20) | (1ull << 31);
  // Bit 31 becomes the 80 and bit 20 the 10 in the third and fourth mask bytes. The generation and
  // two list counts follow as zeros.
  EXPECT_EQ(encode(wide), hex("9A 00 00 00 00 00 00 80 10 00 00 00 00 00"));
  EXPECT_EQ(expectRoundTrip(wide).mask, (1ull << 20) | (1ull << 31));
}

TEST(PlayerStatePackets, EachMaskBitAlone) {
  expectEachBitAlone(fullSpawn(), 0xFFFFFFFFu, [](PacketPlayerSpawn& p, uint64_t bit) { p.mask = static_cast<uint32_t>(bit); });
  // The state mask takes the bit unchanged, while the spawn mask is cast to 32 bits.
  expectEachBitAlone(fullState(), PacketPlayerState::kMaskBits, [](PacketPlayerState& p, uint64_t bit) { p.mask = bit; });

  expectEachHandAlone(fullSpawn(), PacketPlayerSpawn::kLeftHandItem, PacketPlayerSpawn::kRightHandItem);
  expectEachHandAlone(fullState(), PacketPlayerState::kLeftHandItem, PacketPlayerState::kRightHandItem);
}

TEST(PlayerStatePackets, VisualTextsOverTheirLimitAreCutWhenRead) {
  PacketPlayerSpawn spawn = fullSpawn();
  spawn.mask = CharacterAttributesWire::kVisual;
  expectTextCutWhenRead(spawn, [](PacketPlayerSpawn& p) -> std::string& { return p.attributes.visual.bodyModel; }, 32);
  expectTextCutWhenRead(spawn, [](PacketPlayerSpawn& p) -> std::string& { return p.attributes.visual.headModel; }, 32);
  PacketPlayerState state = fullState();
  // The state already has every mask bit set, so its body model text is sent without narrowing the
  // mask.
  expectTextCutWhenRead(state, [](PacketPlayerState& p) -> std::string& { return p.attributes.visual.bodyModel; }, 32);
}

TEST(PlayerStatePackets, ChangeListsPutEachBitBeforeItsByte) {
  PacketPlayerState p;
  p.characterId = -1;
  p.mask = PacketPlayerState::kOverlayChanges;
  p.overlayChanges = {{3, true}};
  // id32, be48, generation, then count 1, bit 1, byte 03, then count 0.
  EXPECT_EQ(encode(p), bits("10011010 00000000 00000000 00000000 00000000"
                            "00000000 00000000 00000000 00000000 00100000 00000000"
                            "00000000 00000001 1 00000011 00000000"));
}

}  // namespace
