// Character records and the embedded visual and damage records.
#include <gtest/gtest.h>

#include <string>

#include "network/packets/character_packets.h"
#include "packets_test_util.h"

using namespace packettest;

namespace {

// Every damage field is set to a distinct value, including a negative damage, for round trips and
// text cuts.
DamageDescriptionWire damage() {
  DamageDescriptionWire d;
  d.flags = 0x12;
  d.damage = -7;
  d.distance = 500;
  d.itemInstance = 41;
  d.spellId = 3;
  d.spellLevel = 2;
  d.node = "BIP01 HEAD";
  return d;
}

TEST(CharacterPackets, GoldenVectors) {
  PacketCharacterDestroy destroy;
  destroy.characterId = 5;

  PacketCharacterCreate create;
  create.entries.push_back({0, "", 255, 128, 1});

  PacketCharacterInfo info0;
  info0.characterId = 2;
  PacketCharacterInfo info3;
  info3.characterId = 2;
  info3.flags = PacketCharacterInfo::kName | PacketCharacterInfo::kColor;
  info3.name = "";
  info3.r = 9;
  info3.g = 8;
  info3.b = 7;

  PacketCharacterHit noItem;
  noItem.attackerId = 1;
  noItem.damage.itemInstance = -1;
  noItem.damage.node = "";
  noItem.attackerIsPlayer = true;
  noItem.targetDead = true;

  PacketPlayerHit hit;
  hit.attackerId = -1;
  hit.targetId = 4;

  PacketCharacterRotation rotation;
  rotation.characterId = 0;
  rotation.syncGeneration = 9;
  rotation.angle = -90.0f;
  rotation.flag = true;

  PacketCharacterPosition position;
  position.characterId = 1;
  position.syncGeneration = 2;
  position.position = {1.0f, -2.0f, 0.0f};

  struct Case {
    const char* what;
    Bytes got, want;
  };
  // Ids go out as the id plus one in four little-endian bytes: 5 as 06, 2 as 03 and -1 as 00. The
  // rotation record ends off a byte boundary, so it is compared as a bit string.
  const Case cases[] = {
      {"destroy 5", encode(destroy), hex("91 06 00 00 00")},
      {"create, empty name", encode(create), hex("90 01 01 00 00 00 F0 FF 80 01")},
      {"info, flags 0", encode(info0), hex("A1 03 00 00 00 00")},
      {"info, name before colour", encode(info3), hex("A1 03 00 00 00 03 F0 09 08 07")},
      {"hit without item",
       encode(noItem),
       hex("97 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 F0 C0")},
      {"player hit", encode(hit), hex("96 00 00 00 00 05 00 00 00")},
      {"rotation", encode(rotation), bits("10110011 00000001 00000000 00000000 00000000 00001001 10111111 11111111 1")},
      {"position", encode(position), hex("93 02 00 00 00 02 3F 80 00 00 C0 00 00 00 00 00 00 00")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(CharacterPackets, RoundTripsAndCuts) {
  // A visual embedded in several records; it is also round-tripped on its own at the end.
  CharacterVisual visual{"HUM_BODY_NAKED0", "HUM_HEAD_PONY", 8, 18, 0, 1};

  PacketCharacterCreate create;
  // The second entry follows an empty name, so it checks that decoding goes on correctly after an
  // empty text.
  create.entries = {{0, "Diego", 1, 2, 3}, {70, "", 0, 0, 0}};
  EXPECT_EQ(expectRoundTrip(create).entries, create.entries);
  expectCutFails(create);

  PacketCharacterUnstream unstream;
  unstream.characterId = 12;
  expectStrict(unstream);

  PacketCharacterPosition position;
  position.position = {100.5f, 2.0f, -3.25f};
  expectStrict(position);

  PacketCharacterInfo info;
  info.flags = 3;
  info.name = "Milten";
  info.r = 1;
  EXPECT_EQ(expectRoundTrip(info).name, "Milten");
  expectCutFails(info);

  PacketCharacterRotation rotation;
  rotation.angle = 90.0f;
  expectStrict(rotation);

  PacketPlayerHit hit;
  expectStrict(hit);

  PacketCharacterHitClient hitIn;
  hitIn.attackerId = -1;
  hitIn.targetId = 3;
  hitIn.damage = damage();
  // A context with the top bit set must survive the round trip as an unsigned 32-bit value.
  hitIn.attackContext = 0xDEADBEEF;
  PacketCharacterHitClient hitBack = expectRoundTrip(hitIn);
  EXPECT_EQ(hitBack.damage, damage());
  EXPECT_EQ(hitBack.attackContext, 0xDEADBEEFu);
  expectCutFails(hitIn);

  PacketCharacterHit hitOut;
  hitOut.damage = damage();
  hitOut.targetDead = true;
  expectStrict(hitOut);

  PacketStreamerInfo streamer;
  streamer.entries = {{1, {1, 2, 3}, 180.0f}, {2, {4, 5, 6}, 0.0f}};
  expectStrict(streamer);

  // The visual on its own, embedded the same way in several records.
  NetStream s;
  writeCharacterVisual(s, visual);
  NetStream in(s.data(), s.bytesUsed(), false);
  CharacterVisual back;
  ASSERT_TRUE(readCharacterVisual(in, back));
  EXPECT_EQ(back, visual);
}

TEST(CharacterPackets, EachInfoFieldAloneAndTextsCutWhenRead) {
  PacketCharacterInfo info;
  info.characterId = 5;
  info.name = "Milten";
  info.r = 1;
  info.g = 2;
  info.b = 3;
  // The setter puts each of kName and kColor into flags alone.
  expectEachBitAlone(info, PacketCharacterInfo::kName | PacketCharacterInfo::kColor,
                     [](PacketCharacterInfo& p, uint64_t bit) { p.flags = static_cast<uint8_t>(bit); });
  info.flags = PacketCharacterInfo::kName | PacketCharacterInfo::kColor;
  // Info names are cut to 32 characters when read.
  expectTextCutWhenRead(info, [](PacketCharacterInfo& p) -> std::string& { return p.name; }, 32);

  PacketCharacterCreate create;
  create.entries = {{0, "Diego", 1, 2, 3}, {1, "", 4, 5, 6}};
  // Create names are cut to 33 characters, not 32 like the other texts.
  expectTextCutWhenRead(create, [](PacketCharacterCreate& p) -> std::string& { return p.entries[0].name; }, 33);
  PacketCharacterHit hit;
  hit.damage = damage();
  expectTextCutWhenRead(hit, [](PacketCharacterHit& p) -> std::string& { return p.damage.node; }, 32);
  PacketCharacterHitClient hitIn;
  hitIn.damage = damage();
  expectTextCutWhenRead(hitIn, [](PacketCharacterHitClient& p) -> std::string& { return p.damage.node; }, 32);
}

TEST(CharacterPackets, AttackerZeroMeansTheSenderAndNamesAreCut) {
  PacketCharacterHitClient hitIn;
  // Attacker bytes 00 00 00 00 decode as -1 and target 01 as 0, because the wire carries each id
  // plus one.
  ASSERT_TRUE(decode(hex("97 00 00 00 00 01 00 00 00  00 00 00 00 00 00 00 00 00 00 00 00 F0 00 00 00 00"), hitIn));
  EXPECT_EQ(hitIn.attackerId, -1);
  EXPECT_EQ(hitIn.targetId, 0);

  PacketCharacterHit hit;
  // A 40-character node comes back after the round trip as its first 32 characters.
  hit.damage.node = std::string(40, 'n');
  PacketCharacterHit back;
  ASSERT_TRUE(decode(encode(hit), back));
  EXPECT_EQ(back.damage.node, std::string(32, 'n'));

  PacketCharacterCreate create;
  create.entries.push_back({0, std::string(40, 'c'), 0, 0, 0});
  PacketCharacterCreate createBack;
  ASSERT_TRUE(decode(encode(create), createBack));
  EXPECT_EQ(createBack.entries[0].name, std::string(33, 'c'));

  // A count that announces more entries than can follow fails at once.
  PacketCharacterCreate tooMany;
  EXPECT_FALSE(decode(hex("90 02 01 00 00 00 F0 01 02 03"), tooMany));
}

}  // namespace
