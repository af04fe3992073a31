#pragma once
// Field helpers that the packet records share on top of NetStream's own
// encodings. Readers return false when the data ends before the field.
#include <cstdint>

#include "foundation/vector.h"
#include "network/net_stream.h"

namespace wire {

// Signed values travel as their two's-complement bit pattern.
inline void writeLe32s(NetStream& s, int32_t v) { s.writeLe32(static_cast<uint32_t>(v)); }
bool readLe32s(NetStream& s, int32_t& v);
inline void writeBe32s(NetStream& s, int32_t v) { s.writeBe32(static_cast<uint32_t>(v)); }
bool readBe32s(NetStream& s, int32_t& v);
inline void writeBe16s(NetStream& s, int16_t v) { s.writeBe16(static_cast<uint16_t>(v)); }
bool readBe16s(NetStream& s, int16_t& v);

// Fatness: q16 over [-20, 20] (NaN is sent as -20's code, 0).
inline void writeFatness(NetStream& s, float v) { s.writeQ16(v, -20.0f, 20.0f); }
inline bool readFatness(NetStream& s, float& v) { return s.readQ16(v, -20.0f, 20.0f); }

void writeVec3(NetStream& s, const zVEC3& v);  // three f32
bool readVec3(NetStream& s, zVEC3& v);
void writeScale(NetStream& s, const zVEC3& v);  // three fix18
bool readScale(NetStream& s, zVEC3& v);

// True when `count` entries of at least `minBits` each can still follow:
// counts from the wire are checked before anything is allocated.
inline bool countFits(const NetStream& s, uint32_t count, uint32_t minBits) {
  return static_cast<uint64_t>(count) * minBits <= s.bitsUnread();
}

}  // namespace wire
