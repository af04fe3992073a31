/*
 * Serializes the kScriptChannel records to and from a NetStream. Each read() takes the fields
 * after the subtype byte in wire order and returns false as soon as one runs out, and each write()
 * puts them back in the same order. Only the generic PacketScriptChannel reads and writes the
 * subtype itself; it keeps everything after the subtype as raw bits. Raw bodies move through
 * copyRest, which drains a stream's unread bits in 256-byte chunks, and appendFrom, which replays
 * a stream's written bits from a chosen bit on.
 */
#include "network/packets/script_channel_packets.h"

#include <algorithm>

#include "network/packets/wire.h"

using namespace wire;
using packets::kNameChars;

namespace {

// Appends the unread bits of `src` to `dst`.
void copyRest(NetStream& src, NetStream& dst) {
  // The chunk holds 2048 bits, so 5000 unread bits go over as 2048, 2048 and 904 bits.
  uint8_t chunk[256];
  uint32_t bits = src.bitsUnread();
  while (bits > 0) {
    // Each pass is capped at the buffer's size in bits (256 * 8 = 2048), and the last pass takes
    // whatever is left.
    uint32_t n = std::min<uint32_t>(bits, sizeof chunk * 8);
    src.readBits(chunk, n, false);
    dst.writeBits(chunk, n, false);
    bits -= n;
  }
}

// Appends the bits of `src` from `fromBit` on.
void appendFrom(const NetStream& src, uint32_t fromBit, NetStream& dst) {
  // Reading goes through a second stream built on src's bytes, so the const src keeps its own read
  // offset.
  NetStream view(src.data(), src.bytesUsed(), false);
  // A fromBit past the end is clamped to bitsUsed, so nothing is appended rather than reading
  // beyond the data.
  view.setReadOffset(std::min(fromBit, src.bitsUsed()));
  // The view covers whole bytes; stop at the source's last bit.
  view.setWriteOffset(src.bitsUsed());
  copyRest(view, dst);
}

}  // namespace

// If the subtype byte is missing, payload is left as it was. Otherwise payload is emptied and
// takes every bit left in s, so s ends fully read.
bool PacketScriptChannel::read(NetStream& s) {
  if (!s.readU8(subtype)) return false;
  payload.reset();
  copyRest(s, payload);
  return true;
}

// The payload is written from bit 0 whatever its read offset is, so a record filled by read()
// writes back the same bits after the subtype.
void PacketScriptChannel::write(NetStream& s) const {
  s.writeU8(subtype);
  appendFrom(payload, 0, s);
}

// Never fails: an empty remainder gives an empty payload. No subtype is read here, so s must
// already be past it.
bool PacketScriptPayload::read(NetStream& s) {
  payload = NetStream();
  copyRest(s, payload);
  return true;
}

// Only the bits from the payload's payloadStart on are sent; bits written before that mark stay
// local.
void PacketScriptPayload::write(NetStream& s) const { appendFrom(payload, payload.payloadStart, s); }

// A missing content fails the read even though path has already been taken.
bool PacketScriptReload::read(NetStream& s) {
  return s.readStr(path, NetStream::kUnlimitedChars) && s.readStr(content, NetStream::kUnlimitedChars);
}

void PacketScriptReload::write(NetStream& s) const {
  s.writeStr(path, NetStream::kUnlimitedChars);
  s.writeStr(content, NetStream::kUnlimitedChars);
}

bool PacketScriptSetSkillWeapon::read(NetStream& s) { return s.readU8(skill) && s.readU8(value); }

void PacketScriptSetSkillWeapon::write(NetStream& s) const {
  s.writeU8(skill);
  s.writeU8(value);
}

// The value travels as a big-endian two's-complement pattern, so -1 goes out as four 0xFF bytes.
bool PacketScriptSetTalent::read(NetStream& s) { return s.readU8(talent) && readBe32s(s, value); }

void PacketScriptSetTalent::write(NetStream& s) const {
  s.writeU8(talent);
  writeBe32s(s, value);
}

// secondName is cleared first so that a reused record read from a one-name packet keeps no earlier
// second name.
bool PacketScriptSetWorld::read(NetStream& s) {
  secondName.clear();
  if (!s.readStr(world, kNameChars)) return false;
  // The second name is there only when more than the last byte's padding
  // follows: the shortest string (an empty one) takes 8 bits.
  return s.bitsUnread() < 8 || s.readStr(secondName, kNameChars);
}

// An empty secondName is left off the wire, and read() turns its absence back into an empty
// string, so both forms round-trip.
void PacketScriptSetWorld::write(NetStream& s) const {
  s.writeStr(world, kNameChars);
  if (!secondName.empty()) s.writeStr(secondName, kNameChars);
}

// Order on the wire: a 24-bit instance, the slot byte, the big-endian context, then a single bit
// for equip.
bool PacketScriptEquipItem::read(NetStream& s) {
  return s.readInst24(item) && s.readU8(slotParameter) && s.readBe32(itemContext) && s.readBit(equip);
}

void PacketScriptEquipItem::write(NetStream& s) const {
  s.writeInst24(item);
  s.writeU8(slotParameter);
  s.writeBe32(itemContext);
  s.writeBit(equip);
}

bool PacketScriptUseItem::read(NetStream& s) { return s.readInst24(item) && s.readBe32(itemContext); }

void PacketScriptUseItem::write(NetStream& s) const {
  s.writeInst24(item);
  s.writeBe32(itemContext);
}

bool PacketScriptUseItemToState::read(NetStream& s) {
  return s.readInst24(item) && s.readU8(targetState) && s.readBe32(itemContext);
}

void PacketScriptUseItemToState::write(NetStream& s) const {
  s.writeInst24(item);
  s.writeU8(targetState);
  s.writeBe32(itemContext);
}

// The amount is signed, so negative amounts survive the trip unchanged.
bool PacketScriptGiveItem::read(NetStream& s) {
  return s.readU8(operation) && s.readInst24(item) && readBe32s(s, amount);
}

void PacketScriptGiveItem::write(NetStream& s) const {
  s.writeU8(operation);
  s.writeInst24(item);
  writeBe32s(s, amount);
}

bool PacketScriptSetInstance::read(NetStream& s) { return s.readStr(instance, kNameChars); }
void PacketScriptSetInstance::write(NetStream& s) const { s.writeStr(instance, kNameChars); }

bool PacketScriptSetFatness::read(NetStream& s) { return readFatness(s, fatness); }
void PacketScriptSetFatness::write(NetStream& s) const { writeFatness(s, fatness); }

bool PacketScriptSetScale::read(NetStream& s) { return readScale(s, scale); }
void PacketScriptSetScale::write(NetStream& s) const { writeScale(s, scale); }

// One generation byte, then x, y and z as full 32-bit floats through readVec3.
bool PacketScriptSetPosition::read(NetStream& s) { return s.readU8(syncGeneration) && readVec3(s, position); }

void PacketScriptSetPosition::write(NetStream& s) const {
  s.writeU8(syncGeneration);
  writeVec3(s, position);
}

// name is read only for kPlay, so any other operation byte, even one outside the enum, ends the
// record after one byte with an empty name.
bool PacketScriptPlayFaceAni::read(NetStream& s) {
  name.clear();
  if (!s.readU8(operation)) return false;
  return operation != kPlay || s.readStr(name, kNameChars);
}

// Mirrors read(): the name goes out only for kPlay, and any other operation is written as its byte
// alone.
void PacketScriptPlayFaceAni::write(NetStream& s) const {
  s.writeU8(operation);
  if (operation == kPlay) s.writeStr(name, kNameChars);
}
