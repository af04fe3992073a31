/*
 * Reads and writes the player sync body and the smaller player packets of player_sync_packets.h,
 * each read taking the fields in the order its write sends them. Optional fields depend on bits of
 * a flags or mask field that is read first. Quantized floats go through readQ16 and writeQ16 with
 * the same range on both sides. The client forms here are also the bodies that WithCharacterId
 * wraps for the server's copies.
 */
#include "network/packets/player_sync_packets.h"

#include "network/packets/wire.h"

using namespace wire;
using packets::kNameChars;

bool PlayerSyncBody::read(NetStream& s) {
  // With kDead set, the body holds only the generation and the flags; the other fields are not
  // read and keep their previous values.
  if (!s.readU8(syncGeneration) || !s.readBe16(flags)) return false;
  if (flags & kDead) return true;
  if (!readVec3(s, position) || !s.readAngle(angle) || !s.readU8(syncState) || !s.readU8(weaponMode) ||
      !readLe32s(s, health) || !readLe32s(s, mana))
    return false;
  // Optional fields in the order of bits 7, 8, 4, 5.
  if ((flags & kFocus) && !s.readId32(focusId)) return false;
  // Each quantized value uses the same range in read and write: [-1, 1] for opaque8 and [0, 1] for
  // the pairs.
  if ((flags & kOpaque8) && !s.readQ16(opaque8, -1.0f, 1.0f)) return false;
  if ((flags & kOpaquePair4) && !(s.readQ16(opaque4[0], 0.0f, 1.0f) && s.readQ16(opaque4[1], 0.0f, 1.0f)))
    return false;
  if ((flags & kOpaquePair5) && !(s.readQ16(opaque5[0], 0.0f, 1.0f) && s.readQ16(opaque5[1], 0.0f, 1.0f)))
    return false;
  return true;
}

void PlayerSyncBody::write(NetStream& s) const {
  s.writeU8(syncGeneration);
  s.writeBe16(flags);
  // Stops at the same point as read does for a dead body.
  if (flags & kDead) return;
  writeVec3(s, position);
  s.writeAngle(angle);
  s.writeU8(syncState);
  s.writeU8(weaponMode);
  writeLe32s(s, health);
  writeLe32s(s, mana);
  if (flags & kFocus) s.writeId32(focusId);
  if (flags & kOpaque8) s.writeQ16(opaque8, -1.0f, 1.0f);
  if (flags & kOpaquePair4) {
    s.writeQ16(opaque4[0], 0.0f, 1.0f);
    s.writeQ16(opaque4[1], 0.0f, 1.0f);
  }
  if (flags & kOpaquePair5) {
    s.writeQ16(opaque5[0], 0.0f, 1.0f);
    s.writeQ16(opaque5[1], 0.0f, 1.0f);
  }
}

bool PacketPlayerCamera::read(NetStream& s) { return s.readU8(syncGeneration) && readVec3(s, position); }

void PacketPlayerCamera::write(NetStream& s) const {
  s.writeU8(syncGeneration);
  writeVec3(s, position);
}

bool PacketPlayerEquipment::read(NetStream& s) {
  if (!s.readBe32(mask) || !s.readId32(furtherId)) return false;
  // Slot i uses mask bit i and carries two fields, the item and a 32-bit context; unlike the spawn
  // packets, the slots come before the hand items.
  for (int i = 0; i < 16; ++i) {
    if ((mask & slotBit(i)) && !(s.readInst24(slots[i].item) && s.readBe32(slots[i].context))) return false;
  }
  if ((mask & kSpellItem) && !s.readInst24(spellItem)) return false;
  if ((mask & kLeftHandItem) && !s.readInst24(leftHandItem)) return false;
  if ((mask & kRightHandItem) && !s.readInst24(rightHandItem)) return false;
  return true;
}

void PacketPlayerEquipment::write(NetStream& s) const {
  s.writeBe32(mask);
  s.writeId32(furtherId);
  for (int i = 0; i < 16; ++i) {
    if (mask & slotBit(i)) {
      s.writeInst24(slots[i].item);
      s.writeBe32(slots[i].context);
    }
  }
  if (mask & kSpellItem) s.writeInst24(spellItem);
  if (mask & kLeftHandItem) s.writeInst24(leftHandItem);
  if (mask & kRightHandItem) s.writeInst24(rightHandItem);
}

bool PacketPlayerShootClient::read(NetStream& s) { return readVec3(s, position) && s.readInst24(munition); }

void PacketPlayerShootClient::write(NetStream& s) const {
  writeVec3(s, position);
  s.writeInst24(munition);
}

bool PacketPlayerChangeWorld::read(NetStream& s) {
  // Both strings are bounded by kNameChars.
  return s.readStr(world, kNameChars) && s.readStr(secondName, kNameChars);
}

void PacketPlayerChangeWorld::write(NetStream& s) const {
  s.writeStr(world, kNameChars);
  s.writeStr(secondName, kNameChars);
}

bool PacketPlayerMagicCastClient::read(NetStream& s) {
  if (!s.readBe32(castValue)) return false;
  zVEC3 p;
  // A target that cannot be read is not an error: read succeeds with hasTarget false whenever
  // castValue was read.
  hasTarget = readVec3(s, p);
  if (hasTarget) target = p;
  return true;
}

void PacketPlayerMagicCastClient::write(NetStream& s) const {
  s.writeBe32(castValue);
  // Without hasTarget the packet ends after castValue, and read tells the two forms apart only by
  // whether the three floats are there.
  if (hasTarget) writeVec3(s, target);
}

bool PacketPlayerUseMobClient::read(NetStream& s) {
  return s.readU8(fromState) && s.readU8(toState) && readVec3(s, position);
}

void PacketPlayerUseMobClient::write(NetStream& s) const {
  s.writeU8(fromState);
  s.writeU8(toState);
  writeVec3(s, position);
}

bool PacketPlayerTeleportClient::read(NetStream& s) {
  return s.readU8(type) && s.readStr(target, packets::kTeleportChars);
}

void PacketPlayerTeleportClient::write(NetStream& s) const {
  s.writeU8(type);
  s.writeStr(target, packets::kTeleportChars);
}
