/*
 * Pins the wire format of NetStream fields against hand-checked bytes and bit counts, then reads
 * the same fields back in order. It checks that every 16-bit angle pattern reads as a finite
 * angle, and it covers the two-byte header that a script stream starts with. It also checks
 * reading received bytes in place, and that NetPacketBuffer keeps small packets inline and moves
 * large ones off the heap.
 */
#include "network/net_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "network/net_packet_buffer.h"

namespace {

// Copies bytesUsed bytes, so a partly filled last byte is included, as with the 19 bits of "bit
// then fix18".
std::vector<uint8_t> bytesOf(const NetStream& s) { return {s.data(), s.data() + s.bytesUsed()}; }

// One golden case: the write applied to an empty stream, the bytes it must leave and the exact
// number of bits used.
struct Golden {
  const char* name;
  std::function<void(NetStream&)> write;
  std::vector<uint8_t> bytes;
  uint32_t bits;
};

}  // namespace

TEST(NetStream, FieldGoldenVectors) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Ids are written as the value plus one, lowest byte first: 0x01020304 becomes 0x01020305,
  // giving 05 03 02 01, and -1 becomes all zeros. In 24 bits, 0xFFFFFF plus one overflows to zero.
  // Angles that are 360, NaN, infinite or a tiny negative all give 0, and 810 wraps to the same
  // bytes as 90 would.
  const Golden cases[] = {
      {"id32 none", [](NetStream& s) { s.writeId32(-1); }, {0, 0, 0, 0}, 32},
      {"id32 0", [](NetStream& s) { s.writeId32(0); }, {1, 0, 0, 0}, 32},
      {"id32 0x01020304", [](NetStream& s) { s.writeId32(0x01020304); }, {5, 3, 2, 1}, 32},
      {"inst24 none", [](NetStream& s) { s.writeInst24(-1); }, {0, 0, 0}, 24},
      {"inst24 0x123456", [](NetStream& s) { s.writeInst24(0x123456); }, {0x57, 0x34, 0x12}, 24},
      {"inst24 too wide is cut", [](NetStream& s) { s.writeInst24(0xFFFFFF); }, {0, 0, 0}, 24},
      {"ani16 none", [](NetStream& s) { s.writeAni16(-1); }, {0, 0}, 16},
      {"ani16 5", [](NetStream& s) { s.writeAni16(5); }, {6, 0}, 16},
      {"angle -90", [](NetStream& s) { s.writeAngle(-90.f); }, {0xBF, 0xFF}, 16},
      {"angle 360", [](NetStream& s) { s.writeAngle(360.f); }, {0, 0}, 16},
      {"angle 359.99", [](NetStream& s) { s.writeAngle(359.99f); }, {0xFF, 0xFD}, 16},
      {"angle 359.999", [](NetStream& s) { s.writeAngle(359.999f); }, {0xFF, 0xFE}, 16},
      {"angle tiny negative", [](NetStream& s) { s.writeAngle(-1e-6f); }, {0, 0}, 16},
      {"angle 720+90", [](NetStream& s) { s.writeAngle(810.f); }, {0x3F, 0xFF}, 16},
      {"angle NaN", [nan](NetStream& s) { s.writeAngle(nan); }, {0, 0}, 16},
      {"angle inf", [inf](NetStream& s) { s.writeAngle(inf); }, {0, 0}, 16},
      {"fix18 1.0", [](NetStream& s) { s.writeFix18(1.0f); }, {0x00, 0x10, 0x00}, 18},
      {"fix18 70 clamps to 63", [](NetStream& s) { s.writeFix18(70.f); }, {0x00, 0xF0, 0xC0}, 18},
      {"fix18 -1", [](NetStream& s) { s.writeFix18(-1.f); }, {0, 0, 0}, 18},
      {"fix18 NaN", [nan](NetStream& s) { s.writeFix18(nan); }, {0, 0, 0}, 18},
      {"fix18 inf", [inf](NetStream& s) { s.writeFix18(inf); }, {0x00, 0xF0, 0xC0}, 18},
      {"bit then fix18", [](NetStream& s) { s.writeBit(true); s.writeFix18(1.0f); }, {0x80, 0x08, 0x00}, 19},
      {"empty str", [](NetStream& s) { s.writeStr("", 32); }, {0xF0}, 8},
  };
  for (const auto& c : cases) {
    NetStream s;
    c.write(s);
    EXPECT_EQ(bytesOf(s), c.bytes) << c.name;
    EXPECT_EQ(s.bitsUsed(), c.bits) << c.name;
  }
  // 1.0 maps to 4096, and 70 is clamped to 63, which is 63 × 4096 = 258048. Infinity clamps the
  // same way, while -1 and NaN give 0.
  EXPECT_EQ(NetStream::fix18Bits(70.f), 258048u);
  EXPECT_EQ(NetStream::fix18Bits(1.f), 4096u);
}

