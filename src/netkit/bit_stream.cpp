/*
 * Stores bits either in the owned vector or in a borrowed buffer (view_). The first write copies a
 * borrowed buffer into owned storage, so reads never touch memory that writes change. Every write
 * goes through writable(), which grows the storage, and then through putLeft(), which places up to
 * eight bits at any bit offset. Every read first checks bitsUnread(), then gathers bits with
 * getLeft(). A failed read leaves the read offset where it was. Strings are handed to the
 * StringCompressor singleton, which reads and writes this same stream.
 */
#include "netkit/bit_stream.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "netkit/string_compressor.h"

namespace netkit {

BitStream::BitStream(size_t reserveBytes) { owned_.reserve(reserveBytes); }

BitStream::BitStream(const uint8_t* bytes, size_t length, bool copy) {
  // Keeps length * 8 within the 32-bit bit counters; bytes past that limit are never seen.
  if (length > (UINT32_MAX / 8)) length = UINT32_MAX / 8;  // bit positions are 32-bit
  if (copy) {
    owned_.assign(bytes, bytes + length);
  } else {
    view_ = bytes;
    viewBytes_ = static_cast<uint32_t>(length);
  }
  // The whole input counts as written, so reading starts at bit 0 and stops at its end.
  writeBits_ = static_cast<uint32_t>(length * 8);
}

// Only bytesUsed() bytes go into owned storage, so a copy of a view owns its bytes and leaves
// view_ null.
BitStream::BitStream(const BitStream& other)
    : owned_(other.data(), other.data() + other.bytesUsed()),
      writeBits_(other.writeBits_),
      readBits_(other.readBits_) {}

BitStream& BitStream::operator=(const BitStream& other) {
  if (this != &other) {
    owned_.assign(other.data(), other.data() + other.bytesUsed());
    view_ = nullptr;
    viewBytes_ = 0;
    writeBits_ = other.writeBits_;
    readBits_ = other.readBits_;
  }
  return *this;
}

BitStream::BitStream(BitStream&& other) noexcept
    : owned_(std::move(other.owned_)),
      view_(other.view_),
      viewBytes_(other.viewBytes_),
      writeBits_(other.writeBits_),
      readBits_(other.readBits_) {
  // Empties the source, so it no longer refers to the view it handed over.
  other.reset();
}

BitStream& BitStream::operator=(BitStream&& other) noexcept {
  if (this != &other) {
    owned_ = std::move(other.owned_);
    view_ = other.view_;
    viewBytes_ = other.viewBytes_;
    writeBits_ = other.writeBits_;
    readBits_ = other.readBits_;
    other.reset();
  }
  return *this;
}

void BitStream::reset() {
  owned_.clear();
  view_ = nullptr;
  viewBytes_ = 0;
  writeBits_ = 0;
  readBits_ = 0;
}

// Turns a view into owned bytes, then zero-fills up to the byte holding the last new bit. With
// writeBits_ 13 and extraBits 5 that needs (13 + 5 + 7) / 8 = 3 bytes. The returned pointer may
// move on the next call, so callers take it once per write.
uint8_t* BitStream::writable(uint32_t extraBits) {
  if (view_) {
    owned_.assign(view_, view_ + viewBytes_);
    view_ = nullptr;
    viewBytes_ = 0;
  }
  const size_t need = (static_cast<size_t>(writeBits_) + extraBits + 7) / 8;
  if (owned_.size() < need) owned_.resize(need, 0);
  return owned_.data();
}

void BitStream::setWriteOffset(uint32_t bits) {
  const size_t stored = view_ ? viewBytes_ : owned_.size();
  // Storage only grows here; moving the offset back keeps the bytes after it, which is what lets a
  // caller patch earlier bits.
  if ((static_cast<size_t>(bits) + 7) / 8 > stored) {
    writable(0);
    owned_.resize((static_cast<size_t>(bits) + 7) / 8, 0);
  }
  writeBits_ = bits;
}

void BitStream::truncate(uint32_t bits) {
  if (bits >= writeBits_) return;
  writable(0);
  owned_.resize((static_cast<size_t>(bits) + 7) / 8);
  // Clears the padding bits of the new last byte. With bits 13, two bytes are kept and 0xFF << 3 =
  // 0xF8 keeps the top five bits of the second byte.
  if (bits & 7) owned_.back() &= static_cast<uint8_t>(0xFF << (8 - (bits & 7)));
  writeBits_ = bits;
}

bool BitStream::ignoreBits(uint32_t bits) {
  if (bitsUnread() < bits) return false;
  readBits_ += bits;
  return true;
}

// Puts the high `bits` bits of value at the write position, leaving the other
// bits of the touched bytes alone (so patching inside a packet is safe).
void BitStream::putLeft(uint8_t* buf, uint8_t value, unsigned bits) {
  uint8_t* d = buf + (writeBits_ >> 3);
  const unsigned shift = writeBits_ & 7;
  // Needs bits in 1..8, and the touched bytes must already exist, which writable() ensures.
  const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - bits));
  value &= mask;
  d[0] = static_cast<uint8_t>((d[0] & ~(mask >> shift)) | (value >> shift));
  // The field crosses into the next byte. With shift 6 and bits 4, the mask is 0xF0. d[0] takes
  // the first two of the four bits under 0x03, and d[1] takes the other two under (0xF0 << 2) as a
  // byte, which is 0xC0.
  if (shift + bits > 8) {
    d[1] = static_cast<uint8_t>((d[1] & ~static_cast<uint8_t>(mask << (8 - shift))) |
                                static_cast<uint8_t>(value << (8 - shift)));
  }
  writeBits_ += bits;
}

