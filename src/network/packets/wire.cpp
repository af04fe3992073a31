/*
 * Implements the out-of-line wire helpers: signed readers reinterpret the bit pattern of an
 * unsigned read, and vectors go as x, y, z in that order.
 */
#include "network/packets/wire.h"

namespace wire {

bool readLe32s(NetStream& s, int32_t& v) {
  uint32_t u;
  if (!s.readLe32(u)) return false;
  v = static_cast<int32_t>(u);
  return true;
}

// On failure v is left untouched, since it is assigned only after a successful read.
bool readBe32s(NetStream& s, int32_t& v) {
  uint32_t u;
  if (!s.readBe32(u)) return false;
  v = static_cast<int32_t>(u);
  return true;
}

bool readBe16s(NetStream& s, int16_t& v) {
  uint16_t u;
  if (!s.readBe16(u)) return false;
  v = static_cast<int16_t>(u);
  return true;
}

void writeVec3(NetStream& s, const zVEC3& v) {
  s.writeF32(v.x);
  s.writeF32(v.y);
  s.writeF32(v.z);
}

bool readVec3(NetStream& s, zVEC3& v) { return s.readF32(v.x) && s.readF32(v.y) && s.readF32(v.z); }

// Scale goes as NetStream's fix18 per component, not as the full f32 used for positions.
void writeScale(NetStream& s, const zVEC3& v) {
  s.writeFix18(v.x);
  s.writeFix18(v.y);
  s.writeFix18(v.z);
}

bool readScale(NetStream& s, zVEC3& v) { return s.readFix18(v.x) && s.readFix18(v.y) && s.readFix18(v.z); }

}  // namespace wire
