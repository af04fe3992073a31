/*
 * Checks BitStream, a bit-level buffer written and read most significant bit first, against exact
 * byte layouts, then through round trips at unaligned offsets, failed reads that must leave the
 * read offset where it was, overwriting bits in the middle, copy-on-write views of caller memory,
 * moving bits between streams and truncation. Each test builds its own stream, writes with the
 * write calls and reads back in the same order with the read calls, which return false rather than
 * read past the written bits.
 */
#include "netkit/bit_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

using netkit::BitStream;

namespace {

// Copies just the bytes that hold written bits, so a stream can be compared with an expected
// vector using ==.
std::vector<uint8_t> bytesOf(const BitStream& s) { return {s.data(), s.data() + s.bytesUsed()}; }

// One golden case: a label for failure messages, the writes to apply to a fresh stream, the exact
// bytes expected, and the bit count, which is less than eight times the byte count when the last
// byte is partial.
struct Golden {
  const char* name;
  std::function<void(BitStream&)> write;
  std::vector<uint8_t> bytes;
  uint32_t bits;
};

}  // namespace

TEST(BitStream, GoldenVectors) {
  // Traced examples: a set bit then 0xAB (10101011) lays out as 11010101 then 1, giving 0xD5, 0x80
  // with 9 bits used; q16 of 1.0 over [-20,20] is (1+20)/40 of 65535, or 34405.875, and is
  // expected as 34405 (0x8665), while values beyond the range clamp to an end and NaN gives 0.
  const Golden cases[] = {
      {"byte", [](BitStream& s) { s.writeU8(0xAB); }, {0xAB}, 8},
      {"bit then byte straddles", [](BitStream& s) { s.writeBit(true); s.writeU8(0xAB); }, {0xD5, 0x80}, 9},
      {"le16", [](BitStream& s) { s.writeLe16(0x1234); }, {0x34, 0x12}, 16},
      {"le24", [](BitStream& s) { s.writeLe24(0x123456); }, {0x56, 0x34, 0x12}, 24},
      {"le32", [](BitStream& s) { s.writeLe32(0x12345678); }, {0x78, 0x56, 0x34, 0x12}, 32},
      {"be16", [](BitStream& s) { s.writeBe16(0x1234); }, {0x12, 0x34}, 16},
      {"be24", [](BitStream& s) { s.writeBe24(0x123456); }, {0x12, 0x34, 0x56}, 24},
      {"be32", [](BitStream& s) { s.writeBe32(0x12345678); }, {0x12, 0x34, 0x56, 0x78}, 32},
      {"be48", [](BitStream& s) { s.writeBe48(0x010203040506ull); }, {1, 2, 3, 4, 5, 6}, 48},
      {"f32 most significant first", [](BitStream& s) { s.writeF32(1.0f); }, {0x3F, 0x80, 0, 0}, 32},
      {"partial byte right aligned", [](BitStream& s) { uint8_t v = 5; s.writeBits(&v, 3); }, {0xA0}, 3},
      {"partial byte left aligned", [](BitStream& s) { uint8_t v = 0xA0; s.writeBits(&v, 3, false); }, {0xA0}, 3},
      {"q16 of 1 over [-20,20]", [](BitStream& s) { s.writeQ16(1.0f, -20.f, 20.f); }, {0x86, 0x65}, 16},
      {"q16 low end", [](BitStream& s) { s.writeQ16(-20.f, -20.f, 20.f); }, {0, 0}, 16},
      {"q16 high end", [](BitStream& s) { s.writeQ16(20.f, -20.f, 20.f); }, {0xFF, 0xFF}, 16},
      {"q16 clamps above", [](BitStream& s) { s.writeQ16(1e9f, -20.f, 20.f); }, {0xFF, 0xFF}, 16},
      {"q16 of NaN", [](BitStream& s) { s.writeQ16(std::nanf(""), -1.f, 1.f); }, {0, 0}, 16},
      {"compressed 0", [](BitStream& s) { s.writeCompressed(0); }, {0xF0}, 8},
      {"compressed 5", [](BitStream& s) { s.writeCompressed(5); }, {0xF5}, 8},
      {"compressed 40", [](BitStream& s) { s.writeCompressed(40); }, {0xE2, 0x80}, 12},
      {"compressed 256", [](BitStream& s) { s.writeCompressed(256); }, {0xC0, 0x20, 0x00}, 19},
      {"compressed 0x12345678", [](BitStream& s) { s.writeCompressed(0x12345678); },
       {0x09, 0x1A, 0x2B, 0x3C, 0x00}, 33},
      {"compressed max", [](BitStream& s) { s.writeCompressed(0xFFFFFFFF); }, {0x7F, 0xFF, 0xFF, 0xFF, 0x80}, 33},
  };
  // A fresh stream per case, so no bits from an earlier case shift the layout.
  for (const auto& c : cases) {
    BitStream s;
    c.write(s);
    EXPECT_EQ(bytesOf(s), c.bytes) << c.name;
    EXPECT_EQ(s.bitsUsed(), c.bits) << c.name;
  }
}

