#include <gtest/gtest.h>

#include <cstring>

#include "foundation/color.h"

TEST(ColorTest, LayoutAndPackedValue) {
  zCOLOR red(255, 0, 0);
  EXPECT_EQ(red.value(), 0xFFFF0000u);
  unsigned char bytes[4];
  std::memcpy(bytes, &red, 4);
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(bytes[1], 0x00);
  EXPECT_EQ(bytes[2], 0xFF);
  EXPECT_EQ(bytes[3], 0xFF);

  zCOLOR c(0x80A0B0C0u);
  EXPECT_EQ(c.r, 0xA0);
  EXPECT_EQ(c.g, 0xB0);
  EXPECT_EQ(c.b, 0xC0);
  EXPECT_EQ(c.a, 0x80);

  EXPECT_TRUE(zCOLOR(1, 2, 3, 4) != zCOLOR(1, 2, 3, 5));
  zCOLOR s;
  s.set(9, 8, 7, 6);
  EXPECT_EQ(s.value(), 0x06090807u);
}

TEST(ColorTest, ConstantsAndIntensity) {
  struct { zCOLOR c; uint32_t v; } table[] = {
      {zCOLOR::black, 0xFF000000u},  {zCOLOR::blue, 0xFF0000FFu},  {zCOLOR::lightBlue, 0xFF00E6FFu},
      {zCOLOR::green, 0xFF00FF00u},  {zCOLOR::orange, 0xFFFF9600u}, {zCOLOR::red, 0xFFFF0000u},
      {zCOLOR::lightGrey, 0xFFF5F5F5u}, {zCOLOR::white, 0xFFFFFFFFu}, {zCOLOR::yellow, 0xFFFFFF00u}};
  for (auto& row : table) EXPECT_EQ(row.c.value(), row.v);
  EXPECT_EQ(zCOLOR(100, 100, 100).intensity(), 100.0f);
  EXPECT_EQ(zCOLOR::white.intensity(), 255.0f);
  // Single-precision result, one ulp away from the decimal 76.245.
  EXPECT_EQ(zCOLOR::red.intensity(), 255.0f * 0.299f);
  EXPECT_FLOAT_EQ(zCOLOR::red.intensity(), 76.245f);
}
