/*
 * Reads and writes the spawn, attribute and state records of player_state_packets.h field by
 * field, each read in the same order as its write. The stream carries no field tags, so a reader
 * can only locate the next field from the mask bits it has already read. CharacterAttributesWire
 * is shared: the spawn packet passes it its 32-bit mask unchanged, while the state packet passes
 * its 48-bit mask moved down by one bit. The list and slot helpers in wire are shared the same
 * way.
 */
#include "network/packets/player_state_packets.h"

#include <algorithm>

#include "network/packets/wire.h"

using namespace wire;
using packets::kMaxListEntries;

// Stops at the first field that cannot be read; fields read before it keep their new values.
bool SpawnHead::read(NetStream& s) {
  return s.readU8(syncGeneration) && s.readId32(characterId) && s.readInst24(instance) && readLe32s(s, health) &&
         readLe32s(s, mana) && readVec3(s, position) && s.readAngle(angle) && s.readU8(weaponMode) &&
         s.readAni16(aniId);
}

void SpawnHead::write(NetStream& s) const {
  s.writeU8(syncGeneration);
  s.writeId32(characterId);
  s.writeInst24(instance);
  writeLe32s(s, health);
  writeLe32s(s, mana);
  writeVec3(s, position);
  s.writeAngle(angle);
  s.writeU8(weaponMode);
  s.writeAni16(aniId);
}

// A field is present only when its bit is set, so a mask of 0 reads nothing and succeeds.
bool CharacterAttributesWire::read(NetStream& s, uint32_t mask) {
  if ((mask & kMaxHealth) && !readLe32s(s, maxHealth)) return false;
  if ((mask & kMaxMana) && !readLe32s(s, maxMana)) return false;
  if ((mask & kStrength) && !readLe32s(s, strength)) return false;
  if ((mask & kDexterity) && !readLe32s(s, dexterity)) return false;
  if ((mask & kMagicLevel) && !s.readU8(magicLevel)) return false;
  // The four skill bits are consecutive: kOneHanded << 1 is kTwoHanded and kOneHanded << 3 is
  // kCrossbow, so skills[i] follows bit 5 + i.
  for (int i = 0; i < 4; ++i) {
    if ((mask & (kOneHanded << i)) && !s.readU8(skills[i])) return false;
  }
  if ((mask & kScale) && !readScale(s, scale)) return false;
  if ((mask & kFatness) && !readFatness(s, fatness)) return false;
  if ((mask & kVisual) && !readCharacterVisual(s, visual)) return false;
  return true;
}

void CharacterAttributesWire::write(NetStream& s, uint32_t mask) const {
  if (mask & kMaxHealth) writeLe32s(s, maxHealth);
  if (mask & kMaxMana) writeLe32s(s, maxMana);
  if (mask & kStrength) writeLe32s(s, strength);
  if (mask & kDexterity) writeLe32s(s, dexterity);
  if (mask & kMagicLevel) s.writeU8(magicLevel);
  for (int i = 0; i < 4; ++i) {
    if (mask & (kOneHanded << i)) s.writeU8(skills[i]);
  }
  if (mask & kScale) writeScale(s, scale);
  if (mask & kFatness) writeFatness(s, fatness);
  if (mask & kVisual) writeCharacterVisual(s, visual);
}

namespace wire {

// The list is cleared first, so a failure on the count leaves it empty; a failure inside the
// entries leaves count entries, with those not yet read still zero from the resize.
bool readByteList(NetStream& s, std::vector<uint8_t>& list) {
  uint8_t count;
  list.clear();
  if (!s.readU8(count) || !countFits(s, count, 8)) return false;
  list.resize(count);
  for (uint8_t& v : list) {
    if (!s.readU8(v)) return false;
  }
  return true;
}

void writeByteList(NetStream& s, const std::vector<uint8_t>& list) {
  // Longer lists are cut, not refused: 300 entries send a count of 255 and only the first 255
  // bytes, which is all the reader then sees.
  size_t n = std::min(list.size(), kMaxListEntries);
  s.writeU8(static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; ++i) s.writeU8(list[i]);
}

// Slot i follows mask bit base + i. With base 16, a mask holding bit 18 reads only slots[2]; slots
// whose bit is clear keep their current value.
bool readSlots(NetStream& s, uint64_t mask, int base, std::array<int32_t, kEquipmentSlots>& slots) {
  for (int i = 0; i < kEquipmentSlots; ++i) {
    if ((mask >> (base + i)) & 1u) {
      if (!s.readInst24(slots[i])) return false;
    }
  }
  return true;
}

void writeSlots(NetStream& s, uint64_t mask, int base, const std::array<int32_t, kEquipmentSlots>& slots) {
  for (int i = 0; i < kEquipmentSlots; ++i) {
    if ((mask >> (base + i)) & 1u) s.writeInst24(slots[i]);
  }
}

}  // namespace wire

