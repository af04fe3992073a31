/*
 * Reads and writes the connection, world-state, chat and ping-list packets, and each write mirrors
 * its read's field order. Several packets carry a leading flags or tag byte that decides which
 * optional fields follow. The connection result's tag picks one sub-record, and the weather mask
 * picks which values are present. PacketInitState embeds the weather in its full form, with every
 * value and no mask byte, through PacketWeather's readFull and writeFull.
 */
#include "network/packets/connection_packets.h"

#include <algorithm>

#include "network/packets/wire.h"

using namespace wire;
using namespace packets;

bool PacketConnectionHandshake::read(NetStream& s) {
  return s.readBe32(protocolVersion) && s.readU8(clientBuild) && s.readStr(name, kNameChars) &&
         s.readStr(mac, kNameChars) && s.readStr(serial, kSerialChars) &&
         s.readStr(uid, kUidChars);
}

void PacketConnectionHandshake::write(NetStream& s) const {
  s.writeBe32(protocolVersion);
  s.writeU8(clientBuild);
  s.writeStr(name, kNameChars);
  s.writeStr(mac, kNameChars);
  s.writeStr(serial, kSerialChars);
  s.writeStr(uid, kUidChars);
}

bool PacketConnectionAccepted::read(NetStream& s) {
  if (!s.readU8(flags) || !s.readStr(hostName, kNameChars) || !s.readStr(downloadToken, kNameChars)) return false;
  // The downloader URL and group appear only when their flag bits are set, URL first. With neither
  // bit set, the record ends after the download token.
  if ((flags & kHasDownloaderUrl) && !s.readStr(downloaderUrl, kDownloaderUrlChars)) return false;
  if ((flags & kHasDownloaderGroup) && !s.readStr(downloaderGroup, kDownloaderGroupChars)) return false;
  return true;
}

void PacketConnectionAccepted::write(NetStream& s) const {
  s.writeU8(flags);
  s.writeStr(hostName, kNameChars);
  s.writeStr(downloadToken, kNameChars);
  if (flags & kHasDownloaderUrl) s.writeStr(downloaderUrl, kDownloaderUrlChars);
  if (flags & kHasDownloaderGroup) s.writeStr(downloaderGroup, kDownloaderGroupChars);
}

bool PacketConnectionKicked::read(NetStream& s) { return s.readStr(reason, kLongTextChars); }
void PacketConnectionKicked::write(NetStream& s) const { s.writeStr(reason, kLongTextChars); }

bool PacketConnectionBanned::read(NetStream& s) {
  // The expiry comes first as a big-endian 32-bit value, then the reason.
  return s.readBe32(expiry) && s.readStr(reason, kLongTextChars);
}

void PacketConnectionBanned::write(NetStream& s) const {
  s.writeBe32(expiry);
  s.writeStr(reason, kLongTextChars);
}

bool PacketConnectionResult::read(NetStream& s) {
  if (!s.readU8(result)) return false;
  // The tag byte decides which single sub-record follows. An unknown tag is accepted with nothing
  // further read, and write emits only the tag for it.
  switch (result) {
    case kAccepted: return accepted.read(s);
    case kKicked: return kicked.read(s);
    case kBanned: return banned.read(s);
    default: return true;
  }
}

void PacketConnectionResult::write(NetStream& s) const {
  s.writeU8(result);
  switch (result) {
    case kAccepted: accepted.write(s); break;
    case kKicked: kicked.write(s); break;
    case kBanned: banned.write(s); break;
    default: break;
  }
}

bool PacketWeather::readValues(NetStream& s, uint8_t fields) {
  WeatherValues& v = values;
  // Fields always come in this order, whatever the mask's bit order. A mask of kWeather |
  // kWindScale reads one byte, then a float.
  if ((fields & kWeather) && !s.readU8(v.weather)) return false;
  if ((fields & kRainStart) && !(s.readU8(v.rainStartHour) && s.readU8(v.rainStartMinute))) return false;
  if ((fields & kRainStop) && !(s.readU8(v.rainStopHour) && s.readU8(v.rainStopMinute))) return false;
  if ((fields & kWindScale) && !s.readF32(v.windScale)) return false;
  // The two booleans are single bits, not bytes.
  if ((fields & kRenderLightning) && !s.readBit(v.renderLightning)) return false;
  if ((fields & kDontRain) && !s.readBit(v.dontRain)) return false;
  return true;
}

void PacketWeather::writeValues(NetStream& s, uint8_t fields) const {
  const WeatherValues& v = values;
  if (fields & kWeather) s.writeU8(v.weather);
  if (fields & kRainStart) {
    s.writeU8(v.rainStartHour);
    s.writeU8(v.rainStartMinute);
  }
  if (fields & kRainStop) {
    s.writeU8(v.rainStopHour);
    s.writeU8(v.rainStopMinute);
  }
  if (fields & kWindScale) s.writeF32(v.windScale);
  if (fields & kRenderLightning) s.writeBit(v.renderLightning);
  if (fields & kDontRain) s.writeBit(v.dontRain);
}

