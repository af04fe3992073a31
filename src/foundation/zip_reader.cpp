/*
 * Reads a zip archive held entirely in memory: openFile loads the file and passes it to
 * openBuffer, which resets the state and calls parse. parse finds the end record by scanning
 * backward, reads the central directory into entries_, and, when the first record is the
 * zipped-directory entry, extracts that entry and parses the directory inside it instead. read
 * then takes an entry's body, decrypts it with the stored password, decompresses it (store,
 * deflate or zstd) and checks its CRC. Each failure goes through fail, which leaves a message in
 * error_ and returns false.
 */
#include "foundation/zip_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

#include <zlib.h>
#include <zstd.h>

#include "foundation/zip_format.h"

using namespace zipfmt;

namespace {

// No bounds check here; every caller tests the offset against data_ first.
const unsigned char* bytesAt(const std::string& s, size_t offset) {
  return reinterpret_cast<const unsigned char*>(s.data()) + offset;
}

// Walks the extra data as id/size blocks and, in an NTFS block, walks its tags after the 4-byte
// reserved word; a tag 1 of at least 24 bytes sets the three times and hasNtfsTimes. A block or
// tag that runs past its end stops the walk.
void readNtfsTimes(ZipEntryInfo& e) {
  const auto* p = reinterpret_cast<const unsigned char*>(e.extra.data());
  size_t pos = 0;
  while (pos + 4 <= e.extra.size()) {
    const uint16_t id = getU16(p + pos);
    const uint16_t size = getU16(p + pos + 2);
    if (pos + 4 + size > e.extra.size()) return;
    if (id == kExtraNtfs && size >= 4) {
      size_t t = pos + 8;  // after the reserved word
      const size_t end = pos + 4 + size;
      while (t + 4 <= end) {
        const uint16_t tag = getU16(p + t);
        const uint16_t tagSize = getU16(p + t + 2);
        if (t + 4 + tagSize > end) break;
        if (tag == 1 && tagSize >= 24) {
          e.modified = fileTimeToUnix(getU64(p + t + 4));
          e.accessed = fileTimeToUnix(getU64(p + t + 12));
          e.created = fileTimeToUnix(getU64(p + t + 20));
          e.hasNtfsTimes = true;
        }
        t += 4 + tagSize;
      }
    }
    pos += 4 + size;
  }
}

// Takes the first block with the wanted id and at least 8 bytes and reads its first 8 bytes
// little-endian; an overrunning block ends the search with false.
bool findExtraU64(const std::string& extra, uint16_t wanted, uint64_t& value) {
  const auto* p = reinterpret_cast<const unsigned char*>(extra.data());
  size_t pos = 0;
  while (pos + 4 <= extra.size()) {
    const uint16_t id = getU16(p + pos);
    const uint16_t size = getU16(p + pos + 2);
    if (pos + 4 + size > extra.size()) return false;
    if (id == wanted && size >= 8) {
      value = getU64(p + pos + 4);
      return true;
    }
    pos += 4 + size;
  }
  return false;
}

// The output grows with what the data really holds, up to the announced size:
// a header announcing gigabytes for a few bytes of data costs nothing.
constexpr size_t kFirstOutputBlock = 64 * 1024;

// Doubles the buffer from 64 KiB but never past the announced size: with 1,000,000 expected it
// goes 65536, 131072, 262144, 524288, 1000000; with 100 expected it is 100 at once.
size_t nextOutputSize(size_t have, uint64_t expected) {
  const uint64_t want = std::max<uint64_t>(kFirstOutputBlock, uint64_t(have) * 2);
  return static_cast<size_t>(std::min(want, expected));
}

bool inflateRaw(const unsigned char* in, size_t inSize, uint64_t expected, std::string& out) {
  z_stream zs{};
  // Negative window bits select raw deflate data with no zlib wrapper.
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return false;
  out.clear();
  zs.next_in = const_cast<unsigned char*>(in);
  zs.avail_in = static_cast<uInt>(std::min<size_t>(inSize, UINT32_MAX));
  size_t produced = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (produced == out.size()) {
      if (out.size() == expected) {
        // Full: the stream may only end here, producing nothing more.
        unsigned char extra = 0;
        // A single spare byte under Z_FINISH either sees the stream end or receives output, which
        // means the data is longer than announced.
        zs.next_out = &extra;
        zs.avail_out = 1;
        rc = inflate(&zs, Z_FINISH);
        if (zs.avail_out == 0) rc = Z_DATA_ERROR;  // more data than announced
        break;
      }
      out.resize(nextOutputSize(out.size(), expected));
    }
    zs.next_out = reinterpret_cast<unsigned char*>(out.data()) + produced;
    zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - produced, UINT32_MAX));
    const uInt before = zs.avail_out;
    rc = inflate(&zs, Z_NO_FLUSH);
    produced += before - zs.avail_out;
    // No progress while room remains means the input ran out before the stream ended; rc stays
    // Z_BUF_ERROR and the call returns false.
    if (rc == Z_BUF_ERROR && zs.avail_out != 0) break;  // input ended early
    if (rc == Z_BUF_ERROR) rc = Z_OK;                   // output full: grow
  }
  inflateEnd(&zs);
  out.resize(produced);
  // Succeeds only on a complete stream of exactly the announced size; on failure out still holds
  // what was produced.
  return rc == Z_STREAM_END && produced == expected;
}

