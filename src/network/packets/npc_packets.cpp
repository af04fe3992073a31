/*
 * Encodes and decodes the NPC packets. PacketNPCActions is built step by step: each add function
 * appends a le16 type and that type's body to the `actions` stream. write copies those bits
 * unchanged after the NPC id and first action id. read copies every remaining bit back into
 * `actions`, and decodeActions walks them with the per-type layout the add functions use. The
 * spawn and state packets send optional fields guarded by mask bits. The sync and client-state
 * packets are count-prefixed lists, cut to kMaxListEntries on write.
 */
#include "network/packets/npc_packets.h"

#include <algorithm>
#include <vector>

#include "network/packets/wire.h"

using namespace wire;
using packets::kMaxListEntries;
using packets::kNameChars;

namespace {

// Appends `bits` bits of `src` from its read offset, most significant first.
void copyBits(NetStream& src, NetStream& dst, uint32_t bits) {
  // The copy goes through a 256-byte buffer, 2048 bits at a time; for example, 5000 bits are moved
  // as 2048, 2048 and 904.
  uint8_t chunk[256];
  while (bits > 0) {
    uint32_t n = std::min<uint32_t>(bits, sizeof chunk * 8);
    src.readBits(chunk, n, false);
    dst.writeBits(chunk, n, false);
    bits -= n;
  }
}

}  // namespace

// Each add appends after whatever `actions` already holds, so the order of the add calls is the
// order decodeActions returns. The type values are the ones decodeAction switches on.
void PacketNPCActions::addClearQueue() { actions.writeLe16(kNpcClearQueue); }

void PacketNPCActions::addApplyOverlay(uint8_t overlayId) {
  actions.writeLe16(kNpcApplyOverlay);
  actions.writeU8(overlayId);
}

void PacketNPCActions::addRemoveOverlay(uint8_t overlayId) {
  actions.writeLe16(kNpcRemoveOverlay);
  actions.writeU8(overlayId);
}

void PacketNPCActions::addPlayAni(int32_t aniId) {
  actions.writeLe16(kNpcPlayAni);
  actions.writeAni16(aniId);
}

void PacketNPCActions::addStopAni(int32_t aniId) {
  actions.writeLe16(kNpcStopAni);
  actions.writeAni16(aniId);
}

void PacketNPCActions::addFadeOutAni(int32_t aniId) {
  actions.writeLe16(kNpcFadeOutAni);
  actions.writeAni16(aniId);
}

void PacketNPCActions::addPlayFaceAni(uint8_t faceAniId) {
  actions.writeLe16(kNpcPlayFaceAni);
  actions.writeU8(faceAniId);
}

void PacketNPCActions::addStopFaceAni(uint8_t faceAniId) {
  actions.writeLe16(kNpcStopFaceAni);
  actions.writeU8(faceAniId);
}

void PacketNPCActions::addEquipItem(int32_t item, uint8_t slotParameter) {
  actions.writeLe16(kNpcEquipItem);
  actions.writeInst24(item);
  actions.writeU8(slotParameter);
}

void PacketNPCActions::addUnequipItem(int32_t item) {
  actions.writeLe16(kNpcUnequipItem);
  actions.writeInst24(item);
}

void PacketNPCActions::addWeaponMode(uint8_t weaponMode) {
  actions.writeLe16(kNpcWeaponMode);
  actions.writeU8(weaponMode);
}

void PacketNPCActions::addDrawWeapon(uint8_t weaponMode) {
  actions.writeLe16(kNpcDrawWeapon);
  actions.writeU8(weaponMode);
}

void PacketNPCActions::addRemoveWeapon() { actions.writeLe16(kNpcRemoveWeapon); }

void PacketNPCActions::addUseItem(int32_t item) {
  actions.writeLe16(kNpcUseItem);
  actions.writeInst24(item);
}

void PacketNPCActions::addUseItemToState(int32_t item, uint8_t targetState) {
  actions.writeLe16(kNpcUseItemToState);
  actions.writeInst24(item);
  actions.writeU8(targetState);
}

void PacketNPCActions::addReadySpell(uint8_t spell, uint32_t value) {
  actions.writeLe16(kNpcReadySpell);
  actions.writeU8(spell);
  actions.writeBe32(value);
}

