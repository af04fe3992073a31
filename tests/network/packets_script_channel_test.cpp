// Script channel records: script packets, reloads and player commands.
#include <gtest/gtest.h>

#include <string>

#include "network/packets/script_channel_packets.h"
#include "packets_test_util.h"

using namespace packettest;

namespace {

// Default-constructs a record and lets a captureless lambda fill it in. Because R is given
// explicitly, the generic lambda converts to the function pointer. The lambdas use the comma
// operator to set several fields in one expression.
template <class R>
R with(void (*fill)(R&)) {
  R r;
  fill(r);
  return r;
}

// Script channel records start with a two-byte header, the channel id and then the subtype, as
// headerBits shows.
TEST(ScriptChannelPackets, GoldenVectors) {
  struct Case {
    const char* what;
    Bytes got, want;
  };
  // Apply and remove differ in a single bit. The stop case sets a name yet expects three bytes, so
  // no name is written when stopping. The two world cases give the same bytes, because an empty
  // second name is not sent.
  const Case cases[] = {
      {"apply overlay 3", encode(with<PacketScriptOverlay>([](auto& p) { p.apply = true, p.overlayId = 3; })),
       hex("BB 1D 81 80")},
      {"remove overlay 3", encode(with<PacketScriptOverlay>([](auto& p) { p.overlayId = 3; })), hex("BB 1D 01 80")},
      {"strength 70000", encode(with<PacketScriptSetStrength>([](auto& p) { p.value = 70000; })), hex("BB 03 11 70")},
      {"dexterity -1", encode(with<PacketScriptSetDexterity>([](auto& p) { p.value = -1; })), hex("BB 04 FF FF")},
      {"stop face animation",
       encode(with<PacketScriptPlayFaceAni>([](auto& p) { p.operation = PacketScriptPlayFaceAni::kStop, p.name = "S_ANGRY"; })),
       hex("BB 15 01")},
      {"play face animation, empty name",
       encode(with<PacketScriptPlayFaceAni>([](auto& p) { p.operation = PacketScriptPlayFaceAni::kPlay; })), hex("BB 15 00 F0")},
      {"world only", encode(with<PacketScriptSetWorld>([](auto& p) { p.world = ""; })), hex("BB 06 F0")},
      {"world and second name", encode(with<PacketScriptSetWorld>([](auto& p) { p.world = "", p.secondName = ""; })),
       hex("BB 06 F0")},
      {"skill weapon", encode(with<PacketScriptSetSkillWeapon>([](auto& p) { p.skill = 1, p.value = 60; })),
       hex("BB 02 01 3C")},
      {"talent", encode(with<PacketScriptSetTalent>([](auto& p) { p.talent = 7, p.value = 258; })),
       hex("BB 05 07 00 00 01 02")},
      {"equip", encode(with<PacketScriptEquipItem>([](auto& p) { p.item = 0, p.slotParameter = 2, p.equip = true; })),
       bits("10111011 00001001 00000001 00000000 00000000 00000010 00000000 00000000 00000000 00000000 1")},
      {"use item to state",
       encode(with<PacketScriptUseItemToState>([](auto& p) { p.item = -1, p.targetState = 1, p.itemContext = 2; })),
       hex("BB 0B 00 00 00 01 00 00 00 02")},
      {"give item", encode(with<PacketScriptGiveItem>([](auto& p) { p.operation = 1, p.item = 4, p.amount = 3; })),
       hex("BB 0C 01 05 00 00 00 00 00 03")},
      {"position", encode(with<PacketScriptSetPosition>([](auto& p) { p.syncGeneration = 9, p.position = {0, 1, 0}; })),
       hex("BB 11 09 00 00 00 00 3F 80 00 00 00 00 00 00")},
      {"stop animation", encode(with<PacketScriptPlayAni>([](auto& p) { p.operation = 1, p.aniId = 4; })),
       hex("BB 14 01 05 00")},
      {"health", encode(with<PacketScriptSetHealth>([](auto& p) { p.healthGeneration = 2, p.value = 0x0102; })),
       hex("BB 16 02 02 01 00 00")},
      {"max mana", encode(with<PacketScriptSetMaxMana>([](auto& p) { p.value = 30; })), hex("BB 19 1E 00 00 00")},
      {"magic level", encode(with<PacketScriptSetMagicLevel>([](auto& p) { p.value = 6; })), hex("BB 1A 06")},
      {"weapon mode", encode(with<PacketScriptSetWeaponMode>([](auto& p) { p.value = 1; })), hex("BB 1B 01")},
      {"collision", encode(with<PacketScriptSetCollision>([](auto& p) { p.collision = true; })), bits("10111011 00011100 1")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// The second world name is appended only when it is not empty.
TEST(ScriptChannelPackets, SecondWorldNameOnlyWhenNotEmpty) {
  PacketScriptSetWorld only;
  only.world = "NEWWORLD.ZEN";
  PacketScriptSetWorld both = only;
  both.secondName = "START";
  Bytes a = encode(only);
  Bytes b = encode(both);
  EXPECT_GT(b.size(), a.size());
  // All bytes but the shorter packet's last are compared, because that last byte holds padding
  // bits that the longer packet fills with the start of the second name.
  EXPECT_EQ(Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(a.size()) - 1),
            Bytes(a.begin(), a.end() - 1));
  // A packet with no second name reads back an empty one.
  EXPECT_EQ(expectRoundTrip(only).secondName, "");
  EXPECT_EQ(expectRoundTrip(both).secondName, "START");
  // A second name that starts but is cut fails the read.
  PacketScriptSetWorld cut;
  // Dropping the last byte leaves a second name that has started but is incomplete; the read fails
  // rather than treating the name as absent.
  EXPECT_FALSE(decode(Bytes(b.begin(), b.end() - 1), cut));
}

TEST(ScriptChannelPackets, RoundTripsAndCuts) {
  // Each script record must round-trip exactly and fail on every cut; the values include edge
  // values such as 65535, -5, 0xFFFFFFFF and 1e6f.
  expectStrict(with<PacketScriptSetSkillWeapon>([](auto& p) { p.skill = 3, p.value = 100; }));
  expectStrict(with<PacketScriptSetStrength>([](auto& p) { p.value = 65535; }));
  expectStrict(with<PacketScriptSetTalent>([](auto& p) { p.talent = 21, p.value = -5; }));
  expectStrict(with<PacketScriptEquipItem>([](auto& p) { p.item = 77, p.itemContext = 0xFFFFFFFF; }));
  expectStrict(with<PacketScriptUseItem>([](auto& p) { p.item = 12; }));
  expectStrict(with<PacketScriptUseItemToState>([](auto& p) { p.item = 12, p.targetState = 2; }));
  expectStrict(with<PacketScriptGiveItem>([](auto& p) { p.item = 12, p.amount = 1000000; }));
  expectStrict(with<PacketScriptSetInstance>([](auto& p) { p.instance = "PC_HERO"; }));
  expectStrict(with<PacketScriptSetFatness>([](auto& p) { p.fatness = 3.0f; }));
  expectStrict(with<PacketScriptSetScale>([](auto& p) { p.scale = {0.5f, 1.0f, 2.0f}; }));
  expectStrict(with<PacketScriptSetVisual>([](auto& p) { p.visual = {"HUM_BODY_NAKED0", "HUM_HEAD_PONY", 1, 2, 3, 4}; }));
  expectStrict(with<PacketScriptSetPosition>([](auto& p) { p.position = {-5, 6.5f, 1e6f}; }));
  expectStrict(with<PacketScriptSetAngle>([](auto& p) { p.angle = 45.0f; }));
  expectStrict(with<PacketScriptPlayAni>([](auto& p) { p.operation = 2, p.aniId = 9000; }));
  expectStrict(with<PacketScriptPlayFaceAni>([](auto& p) { p.name = "S_FRIENDLY"; }));
  expectStrict(with<PacketScriptSetHealth>([](auto& p) { p.healthGeneration = 255, p.value = -1; }));
  expectStrict(with<PacketScriptSetMana>([](auto& p) { p.healthGeneration = 1, p.value = 40; }));
  expectStrict(with<PacketScriptSetMaxHealth>([](auto& p) { p.value = 500; }));
  expectStrict(with<PacketScriptSetCollision>([](auto& p) { p.collision = true; }));
  expectStrict(with<PacketScriptOverlay>([](auto& p) { p.overlayId = 200; }));

  PacketScriptReload reload;
  reload.path = "scripts/client/main.nut";
  // The content is 5009 characters, and it must come back whole, unlike the cut name fields.
  reload.content = std::string(5000, 'a') + "\nprint(1)";
  PacketScriptReload reloadBack = expectRoundTrip(reload);
  EXPECT_EQ(reloadBack.content, reload.content);
  expectCutFails(reload);
  // Reloads use their own delivery, which is not the table row of the script channel.
  EXPECT_EQ(packets::deliveryOf<PacketScriptReload>(), packets::delivery::kScriptReload);
}

TEST(ScriptChannelPackets, ScriptPayloadAndAnySubtype) {
  // A script packet's stream already starts with kScriptChannel, kScriptPacket;
  // its payload is sent from the payload start on.
  PacketScriptPayload out;
  // The payload is written straight into its own stream; encoding sends it after the two header
  // bytes, including the partial last byte that holds the single bit.
  out.payload = NetStream(true);
  out.payload.writeU8(0x42);
  out.payload.writeBit(true);
  EXPECT_EQ(encode(out), hex("BB 00 42 80"));

  // A received kScriptChannel of any subtype: the subtype and the rest as bits.
  PacketScriptChannel any;
  // A generic channel record accepts any subtype. Here it keeps subtype 5 and takes the remaining
  // five bytes as payload, and re-encoding gives back the same bytes.
  ASSERT_TRUE(decode(hex("BB 05 07 00 00 00 01"), any));
  EXPECT_EQ(any.subtype, 5);
  EXPECT_EQ(bytesOf(any.payload), hex("07 00 00 00 01"));
  EXPECT_EQ(encode(any), hex("BB 05 07 00 00 00 01"));
  PacketScriptChannel headerOnly;
  // A header with no payload still reads, leaving an empty payload.
  ASSERT_TRUE(decode(hex("BB 00"), headerOnly));
  EXPECT_EQ(headerOnly.payload.bitsUsed(), 0u);
  PacketScriptChannel noSubtype;
  // An id byte with no subtype fails, because the subtype is required.
  EXPECT_FALSE(decode(hex("BB"), noSubtype));

  PacketScriptPayload in;
  // When received, the payload holds the bytes after the header, and re-encoding gives back the
  // same packet.
  ASSERT_TRUE(decode(hex("BB 00 01 02"), in));
  EXPECT_EQ(bytesOf(in.payload), hex("01 02"));
  EXPECT_EQ(encode(in), hex("BB 00 01 02"));
}

}  // namespace
