/*
 * Implements NetStream's field encodings: ids travel shifted by one so -1 becomes 0, angles are
 * wrapped into [0, 360) and quantised to 16 bits, and scales become 18-bit fixed point written as
 * 8, 8 and 2 bits. Readers undo each shift; readFix18 also restores the read offset on a short
 * read.
 */
#include "network/net_stream.h"

#include <cmath>

NetStream::NetStream(bool scriptHeader) {
  if (scriptHeader) {
    writeU8(kScriptChannelId);
    writeU8(0);
    // The two header bytes fill 16 bits, so reading and the payload both begin past them.
    setReadOffset(16);
    payloadStart = 16;
  }
}

void NetStream::writeId32(int32_t id) { writeLe32(static_cast<uint32_t>(id) + 1u); }

bool NetStream::readId32(int32_t& id) {
  uint32_t v;
  if (!readLe32(v)) return false;
  id = static_cast<int32_t>(v - 1u);
  return true;
}

// Example: 0xFFFFFF + 1 masks to 0, which reads back as -1.
void NetStream::writeInst24(int32_t index) { writeLe24((static_cast<uint32_t>(index) + 1u) & 0xFFFFFF); }

bool NetStream::readInst24(int32_t& index) {
  uint32_t v;
  if (!readLe24(v)) return false;
  index = static_cast<int32_t>(v & 0xFFFFFF) - 1;
  return true;
}

void NetStream::writeAni16(int32_t id) { writeLe16(static_cast<uint16_t>(static_cast<uint32_t>(id) + 1u)); }

bool NetStream::readAni16(int32_t& id) {
  uint16_t v;
  if (!readLe16(v)) return false;
  id = static_cast<int32_t>(v) - 1;
  return true;
}

uint16_t NetStream::angleToQ16(float degrees) {
  if (!std::isfinite(degrees)) return 0;  // no defined angle: send 0
  // Example: -30 gives -30 - (-1 * 360) = 330.
  float a = degrees - std::floor(degrees / 360.0f) * 360.0f;
  // Rounding can land a tiny negative angle on 360 itself; that is 0.
  if (!(a < 360.0f) || a < 0.0f) a = 0.0f;
  return quantise16(a, 0.0f, 360.0f);
}

void NetStream::writeAngle(float degrees) { writeBe16(angleToQ16(degrees)); }

bool NetStream::readAngle(float& degrees) { return readQ16(degrees, 0.0f, 360.0f); }

uint32_t NetStream::fix18Bits(float value) {
  if (!(value > 0.0f)) value = 0.0f;  // also NaN
  if (value > 63.0f) value = 63.0f;
  // Example: 1.5 * 4096 gives 6144.
  return static_cast<uint32_t>(value * 4096.0f) & 0x3FFFF;
}

void NetStream::writeFix18(float value) {
  const uint32_t v = fix18Bits(value);
  writeUInt(v & 0xFF, 8);
  writeUInt((v >> 8) & 0xFF, 8);
  writeUInt((v >> 16) & 0x3, 2);
}

bool NetStream::readFix18(float& value) {
  uint64_t lo, hi, top;
  const uint32_t start = readOffset();
  if (!readUInt(lo, 8) || !readUInt(hi, 8) || !readUInt(top, 2)) {
    // A failed read consumes nothing.
    setReadOffset(start);
    return false;
  }
  int32_t v = static_cast<int32_t>(lo | (hi << 8) | (top << 16));
  if (v & 0x20000) v -= 0x40000;  // 18-bit two's complement
  value = static_cast<float>(v) * (1.0f / 4096.0f);
  return true;
}
