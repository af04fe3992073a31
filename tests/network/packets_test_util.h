#pragma once
// Helpers shared by the packet record tests: encode a record as a whole
// packet, decode it back, and check that every shortened copy fails to read.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "network/net_stream.h"
#include "network/packets/packet_table.h"

namespace packettest {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(std::string_view text) {
  Bytes out;
  int nibble = -1;
  for (char c : text) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

// Packs a string of 0 and 1 (other characters ignored), zero-padded.
inline Bytes bits(std::string_view text) {
  Bytes out;
  int n = 0;
  for (char c : text) {
    if (c != '0' && c != '1') continue;
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
    ++n;
  }
  return out;
}

inline Bytes bytesOf(const NetStream& s) { return Bytes(s.data(), s.data() + s.bytesUsed()); }

template <packets::PacketRecord R>
NetStream encodeStream(const R& record) {
  NetStream s;
  packets::writePacket(s, record);
  return s;
}

template <packets::PacketRecord R>
Bytes encode(const R& record) {
  return bytesOf(encodeStream(record));
}

inline constexpr uint32_t headerBits(uint8_t id) { return id == packets::kScriptChannel ? 16 : 8; }

// Reads a record from whole packet bytes (id and subtype are checked and
// skipped). `readBits` receives the bits the reader consumed.
template <packets::PacketRecord R>
bool decode(const Bytes& packet, R& out, uint32_t* readBits = nullptr) {
  NetStream s(packet.data(), packet.size(), false);
  uint8_t id;
  if (!s.readU8(id) || id != R::id) return false;
  if constexpr (packets::ScriptChannelRecord<R>) {
    uint8_t subtype;
    if (!s.readU8(subtype) || subtype != R::subtype) return false;
  }
  bool ok = out.read(s);
  if (readBits) *readBits = s.readOffset();
  return ok;
}

// Writing, reading back and writing again gives the same bits, and the reader
// consumed exactly what the writer wrote. A record whose last field runs to
// the end of the packet (`toEnd`) also takes the padding bits of the last byte.
template <packets::PacketRecord R>
R expectRoundTrip(const R& record, bool toEnd = false) {
  NetStream first = encodeStream(record);
  R back;
  uint32_t consumed = 0;
  EXPECT_TRUE(decode(bytesOf(first), back, &consumed));
  EXPECT_EQ(consumed, toEnd ? first.bytesUsed() * 8 : first.bitsUsed());
  NetStream second = encodeStream(back);
  if (!toEnd) {
    EXPECT_EQ(second.bitsUsed(), first.bitsUsed());
  }
  EXPECT_EQ(bytesOf(second), bytesOf(first));
  return back;
}

// Every copy cut to fewer whole bytes than the packet needs fails to read.
template <packets::PacketRecord R>
void expectCutFails(const R& record) {
  Bytes full = encode(record);
  const size_t header = headerBits(R::id) / 8;
  for (size_t n = header; n < full.size(); ++n) {
    Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    R back;
    EXPECT_FALSE(decode(cut, back)) << "cut to " << n << " of " << full.size() << " bytes";
  }
}

// A record that must round-trip and fail when cut.
template <packets::PacketRecord R>
void expectStrict(const R& record) {
  expectRoundTrip(record);
  expectCutFails(record);
}

// Each bit of `maskBits` alone, set by `setMask(record, bit)`: the record
// round-trips and every cut copy fails, so each optional field is read under
// its own bit and a field cut short fails the whole read.
template <packets::PacketRecord R, class SetMask>
void expectEachBitAlone(const R& base, uint64_t maskBits, SetMask setMask) {
  for (int bit = 0; bit < 64; ++bit) {
    const uint64_t one = uint64_t{1} << bit;
    if (!(maskBits & one)) continue;
    SCOPED_TRACE("mask bit " + std::to_string(bit));
    R record = base;
    setMask(record, one);
    expectStrict(record);
  }
}

// Equipment with an item in only one hand: the item reads back into that
// hand and the other stays empty (-1).
template <packets::PacketRecord R>
void expectEachHandAlone(R record, uint64_t leftBit, uint64_t rightBit) {
  const int32_t left = record.leftHandItem, right = record.rightHandItem;
  record.mask = static_cast<decltype(record.mask)>(leftBit);
  const R leftOnly = expectRoundTrip(record);
  EXPECT_EQ(leftOnly.leftHandItem, left);
  EXPECT_EQ(leftOnly.rightHandItem, -1);
  record.mask = static_cast<decltype(record.mask)>(rightBit);
  const R rightOnly = expectRoundTrip(record);
  EXPECT_EQ(rightOnly.leftHandItem, -1);
  EXPECT_EQ(rightOnly.rightHandItem, right);
}

inline std::string bitText(const NetStream& s) {
  std::string out;
  for (uint32_t i = 0; i < s.bitsUsed(); ++i) out += (s.data()[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
  return out;
}

// Another sender may write a text past its limit: the reader keeps `limit`
// characters and still consumes the whole text, so later fields line up.
// `field` returns the record's text; the record's other texts must differ
// from a run of 'w'.
template <packets::PacketRecord R, class Field>
void expectTextCutWhenRead(R record, Field field, uint32_t limit) {
  field(record) = std::string(limit, 'w');
  const std::string packet = bitText(encodeStream(record));
  NetStream atLimit, overLimit;
  atLimit.writeStr(field(record), NetStream::kUnlimitedChars);
  overLimit.writeStr(std::string(limit + 9, 'w'), NetStream::kUnlimitedChars);
  const std::string text = bitText(atLimit);
  const size_t at = packet.find(text);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(packet.find(text, at + 1), std::string::npos) << "the text is not unique in the packet";
  std::string over = packet;
  over.replace(at, text.size(), bitText(overLimit));
  R back;
  uint32_t consumed = 0;
  ASSERT_TRUE(decode(bits(over), back, &consumed));
  EXPECT_EQ(field(back), field(record));
  EXPECT_EQ(consumed, over.size());
  EXPECT_EQ(encode(back), encode(record));
}

}  // namespace packettest