bool zstdDecompress(const unsigned char* in, size_t inSize, uint64_t expected, std::string& out) {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (dctx == nullptr) return false;
  out.clear();
  ZSTD_inBuffer input{in, inSize, 0};
  size_t produced = 0;
  bool ok = true;
  size_t rc = 1;
  // Every call consumes input or produces output; stop when the frame ends,
  // the input runs out or the announced size is exceeded.
  while (rc != 0) {
    if (produced == out.size()) {
      if (out.size() == expected) {
        char extra = 0;
        ZSTD_outBuffer probe{&extra, 1, 0};
        const size_t inBefore = input.pos;
        rc = ZSTD_decompressStream(dctx, &probe, &input);
        // At the announced size, one more call must write nothing; an error, any output, or an
        // unfinished frame that consumed no input makes the data invalid.
        if (ZSTD_isError(rc) || probe.pos != 0 || (rc != 0 && input.pos == inBefore)) ok = false;
        if (!ok) break;
        continue;
      }
      out.resize(nextOutputSize(out.size(), expected));
    }
    ZSTD_outBuffer output{out.data(), out.size(), produced};
    const size_t inBefore = input.pos;
    rc = ZSTD_decompressStream(dctx, &output, &input);
    if (ZSTD_isError(rc)) {
      ok = false;
      break;
    }
    const bool progressed = input.pos != inBefore || output.pos != produced;
    produced = output.pos;
    if (rc != 0 && !progressed) {
      ok = false;  // truncated frame
      break;
    }
  }
  ZSTD_freeDCtx(dctx);
  out.resize(produced);
  // All input must be used too, so bytes after the end of the frame fail the read.
  return ok && produced == expected && input.pos == input.size;
}

}  // namespace

// Returns false so callers can end with return fail(...).
bool ZipReader::fail(const std::string& why) {
  error_ = why;
  return false;
}

bool ZipReader::openFile(const std::string& path, const std::string& password) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open " + path);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return openBuffer(std::move(data), password);
}

// Every field is reset before parsing and entries_ is assigned only on success, so after a failed
// open entries_ is empty and error_ holds the reason.
bool ZipReader::openBuffer(std::string data, const std::string& password) {
  data_ = std::move(data);
  password_ = password;
  entries_.clear();
  zippedDirectory_ = false;
  announcedCount_ = 0;
  error_.clear();
  return parse();
}

