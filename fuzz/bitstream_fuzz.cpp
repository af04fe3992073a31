// The bit stream's readers and the string decoder on arbitrary bytes, and the
// string coder's round trip: what is encoded decodes to the same text (up to
// its first NUL).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "netkit/bit_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t ops = data[0];
  netkit::BitStream in(data + 1, size - 1, false);
  // Each op consumes whatever the stream holds; a failed read must not move.
  for (unsigned i = 0; i < 16; ++i) {
    const uint32_t before = in.readOffset();
    bool ok = true;
    switch ((ops + i * 7) % 9) {
      case 0: { uint32_t v; ok = in.readCompressed(v); break; }
      case 1: { std::string s; ok = in.readString(s, 0); break; }
      case 2: { std::string s; ok = in.readString(s, 32); if (ok && s.size() > 32) std::abort(); break; }
      case 3: { float f; ok = in.readQ16(f, -1000.0f, 1000.0f); break; }
      case 4: { uint64_t v; ok = in.readUInt(v, 1 + (i * 13) % 64); break; }
      case 5: { uint32_t v; ok = in.readLe24(v); break; }
      case 6: { uint64_t v; ok = in.readBe48(v); break; }
      case 7: { bool b; ok = in.readBit(b); break; }
      default: { float f; ok = in.readF32(f); break; }
    }
    if (!ok && in.readOffset() != before) std::abort();
  }

  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  netkit::BitStream out;
  out.writeString(text, 0);
  netkit::BitStream back(out.data(), out.bytesUsed(), false);
  std::string decoded;
  if (!back.readString(decoded, 0)) std::abort();
  if (decoded != text.substr(0, text.find('\0'))) std::abort();
  return 0;
}