void PacketNPCActions::addUnreadySpell() { actions.writeLe16(kNpcUnreadySpell); }

// The field order must match decodeAction's kNpcAttackMelee case: attack byte, target id, second
// byte, then a single bit for the flag.
void PacketNPCActions::addAttackMelee(uint8_t attack, int32_t targetId, uint8_t secondParameter, bool flag) {
  actions.writeLe16(kNpcAttackMelee);
  actions.writeU8(attack);
  actions.writeId32(targetId);
  actions.writeU8(secondParameter);
  actions.writeBit(flag);
}

void PacketNPCActions::addAttackRanged(int32_t targetId, bool flag) {
  actions.writeLe16(kNpcAttackRanged);
  actions.writeId32(targetId);
  actions.writeBit(flag);
}

void PacketNPCActions::addSpellCast(int32_t targetId, bool flag) {
  actions.writeLe16(kNpcSpellCast);
  actions.writeId32(targetId);
  actions.writeBit(flag);
}

// The scheme is written with the kNameChars limit, and decodeAction reads it back with the same
// limit.
void PacketNPCActions::addUseMob(const std::string& scheme, uint8_t targetState) {
  actions.writeLe16(kNpcUseMob);
  actions.writeStr(scheme, kNameChars);
  actions.writeU8(targetState);
}

bool PacketNPCActions::addScriptAction(uint16_t type, const NetStream& body) {
  // The body is what the script wrote after the stream's payload start.
  const uint32_t start = std::min(body.payloadStart, body.bitsUsed());
  // start was clamped to bitsUsed, so this subtraction cannot wrap when payloadStart lies past the
  // written data; the body is then empty. Rounding up, 13 bits give 2 bytes, and the second byte
  // carries 3 data bits and 5 zero bits.
  const uint32_t bits = body.bitsUsed() - start;
  const uint32_t bytes = (bits + 7) / 8;
  // The check comes before anything is appended, so a rejected body leaves `actions` unchanged.
  if (bytes > kMaxScriptBodyBytes) return false;
  // Reading goes through a separate stream over body's bytes because body is const.
  NetStream view(body.data(), body.bytesUsed(), false);
  view.setReadOffset(start);
  std::vector<uint8_t> padded(bytes, 0);
  view.readBits(padded.data(), bits, false);  // the last byte's unused bits stay zero
  // The length counts whole bytes, and the padded bytes are written in full. decodeAction can then
  // read the body with readBytes(length) and land on the next type.
  actions.writeLe16(type);
  actions.writeBe16(static_cast<uint16_t>(bytes));
  actions.writeBytes(padded.data(), padded.size());
  return true;
}

namespace {

// Reads the type and then exactly the fields its add function wrote. Types 21 to 23 are neither
// built in nor script actions, so they fail, as does any short read.
bool decodeAction(NetStream& s, PacketNPCActions::Action& a) {
  if (!s.readLe16(a.type)) return false;
  switch (a.type) {
    case kNpcClearQueue:
    case kNpcRemoveWeapon:
    case kNpcUnreadySpell:
      return true;
    case kNpcApplyOverlay:
    case kNpcRemoveOverlay:
    case kNpcPlayFaceAni:
    case kNpcStopFaceAni:
    case kNpcWeaponMode:
    case kNpcDrawWeapon:
      return s.readU8(a.byte);
    case kNpcPlayAni:
    case kNpcStopAni:
    case kNpcFadeOutAni:
      return s.readAni16(a.id);
    case kNpcEquipItem:
    case kNpcUseItemToState:
      return s.readInst24(a.id) && s.readU8(a.byte);
    case kNpcUnequipItem:
    case kNpcUseItem:
      return s.readInst24(a.id);
    case kNpcReadySpell:
      return s.readU8(a.byte) && s.readBe32(a.value);
    case kNpcAttackMelee:
      return s.readU8(a.byte) && s.readId32(a.id) && s.readU8(a.secondByte) && s.readBit(a.flag);
    case kNpcAttackRanged:
    case kNpcSpellCast:
      return s.readId32(a.id) && s.readBit(a.flag);
    case kNpcUseMob:
      return s.readStr(a.scheme, kNameChars) && s.readU8(a.byte);
    default: {
      if (a.type < kNpcFirstScriptAction) return false;
      uint16_t length;
      // countFits checks that `length` bytes remain before the resize, so a corrupt length fails
      // instead of allocating up to 65,535 bytes.
      if (!s.readBe16(length) || !countFits(s, length, 8)) return false;
      a.body.resize(length);
      return s.readBytes(a.body.data(), length);
    }
  }
}

}  // namespace