bool ZipReader::parseDirectory(const unsigned char* p, size_t size, uint64_t count, std::vector<ZipEntryInfo>& out) {
  size_t pos = 0;
  // With kWholeDirectory, records are read until the bytes run out; with a count, exactly that
  // many are read and any bytes after them are ignored.
  for (uint64_t i = 0; count == kWholeDirectory ? pos < size : i < count; ++i) {
    if (pos + kCentralHeaderSize > size || getU32(p + pos) != kCentralHeaderSignature)
      return fail("bad central directory record");
    ZipEntryInfo e;
    e.versionMadeBy = getU16(p + pos + 4);
    e.versionNeeded = getU16(p + pos + 6);
    e.flags = getU16(p + pos + 8);
    e.method = getU16(p + pos + 10);
    e.dosTime = getU16(p + pos + 12);
    e.dosDate = getU16(p + pos + 14);
    e.crc = getU32(p + pos + 16);
    e.compressedSize = getU32(p + pos + 20);
    e.uncompressedSize = getU32(p + pos + 24);
    const uint16_t nameLen = getU16(p + pos + 28);
    const uint16_t extraLen = getU16(p + pos + 30);
    const uint16_t commentLen = getU16(p + pos + 32);
    e.internalAttributes = getU16(p + pos + 36);
    e.externalAttributes = getU32(p + pos + 38);
    e.localHeaderOffset = getU32(p + pos + 42);
    const size_t varLen = size_t{nameLen} + extraLen + commentLen;
    if (pos + kCentralHeaderSize + varLen > size) return fail("truncated central directory record");
    const char* var = reinterpret_cast<const char*>(p + pos + kCentralHeaderSize);
    e.name.assign(var, nameLen);
    e.extra.assign(var + nameLen, extraLen);
    readNtfsTimes(e);
    // Without NTFS times all three times come from the DOS fields, read as local time.
    if (!e.hasNtfsTimes) e.modified = e.accessed = e.created = dosToUnix(e.dosTime, e.dosDate);
    out.push_back(std::move(e));
    pos += kCentralHeaderSize + varLen;
  }
  return true;
}

bool ZipReader::parse() {
  if (data_.size() < kEndOfCentralDirectorySize) return fail("too short for a zip archive");
  // The end record is the last one; a comment of up to 65535 bytes may follow it.
  size_t end = std::string::npos;
  // The end record must start within 65535 bytes plus its own size from the end: a 100000-byte
  // archive is searched from offset 99978 down to 34443, a 100-byte one from 78 down to 0.
  const size_t lowest = data_.size() > kEndOfCentralDirectorySize + 0xffff ? data_.size() - kEndOfCentralDirectorySize - 0xffff : 0;
  for (size_t pos = data_.size() - kEndOfCentralDirectorySize + 1; pos-- > lowest;) {
    if (getU32(bytesAt(data_, pos)) == kEndOfCentralDirectorySignature) {
      end = pos;
      break;
    }
  }
  if (end == std::string::npos) return fail("no end of central directory record");
  const unsigned char* e = bytesAt(data_, end);
  const uint32_t cdSize = getU32(e + 12);
  const uint32_t cdOffset = getU32(e + 16);
  // The directory must end at or before the end record, so it cannot overlap it.
  if (uint64_t{cdOffset} + cdSize > end) return fail("central directory out of range");

  // The visible directory is read by its size: with a zipped directory the
  // end record's count may include the hidden entries too.
  std::vector<ZipEntryInfo> visible;
  if (!parseDirectory(bytesAt(data_, cdOffset), cdSize, kWholeDirectory, visible)) return false;

  // Only the first visible record is checked for the name; its body goes through readEntry like
  // any entry, so it can be encrypted and compressed, and the inner directory is read by the
  // announced count.
  if (!visible.empty() && visible.front().name == kZippedCentralDirectoryName) {
    uint64_t announced = 0;
    if (!findExtraU64(visible.front().extra, kExtraZippedCentralDirectory, announced))
      return fail("zipped central directory without its entry count");
    std::string inner;
    if (!readEntry(visible.front(), inner)) return false;
    std::vector<ZipEntryInfo> real;
    if (!parseDirectory(reinterpret_cast<const unsigned char*>(inner.data()), inner.size(), announced, real))
      return false;
    zippedDirectory_ = true;
    announcedCount_ = announced;
    entries_ = std::move(real);
  } else {
    entries_ = std::move(visible);
  }
  return true;
}

// Linear search; with duplicate names the lowest index wins, and -1 means no match.
int ZipReader::find(const std::string& name) const {
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].name == name) return static_cast<int>(i);
  return -1;
}

