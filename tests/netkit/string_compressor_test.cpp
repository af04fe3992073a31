#include "netkit/string_compressor.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "netkit/bit_stream.h"

using netkit::BitStream;
using netkit::StringCompressor;

namespace {

std::string roundTrip(const std::string& text, uint32_t writeLimit, uint32_t readLimit) {
  BitStream s;
  s.writeString(text, writeLimit);
  s.writeU8(0x5A);  // a field after the string must still line up
  std::string out = "junk";
  EXPECT_TRUE(s.readString(out, readLimit));
  uint8_t tail = 0;
  EXPECT_TRUE(s.readU8(tail));
  EXPECT_EQ(tail, 0x5A);
  return out;
}

std::string sample(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('A' + i % 26));
  return s;
}

}  // namespace

TEST(StringCompressor, EmptyStringIsAZeroLength) {
  BitStream s;
  s.writeString("", 33);
  ASSERT_EQ(s.bitsUsed(), 8u);
  EXPECT_EQ(s.data()[0], 0xF0);
  std::string out = "x";
  EXPECT_TRUE(s.readString(out, 32));
  EXPECT_EQ(out, "");
}

TEST(StringCompressor, CodeTableIsCompleteAndShallow) {
  const auto& c = StringCompressor::instance();
  EXPECT_LE(c.maxCodeLength(), 24u);
  EXPECT_LE(c.codeLength(' '), 4u);
  EXPECT_LT(c.codeLength('e'), c.codeLength('z'));
  for (int b = 0; b < 256; ++b) EXPECT_GE(c.codeLength(static_cast<uint8_t>(b)), 1u) << b;
}

TEST(StringCompressor, RoundTripsAtEveryLimit) {
  for (uint32_t n : {16u, 32u, 33u, 40u, 64u, 128u, 255u}) {
    EXPECT_EQ(roundTrip(sample(n - 1), n, n), sample(n - 1)) << n;
    EXPECT_EQ(roundTrip(sample(n), n, n), sample(n)) << n;
    EXPECT_EQ(roundTrip(sample(n + 1), n, n), sample(n)) << n;  // cut by the writer
    EXPECT_EQ(roundTrip(sample(n + 1), 0, n), sample(n)) << n;  // cut by the reader
  }
  EXPECT_EQ(roundTrip(std::string(40, 'x'), 32, 32), std::string(32, 'x'));
  EXPECT_EQ(roundTrip(sample(100000), BitStream::kUnlimitedChars, BitStream::kUnlimitedChars), sample(100000));
}

TEST(StringCompressor, EveryByteValueAndNul) {
  std::string all;
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(roundTrip(all, 0, 0), all);
  EXPECT_EQ(roundTrip(std::string("PC_HERO\0tail", 12), 0, 0), "PC_HERO");
  EXPECT_EQ(roundTrip("Hello, world! ITMW_1H_SWORD_01 NEWWORLD.ZEN", 255, 255),
            "Hello, world! ITMW_1H_SWORD_01 NEWWORLD.ZEN");
}

TEST(StringCompressor, HostileLengthsFailWithoutMoving) {
  // Announced lengths larger than what follows.
  for (uint32_t announced : {1u, 9u, 1000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    BitStream s;
    s.writeU8(0x01);
    s.writeCompressed(announced);
    uint8_t id;
    ASSERT_TRUE(s.readU8(id));
    std::string out = "x";
    EXPECT_FALSE(s.readString(out, 32)) << announced;
    EXPECT_EQ(out, "");
    EXPECT_EQ(s.readOffset(), 8u);
  }
  // A length that ends inside a code.
  BitStream good;
  good.writeString("zzz", 0);
  BitStream cut;
  cut.writeCompressed(StringCompressor::instance().codeLength('z') * 3 - 1);
  BitStream body(good);
  uint32_t len;
  ASSERT_TRUE(body.readCompressed(len));
  for (uint32_t i = 0; i + 1 < len; ++i) {
    bool b;
    ASSERT_TRUE(body.readBit(b));
    cut.writeBit(b);
  }
  std::string out;
  EXPECT_FALSE(cut.readString(out, 0));
  EXPECT_EQ(cut.readOffset(), 0u);
}

TEST(StringCompressor, RandomBytesNeverOverrunTheLimit) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> junk(1 + rng() % 64);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    BitStream s(junk.data(), junk.size(), false);
    std::string out;
    const uint32_t limit = 1 + rng() % 40;
    if (s.readString(out, limit)) {
      EXPECT_LE(out.size(), limit);
    } else {
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(s.readOffset(), 0u);
    }
  }
}
