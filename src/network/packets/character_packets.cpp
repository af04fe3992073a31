/*
 * Reads and writes the character packets and the embedded visual and damage records, field by
 * field. Each write emits fields in the same order its read consumes them, and every read stops at
 * the first field that fails, returning false. List packets carry a count byte. Reads check that
 * count against the stream's remaining size before allocating, and writes clamp it to
 * kMaxListEntries so that the count and the entries sent agree.
 */
#include "network/packets/character_packets.h"

#include <algorithm>

#include "network/packets/wire.h"

using namespace wire;
using packets::kCreateNameChars;
using packets::kMaxListEntries;
using packets::kNameChars;

bool readCharacterVisual(NetStream& s, CharacterVisual& v) {
  // Two name strings come first, then four big-endian 16-bit values. On failure, the fields after
  // the failing one keep their earlier values.
  return s.readStr(v.bodyModel, kNameChars) && s.readStr(v.headModel, kNameChars) && s.readBe16(v.bodyTexture) &&
         s.readBe16(v.headTexture) && s.readBe16(v.teethTexture) && s.readBe16(v.skinColor);
}

void writeCharacterVisual(NetStream& s, const CharacterVisual& v) {
  s.writeStr(v.bodyModel, kNameChars);
  s.writeStr(v.headModel, kNameChars);
  s.writeBe16(v.bodyTexture);
  s.writeBe16(v.headTexture);
  s.writeBe16(v.teethTexture);
  s.writeBe16(v.skinColor);
}

bool DamageDescriptionWire::read(NetStream& s) {
  return s.readU8(flags) && readBe32s(s, damage) && s.readBe16(distance) && s.readInst24(itemInstance) &&
         s.readU8(spellId) && s.readU8(spellLevel) && s.readStr(node, kNameChars);
}

void DamageDescriptionWire::write(NetStream& s) const {
  s.writeU8(flags);
  writeBe32s(s, damage);
  s.writeBe16(distance);
  s.writeInst24(itemInstance);
  s.writeU8(spellId);
  s.writeU8(spellLevel);
  s.writeStr(node, kNameChars);
}

bool PacketCharacterCreate::read(NetStream& s) {
  uint8_t count;
  entries.clear();
  // An entry is at least id32, an empty string (8 bits) and three bytes.
  if (!s.readU8(count) || !countFits(s, count, 64)) return false;
  entries.resize(count);
  for (Entry& e : entries) {
    if (!s.readId32(e.characterId) || !s.readStr(e.name, kCreateNameChars) || !s.readU8(e.r) || !s.readU8(e.g) ||
        !s.readU8(e.b))
      return false;
  }
  return true;
}

void PacketCharacterCreate::write(NetStream& s) const {
  // Entries past kMaxListEntries are not written, so the count byte matches the entries that
  // follow it.
  size_t n = std::min(entries.size(), kMaxListEntries);
  s.writeU8(static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; ++i) {
    const Entry& e = entries[i];
    s.writeId32(e.characterId);
    s.writeStr(e.name, kCreateNameChars);
    s.writeU8(e.r);
    s.writeU8(e.g);
    s.writeU8(e.b);
  }
}

bool PacketCharacterPosition::read(NetStream& s) {
  // The sync generation byte sits between the id and the position, and write keeps the same order.
  return s.readId32(characterId) && s.readU8(syncGeneration) && readVec3(s, position);
}

void PacketCharacterPosition::write(NetStream& s) const {
  s.writeId32(characterId);
  s.writeU8(syncGeneration);
  writeVec3(s, position);
}

bool PacketCharacterInfo::read(NetStream& s) {
  if (!s.readId32(characterId) || !s.readU8(flags)) return false;
  // Optional parts follow in a fixed order, name then colour. With flags 2, only the three colour
  // bytes follow the flags byte. Fields whose flag is clear keep their current values.
  if ((flags & kName) && !s.readStr(name, kNameChars)) return false;
  if ((flags & kColor) && !(s.readU8(r) && s.readU8(g) && s.readU8(b))) return false;
  return true;
}

void PacketCharacterInfo::write(NetStream& s) const {
  s.writeId32(characterId);
  s.writeU8(flags);
  if (flags & kName) s.writeStr(name, kNameChars);
  if (flags & kColor) {
    s.writeU8(r);
    s.writeU8(g);
    s.writeU8(b);
  }
}

bool PacketCharacterRotation::read(NetStream& s) {
  return s.readId32(characterId) && s.readU8(syncGeneration) && s.readAngle(angle) && s.readBit(flag);
}

void PacketCharacterRotation::write(NetStream& s) const {
  s.writeId32(characterId);
  s.writeU8(syncGeneration);
  s.writeAngle(angle);
  s.writeBit(flag);
}

bool PacketPlayerHit::read(NetStream& s) { return s.readId32(attackerId) && s.readId32(targetId); }

void PacketPlayerHit::write(NetStream& s) const {
  s.writeId32(attackerId);
  s.writeId32(targetId);
}

bool PacketCharacterHitClient::read(NetStream& s) {
  // The attack context comes last, after the whole damage record, so damage.read must consume
  // exactly what damage.write emits.
  return s.readId32(attackerId) && s.readId32(targetId) && damage.read(s) && s.readBe32(attackContext);
}

void PacketCharacterHitClient::write(NetStream& s) const {
  s.writeId32(attackerId);
  s.writeId32(targetId);
  damage.write(s);
  s.writeBe32(attackContext);
}

bool PacketCharacterHit::read(NetStream& s) {
  // The two bools travel as single bits after the damage record, in this order.
  return s.readId32(attackerId) && damage.read(s) && s.readBit(attackerIsPlayer) && s.readBit(targetDead);
}

void PacketCharacterHit::write(NetStream& s) const {
  s.writeId32(attackerId);
  damage.write(s);
  s.writeBit(attackerIsPlayer);
  s.writeBit(targetDead);
}

bool PacketStreamerInfo::read(NetStream& s) {
  uint8_t count;
  entries.clear();
  // (4 + 12 + 2) * 8 = 144 bits is the smallest Entry: a 4-byte id, a 12-byte position and a
  // 2-byte angle.
  if (!s.readU8(count) || !countFits(s, count, (4 + 12 + 2) * 8)) return false;
  entries.resize(count);
  for (Entry& e : entries) {
    if (!s.readId32(e.characterId) || !readVec3(s, e.position) || !s.readAngle(e.angle)) return false;
  }
  return true;
}

void PacketStreamerInfo::write(NetStream& s) const {
  size_t n = std::min(entries.size(), kMaxListEntries);
  s.writeU8(static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; ++i) {
    s.writeId32(entries[i].characterId);
    writeVec3(s, entries[i].position);
    s.writeAngle(entries[i].angle);
  }
}