// The `bits` bits at bit position `at`, returned in the high bits of a byte.
uint8_t BitStream::getLeft(const uint8_t* buf, uint32_t at, unsigned bits) const {
  const uint8_t* s = buf + (at >> 3);
  const unsigned shift = at & 7;
  unsigned v = static_cast<uint8_t>(s[0] << shift);
  // The second byte is read only when the field crosses into it, so a read never goes past the
  // last stored byte.
  if (shift + bits > 8) v |= s[1] >> (8 - shift);
  return static_cast<uint8_t>(v & (0xFF << (8 - bits)));
}

void BitStream::writeBits(const void* src, uint32_t bitCount, bool rightAligned) {
  if (bitCount == 0) return;
  uint8_t* buf = writable(bitCount);
  const auto* in = static_cast<const uint8_t*>(src);
  uint32_t whole = bitCount / 8;
  // On a byte boundary whole bytes copy straight across; otherwise each byte is split over two by
  // putLeft.
  if ((writeBits_ & 7) == 0) {
    std::memcpy(buf + (writeBits_ >> 3), in, whole);
    writeBits_ += whole * 8;
  } else {
    for (uint32_t i = 0; i < whole; ++i) putLeft(buf, in[i], 8);
  }
  const unsigned rest = bitCount & 7;
  if (rest) {
    uint8_t last = in[whole];
    // putLeft takes high bits, so low bits move up first. With rest 3, 0b00000101 becomes
    // 0b10100000.
    if (rightAligned) last = static_cast<uint8_t>(last << (8 - rest));
    putLeft(buf, last, rest);
  }
}

bool BitStream::readBits(void* dst, uint32_t bitCount, bool rightAligned) {
  // Checked before anything is copied, so a failed read neither consumes bits nor writes to dst.
  if (bitsUnread() < bitCount) return false;
  if (bitCount == 0) return true;
  auto* out = static_cast<uint8_t*>(dst);
  const uint8_t* buf = data();
  const uint32_t whole = bitCount / 8;
  if ((readBits_ & 7) == 0) {
    std::memcpy(out, buf + (readBits_ >> 3), whole);
    readBits_ += whole * 8;
  } else {
    for (uint32_t i = 0; i < whole; ++i, readBits_ += 8) out[i] = getLeft(buf, readBits_, 8);
  }
  const unsigned rest = bitCount & 7;
  if (rest) {
    uint8_t last = getLeft(buf, readBits_, rest);
    // Moves the bits back down to the low end, the reverse of the shift in writeBits.
    if (rightAligned) last = static_cast<uint8_t>(last >> (8 - rest));
    out[whole] = last;
    readBits_ += rest;
  }
  return true;
}