bool PacketNPCActions::decodeActions(std::vector<Action>& out) const {
  out.clear();
  NetStream s(actions.data(), actions.bytesUsed(), false);
  // Setting the write offset to bitsUsed limits reading to the encoded bits, not to the rounded-up
  // byte count.
  s.setWriteOffset(actions.bitsUsed());
  // Fewer bits than a type are the padding of the packet's last byte.
  while (s.bitsUnread() >= 16) {
    Action a;
    // On failure, out keeps the actions decoded before the bad one.
    if (!decodeAction(s, a)) return false;
    out.push_back(std::move(a));
  }
  return true;
}

// Everything after the two ids is taken as actions, so nothing may follow them in the stream. Bad
// actions surface only in decodeActions, not here.
bool PacketNPCActions::read(NetStream& s) {
  if (!s.readId32(npcId) || !readBe32s(s, firstActionId)) return false;
  // The reset keeps a reused packet from appending to earlier actions.
  actions.reset();
  copyBits(s, actions, s.bitsUnread());
  return true;
}

void PacketNPCActions::write(NetStream& s) const {
  s.writeId32(npcId);
  writeBe32s(s, firstActionId);
  // The bits follow firstActionId with no length, which is why read takes every remaining bit.
  s.writeBits(actions.data(), actions.bitsUsed(), false);
}

// Optional fields follow in a fixed order: the readied spell for bit 12, then mob state and scheme
// for bit 13. Bit 14 adds nothing. The slots use 16, the same shift that slotBit starts from.
bool PacketNPCSpawn::read(NetStream& s) {
  if (!s.readBe32(mask) || !head.read(s) || !attributes.read(s, mask)) return false;
  if ((mask & kReadiedSpell) && !s.readU8(readiedSpell)) return false;
  if ((mask & kMob) && !(s.readU8(mobState) && s.readStr(mobScheme, kNameChars))) return false;
  return readSlots(s, mask, 16, slots) && readByteList(s, overlays) && readByteList(s, faceAnis);
}

void PacketNPCSpawn::write(NetStream& s) const {
  s.writeBe32(mask);
  head.write(s);
  attributes.write(s, mask);
  if (mask & kReadiedSpell) s.writeU8(readiedSpell);
  if (mask & kMob) {
    s.writeU8(mobState);
    s.writeStr(mobScheme, kNameChars);
  }
  writeSlots(s, mask, 16, slots);
  writeByteList(s, overlays);
  writeByteList(s, faceAnis);
}

// Fields follow in the order of bits 0, 8, 9, 10, 11, 1 to 7, 12, 13, 14.
bool PacketNPCState::read(NetStream& s) {
  if (!s.readId32(npcId) || !s.readBe24(mask) || !s.readU8(syncGeneration)) return false;
  if ((mask & kInstance) && !s.readInst24(instance)) return false;
  if ((mask & kHealth) && !readLe32s(s, health)) return false;
  if ((mask & kMaxHealth) && !readLe32s(s, attributes.maxHealth)) return false;
  if ((mask & kMana) && !readLe32s(s, mana)) return false;
  if ((mask & kMaxMana) && !readLe32s(s, attributes.maxMana)) return false;
  // attributeMask moves bits 1 to 7 up by one and bits 12 to 14 down by three; for example,
  // kStrength (0x2) becomes 0x4 and kScale (0x1000) becomes 0x200. The maxima bits 9 and 11 and
  // bits 15 and 16 fall outside both masks.
  return attributes.read(s, attributeMask(mask));
}