bool PacketPlayerSpawn::read(NetStream& s) {
  // The spawn mask holds both the attribute bits 0 to 11 and the item and slot bits 12 to 31, so
  // it is passed to the attributes without shifting.
  if (!s.readBe32(mask) || !head.read(s) || !attributes.read(s, mask)) return false;
  if ((mask & kSpellItem) && !s.readInst24(spellItem)) return false;
  if ((mask & kLeftHandItem) && !s.readInst24(leftHandItem)) return false;
  if ((mask & kRightHandItem) && !s.readInst24(rightHandItem)) return false;
  // The slots come after the hand items and before the two lists, and write keeps the same order.
  return readSlots(s, mask, 16, slots) && readByteList(s, overlays) && readByteList(s, faceAnis);
}

void PacketPlayerSpawn::write(NetStream& s) const {
  s.writeBe32(mask);
  head.write(s);
  attributes.write(s, mask);
  if (mask & kSpellItem) s.writeInst24(spellItem);
  if (mask & kLeftHandItem) s.writeInst24(leftHandItem);
  if (mask & kRightHandItem) s.writeInst24(rightHandItem);
  writeSlots(s, mask, 16, slots);
  writeByteList(s, overlays);
  writeByteList(s, faceAnis);
}

namespace {

// Each entry is one bit then one byte, the same order writeChanges uses.
bool readChanges(NetStream& s, std::vector<StateChange>& list) {
  uint8_t count;
  list.clear();
  if (!s.readU8(count) || !countFits(s, count, 9)) return false;
  list.resize(count);
  for (StateChange& c : list) {
    if (!s.readBit(c.on) || !s.readU8(c.id)) return false;
  }
  return true;
}

void writeChanges(NetStream& s, const std::vector<StateChange>& list) {
  size_t n = std::min(list.size(), kMaxListEntries);
  s.writeU8(static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; ++i) {
    s.writeBit(list[i].on);
    s.writeU8(list[i].id);
  }
}

}  // namespace

bool PacketPlayerState::read(NetStream& s) {
  // Only 48 mask bits are read, so bits 48 to 63 of mask are clear after a read.
  if (!s.readId32(characterId) || !s.readBe48(mask) || !s.readU8(syncGeneration)) return false;
  if ((mask & kInstance) && !s.readInst24(instance)) return false;
  // attributeMask drops bit 0 (kInstance): kMaxHealth at bit 1 becomes attribute bit 0, and
  // kVisual at bit 12 becomes attribute bit 11.
  if (!attributes.read(s, attributeMask(mask))) return false;
  if ((mask & kSpellItem) && !s.readInst24(spellItem)) return false;
  if ((mask & kLeftHandItem) && !s.readInst24(leftHandItem)) return false;
  if ((mask & kRightHandItem) && !s.readInst24(rightHandItem)) return false;
  return readSlots(s, mask, 32, slots) && readChanges(s, overlayChanges) && readChanges(s, faceAniChanges);
}

void PacketPlayerState::write(NetStream& s) const {
  // Bits above 47 are dropped before any field is chosen, so no field is written for a bit the
  // reader never receives.
  const uint64_t m = mask & kMaskBits;
  s.writeId32(characterId);
  s.writeBe48(m);
  s.writeU8(syncGeneration);
  if (m & kInstance) s.writeInst24(instance);
  attributes.write(s, attributeMask(m));
  if (m & kSpellItem) s.writeInst24(spellItem);
  if (m & kLeftHandItem) s.writeInst24(leftHandItem);
  if (m & kRightHandItem) s.writeInst24(rightHandItem);
  writeSlots(s, m, 32, slots);
  // Both change lists are sent even when empty, as a count of 0; the kOverlayChanges and
  // kFaceAniChanges bits do not control whether they are written.
  writeChanges(s, overlayChanges);
  writeChanges(s, faceAniChanges);
}