void BitStream::writeUInt(uint64_t value, unsigned bitCount) {
  if (bitCount == 0) return;
  uint8_t* buf = writable(bitCount);
  while (bitCount > 0) {
    const unsigned k = bitCount >= 8 ? 8 : bitCount;
    // Takes chunks from the top of the field. With value 0xABC and bitCount 12, 0xAB goes out with
    // k 8, then 0xC with k 4.
    const auto chunk = static_cast<uint8_t>((value >> (bitCount - k)) & ((1u << k) - 1));
    putLeft(buf, static_cast<uint8_t>(chunk << (8 - k)), k);
    bitCount -= k;
  }
}

bool BitStream::readUInt(uint64_t& value, unsigned bitCount) {
  // Above 64 bits, the shifts into the 64-bit v would lose bits, so such reads are refused.
  if (bitCount > 64 || bitsUnread() < bitCount) return false;
  const uint8_t* buf = data();
  uint64_t v = 0;
  while (bitCount > 0) {
    const unsigned k = bitCount >= 8 ? 8 : bitCount;
    v = (v << k) | (getLeft(buf, readBits_, k) >> (8 - k));
    readBits_ += k;
    bitCount -= k;
  }
  value = v;
  return true;
}

bool BitStream::writeFrom(BitStream& source, uint32_t bitCount) {
  if (source.bitsUnread() < bitCount) return false;
  if (bitCount == 0) return true;
  // Growing the storage may move it, so source's bytes are fetched only after the growth.
  uint8_t* buf = writable(bitCount);  // before reading: source may be this stream
  const uint8_t* in = source.data();
  while (bitCount > 0) {
    const unsigned k = bitCount >= 8 ? 8 : bitCount;
    const uint8_t chunk = getLeft(in, source.readBits_, k);
    source.readBits_ += k;
    putLeft(buf, chunk, k);
    bitCount -= k;
  }
  return true;
}

bool BitStream::readBytes(void* dst, size_t count) {
  // Compared in whole bytes before multiplying, so count * 8 cannot overflow the 32-bit bit count.
  if (count > bitsUnread() / 8) return false;
  return readBits(dst, static_cast<uint32_t>(count * 8));
}

bool BitStream::readBit(bool& value) {
  uint64_t v;
  if (!readUInt(v, 1)) return false;
  value = v != 0;
  return true;
}

bool BitStream::readU8(uint8_t& value) {
  uint64_t v;
  if (!readUInt(v, 8)) return false;
  value = static_cast<uint8_t>(v);
  return true;
}

void BitStream::writeLe16(uint16_t value) {
  // Low byte first in memory, and writeBits keeps memory order, so the low byte goes out first.
  const uint8_t b[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  writeBits(b, 16);
}

void BitStream::writeLe24(uint32_t value) {
  const uint8_t b[3] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16)};
  writeBits(b, 24);
}

void BitStream::writeLe32(uint32_t value) {
  const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  writeBits(b, 32);
}

bool BitStream::readLe16(uint16_t& value) {
  uint8_t b[2];
  if (!readBits(b, 16)) return false;
  value = static_cast<uint16_t>(b[0] | (b[1] << 8));
  return true;
}

bool BitStream::readLe24(uint32_t& value) {
  uint8_t b[3];
  if (!readBits(b, 24)) return false;
  value = b[0] | (b[1] << 8) | (static_cast<uint32_t>(b[2]) << 16);
  return true;
}

