// Ground-item records.
#include <gtest/gtest.h>

#include "network/packets/item_ground_packets.h"
#include "packets_test_util.h"

using namespace packettest;

namespace {

TEST(ItemGroundPackets, GoldenVectors) {
  PacketItemGroundCreate one;
  // A single entry: position {1, 0, 0}, zero rotation, item id 300, instance 0, amount 1 and
  // physics on.
  one.entries.push_back({{1, 0, 0}, {0, 0, 0}, 300, 0, 1, true});

  PacketItemGroundDestroy destroy;
  destroy.itemId = 300;
  PacketItemGroundTake take;
  take.itemId = 1;

  PacketItemGroundUpdate update;
  update.position = {0, 0, -1};
  update.itemId = 2;
  update.physics = false;

  struct Case {
    const char* what;
    Bytes got, want;
  };
  // In the create vector, 3F 80 00 00 is 1.0 as a big-endian float and 2C 01 is item id 300
  // little-endian. 01 00 00 is instance 0 shifted by one in three bytes, 00 00 00 01 is the
  // big-endian amount, and 80 is the physics bit padded to a byte.
  const Case cases[] = {
      {"create one item",
       encode(one),
       hex("B4 01  3F 80 00 00 00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00 00 00 00 00"
           "2C 01  01 00 00  00 00 00 01  80")},
      {"destroy id 300", encode(destroy), hex("B6 2C 01")},
      {"take", encode(take), hex("B7 01 00")},
      {"update", encode(update), hex("B9 00 00 00 00 00 00 00 00 BF 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 00 00")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // The 36 bytes are made up of 1 id byte, 1 count byte, 24 float bytes, 2 item-id bytes, 3
  // instance bytes, 4 amount bytes and 1 padded byte for the physics bit.
  EXPECT_EQ(encode(one).size(), 36u);
}

TEST(ItemGroundPackets, RoundTripsAndCuts) {
  PacketItemGroundCreate create;
  // i = 0 gives instance -1, which the shifted field carries as zero. Physics is set on even i, so
  // entry 8 has it.
  for (int i = 0; i < 10; ++i) create.entries.push_back({{float(i), 1, 2}, {3, 4, 5}, uint16_t(i), i - 1, 100 * i, i % 2 == 0});
  PacketItemGroundCreate back = expectRoundTrip(create);
  ASSERT_EQ(back.entries.size(), 10u);
  EXPECT_EQ(back.entries[0].instance, -1);
  EXPECT_TRUE(back.entries[8].physics);
  expectCutFails(create);

  PacketItemGroundUpdate update;
  update.rotation = {90, 0, 0};
  update.physics = true;
  expectStrict(update);

  PacketItemGroundDrop drop;
  drop.position = {1, 2, 3};
  drop.instance = 5;
  drop.amount = -2;
  // The negative amount comes back intact, so the amount is carried as a signed value.
  EXPECT_EQ(expectRoundTrip(drop).amount, -2);
  // A drop that ends before its amount fails, as does every shorter cut.
  expectCutFails(drop);

  PacketItemGroundDestroy destroy;
  expectStrict(destroy);
  PacketItemGroundTake take;
  expectStrict(take);
}

}  // namespace