void PacketNPCState::write(NetStream& s) const {
  // Bits above 23 are dropped so that the mask on the wire is the same one that chose which fields
  // were written.
  const uint32_t m = mask & kMaskBits;
  s.writeId32(npcId);
  s.writeBe24(m);
  s.writeU8(syncGeneration);
  if (m & kInstance) s.writeInst24(instance);
  if (m & kHealth) writeLe32s(s, health);
  if (m & kMaxHealth) writeLe32s(s, attributes.maxHealth);
  if (m & kMana) writeLe32s(s, mana);
  if (m & kMaxMana) writeLe32s(s, attributes.maxMana);
  attributes.write(s, attributeMask(m));
}

bool PacketNPCStateClient::read(NetStream& s) {
  uint8_t count;
  entries.clear();
  // Counts are checked at 40 bits per item: an action id plus its success byte is exactly 40, and
  // an entry's id and flags are the part every entry has.
  if (!s.readU8(count) || !countFits(s, count, 40)) return false;
  entries.resize(count);
  for (Entry& e : entries) {
    if (!s.readId32(e.npcId) || !s.readU8(e.flags)) return false;
    if ((e.flags & Entry::kWeaponMode) && !s.readU8(e.weaponMode)) return false;
    if ((e.flags & Entry::kAnimation) && !s.readAni16(e.aniId)) return false;
    if (e.flags & Entry::kFinishedActions) {
      uint8_t n;
      if (!s.readU8(n) || !countFits(s, n, 40)) return false;
      e.finished.resize(n);
      for (NpcFinishedAction& f : e.finished) {
        if (!readBe32s(s, f.actionId) || !s.readU8(f.success)) return false;
      }
    }
  }
  return true;
}

void PacketNPCStateClient::write(NetStream& s) const {
  // Both the entries and each entry's finished actions are cut to kMaxListEntries, so each count
  // byte matches what follows.
  size_t n = std::min(entries.size(), kMaxListEntries);
  s.writeU8(static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; ++i) {
    const Entry& e = entries[i];
    s.writeId32(e.npcId);
    s.writeU8(e.flags);
    if (e.flags & Entry::kWeaponMode) s.writeU8(e.weaponMode);
    if (e.flags & Entry::kAnimation) s.writeAni16(e.aniId);
    if (e.flags & Entry::kFinishedActions) {
      size_t k = std::min(e.finished.size(), kMaxListEntries);
      s.writeU8(static_cast<uint8_t>(k));
      for (size_t j = 0; j < k; ++j) {
        writeBe32s(s, e.finished[j].actionId);
        s.writeU8(e.finished[j].success);
      }
    }
  }
}

namespace {

bool readNpcSync(NetStream& s, std::vector<NpcSyncEntry>& entries, bool withActionId) {
  uint8_t count;
  entries.clear();
  // One full entry is 20 bytes, and the be32 action id of the server form adds 4.
  const uint32_t entryBits = (withActionId ? 24 : 20) * 8;
  if (!s.readU8(count) || !countFits(s, count, entryBits)) return false;
  entries.resize(count);
  for (NpcSyncEntry& e : entries) {
    if (!s.readId32(e.npcId) || !s.readU8(e.flags) || !s.readU8(e.syncGeneration)) return false;
    if (withActionId && !readBe32s(s, e.actionId)) return false;
    if (!s.readAngle(e.angle) || !readVec3(s, e.position)) return false;
  }
  return true;
}

void writeNpcSync(NetStream& s, const std::vector<NpcSyncEntry>& entries, bool withActionId) {
  size_t n = std::min(entries.size(), kMaxListEntries);
  s.writeU8(static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; ++i) {
    const NpcSyncEntry& e = entries[i];
    s.writeId32(e.npcId);
    s.writeU8(e.flags);
    s.writeU8(e.syncGeneration);
    if (withActionId) writeBe32s(s, e.actionId);
    s.writeAngle(e.angle);
    writeVec3(s, e.position);
  }
}

}  // namespace

// The host's form and the server's form share one layout, except that only the server's form
// carries the action id.
bool PacketNPCSyncClient::read(NetStream& s) { return readNpcSync(s, entries, false); }
void PacketNPCSyncClient::write(NetStream& s) const { writeNpcSync(s, entries, false); }
bool PacketNPCSync::read(NetStream& s) { return readNpcSync(s, entries, true); }
void PacketNPCSync::write(NetStream& s) const { writeNpcSync(s, entries, true); }