// Fails without setting error_, unlike read.
bool ZipReader::localHeader(size_t index, ZipLocalHeader& out) const {
  if (index >= entries_.size()) return false;
  const uint64_t off = entries_[index].localHeaderOffset;
  if (off + kLocalHeaderSize > data_.size()) return false;
  const unsigned char* p = bytesAt(data_, off);
  if (getU32(p) != kLocalHeaderSignature) return false;
  out.versionNeeded = getU16(p + 4);
  out.flags = getU16(p + 6);
  out.method = getU16(p + 8);
  out.dosTime = getU16(p + 10);
  out.dosDate = getU16(p + 12);
  out.crc = getU32(p + 14);
  out.compressedSize = getU32(p + 18);
  out.uncompressedSize = getU32(p + 22);
  const uint16_t nameLen = getU16(p + 26);
  const uint16_t extraLen = getU16(p + 28);
  if (off + kLocalHeaderSize + nameLen + extraLen > data_.size()) return false;
  out.name.assign(reinterpret_cast<const char*>(p + kLocalHeaderSize), nameLen);
  out.extra.assign(reinterpret_cast<const char*>(p + kLocalHeaderSize + nameLen), extraLen);
  return true;
}

bool ZipReader::read(size_t index, std::string& out) {
  if (index >= entries_.size()) return fail("no such entry");
  return readEntry(entries_[index], out);
}

bool ZipReader::readEntry(const ZipEntryInfo& e, std::string& out) {
  const uint64_t off = e.localHeaderOffset;
  if (off + kLocalHeaderSize > data_.size()) return fail("local header out of range: " + e.name);
  const unsigned char* p = bytesAt(data_, off);
  if (getU32(p) != kLocalHeaderSignature) return fail("bad local header: " + e.name);
  // The body starts after the local header's own name and extra lengths, which may differ from
  // those in the central record; its size, method and CRC come from the central record.
  const uint64_t start = off + kLocalHeaderSize + getU16(p + 26) + getU16(p + 28);
  if (start + e.compressedSize > data_.size()) return fail("entry data out of range: " + e.name);

  // A copy, so decrypting in place leaves data_ untouched.
  std::string body(data_, start, e.compressedSize);
  auto* b = reinterpret_cast<unsigned char*>(body.data());
  size_t bodySize = body.size();
  if (e.flags & kFlagEncrypted) {
    if (password_.empty()) return fail("entry is encrypted: " + e.name);
    if (bodySize < kEncryptionHeaderSize) return fail("encryption header missing: " + e.name);
    ZipCrypto cipher(password_);
    cipher.decrypt(b, bodySize);
    // The last byte of the decrypted 12-byte header must match the high byte of the DOS time when
    // a data descriptor is flagged, otherwise the high byte of the CRC.
    const unsigned char check =
        (e.flags & kFlagDataDescriptor) ? static_cast<unsigned char>(e.dosTime >> 8) : static_cast<unsigned char>(e.crc >> 24);
    if (b[kEncryptionHeaderSize - 1] != check) return fail("wrong password: " + e.name);
    b += kEncryptionHeaderSize;
    bodySize -= kEncryptionHeaderSize;
  }

  std::string plain;
  switch (e.method) {
    case kMethodStore:
      if (bodySize != e.uncompressedSize) return fail("stored size mismatch: " + e.name);
      plain.assign(reinterpret_cast<const char*>(b), bodySize);
      break;
    case kMethodDeflate:
      if (!inflateRaw(b, bodySize, e.uncompressedSize, plain)) return fail("cannot inflate: " + e.name);
      break;
    case kMethodZstd:
      if (!zstdDecompress(b, bodySize, e.uncompressedSize, plain)) return fail("cannot decompress: " + e.name);
      break;
    default:
      return fail("unsupported method: " + e.name);
  }
  // The CRC covers the final plain bytes and is compared with the central record's value; out is
  // only replaced when everything passes.
  uint32_t crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
  crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(plain.data()), static_cast<uInt>(plain.size())));
  if (crc != e.crc) return fail("CRC mismatch: " + e.name);
  out = std::move(plain);
  return true;
}
