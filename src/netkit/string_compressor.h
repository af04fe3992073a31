#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace netkit {

class BitStream;

// Text on the wire: a static canonical Huffman code built once from a fixed
// table of byte weights (tuned for names, chat and script identifiers), sent
// as the compressed bit length followed by the codes. The decoder trusts
// nothing: the announced length must be present, every code must end inside
// it, and the output never grows past the caller's limit.
class StringCompressor {
 public:
  static const StringCompressor& instance();

  // Writes at most maxChars characters of text (0: all), up to its first NUL.
  void encode(std::string_view text, uint32_t maxChars, BitStream& out) const;
  // Reads one string, keeping at most maxChars characters (0: no limit) up to
  // the first NUL. On failure text is empty and the read offset is unchanged.
  bool decode(BitStream& in, uint32_t maxChars, std::string& text) const;

  unsigned codeLength(uint8_t byte) const { return lengths_[byte]; }
  unsigned maxCodeLength() const { return maxLength_; }

 private:
  StringCompressor();

  static constexpr unsigned kMaxLength = 32;
  std::array<uint32_t, 256> codes_{};
  std::array<uint8_t, 256> lengths_{};
  // Canonical decoding tables, indexed by code length.
  std::array<uint32_t, kMaxLength + 1> firstCode_{};
  std::array<uint32_t, kMaxLength + 1> count_{};
  std::array<uint32_t, kMaxLength + 1> offset_{};
  std::vector<uint8_t> sorted_;  // symbols ordered by (length, value)
  unsigned maxLength_ = 0;
  unsigned minLength_ = kMaxLength;
};

}  // namespace netkit
