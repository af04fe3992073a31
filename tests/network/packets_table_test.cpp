// The packet table, the framing and the field encodings as the records use them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "network/packets/character_packets.h"
#include "network/packets/connection_packets.h"
#include "network/packets/item_ground_packets.h"
#include "network/packets/npc_packets.h"
#include "network/packets/packet_table.h"
#include "network/packets/script_channel_packets.h"
#include "packets_test_util.h"

using namespace packettest;
using namespace netkit;
using packets::Delivery;
using packets::Direction;

namespace {

// For each listed id, checks the table entry's id, direction and whether the server sends it.
TEST(PacketTable, IdsDirectionsAndDeliveries) {
  struct Row {
    uint8_t id;
    Direction dir;
    bool serverSends;
    Delivery d;
  };
  // A placeholder for rows the server never sends; their delivery is not compared.
  const Delivery none{LOW_PRIORITY, UNRELIABLE, 0};
  const Row rows[] = {
      {19, Direction::In, false, none},
      {21, Direction::In, false, none},
      {22, Direction::In, false, none},
      {134, Direction::In, false, none},
      {135, Direction::Out, true, {LOW_PRIORITY, RELIABLE, 0}},
      {137, Direction::Both, true, {LOW_PRIORITY, RELIABLE, 0}},
      {139, Direction::Out, true, {LOW_PRIORITY, RELIABLE_SEQUENCED, 0}},
      {140, Direction::Out, true, {LOW_PRIORITY, UNRELIABLE, 0}},
      {141, Direction::Out, true, {LOW_PRIORITY, RELIABLE, 0}},
      {142, Direction::Both, true, {LOW_PRIORITY, RELIABLE_ORDERED, 1}},
      {144, Direction::Out, true, {LOW_PRIORITY, RELIABLE_ORDERED, 0}},
      {150, Direction::Out, true, {LOW_PRIORITY, RELIABLE, 0}},
      {151, Direction::Both, true, {HIGH_PRIORITY, RELIABLE_ORDERED, 0}},
      {153, Direction::Both, true, {IMMEDIATE_PRIORITY, UNRELIABLE_SEQUENCED, 0}},
      {156, Direction::In, false, none},
      {158, Direction::Both, true, {IMMEDIATE_PRIORITY, RELIABLE_SEQUENCED, 4}},
      {159, Direction::Both, true, {LOW_PRIORITY, RELIABLE_ORDERED, 0}},
      {160, Direction::Out, true, {LOW_PRIORITY, UNRELIABLE, 0}},
      {161, Direction::Out, true, {LOW_PRIORITY, RELIABLE, 0}},
      {163, Direction::Both, true, {MEDIUM_PRIORITY, UNRELIABLE, 0}},
      {168, Direction::Out, true, {LOW_PRIORITY, UNRELIABLE, 0}},
      {169, Direction::Both, true, {LOW_PRIORITY, RELIABLE, 0}},
      {171, Direction::Both, true, {LOW_PRIORITY, RELIABLE_ORDERED, 0}},
      {178, Direction::Both, true, {IMMEDIATE_PRIORITY, UNRELIABLE_SEQUENCED, 0}},
      {183, Direction::In, false, none},
      {185, Direction::Out, true, {LOW_PRIORITY, RELIABLE_ORDERED, 0}},
      {187, Direction::Both, true, {LOW_PRIORITY, RELIABLE_ORDERED, 0}},
  };
  for (const Row& r : rows) {
    const packets::PacketInfo* info = packets::packetInfo(r.id);
    ASSERT_NE(info, nullptr) << int(r.id);
    EXPECT_EQ(info->id, r.id);
    EXPECT_EQ(info->direction, r.dir) << int(r.id);
    EXPECT_EQ(info->serverSends, r.serverSends) << int(r.id);
    // Delivery only matters for packets the server sends, so it is checked only for those rows.
    if (r.serverSends) EXPECT_EQ(info->delivery, r.d) << int(r.id);
  }
}

TEST(PacketTable, UnusedIdsAndRecordsWithoutFields) {
  // Ids in the gaps, and the ends 0 and 255, have no entry.
  for (int id : {0, 18, 20, 133, 162, 166, 172, 174, 188, 255}) EXPECT_EQ(packets::packetInfo(id), nullptr) << id;
  int known = 0;
  // Ids 134 to 187 inclusive make 54 ids. Of these, 162, 166, 172 and 174 have no entry, which
  // leaves 50.
  for (int id = 134; id <= 187; ++id) known += packets::packetInfo(id) != nullptr;
  EXPECT_EQ(known, 54 - 4);
  // These ids have entries but no fields. Such a record encodes as only its id byte, as the next
  // two lines show with 0x88 (136) and 0xB5 (181).
  for (int id : {136, 138, 165, 181, 186}) EXPECT_FALSE(packets::packetInfo(id)->hasFields) << id;
  EXPECT_EQ(encode(PacketConnectionReady{}), hex("88"));
  EXPECT_EQ(encode(PacketItemGroundClear{}), hex("B5"));
}

// These deliveries do not come from a table row: the accept and refuse constants, script packets
// on channel 2 with the reliability the caller picks, and per-record overrides.
TEST(PacketTable, SituationalDeliveries) {
  EXPECT_EQ(packets::delivery::kConnectionAccepted, (Delivery{IMMEDIATE_PRIORITY, RELIABLE, 0}));
  EXPECT_EQ(packets::delivery::kConnectionRefused, (Delivery{LOW_PRIORITY, RELIABLE, 0}));
  EXPECT_EQ(packets::delivery::scriptPacket(UNRELIABLE_SEQUENCED), (Delivery{LOW_PRIORITY, UNRELIABLE_SEQUENCED, 2}));
  EXPECT_EQ(packets::deliveryOf<PacketScriptReload>(), (Delivery{LOW_PRIORITY, RELIABLE, 2}));
  EXPECT_EQ(packets::deliveryOf<PacketScriptSetStrength>(), (Delivery{LOW_PRIORITY, RELIABLE_ORDERED, 0}));
  EXPECT_EQ(packets::deliveryOf<PacketGameTime>(), (Delivery{LOW_PRIORITY, RELIABLE_SEQUENCED, 0}));
}

TEST(PacketTable, SendPacketBuildsAFreshStreamAndPassesTheDelivery) {
  Bytes sent;
  Delivery seen{};
  // The fake send function records the bytes and delivery it receives, so they can be checked
  // after the call.
  auto send = [&](NetStream& s, PacketPriority p, PacketReliability r, uint8_t c) {
    sent = bytesOf(s);
    seen = {p, r, c};
    return true;
  };
  PacketCharacterDestroy destroy;
  destroy.characterId = 5;
  // With no delivery given, sendPacket uses the record's own delivery.
  EXPECT_TRUE(packets::sendPacket(destroy, send));
  EXPECT_EQ(sent, hex("91 06 00 00 00"));
  EXPECT_EQ(seen, (Delivery{LOW_PRIORITY, RELIABLE_ORDERED, 0}));

  PacketScriptOverlay overlay;
  overlay.apply = true;
  overlay.overlayId = 3;
  // A delivery given explicitly replaces the record's own. sendPacket returns false here because
  // the send function did.
  EXPECT_FALSE(packets::sendPacket(overlay, packets::delivery::kConnectionRefused,
                                   [&](NetStream& s, PacketPriority p, PacketReliability r, uint8_t c) {
                                     sent = bytesOf(s);
                                     seen = {p, r, c};
                                     return false;  // the send function's result is passed on
                                   }));
  EXPECT_EQ(sent, hex("BB 1D 81 80"));
  EXPECT_EQ(seen, packets::delivery::kConnectionRefused);
}

// Each encoding inside a record: the expected packet bytes.
TEST(PacketEncodings, GoldenVectors) {
  // Each lambda builds a record with one field and returns the whole packet, so the cases differ
  // only in the encoded value.
  auto destroy = [](int32_t id) {
    PacketCharacterDestroy p;
    p.characterId = id;
    return encode(p);
  };
  auto angle = [](float a) {
    PacketScriptSetAngle p;
    p.angle = a;
    return encode(p);
  };
  auto fatness = [](float f) {
    PacketScriptSetFatness p;
    p.fatness = f;
    return encode(p);
  };
  auto scale = [](float x, float y, float z) {
    PacketScriptSetScale p;
    p.scale = {x, y, z};
    return encode(p);
  };
  auto useItem = [](int32_t item) {
    PacketScriptUseItem p;
    p.item = item;
    return encode(p);
  };
  // NaN and infinity check how the encoders handle values that are not finite.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    Bytes got, want;
  };
  // Angle 360 gives the same bytes as NaN and infinity. Fatness NaN and -inf match -20, and +inf
  // matches 20, so these values land on the ends of the range. The last inst24 case keeps only the
  // low 24 bits.
  const Case cases[] = {
      {"id32 -1", destroy(-1), hex("91 00 00 00 00")},
      {"id32 0", destroy(0), hex("91 01 00 00 00")},
      {"inst24 -1", useItem(-1), hex("BB 0A 00 00 00 00 00 00 00")},
      {"inst24 0x123456", useItem(0x123456), hex("BB 0A 57 34 12 00 00 00 00")},
      {"inst24 cut to 24 bits", useItem(0x12345655), hex("BB 0A 56 56 34 00 00 00 00")},
      {"angle -90", angle(-90.0f), hex("BB 12 BF FF")},
      {"angle 360", angle(360.0f), hex("BB 12 00 00")},
      {"angle 359.999", angle(359.999f), hex("BB 12 FF FE")},
      {"angle 359.99", angle(359.99f), hex("BB 12 FF FD")},
      {"angle NaN", angle(nan), hex("BB 12 00 00")},
      {"angle inf", angle(inf), hex("BB 12 00 00")},
      {"fatness 1", fatness(1.0f), hex("BB 0E 86 65")},
      {"fatness -20", fatness(-20.0f), hex("BB 0E 00 00")},
      {"fatness 20", fatness(20.0f), hex("BB 0E FF FF")},
      {"fatness NaN", fatness(nan), hex("BB 0E 00 00")},
      {"fatness -inf", fatness(-inf), hex("BB 0E 00 00")},
      {"fatness inf", fatness(inf), hex("BB 0E FF FF")},
      {"fix18 1, 70, -1",
       scale(1.0f, 70.0f, -1.0f),
       bits("10111011 00001111 00000000 00010000 00 00000000 11110000 11 00000000 00000000 00")},
      {"fix18 NaN, inf, 31.5",
       scale(nan, inf, 31.5f),
       bits("10111011 00001111 00000000 00000000 00 00000000 11110000 11 00000000 11111000 01")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(PacketEncodings, QuantisedValuesReadBack) {
  PacketScriptSetAngle a;
  a.angle = -90.0f;
  PacketScriptSetAngle aBack = expectRoundTrip(a);
  // -90 comes back as about 269.9986: the angle is brought into the range 0 to 360 and loses a
  // little in its two-byte field.
  EXPECT_NEAR(aBack.angle, 269.9986f, 0.0005f);

  PacketScriptSetFatness f;
  f.fatness = 1.0f;
  PacketScriptSetFatness fBack;
  ASSERT_TRUE(decode(encode(f), fBack));
  // 1.0 does not survive exactly: it reads back as about 0.99947.
  EXPECT_NEAR(fBack.fatness, 0.99947f, 0.00001f);

  // fix18 readers are signed: 1.0 reads back as 1.0, 63 as negative.
  PacketScriptSetScale sc;
  sc.scale = {1.0f, 63.0f, 0.5f};
  PacketScriptSetScale scBack;
  ASSERT_TRUE(decode(encode(sc), scBack));
  EXPECT_EQ(scBack.scale.x, 1.0f);
  // Worked case: 63 is written and reads back as -1.
  EXPECT_EQ(scBack.scale.y, -1.0f);
  EXPECT_EQ(scBack.scale.z, 0.5f);
}

TEST(PacketEncodings, StringsAndStraddlingFields) {
  // An empty string is a zero bit length: F0.
  PacketScriptSetInstance empty;
  EXPECT_EQ(encode(empty), hex("BB 0D F0"));
  // A 40-character name in a 32-character field arrives cut.
  PacketScriptSetInstance longName;
  longName.instance = std::string(40, 'N');
  PacketScriptSetInstance back;
  ASSERT_TRUE(decode(encode(longName), back));
  // The 40 characters written are cut to the field's 32 when read.
  EXPECT_EQ(back.instance, std::string(32, 'N'));
  // A one-bit field followed by a byte: the byte straddles two bytes.
  PacketScriptOverlay overlay;
  overlay.apply = true;
  overlay.overlayId = 3;
  EXPECT_EQ(encode(overlay), hex("BB 1D 81 80"));
}

}  // namespace