TEST(NetStream, FieldsReadBack) {
  NetStream s;
  s.writeId32(-1);
  s.writeId32(7);
  s.writeInst24(-1);
  s.writeInst24(0x123456);
  s.writeAni16(-1);
  // 65534 still fits because the field stores the value plus one, 65535.
  s.writeAni16(65534);
  s.writeAngle(-90.f);
  s.writeFix18(1.5f);
  s.writeFix18(40.f);
  s.writeStr("a 40 character name that is far too long", 32);

  int32_t v;
  float f;
  std::string text;
  ASSERT_TRUE(s.readId32(v));
  EXPECT_EQ(v, -1);
  ASSERT_TRUE(s.readId32(v));
  EXPECT_EQ(v, 7);
  ASSERT_TRUE(s.readInst24(v));
  EXPECT_EQ(v, -1);
  ASSERT_TRUE(s.readInst24(v));
  EXPECT_EQ(v, 0x123456);
  ASSERT_TRUE(s.readAni16(v));
  EXPECT_EQ(v, -1);
  ASSERT_TRUE(s.readAni16(v));
  EXPECT_EQ(v, 65534);
  ASSERT_TRUE(s.readAngle(f));
  // -90 was written as a fraction of a turn, so it reads back near 270.
  EXPECT_NEAR(f, 269.9986f, 1e-3);
  ASSERT_TRUE(s.readFix18(f));
  EXPECT_EQ(f, 1.5f);
  ASSERT_TRUE(s.readFix18(f));
  EXPECT_EQ(f, 40.f - 64.f);  // the reader is signed: 32 and up read back negative
  ASSERT_TRUE(s.readStr(text, 32));
  // The writer cut the 40-character text to its first 32 characters.
  EXPECT_EQ(text, "a 40 character name that is far ");
  // Every bit written has now been read, so further reads of any width fail.
  EXPECT_EQ(s.bitsUnread(), 0u);
  EXPECT_FALSE(s.readId32(v));
  EXPECT_FALSE(s.readFix18(f));
}

// An angle travels as a 16-bit fraction of a turn: whatever a client sends,
// what is read is a finite angle of [0, 360], so no check of a received
// angle is needed.
TEST(NetStream, EveryAngleOnTheWireReadsFinite) {
  // Writes each pattern as raw big-endian bits, so values no writeAngle call would produce are
  // covered too.
  for (uint32_t q = 0; q <= 0xFFFF; ++q) {
    NetStream s;
    s.writeBe16(static_cast<uint16_t>(q));
    float f = -1.0f;
    ASSERT_TRUE(s.readAngle(f));
    ASSERT_TRUE(std::isfinite(f) && f >= 0.0f && f <= 360.0f) << q << " read as " << f;
  }
}

TEST(NetStream, ScriptHeaderConstructor) {
  // A script stream starts with the bytes 187, 0, with its read offset and payloadStart at bit 16.
  // rewindToPayload returns to that offset after a read.
  NetStream header(true);
  EXPECT_EQ(bytesOf(header), (std::vector<uint8_t>{187, 0}));
  EXPECT_EQ(header.readOffset(), 16u);
  EXPECT_EQ(header.payloadStart, 16u);
  header.writeU8(42);
  uint8_t v;
  ASSERT_TRUE(header.readU8(v));
  EXPECT_EQ(header.rewindToPayload(), 16u);
  EXPECT_EQ(header.readOffset(), 16u);

  // A received script packet re-based behind a fresh header: its unread bits follow.
  const uint8_t received[] = {187, 0, 0xAB, 0xCD};
  // Wraps the received bytes and skips their header, then writeFrom appends the 16 unread bits
  // after the copy's own header and consumes them from the source.
  NetStream in(received, sizeof received, false);
  in.setReadOffset(16);
  NetStream copy(true);
  ASSERT_TRUE(copy.writeFrom(in, in.bitsUnread()));
  EXPECT_EQ(bytesOf(copy), (std::vector<uint8_t>{187, 0, 0xAB, 0xCD}));
  EXPECT_EQ(in.bitsUnread(), 0u);

  NetStream empty(false);
  EXPECT_EQ(empty.bitsUsed(), 0u);
  EXPECT_EQ(empty.payloadStart, 0u);
}

TEST(NetStream, ReadsReceivedBytesInPlace) {
  const uint8_t packet[] = {153, 0x01, 0x02};
  // The stream reads from the caller's array itself, as data() returns the same pointer.
  NetStream s(packet, sizeof packet, false);
  EXPECT_EQ(s.data(), packet);
  s.setReadOffset(8);
  uint16_t v;
  ASSERT_TRUE(s.readBe16(v));
  EXPECT_EQ(v, 0x0102);
  // A one-byte packet with the read offset at 8 has nothing left to read.
  NetStream one(packet, 1, false);
  one.setReadOffset(8);
  EXPECT_EQ(one.bitsUnread(), 0u);
}

TEST(NetPacketBuffer, InlineUpToFortyBytes) {
  std::vector<uint8_t> bytes(70000);
  // Multiplying by 7 varies the bytes, so a copy from the wrong place is seen.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  for (size_t len : {size_t{0}, size_t{1}, size_t{40}, size_t{41}, size_t{65536}, size_t{70000}}) {
    NetPacketBuffer b(netkit::SystemAddress(0x7F000001, 5000, 3), bytes.data(), len);
    EXPECT_EQ(b.size(), len);
    EXPECT_EQ(b.onHeap(), len > 40) << len;
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + len, b.data())) << len;
    // Moving leaves the source empty and off the heap, while the destination keeps the bytes and
    // the address's systemIndex.
    NetPacketBuffer moved(std::move(b));
    EXPECT_EQ(b.size(), 0u);
    EXPECT_FALSE(b.onHeap());
    EXPECT_EQ(moved.size(), len);
    EXPECT_EQ(moved.address.systemIndex, 3);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + len, moved.data())) << len;
  }
}