// The single leading bit puts every later field off the byte grid, so each multi-byte write and
// read crosses byte boundaries.
TEST(BitStream, RoundTripsUnaligned) {
  BitStream s;
  s.writeBit(true);
  s.writeLe16(0xBEEF);
  s.writeLe24(0xABCDEF);
  s.writeLe32(0xDEADBEEF);
  s.writeBe16(0x1234);
  s.writeBe24(0x123456);
  s.writeBe32(0x89ABCDEF);
  s.writeBe48(0xFEDCBA987654ull);
  s.writeF32(-2.5f);
  s.writeQ16(0.25f, 0.f, 1.f);
  // The values sit on both sides of 2^4, 2^8, 2^16 and 2^24, plus zero and the largest 32-bit
  // value.
  for (uint32_t v : {0u, 15u, 16u, 255u, 256u, 65535u, 65536u, 0xFFFFFFu, 0x1000000u, 0xFFFFFFFFu})
    s.writeCompressed(v);

  bool b;
  uint16_t u16;
  uint32_t u32;
  uint64_t u64;
  float f;
  ASSERT_TRUE(s.readBit(b));
  EXPECT_TRUE(b);
  ASSERT_TRUE(s.readLe16(u16));
  EXPECT_EQ(u16, 0xBEEF);
  ASSERT_TRUE(s.readLe24(u32));
  EXPECT_EQ(u32, 0xABCDEFu);
  ASSERT_TRUE(s.readLe32(u32));
  EXPECT_EQ(u32, 0xDEADBEEFu);
  ASSERT_TRUE(s.readBe16(u16));
  EXPECT_EQ(u16, 0x1234);
  ASSERT_TRUE(s.readBe24(u32));
  EXPECT_EQ(u32, 0x123456u);
  ASSERT_TRUE(s.readBe32(u32));
  EXPECT_EQ(u32, 0x89ABCDEFu);
  ASSERT_TRUE(s.readBe48(u64));
  EXPECT_EQ(u64, 0xFEDCBA987654ull);
  ASSERT_TRUE(s.readF32(f));
  EXPECT_EQ(f, -2.5f);
  ASSERT_TRUE(s.readQ16(f, 0.f, 1.f));
  EXPECT_NEAR(f, 0.25f, 1e-4);
  for (uint32_t v : {0u, 15u, 16u, 255u, 256u, 65535u, 65536u, 0xFFFFFFu, 0x1000000u, 0xFFFFFFFFu}) {
    ASSERT_TRUE(s.readCompressed(u32));
    EXPECT_EQ(u32, v);
  }
  // Nothing is left over, so every read consumed exactly the width its write produced.
  EXPECT_EQ(s.bitsUnread(), 0u);
}

TEST(BitStream, Q16ReadsBackInsideRange) {
  BitStream s;
  s.writeBe16(34405);
  s.writeBe16(0);
  s.writeBe16(65535);
  float f;
  ASSERT_TRUE(s.readQ16(f, -20.f, 20.f));
  // 34405 reads back as 34405/65535*40-20, about 0.99947, so the 1.0 stored in the golden case
  // comes back just under it; 0 and 65535 land exactly on the range ends.
  EXPECT_NEAR(f, 0.99947f, 1e-4);
  ASSERT_TRUE(s.readQ16(f, -20.f, 20.f));
  EXPECT_EQ(f, -20.f);
  ASSERT_TRUE(s.readQ16(f, -20.f, 20.f));
  EXPECT_EQ(f, 20.f);
}

TEST(BitStream, FailedReadsDoNotAdvance) {
  const uint8_t bytes[] = {0x12, 0x34, 0x56};
  BitStream s(bytes, sizeof bytes, false);
  uint8_t u8;
  uint32_t u32;
  uint16_t u16;
  ASSERT_TRUE(s.readU8(u8));
  // After the first byte only 16 bits remain, too few for 24, 32 or 17; each failure must leave
  // the offset at 8, which the readBe16 of 0x3456 that follows confirms.
  EXPECT_FALSE(s.readLe24(u32));
  EXPECT_FALSE(s.readBe32(u32));
  EXPECT_FALSE(s.ignoreBits(17));
  EXPECT_EQ(s.readOffset(), 8u);
  ASSERT_TRUE(s.readBe16(u16));
  EXPECT_EQ(u16, 0x3456);
  bool b;
  EXPECT_FALSE(s.readBit(b));

  // Skipping exactly what is left succeeds; one bit more fails.
  BitStream skip(bytes, sizeof bytes, false);
  ASSERT_TRUE(skip.ignoreBits(3));
  // Three bits skipped leave 21, so 22 fails and 21 lands exactly at the end, offset 24.
  EXPECT_FALSE(skip.ignoreBits(22));
  EXPECT_TRUE(skip.ignoreBits(21));
  EXPECT_EQ(skip.readOffset(), 24u);
  EXPECT_TRUE(skip.ignoreBits(0));

  // A compressed integer cut anywhere fails and leaves the offset alone.
  BitStream full;
  full.writeCompressed(0x12345678);
  for (uint32_t cut = 0; cut < full.bitsUsed(); ++cut) {
    BitStream part(full);
    // Moving the write offset back to cut leaves fewer bits than the whole integer, so every cut
    // must fail the read without moving the read offset.
    part.setWriteOffset(cut);
    EXPECT_FALSE(part.readCompressed(u32)) << cut;
    EXPECT_EQ(part.readOffset(), 0u) << cut;
  }
}

