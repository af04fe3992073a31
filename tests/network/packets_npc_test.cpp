// NPC records and the action encodings.
#include <gtest/gtest.h>

#include <string>

#include "network/packets/npc_packets.h"
#include "packets_test_util.h"

using namespace packettest;

namespace {

TEST(NpcPackets, GoldenVectors) {
  PacketNPCActions clear;
  clear.npcId = 32;
  clear.firstActionId = 7;
  // Clear queue is a bodiless action of type 0. In the vector it is just 00 00, after the
  // big-endian first action id 00 00 00 07.
  clear.addClearQueue();

  PacketNPCActions script;
  script.npcId = 32;
  script.firstActionId = 0;
  NetStream body;
  // The three bits 101 pad to a single body byte, A0.
  body.writeUInt(0b101, 3);
  // In the vector the type is 1A, which is kNpcFirstScriptAction + 2. It is followed by the
  // big-endian body length 00 01 and then the padded body.
  ASSERT_TRUE(script.addScriptAction(kNpcFirstScriptAction + 2, body));

  PacketNPCState healthOnly;
  healthOnly.npcId = 40;
  // The state mask is three big-endian bytes, so kHealth alone is 00 01 00. The generation byte
  // follows, then health 300 as 2C 01 00 00.
  healthOnly.mask = PacketNPCState::kHealth;
  healthOnly.syncGeneration = 1;
  healthOnly.health = 300;

  PacketNPCState healthAndStrength = healthOnly;
  healthAndStrength.mask |= PacketNPCState::kStrength;
  // With strength the mask becomes 00 01 02. Health is still written before strength, even though
  // strength has the lower bit.
  healthAndStrength.attributes.strength = 20;

  PacketNPCHost host;
  host.npcId = 40;
  // The host flag is a single bit after the shifted npc id, where 40 becomes 0x29.
  host.isHost = true;

  struct Case {
    const char* what;
    Bytes got, want;
  };
  const Case cases[] = {
      {"clear queue only", encode(clear), hex("AD 21 00 00 00 00 00 00 07 00 00")},
      {"script action of 3 bits", encode(script), hex("AD 21 00 00 00 00 00 00 00 1A 00 00 01 A0")},
      {"health only", encode(healthOnly), hex("B0 29 00 00 00 00 01 00 01 2C 01 00 00")},
      {"health before strength", encode(healthAndStrength), hex("B0 29 00 00 00 00 01 02 01 2C 01 00 00 14 00 00 00")},
      {"host", encode(host), bits("10110001 00101001 00000000 00000000 00000000 1")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // The 11 bytes are 1 id byte, 4 npc id bytes, 4 first-action-id bytes and the 2-byte clear-queue
  // type.
  EXPECT_EQ(encode(clear).size(), 11u);
}

TEST(NpcPackets, EveryActionBodyAndTheUseMobLimit) {
  PacketNPCActions p;
  p.npcId = 33;
  // The largest int32 shows the first action id as four big-endian bytes, 7F FF FF FF.
  p.firstActionId = 2147483647;
  p.addApplyOverlay(1);
  p.addRemoveOverlay(2);
  p.addPlayAni(3);
  p.addStopAni(-1);
  p.addFadeOutAni(5);
  p.addPlayFaceAni(6);
  p.addStopFaceAni(7);
  p.addEquipItem(0x123456, 2);
  p.addUnequipItem(9);
  p.addWeaponMode(1);
  p.addDrawWeapon(2);
  p.addRemoveWeapon();
  p.addUseItem(10);
  p.addUseItemToState(11, 1);
  p.addReadySpell(3, 0x01020304);
  p.addUnreadySpell();
  p.addAttackMelee(1, -1, 2, true);
  p.addAttackRanged(5, false);
  p.addSpellCast(6, true);
  // The 40-character scheme is over its 32-character limit, so the writer cuts it, as the decoded
  // list confirms.
  p.addUseMob(std::string(40, 'm'), 3);
  // Types and bodies back to back, le16 type first.
  Bytes b = encode(p);
  Bytes head(b.begin(), b.begin() + 9);
  EXPECT_EQ(head, hex("AD 22 00 00 00 7F FF FF FF"));
  Bytes firstActions(b.begin() + 9, b.begin() + 9 + 3 + 3 + 4);
  // Overlay actions carry one byte after their le16 type. Play-ani carries a little-endian 16-bit
  // id shifted by one, so 3 becomes 04 00.
  EXPECT_EQ(firstActions, hex("01 00 01  02 00 02  03 00 04 00"));
  // No count: the reader takes everything up to the end, padding included.
  PacketNPCActions back = expectRoundTrip(p, true);
  // With no count, the reader keeps the padding bits. The decoded length is the written length
  // rounded up to whole bytes, so for example 13 bits would come back as 16.
  EXPECT_EQ(back.actionBits(), (p.actionBits() + 7) / 8 * 8);
  EXPECT_EQ(back.firstActionId, 2147483647);

  std::vector<PacketNPCActions::Action> decoded;
  ASSERT_TRUE(back.decodeActions(decoded));
  using A = PacketNPCActions::Action;
  const std::vector<A> want = {
      {kNpcApplyOverlay, 1},
      {kNpcRemoveOverlay, 2},
      {kNpcPlayAni, 0, 0, 3},
      {kNpcStopAni, 0, 0, -1},
      {kNpcFadeOutAni, 0, 0, 5},
      {kNpcPlayFaceAni, 6},
      {kNpcStopFaceAni, 7},
      {kNpcEquipItem, 2, 0, 0x123456},
      {kNpcUnequipItem, 0, 0, 9},
      {kNpcWeaponMode, 1},
      {kNpcDrawWeapon, 2},
      {kNpcRemoveWeapon},
      {kNpcUseItem, 0, 0, 10},
      {kNpcUseItemToState, 1, 0, 11},
      {kNpcReadySpell, 3, 0, -1, 0x01020304},
      {kNpcUnreadySpell},
      {kNpcAttackMelee, 1, 2, -1, 0, true},
      {kNpcAttackRanged, 0, 0, 5, 0, false},
      {kNpcSpellCast, 0, 0, 6, 0, true},
      {kNpcUseMob, 3, 0, -1, 0, false, std::string(32, 'm')},
  };
  EXPECT_EQ(decoded, want);

  // The use-mob scheme is cut to 32 characters: decode that action alone.
  PacketNPCActions mob;
  mob.addUseMob(std::string(40, 'm'), 3);
  // The type, scheme and state are read straight from the action bytes. This shows the state byte
  // follows the cut scheme directly.
  NetStream in(mob.actions.data(), mob.actions.bytesUsed(), false);
  uint16_t type;
  std::string scheme;
  uint8_t state;
  ASSERT_TRUE(in.readLe16(type) && in.readStr(scheme, 32) && in.readU8(state));
  EXPECT_EQ(type, kNpcUseMob);
  EXPECT_EQ(scheme, std::string(32, 'm'));
  EXPECT_EQ(state, 3);
}

TEST(NpcPackets, ScriptActionBodies) {
  // The body starts at the stream's payload start and is padded to bytes.
  NetStream withHeader(true);
  withHeader.writeU8(0xAB);
  withHeader.writeBit(true);
  PacketNPCActions p;
  ASSERT_TRUE(p.addScriptAction(30, withHeader));
  NetStream expected;
  expected.writeLe16(30);
  // A script action is framed as its le16 type, then a big-endian byte length (here 2), then the
  // body bytes.
  expected.writeBe16(2);
  expected.writeU8(0xAB);
  // The single true bit pads to 0x80, after the 0xAB byte written before it.
  expected.writeU8(0x80);
  EXPECT_EQ(bytesOf(p.actions), bytesOf(expected));

  std::vector<PacketNPCActions::Action> decoded;
  ASSERT_TRUE(p.decodeActions(decoded));
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0].type, 30);
  EXPECT_EQ(decoded[0].body, hex("AB 80"));

  // An unknown type or a cut action does not decode.
  PacketNPCActions unknown;
  unknown.actions.writeLe16(21);
  // Type 21 is not a known action type, so decoding fails.
  EXPECT_FALSE(unknown.decodeActions(decoded));
  PacketNPCActions cut;
  cut.actions.writeLe16(kNpcReadySpell);
  cut.actions.writeU8(1);
  // ReadySpell gets only one byte here, while the full action in the earlier test also carried a
  // four-byte value, so the action is cut.
  EXPECT_FALSE(cut.decodeActions(decoded));
  PacketNPCActions longBody;
  longBody.actions.writeLe16(24);
  longBody.actions.writeBe16(500);
  longBody.actions.writeU8(1);
  // The length announces 500 bytes but only one follows, so the body overruns the data.
  EXPECT_FALSE(longBody.decodeActions(decoded));

  // An empty body is a zero length.
  PacketNPCActions empty;
  ASSERT_TRUE(empty.addScriptAction(24, NetStream()));
  // 18 00 is type 24 little-endian, and 00 00 is the zero big-endian length.
  EXPECT_EQ(bytesOf(empty.actions), hex("18 00 00 00"));

  // A body that does not fit the be16 length is refused and writes nothing.
  NetStream huge;
  std::string block(PacketNPCActions::kMaxScriptBodyBytes + 1, 'x');
  huge.writeBytes(block.data(), block.size());
  PacketNPCActions refused;
  refused.addClearQueue();
  EXPECT_FALSE(refused.addScriptAction(25, huge));
  // Only the earlier clear-queue action remains: 16 bits, which is its two-byte type.
  EXPECT_EQ(refused.actionBits(), 16u);
}

TEST(NpcPackets, SpawnAndStateRoundTrips) {
  PacketNPCSpawn spawn;
  spawn.mask = 0xFFFF7FFFu;  // every bit but the unused 15
  spawn.head.characterId = 40;
  spawn.head.instance = 12;
  spawn.head.health = 10;
  spawn.head.weaponMode = 7;
  spawn.attributes.visual.bodyModel = "ORC_BODY";
  spawn.readiedSpell = 4;
  spawn.mobState = 1;
  spawn.mobScheme = std::string(40, 'S');
  for (int i = 0; i < kEquipmentSlots; ++i) spawn.slots[i] = i;
  spawn.overlays = {2, 1};
  spawn.faceAnis = {0};
  PacketNPCSpawn back;
  // The scheme is cut from 40 to 32 characters on the way, so the original cannot come back equal.
  // The strict check uses the decoded copy instead.
  ASSERT_TRUE(decode(encode(spawn), back));
  EXPECT_EQ(back.mobScheme, std::string(32, 'S'));
  EXPECT_EQ(back.readiedSpell, 4);
  expectStrict(back);

  // Without bit 12 the readied spell is not sent, whatever the record holds.
  PacketNPCSpawn noMagic;
  noMagic.readiedSpell = 4;
  PacketNPCSpawn noMagicBack = expectRoundTrip(noMagic);
  // With its bit clear, the readied spell decodes as 255.
  EXPECT_EQ(noMagicBack.readiedSpell, 255);
  EXPECT_EQ(encode(noMagic).size(), 40u);

  PacketNPCState state;
  state.npcId = 41;
  // Bits 0 through 16 together send every state field.
  state.mask = 0x1FFFF;
  state.instance = 5;
  state.health = 1;
  state.mana = 2;
  state.attributes.maxHealth = 3;
  state.attributes.maxMana = 4;
  state.attributes.strength = 5;
  state.attributes.dexterity = 6;
  state.attributes.magicLevel = 7;
  state.attributes.skills = {8, 9, 10, 11};
  state.attributes.scale = {2, 2, 2};
  state.attributes.fatness = 0;
  state.attributes.visual.headModel = "HUM_HEAD_FATBALD";
  PacketNPCState stateBack = expectRoundTrip(state);
  EXPECT_EQ(stateBack.attributes.maxMana, 4);
  EXPECT_EQ(stateBack.attributes.skills, state.attributes.skills);
  EXPECT_EQ(stateBack.attributes.visual, state.attributes.visual);
  expectCutFails(state);

  PacketNPCHost host;
  expectStrict(host);

  // Bits 17 to 23 go as given and announce no field.
  PacketNPCState unused;
  unused.npcId = 0;
  unused.mask = 0xFE0000 | PacketNPCState::kCollision;
  // Npc id 0 goes as 01 00 00 00, and the mask FF 00 00 covers bits 16 through 23. Only the zero
  // generation byte follows, so the collision bit adds no bytes here.
  EXPECT_EQ(encode(unused), hex("B0 01 00 00 00 FF 00 00 00"));
  expectRoundTrip(unused);
}

TEST(NpcPackets, EachMaskBitAloneAndTextsCutWhenRead) {
  PacketNPCSpawn spawn;
  spawn.head.characterId = 40;
  spawn.head.weaponMode = 7;
  spawn.attributes.maxHealth = 1;
  spawn.attributes.maxMana = 2;
  spawn.attributes.strength = 3;
  spawn.attributes.dexterity = 4;
  spawn.attributes.magicLevel = 5;
  spawn.attributes.skills = {6, 7, 8, 9};
  spawn.attributes.scale = {2, 2, 2};
  spawn.attributes.visual = {"ORC_BODY", "ORC_HEAD", 1, 2, 3, 4};
  spawn.readiedSpell = 4;
  spawn.mobState = 1;
  spawn.mobScheme = "BENCH";
  for (int i = 0; i < kEquipmentSlots; ++i) spawn.slots[i] = i;
  // All 32 spawn bits are tried one at a time, including the unused bit 15.
  expectEachBitAlone(spawn, 0xFFFFFFFFu, [](PacketNPCSpawn& p, uint64_t bit) { p.mask = static_cast<uint32_t>(bit); });
  // Only the mob bit is set, so the scheme is on the wire for the cut test.
  spawn.mask = PacketNPCSpawn::kMob;
  expectTextCutWhenRead(spawn, [](PacketNPCSpawn& p) -> std::string& { return p.mobScheme; }, 32);

  PacketNPCState state;
  state.npcId = 41;
  state.instance = 5;
  state.health = 1;
  state.mana = 2;
  state.attributes = spawn.attributes;
  expectEachBitAlone(state, PacketNPCState::kMaskBits, [](PacketNPCState& p, uint64_t bit) {
    p.mask = static_cast<uint32_t>(bit);
  });
  // Only the visual bit is set, so the head model text is on the wire for the cut test.
  state.mask = PacketNPCState::kVisual;
  expectTextCutWhenRead(state, [](PacketNPCState& p) -> std::string& { return p.attributes.visual.headModel; }, 32);
}

TEST(NpcPackets, HostReportsAndSyncFailWhenCountsOverrun) {
  PacketNPCStateClient report;
  PacketNPCStateClient::Entry e;
  e.npcId = 40;
  e.flags = 7;
  e.weaponMode = 1;
  e.aniId = 12;
  e.finished = {{5, 1}, {6, 0}};
  report.entries = {e, {41, 0, 0, -1, {}}};
  EXPECT_EQ(expectRoundTrip(report).entries, report.entries);
  expectCutFails(report);
  // Two entries announced, one present: the whole read fails.
  PacketNPCStateClient overrun;
  // The count byte says two entries, but only five bytes of entry data follow.
  EXPECT_FALSE(decode(hex("B0 02 29 00 00 00 00"), overrun));
  // A finished-action count beyond the data fails before allocating.
  EXPECT_FALSE(decode(hex("B0 01 29 00 00 00 04 FF 00 00 00 05 01"), overrun));

  PacketNPCSyncClient sync;
  sync.entries = {{40, 0b110, 3, 0, 90.0f, {1, 2, 3}}, {41, 0, 0, 0, 0.0f, {0, 0, 0}}};
  PacketNPCSyncClient syncBack = expectRoundTrip(sync);
  EXPECT_EQ(syncBack.entries[0].waterLevel(), 3);
  expectCutFails(sync);
  // The size is 1 id byte plus 1 count byte plus twenty bytes per entry.
  EXPECT_EQ(encode(sync).size(), 2u + 2 * 20);
  PacketNPCSyncClient syncOverrun;
  Bytes oneEntry = encode(sync);
  // Byte 1 is the count. Raising it to 3 with only two entries present must fail the whole read.
  oneEntry[1] = 3;
  EXPECT_FALSE(decode(oneEntry, syncOverrun));

  PacketNPCSync relay;
  relay.entries = {{40, 2, 3, 77, 180.0f, {4, 5, 6}}};
  PacketNPCSync relayBack = expectRoundTrip(relay);
  EXPECT_EQ(relayBack.entries[0].actionId, 77);
  // A relay entry takes 24 bytes, compared with 20 for a client entry.
  EXPECT_EQ(encode(relay).size(), 2u + 24);
  expectCutFails(relay);
}

}  // namespace
