#include "netkit/string_compressor.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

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

// The codes of an encoded text as '0'/'1' characters, after checking that the
// announced length covers exactly them.
std::string wireBits(std::string_view text) {
  BitStream s;
  s.writeString(text, BitStream::kUnlimitedChars);
  uint32_t announced = 0;
  EXPECT_TRUE(s.readCompressed(announced));
  EXPECT_EQ(s.bitsUnread(), announced);
  std::string bits;
  for (bool b = false; s.readBit(b);) bits += b ? '1' : '0';
  return bits;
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
  // Nothing after the NUL goes on the wire (the decoder would hide it).
  EXPECT_EQ(wireBits(std::string_view("ab\0cd", 5)), wireBits("ab"));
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

// Clients decode with their own copy of the code table: the bits of known
// texts are pinned so the table can never drift from it.
TEST(StringCompressor, KnownTextsEncodeToPinnedBits) {
  struct Case {
    std::string text;
    std::string bits;
  };
  const std::vector<Case> cases = {
      {" ", "000"},
      {"e", "0011"},
      {"Hi, PC_HERO!",
       "110010001110101111000011101011111001101101100110010010011011010011101000111011111"},
      {"~^`{}$@\\|",
       "11111011011111111011010111111011011011111011000111110110011111100111011111010100111110101101111100110"},
      {"\x80\xFF",
       "11111011100101111111110001"},
      {"J\xC3\xB6rg \xE4\xF6\xFC\xDF",
       "111110000111111101101011111110101000100011010010001111111010110111111110100011111111011101111111010001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wireBits(c.text), c.bits);
  }
  // Every byte value, each alone, hashed (FNV-1a over the bit characters).
  std::string all;
  for (int b = 1; b < 256; ++b) all += wireBits(std::string(1, static_cast<char>(b))) + "/";
  uint64_t hash = 1469598103934665603ull;
  for (char ch : all) hash = (hash ^ static_cast<uint8_t>(ch)) * 1099511628211ull;
  EXPECT_EQ(all.size(), 3120u);
  EXPECT_EQ(hash, 4741910176742562279ull);
  EXPECT_EQ(StringCompressor::instance().codeLength(0), 14u);
}

// Other senders may put a NUL inside the announced bits: the text ends there,
// yet every announced bit is consumed so the next field lines up.
TEST(StringCompressor, NulInsideTheBitsEndsTheTextButConsumesEveryBit) {
  const std::string nul = "11111111100100";  // pinned with the table
  ASSERT_EQ(nul.size(), StringCompressor::instance().codeLength(0));
  struct Case {
    std::string bits;
    uint32_t limit;
    std::string text;
  };
  const std::vector<Case> cases = {
      {wireBits("AB") + nul + wireBits("CD"), 0, "AB"},
      {wireBits("AB") + nul + wireBits("CD"), 1, "A"},
      {nul + wireBits("PC_HERO"), 0, ""},
      {wireBits("xyz") + nul, 0, "xyz"},
      {wireBits("a") + nul + nul + wireBits("\xFF"), 0, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    BitStream s;
    s.writeCompressed(static_cast<uint32_t>(c.bits.size()));
    for (char b : c.bits) s.writeBit(b == '1');
    s.writeU8(0x5A);
    std::string out = "junk";
    ASSERT_TRUE(s.readString(out, c.limit));
    EXPECT_EQ(out, c.text);
    uint8_t tail = 0;
    ASSERT_TRUE(s.readU8(tail));
    EXPECT_EQ(tail, 0x5A);
  }
}