bool PacketWeather::read(NetStream& s) { return s.readU8(mask) && readValues(s, mask); }

void PacketWeather::write(NetStream& s) const {
  s.writeU8(mask);
  writeValues(s, mask);
}

// readFull and writeFull take no mask byte, because kAll selects every value. Both ends must
// therefore use the full form together.
bool PacketWeather::readFull(NetStream& s) { return readValues(s, kAll); }
void PacketWeather::writeFull(NetStream& s) const { writeValues(s, kAll); }

bool PacketInitState::read(NetStream& s) {
  PacketWeather w;
  // Reading stops at the first field that fails. The weather goes through a local PacketWeather
  // because readFull fills that object's values.
  bool ok = s.readId32(playerId) && s.readBe32(maxSlots) && s.readStr(hostName, kNameChars) &&
            s.readStr(world, kNameChars) && s.readStr(archiveKey, kNameChars) && s.readU8(day) &&
            s.readU8(hour) && s.readU8(minute) && s.readF32(minuteDuration) &&
            s.readBe16(syncIntervals.player) && s.readBe16(syncIntervals.npc) && s.readBe16(syncIntervals.camera) &&
            s.readBe16(syncIntervals.wear) && w.readFull(s);
  // The values are copied whether or not the read succeeded. The last three fields are read only
  // when everything before them was.
  weather = w.values;
  return ok && s.readBit(debugMode) && readBe32s(s, codePage) && s.readBit(ikarus);
}

void PacketInitState::write(NetStream& s) const {
  s.writeId32(playerId);
  s.writeBe32(maxSlots);
  s.writeStr(hostName, kNameChars);
  s.writeStr(world, kNameChars);
  s.writeStr(archiveKey, kNameChars);
  s.writeU8(day);
  s.writeU8(hour);
  s.writeU8(minute);
  s.writeF32(minuteDuration);
  s.writeBe16(syncIntervals.player);
  s.writeBe16(syncIntervals.npc);
  s.writeBe16(syncIntervals.camera);
  s.writeBe16(syncIntervals.wear);
  // Writes the weather in the full, maskless form that readFull expects.
  PacketWeather w;
  w.values = weather;
  w.writeFull(s);
  s.writeBit(debugMode);
  writeBe32s(s, codePage);
  s.writeBit(ikarus);
}

bool PacketGameTime::read(NetStream& s) {
  return s.readU8(day) && s.readU8(hour) && s.readU8(minute) && s.readF32(minuteDuration);
}

void PacketGameTime::write(NetStream& s) const {
  s.writeU8(day);
  s.writeU8(hour);
  s.writeU8(minute);
  s.writeF32(minuteDuration);
}

bool PacketServerFps::read(NetStream& s) { return readBe16s(s, ticks); }
void PacketServerFps::write(NetStream& s) const { writeBe16s(s, ticks); }

bool PacketChatMessageClient::read(NetStream& s) { return s.readStr(text, kLongTextChars); }
void PacketChatMessageClient::write(NetStream& s) const { s.writeStr(text, kLongTextChars); }

bool PacketChatMessage::read(NetStream& s) {
  return s.readId32(senderId) && s.readU8(r) && s.readU8(g) && s.readU8(b) &&
         s.readStr(text, kLongTextChars);
}

void PacketChatMessage::write(NetStream& s) const {
  s.writeId32(senderId);
  s.writeU8(r);
  s.writeU8(g);
  s.writeU8(b);
  s.writeStr(text, kLongTextChars);
}

bool PacketChatCommand::read(NetStream& s) {
  // Cleared first so that a command without parameters never keeps text from an earlier read of
  // this object.
  parameters.clear();
  if (!s.readStr(command, kLongTextChars) || !s.readBit(hasParameters)) return false;
  // The parameters string is present only when the bit is set. Without it, the read succeeds right
  // after the bit.
  return !hasParameters || s.readStr(parameters, kLongTextChars);
}

void PacketChatCommand::write(NetStream& s) const {
  s.writeStr(command, kLongTextChars);
  s.writeBit(hasParameters);
  if (hasParameters) s.writeStr(parameters, kLongTextChars);
}

bool PacketPingList::read(NetStream& s) {
  uint8_t count;
  entries.clear();
  // 48 bits is one entry: a 32-bit id and a 16-bit ping.
  if (!s.readU8(count) || !countFits(s, count, 48)) return false;
  entries.resize(count);
  for (Entry& e : entries) {
    if (!s.readId32(e.playerId) || !s.readBe16(e.ping)) return false;
  }
  return true;
}

void PacketPingList::write(NetStream& s) const {
  // Entries past kMaxListEntries are dropped so that the count byte agrees with what follows.
  // sendPings splits longer lists into packets of kMaxPingEntries.
  size_t n = std::min(entries.size(), kMaxListEntries);
  s.writeU8(static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; ++i) {
    s.writeId32(entries[i].playerId);
    s.writeBe16(entries[i].ping);
  }
}
