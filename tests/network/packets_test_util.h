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
  if (!toEnd) EXPECT_EQ(second.bitsUsed(), first.bitsUsed());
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

}  // namespace packettest
