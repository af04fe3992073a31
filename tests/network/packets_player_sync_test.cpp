// Player sync and action records.
#include <gtest/gtest.h>

#include "network/packets/player_sync_packets.h"
#include "packets_test_util.h"

using namespace packettest;

namespace {

// Builds a living player's client sync with every optional value already filled in, so the flags
// alone decide which optional fields get written; the tests below change only the flags.
PacketPlayerSyncClient alive(uint16_t flags) {
  PacketPlayerSyncClient p;
  p.healthGeneration = 1;
  p.body.syncGeneration = 2;
  p.body.flags = flags;
  p.body.position = {10.0f, 20.0f, -30.0f};
  p.body.angle = 90.0f;
  p.body.syncState = 3;
  p.body.weaponMode = 4;
  p.body.health = 100;
  p.body.mana = 50;
  p.body.focusId = 7;
  p.body.opaque8 = -1.0f;
  p.body.opaque4 = {0.0f, 1.0f};
  p.body.opaque5 = {1.0f, 0.0f};
  return p;
}

// Compares whole encoded packets with fixed expected bytes, then checks how many bytes each
// optional sync field adds to the fixed part.
TEST(PlayerSyncPackets, GoldenVectors) {
  // Only the generations and flags are set: with the dead bit the record ends after the flags,
  // which is why its expected packet is five bytes long.
  PacketPlayerSyncClient dead;
  dead.healthGeneration = 1;
  dead.body.syncGeneration = 2;
  dead.body.flags = PlayerSyncBody::kDead | (3u << PlayerSyncBody::kWaterLevelShift);

  // No mask bit is set, so no slot or item field follows the fixed part of the equipment record.
  PacketPlayerEquipment noSlots;
  noSlots.furtherId = -1;

  PacketPlayerWeapon draw;
  draw.playerId = 0;
  draw.code = PacketPlayerWeapon::drawCode(5);
  PacketPlayerWeapon putAway;
  putAway.playerId = 0;
  putAway.code = PacketPlayerWeapon::kPutAway;
  PacketPlayerSpell ready;
  ready.playerId = 0;
  ready.code = PacketPlayerSpell::readyCode(3);
  ready.value = 0x01020304;
  PacketPlayerSpell unready;
  unready.playerId = 0;
  unready.code = PacketPlayerSpell::kUnready;
  unready.value = 99;

  PacketPlayerFaceAniRelay face;
  face.characterId = 2;
  face.body = {4, 0x10, true};

  PacketPlayerAniId ani;
  ani.playerId = 1;
  ani.aniId = -1;

  // Each case carries a label so that a failing comparison names the record it came from.
  struct Case {
    const char* what;
    Bytes got, want;
  };
  const Case cases[] = {
      {"dead sync", encode(dead), hex("99 01 02 0C 01")},
      {"equipment, mask 0", encode(noSlots), hex("9D 00 00 00 00 00 00 00 00")},
      {"draw weapon mode 5", encode(draw), hex("94 01 00 00 00 0A")},
      {"put the weapon away", encode(putAway), hex("94 01 00 00 00 01")},
      {"ready spell 3", encode(ready), hex("95 01 00 00 00 07 01 02 03 04")},
      {"unready", encode(unready), hex("95 01 00 00 00 00")},
      {"relayed face animation", encode(face), bits("10011111 00000011 00000000 00000000 00000000 00000100"
                                                   "00000000 00000000 00000000 00010000 1")},
      {"animation id -1", encode(ani), hex("9E 02 00 00 00 00 00")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  // Sizes: flags 0 is 29 bytes; each optional field adds its bytes.
  EXPECT_EQ(encode(alive(0)).size(), 29u);
  // Worked sizes against the 29-byte base: the focus id adds 4 bytes, opaque8 adds 2 bytes, and
  // each opaque pair adds 4 bytes.
  EXPECT_EQ(encode(alive(PlayerSyncBody::kFocus)).size(), 33u);
  EXPECT_EQ(encode(alive(PlayerSyncBody::kOpaque8)).size(), 31u);
  EXPECT_EQ(encode(alive(PlayerSyncBody::kOpaquePair4)).size(), 33u);
  EXPECT_EQ(encode(alive(PlayerSyncBody::kOpaquePair5)).size(), 33u);
}

// Sets all four optional bits plus water level 2, then checks that the optional values follow the
// 29-byte fixed part in the order focus, opaque8, pair4, pair5.
TEST(PlayerSyncPackets, SyncOptionalFieldsFollowInTheOrderOfBits7845) {
  PacketPlayerSyncClient p = alive(PlayerSyncBody::kFocus | PlayerSyncBody::kOpaque8 | PlayerSyncBody::kOpaquePair4 |
                                   PlayerSyncBody::kOpaquePair5 | (2u << PlayerSyncBody::kWaterLevelShift));
  Bytes b = encode(p);
  // 29 + 4 + 2 + 4 + 4 = 43 bytes.
  ASSERT_EQ(b.size(), 29u + 4 + 2 + 4 + 4);
  EXPECT_EQ(Bytes(b.begin() + 29, b.end()), hex("08 00 00 00  00 00  00 00 FF FF  FF FF 00 00"));
  PacketPlayerSyncClient back = expectRoundTrip(p);
  // The water level is not a field of its own; it is read back out of the flags.
  EXPECT_EQ(back.body.waterLevel(), 2);
  EXPECT_EQ(back.body.focusId, 7);
  EXPECT_EQ(back.body.opaque4[1], 1.0f);
  // Every shorter copy must fail, so no optional field can be dropped without the read noticing.
  expectCutFails(p);

  // A dead player's packet is complete after the flags; more bytes are ignored.
  PacketPlayerSyncClient dead;
  // The dead bit ends the record after the flags, and the two trailing bytes must not make the
  // read fail.
  ASSERT_TRUE(decode(hex("99 01 02 00 01 FF FF"), dead));
  EXPECT_TRUE(dead.body.dead());

  // The server's copy: sender id, divisor, then the client's bytes from the
  // sync generation on.
  PacketPlayerSync relay;
  relay.senderId = 4;
  relay.rateDivisor = 3;
  // The relay gets the same body as the client packet, so the relay's tail can be compared byte
  // for byte with the client's.
  relay.body = p.body;
  Bytes r = encode(relay);
  Bytes client = encode(p);
  // Six header bytes replace the client's first two bytes, which come before the sync generation,
  // so the relay is 4 bytes longer than the client packet.
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 6), hex("99 05 00 00 00 03"));
  EXPECT_EQ(Bytes(r.begin() + 6, r.end()), Bytes(client.begin() + 2, client.end()));
  expectStrict(relay);
}

TEST(PlayerSyncPackets, EachOptionalFieldAlone) {
  constexpr uint64_t kOptional =
      PlayerSyncBody::kFocus | PlayerSyncBody::kOpaque8 | PlayerSyncBody::kOpaquePair4 | PlayerSyncBody::kOpaquePair5;
  expectEachBitAlone(alive(0), kOptional, [](PacketPlayerSyncClient& p, uint64_t bit) {
    // Assigning the flags replaces them entirely, which also clears the water level, so each pass
    // carries exactly one optional field.
    p.body.flags = static_cast<uint16_t>(bit);
  });
  PacketPlayerSync relay;
  relay.body = alive(0).body;
  // The relay shares the same body, so its optional fields are checked one by one in the same way.
  expectEachBitAlone(relay, kOptional, [](PacketPlayerSync& p, uint64_t bit) { p.body.flags = static_cast<uint16_t>(bit); });

  // Each value lands in its own field.
  PacketPlayerSyncClient focus = expectRoundTrip(alive(PlayerSyncBody::kFocus));
  EXPECT_EQ(focus.body.focusId, 7);
  // A field whose flag is clear is not copied over: opaque8 reads back as 0 even though alive()
  // set it to -1.
  EXPECT_EQ(focus.body.opaque8, 0.0f);
  PacketPlayerSyncClient pair5 = expectRoundTrip(alive(PlayerSyncBody::kOpaquePair5));
  EXPECT_EQ(pair5.body.opaque5[0], 1.0f);
  EXPECT_EQ(pair5.body.opaque4[1], 0.0f);
  // The focus flag was clear, so focusId reads back as -1 and not as the 7 that alive() set.
  EXPECT_EQ(pair5.body.focusId, -1);

  // A focus id cut short is no focus at all: the read fails.
  const Bytes withFocus = encode(alive(PlayerSyncBody::kFocus));
  // n runs from size-3 to size-1, so each copy loses 1 to 3 bytes of the trailing four-byte focus
  // id; each cut must fail rather than yield a partial id.
  for (size_t n = withFocus.size() - 3; n < withFocus.size(); ++n) {
    PacketPlayerSyncClient cut;
    EXPECT_FALSE(decode(Bytes(withFocus.begin(), withFocus.begin() + static_cast<std::ptrdiff_t>(n)), cut)) << n;
  }
}

TEST(PlayerSyncPackets, EquipmentFieldsEachAlone) {
  PacketPlayerEquipment eq;
  eq.furtherId = 4;
  // Every slot gets its own values, so a value read into the wrong slot would show up as a
  // mismatch.
  for (int i = 0; i < 16; ++i) eq.slots[i] = {100 + i, 0x01000000u + i};
  eq.spellItem = 20;
  eq.leftHandItem = 21;
  eq.rightHandItem = 22;
  // 0x7FFFF covers bits 0 through 18, giving 19 records that each carry one field.
  expectEachBitAlone(eq, 0x7FFFF, [](PacketPlayerEquipment& p, uint64_t bit) { p.mask = static_cast<uint32_t>(bit); });

  expectEachHandAlone(eq, PacketPlayerEquipment::kLeftHandItem, PacketPlayerEquipment::kRightHandItem);
}

TEST(PlayerSyncPackets, TextsOverTheirLimitAreCutWhenRead) {
  PacketPlayerChangeWorld world;
  world.world = "W";
  world.secondName = "S";
  // World names are held to 32 characters and teleport targets to 64; the helper swaps in an
  // over-long text and checks that the read cuts it.
  expectTextCutWhenRead(world, [](PacketPlayerChangeWorld& p) -> std::string& { return p.world; }, 32);
  expectTextCutWhenRead(world, [](PacketPlayerChangeWorld& p) -> std::string& { return p.secondName; }, 32);
  expectTextCutWhenRead(PacketPlayerTeleportClient{}, [](PacketPlayerTeleportClient& p) -> std::string& { return p.target; }, 64);
  expectTextCutWhenRead(PacketPlayerTeleport{}, [](PacketPlayerTeleport& p) -> std::string& { return p.body.target; }, 64);
}

TEST(PlayerSyncPackets, RoundTripsAndCuts) {
  PacketPlayerCamera camera;
  camera.syncGeneration = 5;
  camera.position = {1, 2, 3};
  expectStrict(camera);

  PacketPlayerEquipment eq;
  // Slots 0 and 15 are the two ends of the slot range.
  eq.mask = PacketPlayerEquipment::slotBit(0) | PacketPlayerEquipment::slotBit(15) | PacketPlayerEquipment::kSpellItem |
            PacketPlayerEquipment::kLeftHandItem | PacketPlayerEquipment::kRightHandItem;
  // -1 and 0xFFFFFFFF check the signed and unsigned extremes of a slot.
  eq.slots[0] = {-1, 9};
  eq.slots[15] = {300, 0xFFFFFFFF};
  eq.spellItem = 1;
  eq.leftHandItem = -1;
  eq.rightHandItem = 2;
  PacketPlayerEquipment eqBack = expectRoundTrip(eq);
  EXPECT_EQ(eqBack.slots[15], eq.slots[15]);
  EXPECT_EQ(eqBack.slots[0], eq.slots[0]);
  // Cut failures are checked separately here, because expectRoundTrip was called directly to get
  // the record back.
  expectCutFails(eq);

  PacketPlayerAniId ani;
  ani.aniId = 1234;
  expectStrict(ani);

  PacketPlayerFaceAni face{3, 77, false};
  expectStrict(face);

  PacketPlayerShoot shoot;
  shoot.characterId = 2;
  shoot.body.position = {5, 6, 7};
  shoot.body.munition = 88;
  expectStrict(shoot);
  expectStrict(shoot.body);

  PacketPlayerChangeWorld world;
  world.world = "OLDWORLD\\OLDWORLD.ZEN";
  world.secondName = "START";
  expectStrict(world);

  PacketPlayerOverlay overlay{9, true};
  expectStrict(overlay);

  PacketPlayerUseMob mob;
  mob.characterId = 1;
  mob.body = {0, 1, {1, 2, 3}};
  expectStrict(mob);

  PacketPlayerTeleport tp;
  tp.characterId = 1;
  tp.body.type = 2;
  // The writer is given 70 characters and the reader keeps 64; that is why expectStrict is run on
  // the decoded copy and not on tp.
  tp.body.target = std::string(70, 'w');
  PacketPlayerTeleport tpBack;
  ASSERT_TRUE(decode(encode(tp), tpBack));
  EXPECT_EQ(tpBack.body.target, std::string(64, 'w'));
  expectStrict(tpBack);

  PacketPlayerSpell spell;
  spell.code = PacketPlayerSpell::readyCode(7);
  spell.value = 5;
  expectStrict(spell);
  PacketPlayerWeapon weapon;
  expectStrict(weapon);
}

// The target is read only when all of its bytes are present; otherwise the packet decodes as a
// cast without a target.
TEST(PlayerSyncPackets, MagicCastTargetIsOptional) {
  PacketPlayerMagicCastClient withTarget;
  withTarget.castValue = 0xAABBCCDD;
  withTarget.hasTarget = true;
  withTarget.target = {1, 2, 3};
  PacketPlayerMagicCastClient back = expectRoundTrip(withTarget);
  EXPECT_TRUE(back.hasTarget);

  Bytes full = encode(withTarget);
  // Cut after the be32, or in the middle of the floats: a cast without target.
  for (size_t n : {size_t{5}, size_t{9}, size_t{16}}) {
    PacketPlayerMagicCastClient cut;
    // Each of these cut lengths still holds the whole be32, so the read succeeds.
    ASSERT_TRUE(decode(Bytes(full.begin(), full.begin() + n), cut)) << n;
    EXPECT_FALSE(cut.hasTarget) << n;
    EXPECT_EQ(cut.castValue, 0xAABBCCDDu);
  }
  // Before the be32 is complete, the read fails.
  PacketPlayerMagicCastClient shortCast;
  // Four bytes are the id plus only three bytes of the be32, so the read fails.
  EXPECT_FALSE(decode(Bytes(full.begin(), full.begin() + 4), shortCast));

  PacketPlayerMagicCast out;
  out.characterId = 3;
  out.body.castValue = 1;
  // The outgoing cast puts the character id in front of the client's cast body.
  EXPECT_EQ(encode(out), hex("A9 04 00 00 00 00 00 00 01"));
  out.body.hasTarget = true;
  EXPECT_TRUE(expectRoundTrip(out).body.hasTarget);
}

}  // namespace