bool BitStream::readLe32(uint32_t& value) {
  uint8_t b[4];
  if (!readBits(b, 32)) return false;
  value = b[0] | (b[1] << 8) | (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
  return true;
}

// readUInt builds the value most significant bit first, which is big-endian order on the wire.
bool BitStream::readBe16(uint16_t& value) {
  uint64_t v;
  if (!readUInt(v, 16)) return false;
  value = static_cast<uint16_t>(v);
  return true;
}

bool BitStream::readBe24(uint32_t& value) {
  uint64_t v;
  if (!readUInt(v, 24)) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

bool BitStream::readBe32(uint32_t& value) {
  uint64_t v;
  if (!readUInt(v, 32)) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

bool BitStream::readBe48(uint64_t& value) { return readUInt(value, 48); }

// The float's bit pattern goes out as a big-endian 32-bit integer.
void BitStream::writeF32(float value) { writeBe32(std::bit_cast<uint32_t>(value)); }

bool BitStream::readF32(float& value) {
  uint32_t v;
  if (!readBe32(v)) return false;
  value = std::bit_cast<float>(v);
  return true;
}

uint16_t BitStream::quantise16(float value, float lo, float hi) {
  // Single precision throughout: the protocol's values depend on it.
  float q = (value - lo) * 65535.0f / (hi - lo);
  // With lo 0, hi 10 and value 5, q is 32767.5, which truncates to 32767. Values at or below lo,
  // and NaN, give 0.
  if (!(q > 0.0f)) return 0;  // also NaN, whose conversion would be undefined
  if (q > 65535.0f) return 65535;
  return static_cast<uint16_t>(q);
}

void BitStream::writeQ16(float value, float lo, float hi) { writeBe16(quantise16(value, lo, hi)); }

bool BitStream::readQ16(float& value, float lo, float hi) {
  uint16_t q;
  if (!readBe16(q)) return false;
  // 32767 reads back as 10 * 32767 / 65535, about 4.99992. The clamps catch float rounding just
  // outside [lo, hi].
  float x = (hi - lo) * (static_cast<float>(q) / 65535.0f) + lo;
  if (x < lo) x = lo;
  if (x > hi) x = hi;
  value = x;
  return true;
}

// Most significant bytes first; each leading zero byte is one 1 bit. A 0 bit
// is followed by the remaining bytes. When only the last byte is left, a 1 bit
// announces that its high nibble is zero and only the low nibble follows.
void BitStream::writeCompressed(uint32_t value) {
  // With 0x00001234, bytes 3 and 2 are zero and give 1, 1. Byte 1 is 0x12, so a 0 follows, then
  // the low 16 bits, 19 bits in all. With 0x05 the encoding is 1, 1, 1, then 1 and the nibble 0x5:
  // 8 bits.
  for (int byte = 3; byte >= 1; --byte) {
    if (((value >> (byte * 8)) & 0xFF) == 0) {
      writeBit(true);
      continue;
    }
    writeBit(false);
    // The bytes above `byte` are zero, so the low (byte + 1) * 8 bits hold the whole value.
    writeUInt(value, (byte + 1) * 8);
    return;
  }
  if ((value & 0xF0) == 0) {
    writeBit(true);
    writeUInt(value & 0x0F, 4);
  } else {
    writeBit(false);
    writeUInt(value & 0xFF, 8);
  }
}

bool BitStream::readCompressed(uint32_t& value) {
  const uint32_t start = readBits_;
  bool zero = false;
  uint64_t v = 0;
  for (int byte = 3; byte >= 1; --byte) {
    if (!readBit(zero)) break;
    if (!zero) {
      if (!readUInt(v, (byte + 1) * 8)) break;
      value = static_cast<uint32_t>(v);
      return true;
    }
  }
  // Only three 1 bits leave zero set with exactly three bits read. If readBit failed in a later
  // round, zero may still be true, but fewer bits were read, so the check fails.
  if (zero && readBits_ - start == 3 && readBit(zero) && readUInt(v, zero ? 4 : 8)) {
    value = static_cast<uint32_t>(v);
    return true;
  }
  // Any failure puts the read offset back to where this field began.
  readBits_ = start;
  return false;
}

void BitStream::writeString(std::string_view text, uint32_t maxChars) {
  // The text is encoded straight into this stream at its write position.
  StringCompressor::instance().encode(text, maxChars, *this);
}

bool BitStream::readString(std::string& text, uint32_t maxChars) {
  return StringCompressor::instance().decode(*this, maxChars, text);
}

}  // namespace netkit
