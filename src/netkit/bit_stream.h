#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace netkit {

// A stream of bits, numbered from the most significant bit of the first byte.
// Fields are appended without alignment. Every read checks what is left first:
// a read that would run past the written end fails and does not move the read
// offset (earlier successful reads stay consumed).
//
// Two byte orders exist side by side on the wire:
//  - plain writes (writeBits, the le* helpers) put a value's bytes in memory
//    order, least significant first;
//  - typed writes (be*, f32, q16) put the most significant byte first.
class BitStream {
 public:
  BitStream() = default;
  explicit BitStream(size_t reserveBytes);
  // Over received bytes. With copy false the stream reads the caller's buffer
  // in place (it must outlive the stream); the first write makes a private copy.
  BitStream(const uint8_t* bytes, size_t length, bool copy);
  virtual ~BitStream() = default;

  BitStream(const BitStream& other);
  BitStream& operator=(const BitStream& other);
  BitStream(BitStream&& other) noexcept;
  BitStream& operator=(BitStream&& other) noexcept;

  // --- positions -----------------------------------------------------------
  uint32_t bitsUsed() const { return writeBits_; }
  uint32_t bytesUsed() const { return (writeBits_ + 7) / 8; }
  uint32_t readOffset() const { return readBits_; }
  uint32_t bitsUnread() const { return writeBits_ > readBits_ ? writeBits_ - readBits_ : 0; }
  void setReadOffset(uint32_t bits) { readBits_ = bits; }
  // Moves the write position, e.g. to patch a byte and come back: the bits
  // after it stay as they are. Growing past the stored bytes adds zero bits.
  void setWriteOffset(uint32_t bits);
  // Discards everything written from bit `bits` on (a shorter stream whose
  // last byte is padded with zero bits again); the read offset is kept.
  void truncate(uint32_t bits);
  // Empties the stream (keeps its storage).
  void reset();
  bool ignoreBits(uint32_t bits);
  const uint8_t* data() const { return view_ ? view_ : owned_.data(); }

  // --- raw bits ------------------------------------------------------------
  // Writes `bitCount` bits from `src`: its whole bytes in memory order, then,
  // for a partial last byte, its low bits when rightAligned (else its high bits).
  void writeBits(const void* src, uint32_t bitCount, bool rightAligned = true);
  bool readBits(void* dst, uint32_t bitCount, bool rightAligned = true);
  // The low `bitCount` (<= 64) bits of value, most significant first.
  void writeUInt(uint64_t value, unsigned bitCount);
  bool readUInt(uint64_t& value, unsigned bitCount);
  // Moves bitCount unread bits of source (from its read offset) to the end of
  // this stream; fails, moving nothing, when source holds fewer.
  bool writeFrom(BitStream& source, uint32_t bitCount);
  void writeBytes(const void* src, size_t count) { writeBits(src, static_cast<uint32_t>(count * 8)); }
  bool readBytes(void* dst, size_t count);

  void writeBit(bool value) { writeUInt(value ? 1 : 0, 1); }
  bool readBit(bool& value);
  void writeU8(uint8_t value) { writeUInt(value, 8); }
  bool readU8(uint8_t& value);

  // --- plain (little-endian) fields ------------------------------------------
  void writeLe16(uint16_t value);
  void writeLe24(uint32_t value);  // low 24 bits
  void writeLe32(uint32_t value);
  bool readLe16(uint16_t& value);
  bool readLe24(uint32_t& value);
  bool readLe32(uint32_t& value);

  // --- typed (big-endian) fields --------------------------------------------
  void writeBe16(uint16_t value) { writeUInt(value, 16); }
  void writeBe24(uint32_t value) { writeUInt(value, 24); }
  void writeBe32(uint32_t value) { writeUInt(value, 32); }
  void writeBe48(uint64_t value) { writeUInt(value, 48); }
  bool readBe16(uint16_t& value);
  bool readBe24(uint32_t& value);
  bool readBe32(uint32_t& value);
  bool readBe48(uint64_t& value);
  void writeF32(float value);
  bool readF32(float& value);

  // --- encodings --------------------------------------------------------------
  // A float quantised over [lo, hi] into 16 bits, big-endian. NaN is sent as lo.
  void writeQ16(float value, float lo, float hi);
  bool readQ16(float& value, float lo, float hi);
  static uint16_t quantise16(float value, float lo, float hi);

  // Compressed unsigned integer: leading zero bytes cost one bit each.
  void writeCompressed(uint32_t value);
  bool readCompressed(uint32_t& value);

  // Huffman-coded text of at most maxChars characters (kUnlimitedChars: no
  // limit); longer text is cut, text stops at its first NUL. A failed read
  // yields an empty string and leaves the read offset where it was.
  static constexpr uint32_t kUnlimitedChars = 0;
  void writeString(std::string_view text, uint32_t maxChars);
  bool readString(std::string& text, uint32_t maxChars);

 private:
  uint8_t* writable(uint32_t extraBits);
  void putLeft(uint8_t* buf, uint8_t value, unsigned bits);  // value's high bits
  uint8_t getLeft(const uint8_t* buf, uint32_t at, unsigned bits) const;

  std::vector<uint8_t> owned_;
  const uint8_t* view_ = nullptr;  // borrowed bytes, read in place
  uint32_t viewBytes_ = 0;
  uint32_t writeBits_ = 0;
  uint32_t readBits_ = 0;
};

}  // namespace netkit
