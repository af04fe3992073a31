#pragma once
// Record layouts and small primitives shared by the zip writer and reader:
// signatures, flags, little-endian fields, time conversions and the
// traditional PKWARE stream cipher.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zipfmt {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kEndOfCentralDirectorySignature = 0x06054b50;
constexpr uint32_t kDataDescriptorSignature = 0x08074b50;

constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kEndOfCentralDirectorySize = 22;
constexpr size_t kDataDescriptorSize = 16;  // with its signature, 32-bit sizes
constexpr size_t kEncryptionHeaderSize = 12;

constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint16_t kFlagMaskedLocalHeader = 0x2000;

constexpr uint16_t kMethodStore = 0;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kMethodZstd = 93;

// Extra fields: NTFS times (modified, accessed, created) and the entry count
// of a zipped central directory.
constexpr uint16_t kExtraNtfs = 0x000a;
constexpr uint16_t kExtraZippedCentralDirectory = 0xcdcd;

// The entry that carries a zipped central directory; it is then the only
// record of the archive's visible central directory.
constexpr std::string_view kZippedCentralDirectoryName = "__cdcd__";

// Version made by: high byte host system (3 Unix, 10 Windows NTFS), low byte
// the format version 4.5.
constexpr uint16_t kMadeByNtfs = 0x0A2D;
constexpr uint16_t kMadeByUnix = 0x032D;

inline void putU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
inline void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
inline void putU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
inline uint16_t getU16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t getU32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t getU64(const unsigned char* p) {
  return static_cast<uint64_t>(getU32(p)) | (static_cast<uint64_t>(getU32(p + 4)) << 32);
}

// Unix seconds to and from NTFS file time (100 ns ticks since 1601-01-01 UTC).
uint64_t unixToFileTime(int64_t seconds);
int64_t fileTimeToUnix(uint64_t fileTime);

// Unix seconds to and from the MS-DOS time and date fields, in local time.
// DOS dates cover 1980 to 2107; earlier times give 1980-01-01 00:00:00 and
// later ones 2107-12-31 23:59:58.
void unixToDos(int64_t seconds, uint16_t& dosTime, uint16_t& dosDate);
int64_t dosToUnix(uint16_t dosTime, uint16_t dosDate);

// The NTFS extra field (id, size, reserved, tag 1 with the three times).
std::string ntfsTimesExtra(int64_t modified, int64_t accessed, int64_t created);

// The traditional PKWARE cipher: three keys driven by the plain text.
class ZipCrypto {
public:
  explicit ZipCrypto(std::string_view password);
  void encrypt(unsigned char* data, size_t n);
  void decrypt(unsigned char* data, size_t n);

private:
  unsigned char keyStreamByte() const;
  void update(unsigned char plain);
  uint32_t keys_[3];
};

}  // namespace zipfmt