TEST(BitStream, PatchingKeepsNeighbouringBits) {
  BitStream s;
  s.writeBit(true);
  s.writeBe32(0xFFFFFFFF);
  s.writeBit(true);
  const uint32_t end = s.bitsUsed();
  // Before the patch all 34 bits are ones; writing 0x00 at bits 5 to 12 gives 11111000, 00000111,
  // then 0xFF, 0xFF and the last two ones as 0xC0.
  s.setWriteOffset(5);
  s.writeU8(0x00);
  s.setWriteOffset(end);
  EXPECT_EQ(bytesOf(s), (std::vector<uint8_t>{0xF8, 0x07, 0xFF, 0xFF, 0xC0}));
}

TEST(BitStream, InPlaceViewCopiesOnWrite) {
  uint8_t bytes[] = {0x99, 0x01};
  // With false the stream is a view on bytes; the first write moves it to its own storage and the
  // caller's array keeps its values.
  BitStream s(bytes, sizeof bytes, false);
  EXPECT_EQ(s.data(), bytes);
  s.writeU8(0x02);
  EXPECT_NE(s.data(), bytes);
  EXPECT_EQ(bytesOf(s), (std::vector<uint8_t>{0x99, 0x01, 0x02}));
  EXPECT_EQ(bytes[1], 0x01);

  // With true the bytes are copied at construction, so clearing bytes[0] afterwards does not reach
  // the stream.
  BitStream copy(bytes, sizeof bytes, true);
  bytes[0] = 0;
  EXPECT_EQ(copy.data()[0], 0x99);

  BitStream moved(std::move(copy));
  EXPECT_EQ(moved.bytesUsed(), 2u);
  // The moved-from stream is left empty.
  EXPECT_EQ(copy.bitsUsed(), 0u);
}

TEST(BitStream, WriteFromMovesUnreadBits) {
  BitStream source;
  source.writeBit(true);
  source.writeBe16(0xBEEF);
  source.writeUInt(0x5, 3);
  bool b;
  ASSERT_TRUE(source.readBit(b));

  BitStream target;
  target.writeUInt(0x2, 2);  // off the byte grid on both sides
  // The source wrote 20 bits and read one, so 19 are unread; asking for 20 fails and changes
  // neither stream.
  EXPECT_FALSE(target.writeFrom(source, 20));
  EXPECT_EQ(source.readOffset(), 1u);
  EXPECT_EQ(target.bitsUsed(), 2u);
  ASSERT_TRUE(target.writeFrom(source, source.bitsUnread()));
  EXPECT_EQ(source.bitsUnread(), 0u);
  EXPECT_EQ(target.bitsUsed(), 2u + 19u);
  uint64_t v;
  uint16_t u16;
  ASSERT_TRUE(target.readUInt(v, 2));
  EXPECT_EQ(v, 2u);
  ASSERT_TRUE(target.readBe16(u16));
  EXPECT_EQ(u16, 0xBEEF);
  ASSERT_TRUE(target.readUInt(v, 3));
  EXPECT_EQ(v, 5u);
}

TEST(BitStream, TruncateDiscardsAndPadsWithZeros) {
  const uint8_t bytes[] = {0xBB, 0x00, 0xFF, 0xFF};
  BitStream s(bytes, sizeof bytes, false);
  s.truncate(16);  // keep the two header bytes, as a script packet's reset does
  s.writeBit(true);
  EXPECT_EQ(bytesOf(s), (std::vector<uint8_t>{0xBB, 0x00, 0x80}));
  // Cutting inside a byte keeps that byte: 12 bits still occupy two.
  s.truncate(12);
  EXPECT_EQ(bytesOf(s), (std::vector<uint8_t>{0xBB, 0x00}));
  EXPECT_EQ(s.bitsUsed(), 12u);
  s.truncate(40);  // never grows
  EXPECT_EQ(s.bitsUsed(), 12u);
  EXPECT_EQ(bytes[2], 0xFF);  // the received bytes are not touched

  // The bits cut from the last kept byte read as zeros.
  BitStream ones;
  ones.writeU8(0xFF);
  // 0xFF cut to 3 bits keeps 111 and zeros the rest, giving 0xE0.
  ones.truncate(3);
  EXPECT_EQ(bytesOf(ones), (std::vector<uint8_t>{0xE0}));
  EXPECT_EQ(ones.bitsUsed(), 3u);
}
