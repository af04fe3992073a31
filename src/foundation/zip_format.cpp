/*
 * Implements the time conversions, the NTFS extra field builder and the traditional PKWARE cipher
 * used when zip archives are written and read. The cipher's three keys start from fixed values,
 * absorb each password byte, then absorb each plain byte after it is handled, so encryption and
 * decryption stay in step only when both walk the same bytes from the same start in the same
 * order.
 */
#include "foundation/zip_format.h"

#include <ctime>

#include <zlib.h>

namespace zipfmt {

namespace {
// Seconds between 1601-01-01 and 1970-01-01.
constexpr int64_t kFileTimeEpochOffset = 11644473600LL;
constexpr int64_t kTicksPerSecond = 10000000LL;
}  // namespace

uint64_t unixToFileTime(int64_t seconds) {
  // Unix time 0 becomes 116444736000000000 ticks.
  return static_cast<uint64_t>((seconds + kFileTimeEpochOffset) * kTicksPerSecond);
}

int64_t fileTimeToUnix(uint64_t fileTime) {
  // Truncating division drops the sub-second ticks.
  return static_cast<int64_t>(fileTime / kTicksPerSecond) - kFileTimeEpochOffset;
}

void unixToDos(int64_t seconds, uint16_t& dosTime, uint16_t& dosDate) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  // tm_year counts from 1900, so 80 is 1980 and 207 is 2107.
  if (localtime_r(&t, &tm) == nullptr || tm.tm_year < 80) {
    dosTime = 0;
    dosDate = (1 << 5) | 1;  // 1980-01-01
    return;
  }
  if (tm.tm_year > 207) {
    dosTime = static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);
    dosDate = static_cast<uint16_t>((127 << 9) | (12 << 5) | 31);
    return;
  }
  // Seconds are stored halved, so 2000-01-01 12:30:45 becomes 12:30:44: time (12<<11)|(30<<5)|22,
  // date (20<<9)|(1<<5)|1.
  dosTime = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  dosDate = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

int64_t dosToUnix(uint16_t dosTime, uint16_t dosDate) {
  struct tm tm {};
  tm.tm_year = ((dosDate >> 9) & 0x7f) + 80;
  tm.tm_mon = ((dosDate >> 5) & 0x0f) - 1;
  tm.tm_mday = dosDate & 0x1f;
  tm.tm_hour = (dosTime >> 11) & 0x1f;
  tm.tm_min = (dosTime >> 5) & 0x3f;
  tm.tm_sec = (dosTime & 0x1f) * 2;
  // -1 lets mktime decide whether daylight saving applies, since unixToDos stored local time.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

std::string ntfsTimesExtra(int64_t modified, int64_t accessed, int64_t created) {
  std::string out;
  putU16(out, kExtraNtfs);
  putU16(out, 32);
  putU32(out, 0);   // reserved
  putU16(out, 1);   // tag 1: the three times
  putU16(out, 24);
  putU64(out, unixToFileTime(modified));
  putU64(out, unixToFileTime(accessed));
  putU64(out, unixToFileTime(created));
  return out;
}

ZipCrypto::ZipCrypto(std::string_view password) : keys_{0x12345678u, 0x23456789u, 0x34567890u} {
  for (char c : password) update(static_cast<unsigned char>(c));
}

// Depends only on the third key, so each byte's key stream is fixed by the bytes absorbed before
// it.
unsigned char ZipCrypto::keyStreamByte() const {
  const uint32_t temp = (keys_[2] | 2u) & 0xffffu;
  return static_cast<unsigned char>(((temp * (temp ^ 1u)) >> 8) & 0xffu);
}

void ZipCrypto::update(unsigned char plain) {
  const z_crc_t* table = get_crc_table();
  keys_[0] = static_cast<uint32_t>(table[(keys_[0] ^ plain) & 0xffu]) ^ (keys_[0] >> 8);
  keys_[1] = (keys_[1] + (keys_[0] & 0xffu)) * 134775813u + 1u;
  keys_[2] = static_cast<uint32_t>(table[(keys_[2] ^ (keys_[1] >> 24)) & 0xffu]) ^ (keys_[2] >> 8);
}

// The plain byte is absorbed after the XOR, mirroring decrypt, which absorbs the byte it has just
// recovered.
void ZipCrypto::encrypt(unsigned char* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const unsigned char plain = data[i];
    data[i] = static_cast<unsigned char>(plain ^ keyStreamByte());
    update(plain);
  }
}

void ZipCrypto::decrypt(unsigned char* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const unsigned char plain = static_cast<unsigned char>(data[i] ^ keyStreamByte());
    data[i] = plain;
    update(plain);
  }
}

}  // namespace zipfmt
