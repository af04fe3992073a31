/*
 * Serializes the ground-item packets through NetStream and the wire helpers. Each write emits
 * fields in the order its read consumes them. Each read returns false at the first field that
 * cannot be read.
 */
#include "network/packets/item_ground_packets.h"

#include <algorithm>

#include "network/packets/wire.h"

using namespace wire;

bool PacketItemGroundCreate::read(NetStream& s) {
  uint8_t count;
  entries.clear();
  // 24 bytes of floats, 2 of id, 3 of instance, 4 of amount, one bit.
  if (!s.readU8(count) || !countFits(s, count, 33 * 8 + 1)) return false;
  // The count is checked with countFits at 265 bits per entry (33 bytes plus the physics bit)
  // before the resize, so a bad count byte fails instead of growing the vector.
  entries.resize(count);
  for (Entry& e : entries) {
    if (!readVec3(s, e.position) || !readVec3(s, e.rotation) || !s.readLe16(e.itemId) || !s.readInst24(e.instance) ||
        !readBe32s(s, e.amount) || !s.readBit(e.physics))
      return false;
  }
  return true;
}

void PacketItemGroundCreate::write(NetStream& s) const {
  // Entries past kMaxListEntries are dropped without notice, and the count byte matches what
  // follows.
  size_t n = std::min(entries.size(), packets::kMaxListEntries);
  s.writeU8(static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; ++i) {
    const Entry& e = entries[i];
    writeVec3(s, e.position);
    writeVec3(s, e.rotation);
    s.writeLe16(e.itemId);
    s.writeInst24(e.instance);
    writeBe32s(s, e.amount);
    s.writeBit(e.physics);
  }
}

bool PacketItemGroundUpdate::read(NetStream& s) {
  return readVec3(s, position) && readVec3(s, rotation) && s.readLe16(itemId) && s.readBit(physics);
}

void PacketItemGroundUpdate::write(NetStream& s) const {
  writeVec3(s, position);
  writeVec3(s, rotation);
  s.writeLe16(itemId);
  s.writeBit(physics);
}

bool PacketItemGroundDrop::read(NetStream& s) {
  return readVec3(s, position) && s.readInst24(instance) && readBe32s(s, amount);
}

void PacketItemGroundDrop::write(NetStream& s) const {
  writeVec3(s, position);
  s.writeInst24(instance);
  writeBe32s(s, amount);
}
