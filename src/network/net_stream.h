#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "netkit/bit_stream.h"

// One game packet as a bit stream, with the protocol's field encodings:
// ids, instances and animation ids travel as value + 1 (so -1 is 0), angles
// and other bounded floats as 16-bit quantised values, scales as 18-bit fixed
// point, strings through the kit's compressor with a character limit.
class NetStream : public netkit::BitStream {
 public:
  // Empty, for writing a packet.
  NetStream() = default;
  // Over received bytes; with copy false the bytes are read in place.
  NetStream(const uint8_t* bytes, size_t length, bool copy) : BitStream(bytes, length, copy) {}
  // Script packet: with true, writes the script-channel header (kScriptChannel,
  // kScriptPacket) and starts reading and the payload behind it; with false, an
  // empty stream.
  explicit NetStream(bool scriptHeader);
  ~NetStream() override = default;

  NetStream(const NetStream&) = default;
  NetStream& operator=(const NetStream&) = default;
  NetStream(NetStream&&) noexcept = default;
  NetStream& operator=(NetStream&&) noexcept = default;

  // Bit offset where a script packet's payload begins.
  uint32_t payloadStart = 0;
  // Puts the read offset back to the payload's start and returns it.
  uint32_t rewindToPayload() {
    setReadOffset(payloadStart);
    return payloadStart;
  }

  static constexpr uint8_t kScriptChannelId = 187;

  // id32: a character id + 1 as le32 (-1, no character, is 0).
  void writeId32(int32_t id);
  bool readId32(int32_t& id);
  // inst24: a Daedalus instance index + 1 as le24; wider values keep their low 24 bits.
  void writeInst24(int32_t index);
  bool readInst24(int32_t& index);
  // ani16: an animation id + 1 as le16.
  void writeAni16(int32_t id);
  bool readAni16(int32_t& id);

  // angle16: degrees normalised into [0, 360) and quantised over [0, 360].
  void writeAngle(float degrees);
  bool readAngle(float& degrees);
  static uint16_t angleToQ16(float degrees);

  // fix18: clamped into [0, 63], 12 fraction bits, sent as the low byte, the
  // next byte, then bits 17 and 16. The reader takes the 18 bits as signed.
  void writeFix18(float value);
  bool readFix18(float& value);
  static uint32_t fix18Bits(float value);

  // str(N): at most maxChars characters (kUnlimitedChars: the whole text).
  void writeStr(std::string_view text, uint32_t maxChars) { writeString(text, maxChars); }
  bool readStr(std::string& text, uint32_t maxChars) { return readString(text, maxChars); }
};
