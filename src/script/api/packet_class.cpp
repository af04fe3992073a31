#include "script/api/packet_class.h"

#include <string>

#include "script/api_registrations.h"
#include "script/binding_class.h"
#include "world/character_manager.h"
#include "world/world_services.h"

namespace {

constexpr const char* kReadFailed = "Cannot read data from packet!";
// Script packets have an ordering channel of their own.
constexpr uint8_t kScriptChannel = 2;

using PacketClass = sqbind::Class<NetStream, sqbind::DefaultAllocator, sqbind::GameRules>;

// The kit's numbers pass as they are; anything else goes reliable and ordered.
netkit::PacketReliability reliabilityOf(int32_t value) {
  const auto r = static_cast<uint32_t>(value);
  return r <= netkit::RELIABLE_SEQUENCED ? static_cast<netkit::PacketReliability>(r) : netkit::RELIABLE_ORDERED;
}

void send(NetStream& s, int32_t playerId, int32_t reliability) {
  Network* network = worldServices().network;
  if (!network) return;
  auto character = CharacterManager::instance().get(playerId);
  if (!character || character->kind() != CharacterKind::kPlayer) return;
  network->send(s, netkit::LOW_PRIORITY, reliabilityOf(reliability), kScriptChannel, character->getSystemAddress());
}

void sendToAll(NetStream& s, int32_t reliability) {
  if (Network* network = worldServices().network)
    network->sendToAll(s, netkit::LOW_PRIORITY, reliabilityOf(reliability), kScriptChannel);
}

// A clone holds the header and the source's unread bits; the source has
// nothing left to read afterwards.
void* clonePacket(const void* p) {
  auto& source = *const_cast<NetStream*>(static_cast<const NetStream*>(p));
  auto* copy = new NetStream(true);
  copy->writeFrom(source, source.bitsUnread());
  return copy;
}

// bitsUsed and bytesUsed ignore extra arguments, so they read the stack themselves.
template <int64_t (*Measure)(const NetStream&)>
SQInteger measureNative(HSQUIRRELVM v) {
  return sqbind::guardedCall(v, [v]() -> SQInteger {
    NetStream* s = sqbind::getInstance<NetStream>(v, 1);
    if (!s) return sqbind::raiseError(v);
    sq_pushinteger(v, Measure(*s));
    return 1;
  });
}
int64_t payloadBits(const NetStream& s) { return int64_t{s.bitsUsed()} - s.payloadStart; }
int64_t payloadBytes(const NetStream& s) { return int64_t{s.bytesUsed()} - s.payloadStart / 8; }

// A fixed-size read: the value, or the read error recorded and 0.
template <class T>
T readOrFail(HSQUIRRELVM v, bool ok, T value) {
  if (ok) return value;
  sqbind::recordError(v, kReadFailed);
  return T{};
}

template <unsigned Bits, class Result>
Result readBits(HSQUIRRELVM v, NetStream& s) {
  uint64_t raw = 0;
  const bool ok = s.readUInt(raw, Bits);
  return readOrFail(v, ok, static_cast<Result>(raw));
}

}  // namespace

void pushPacket(HSQUIRRELVM v, std::unique_ptr<NetStream> stream) { sqbind::pushPointer(v, stream.release(), true); }

void pushBorrowedPacket(HSQUIRRELVM v, NetStream& stream) { sqbind::pushPointer(v, &stream, false); }

void detachPacket(HSQUIRRELVM v, const NetStream& stream) { sqbind::expire(v, &stream); }

void registerPacketClass(HSQUIRRELVM v) {
  PacketClass cls(v, "Packet");
  cls.record().staticData->copy = &clonePacket;
  cls.ctorWith([] { return NetStream(true); });
  cls.rawFunc("bitsUsed", &measureNative<&payloadBits>);
  cls.rawFunc("bytesUsed", &measureNative<&payloadBytes>);
  cls.func("reset", [](NetStream& s) {
    s.truncate(s.payloadStart);
    s.setReadOffset(s.payloadStart);
  });
  cls.func("send", &send);
  cls.func("sendToAll", &sendToAll);

  cls.func("writeBool", [](NetStream& s, bool value) { s.writeBit(value); });
  cls.func("writeInt8", [](NetStream& s, int32_t value) { s.writeUInt(static_cast<uint32_t>(value), 8); });
  cls.func("writeUInt8", [](NetStream& s, int32_t value) { s.writeUInt(static_cast<uint32_t>(value), 8); });
  cls.func("writeInt16", [](NetStream& s, int32_t value) { s.writeUInt(static_cast<uint32_t>(value), 16); });
  cls.func("writeUInt16", [](NetStream& s, int32_t value) { s.writeUInt(static_cast<uint32_t>(value), 16); });
  cls.func("writeInt32", [](NetStream& s, int32_t value) { s.writeUInt(static_cast<uint32_t>(value), 32); });
  cls.func("writeUInt32", [](NetStream& s, int32_t value) { s.writeUInt(static_cast<uint32_t>(value), 32); });
  cls.func("writeFloat", [](NetStream& s, float value) { s.writeF32(value); });
  cls.func("writeString",
           [](NetStream& s, const std::string& text) { s.writeString(text, netkit::BitStream::kUnlimitedChars); });

  cls.func("readBool", [](HSQUIRRELVM vm, NetStream& s) {
    bool value = false;
    const bool ok = s.readBit(value);
    return readOrFail(vm, ok, value);
  });
  cls.func("readInt8", [](HSQUIRRELVM vm, NetStream& s) { return int32_t{readBits<8, int8_t>(vm, s)}; });
  cls.func("readUInt8", [](HSQUIRRELVM vm, NetStream& s) { return int32_t{readBits<8, uint8_t>(vm, s)}; });
  cls.func("readInt16", [](HSQUIRRELVM vm, NetStream& s) { return int32_t{readBits<16, int16_t>(vm, s)}; });
  cls.func("readUInt16", [](HSQUIRRELVM vm, NetStream& s) { return int32_t{readBits<16, uint16_t>(vm, s)}; });
  cls.func("readInt32", [](HSQUIRRELVM vm, NetStream& s) { return readBits<32, int32_t>(vm, s); });
  cls.func("readUInt32", [](HSQUIRRELVM vm, NetStream& s) { return int64_t{readBits<32, uint32_t>(vm, s)}; });
  cls.func("readFloat", [](HSQUIRRELVM vm, NetStream& s) {
    float value = 0.0f;
    const bool ok = s.readF32(value);
    return readOrFail(vm, ok, value);
  });
  // The kit's reader refuses a length longer than what is left before it
  // allocates anything, and leaves the read offset where it was.
  cls.func("readString", [](HSQUIRRELVM vm, NetStream& s) {
    std::string text;
    const bool ok = s.readString(text, netkit::BitStream::kUnlimitedChars);
    return readOrFail(vm, ok, std::move(text));
  });
  cls.placeInRoot("Packet");
}
