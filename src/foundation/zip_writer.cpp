/*
 * Writes a zip archive into "<path>.tmp", entry by entry, and moves it onto the path when close()
 * succeeds. open() resets the per-archive state. addBuffer and addFile each run beginEntry,
 * writeEntryData and endEntry in that order: a local header with zeroed CRC and sizes, then the
 * stored or Zstandard data (encrypted when a password is set), then a data descriptor with the
 * real values. offset_ follows every byte written so that each record knows where its local header
 * lies, and records_ collects one central record per finished entry. close() writes those records
 * and the end record; with masking it first packs them into a "__cdcd__" entry. failed_ is sticky:
 * once a write or check fails, every later write is refused and close() removes the temporary
 * file.
 */
#include "foundation/zip_writer.h"

#include <cerrno>
#include <cstring>

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <new>

#include "foundation/utilities.h"

using namespace zipfmt;

namespace {

// Entries from memory carry this time so that an archive does not depend on
// when it was built.
constexpr int64_t kFixedEntryTime = 1;
// Sizes, offsets and directory lengths must stay strictly below this value, because no zip64
// fields are ever written.
constexpr uint64_t kMax32 = 0xffffffffu;
constexpr size_t kFileReadChunk = 1 << 20;
// The end record counts entries in 16 bits (no zip64 directory).
constexpr size_t kMaxEntries = 0xffff;

// The checks run in order, so Zstandard overrides deflate and encryption: a stored unencrypted
// entry needs 10, a stored encrypted one 20, and a Zstandard entry 63 whether or not it is
// encrypted.
uint16_t versionNeeded(uint16_t method, uint16_t flags) {
  uint16_t v = 10;
  if (method == kMethodDeflate || (flags & kFlagEncrypted)) v = 20;
  if (method == kMethodZstd) v = 63;
  return v;
}

// getrandom may return fewer bytes than asked or fail. Short reads add up, each failure uses one
// of the 16 attempts, and the result is false unless all n bytes were filled.
bool fillRandom(unsigned char* out, size_t n) {
  size_t done = 0;
  for (int attempts = 0; done < n && attempts < 16; ++attempts) {
    const ssize_t got = getrandom(out + done, n - done, 0);
    if (got > 0) done += static_cast<size_t>(got);
  }
  return done == n;
}

}  // namespace

ArchiveWriter::ArchiveWriter() = default;

// abandon() closes and unlinks the temporary file before the compression context is freed, so the
// file at the path is never touched.
ArchiveWriter::~ArchiveWriter() {
  abandon();
  if (zstd_ != nullptr) ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(zstd_));
}

void ArchiveWriter::setMaskedCentralDirectory(bool masked) { masked_ = masked; }
void ArchiveWriter::setPassword(const std::string& password) { password_ = password; }
void ArchiveWriter::setCompressionLevel(int level) { level_ = level; }

// The early refusal leaves openError_ as it was. Settings (mask, password, level) are not reset
// and carry over to the new archive.
bool ArchiveWriter::open(const std::string& path) {
  if (file_ != nullptr || path.empty()) return false;
  path_ = path;
  tempPath_ = path + ".tmp";
  file_ = std::fopen(tempPath_.c_str(), "wb");
  openError_ = file_ == nullptr ? errno : 0;
  if (file_ == nullptr) return false;
  failed_ = false;
  writeError_ = 0;
  offset_ = 0;
  records_.clear();
  inEntry_ = false;
  return true;
}

// Only the first errno is kept, so a later flush or rename failure does not hide the original
// cause.
bool ArchiveWriter::noteWriteError() {
  if (writeError_ == 0) writeError_ = errno;
  failed_ = true;
  return false;
}

void ArchiveWriter::abandon() {
  if (file_ == nullptr) return;
  std::fclose(file_);
  file_ = nullptr;
  ::unlink(tempPath_.c_str());
  inEntry_ = false;
  cipher_.reset();
}

// offset_ grows only after a complete write, so it always equals the number of bytes actually in
// the file.
bool ArchiveWriter::writeOut(const void* data, size_t length) {
  if (failed_) return false;
  if (length != 0 && std::fwrite(data, 1, length, file_) != length) {
    noteWriteError();
    return false;
  }
  offset_ += length;
  return true;
}

// compressedSize counts the bytes before encryption. The encryption header passes through here
// too, so it is included in that size. Pieces go through the cipher in order, so its running state
// stays continuous across calls.
bool ArchiveWriter::writeCompressed(const unsigned char* data, size_t length) {
  if (length == 0) return true;
  current_.compressedSize += length;
  if (!cipher_) return writeOut(data, length);
  // Encrypt a copy in pieces; the caller's bytes stay as they are.
  unsigned char piece[16384];
  while (length > 0) {
    const size_t n = length < sizeof(piece) ? length : sizeof(piece);
    std::memcpy(piece, data, n);
    cipher_->encrypt(piece, n);
    if (!writeOut(piece, n)) return false;
    data += n;
    length -= n;
  }
  return true;
}

// Caller entries are limited to 65534 so that the 16-bit count has room for the zipped-directory
// entry. With 65534 records, a caller entry is refused, but the directory entry is still accepted.
bool ArchiveWriter::beginEntry(const EntryHeader& header, uint64_t knownSize, EntryKind kind) {
  if (file_ == nullptr || failed_ || inEntry_) return false;
  if (header.name.empty() || header.name.size() > 0xffff || knownSize >= kMax32) return false;
  const size_t limit = kind == EntryKind::ZippedDirectory ? kMaxEntries : kMaxEntries - 1;
  if (records_.size() >= limit) return false;
  if (offset_ >= kMax32) return false;

  CentralRecord r;
  r.name = header.name;
  r.versionMadeBy = header.versionMadeBy;
  // The method comes from level_ at the time the entry starts, so changing the level later affects
  // only later entries.
  r.method = level_ == 0 ? kMethodStore : kMethodZstd;
  r.flags = static_cast<uint16_t>(header.flags | kFlagDataDescriptor);
  if (!password_.empty()) r.flags |= kFlagEncrypted;
  r.versionNeeded = versionNeeded(r.method, r.flags);
  unixToDos(header.modified, r.dosTime, r.dosDate);
  r.externalAttributes = header.externalAttributes;
  r.localHeaderOffset = offset_;
  r.uncompressedSize = 0;
  // Both extra fields are length-prefixed with 16 bits, so either one going over 0xffff refuses
  // the entry before anything is written.
  r.extra = ntfsTimesExtra(header.modified, header.accessed, header.created) + header.centralExtra;
  if (r.extra.size() > 0xffff || header.localExtra.size() > 0xffff) return false;

  // Masked local headers hide the name, times, CRC and sizes; the real values
  // are only in the (encrypted) central directory.
  const bool mask = (r.flags & kFlagMaskedLocalHeader) != 0;
  std::string localName = r.name;
  std::string localExtra = header.localExtra;
  if (mask) {
    char buf[32];
    // The masked local name is the entry's index in hex; the entry at index 26 appears as "1a".
    std::snprintf(buf, sizeof(buf), "%zx", records_.size());
    localName = buf;
  } else {
    localExtra = ntfsTimesExtra(header.modified, header.accessed, header.created) + localExtra;
    if (localExtra.size() > 0xffff) return false;
  }

  std::string h;
  putU32(h, kLocalHeaderSignature);
  putU16(h, r.versionNeeded);
  putU16(h, r.flags);
  putU16(h, r.method);
  putU16(h, mask ? 0 : r.dosTime);
  putU16(h, mask ? 0 : r.dosDate);
  putU32(h, 0);  // CRC and sizes follow in the data descriptor
  putU32(h, 0);
  putU32(h, 0);
  putU16(h, static_cast<uint16_t>(localName.size()));
  putU16(h, static_cast<uint16_t>(localExtra.size()));
  h += localName;
  h += localExtra;
  if (!writeOut(h.data(), h.size())) return false;

  // The CRC starts from zlib's initial value, and writeEntryData folds the data into it as the
  // data arrives.
  current_ = r;
  current_.compressedSize = 0;
  current_.crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
  inEntry_ = true;

  if (!password_.empty()) {
    cipher_ = std::make_unique<ZipCrypto>(password_);
    unsigned char eh[kEncryptionHeaderSize];
    // If no random bytes can be had, inEntry_ stays true and failed_ is set. The caller's endEntry
    // then closes the entry without writing a descriptor.
    if (!fillRandom(eh, 10)) {
      failed_ = true;
      return false;
    }
    // With a data descriptor the check bytes come from the DOS time and date,
    // since the CRC is not known before the data is written.
    eh[10] = static_cast<unsigned char>(r.dosDate & 0xff);
    eh[11] = static_cast<unsigned char>(r.dosTime >> 8);
    if (!writeCompressed(eh, sizeof(eh))) return false;
  } else {
    cipher_.reset();
  }

  if (r.method == kMethodZstd) {
    // One context is created lazily and reused. The full reset clears the previous entry's session
    // and parameters before the level for this entry is set.
    if (zstd_ == nullptr) zstd_ = ZSTD_createCCtx();
    auto* cctx = static_cast<ZSTD_CCtx*>(zstd_);
    if (cctx == nullptr) {
      failed_ = true;
      throw std::bad_alloc();  // the compressor found no memory
    }
    ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level_);
    if (knownSize != UINT64_MAX) ZSTD_CCtx_setPledgedSrcSize(cctx, knownSize);
    if (outBuffer_.empty()) outBuffer_.resize(ZSTD_CStreamOutSize());
  }
  return true;
}

bool ArchiveWriter::writeEntryData(const void* data, size_t length, bool last) {
  if (!inEntry_ || failed_) return false;
  const auto* bytes = static_cast<const unsigned char*>(data);
  // The size is checked before any byte is written, so an entry that would reach kMax32 fails the
  // archive instead of being truncated.
  current_.uncompressedSize += length;
  if (current_.uncompressedSize >= kMax32) {
    failed_ = true;
    return false;
  }
  // zlib's crc32 takes an unsigned int length; feed it in pieces.
  for (size_t done = 0; done < length;) {
    // zlib's crc32 takes its length as an unsigned int, so a buffer over 1 GiB is fed in 1 GiB
    // pieces.
    const size_t n = (length - done) > (1u << 30) ? (1u << 30) : (length - done);
    current_.crc = static_cast<uint32_t>(crc32(current_.crc, bytes + done, static_cast<uInt>(n)));
    done += n;
  }

  if (current_.method == kMethodStore) return writeCompressed(bytes, length);

  auto* cctx = static_cast<ZSTD_CCtx*>(zstd_);
  ZSTD_inBuffer in{bytes, length, 0};
  const ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
  // zstd makes progress on every call: it consumes input or fills output.
  for (;;) {
    ZSTD_outBuffer out{outBuffer_.data(), outBuffer_.size(), 0};
    const size_t rc = ZSTD_compressStream2(cctx, &out, &in, mode);
    if (ZSTD_isError(rc)) {
      failed_ = true;
      // Its working memory refused is a shortage like any other, which the
      // owner may try again once memory is back; anything else is a fault.
      if (ZSTD_getErrorCode(rc) == ZSTD_error_memory_allocation) throw std::bad_alloc();
      return false;
    }
    if (!writeCompressed(outBuffer_.data(), out.pos)) return false;
    // With ZSTD_e_end the loop runs until zstd reports that the frame is fully flushed (rc 0).
    // With continue it stops once the input is consumed, and zstd may keep some data buffered for
    // a later call.
    if (last ? rc == 0 : in.pos == in.size) break;
  }
  return true;
}

// The entry and its cipher are closed before the failure check, so a failed entry still lets a
// later beginEntry or close() proceed. A record is kept only when the descriptor was written.
bool ArchiveWriter::endEntry() {
  if (!inEntry_) return false;
  inEntry_ = false;
  cipher_.reset();
  if (failed_) return false;
  if (current_.compressedSize >= kMax32) {
    failed_ = true;
    return false;
  }
  const bool mask = (current_.flags & kFlagMaskedLocalHeader) != 0;
  std::string d;
  putU32(d, kDataDescriptorSignature);
  // Masking hides the CRC and uncompressed size here; the true values stay in current_ and reach
  // the central directory.
  putU32(d, mask ? 0 : current_.crc);
  putU32(d, static_cast<uint32_t>(current_.compressedSize));
  putU32(d, mask ? 0 : static_cast<uint32_t>(current_.uncompressedSize));
  if (!writeOut(d.data(), d.size())) return false;
  records_.push_back(current_);
  return true;
}

bool ArchiveWriter::addBuffer(const std::string& name, const void* data, size_t length) {
  if (file_ == nullptr) return false;
  EntryHeader h;
  h.name = name;
  h.versionMadeBy = kMadeByNtfs;
  h.flags = masked_ ? static_cast<uint16_t>(kFlagUtf8 | kFlagMaskedLocalHeader) : kFlagUtf8;
  h.modified = h.accessed = h.created = kFixedEntryTime;
  // beginEntry can fail after setting inEntry_, when random bytes run out; endEntry then closes
  // that entry.
  if (!beginEntry(h, length)) {
    if (inEntry_) endEntry();
    return false;
  }
  const bool wrote = writeEntryData(data, length, true);
  const bool closed = endEntry();
  return wrote && closed;
}

bool ArchiveWriter::addFile(const std::string& name, const std::string& path) {
  if (file_ == nullptr) return false;
  struct stat st {};
  // Only regular files below kMax32 bytes are accepted.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<uint64_t>(st.st_size) >= kMax32) return false;
  // Closed however the entry ends, a shortage included.
  const FilePtr file(std::fopen(path.c_str(), "rb"));
  std::FILE* in = file.get();
  if (in == nullptr) return false;

  EntryHeader h;
  h.name = name;
  h.versionMadeBy = kMadeByUnix;
  h.flags = masked_ ? static_cast<uint16_t>(kFlagUtf8 | kFlagMaskedLocalHeader) : kFlagUtf8;
  h.modified = st.st_mtime;
  h.accessed = st.st_atime;
  h.created = st.st_ctime;
  // The Unix mode goes into the high 16 bits; mode 0100644 becomes 0x81A40000.
  h.externalAttributes = static_cast<uint32_t>(st.st_mode & 0xffff) << 16;

  bool ok = beginEntry(h, static_cast<uint64_t>(st.st_size));
  if (ok) {
    std::vector<unsigned char> buf(kFileReadChunk);
    uint64_t total = 0;
    for (;;) {
      const size_t n = std::fread(buf.data(), 1, buf.size(), in);
      total += n;
      // A short read marks the end, and that last chunk is passed with last set even when it is
      // empty. A file of exactly 1 MiB gives one full read, then a read of 0 bytes that finishes
      // the Zstandard frame.
      const bool eof = n < buf.size();
      if (eof && std::ferror(in)) {
        ok = false;
        break;
      }
      if (!writeEntryData(buf.data(), n, eof)) {
        ok = false;
        break;
      }
      if (eof) break;
    }
    // A file that changed size while it was read gives a wrong entry.
    if (ok && total != static_cast<uint64_t>(st.st_size)) ok = false;
  }
  if (inEntry_) {
    // A failure in the middle of an entry fails the whole archive, so endEntry writes no
    // descriptor and close() will remove the temporary file.
    if (!ok) failed_ = true;
    ok = endEntry() && ok;
  }
  return ok;
}

// The 32-bit fields are cast down without checks; the entry code keeps each of these values below
// kMax32.
void ArchiveWriter::appendCentralRecord(std::string& out, const CentralRecord& r) const {
  putU32(out, kCentralHeaderSignature);
  putU16(out, r.versionMadeBy);
  putU16(out, r.versionNeeded);
  putU16(out, r.flags);
  putU16(out, r.method);
  putU16(out, r.dosTime);
  putU16(out, r.dosDate);
  putU32(out, r.crc);
  putU32(out, static_cast<uint32_t>(r.compressedSize));
  putU32(out, static_cast<uint32_t>(r.uncompressedSize));
  putU16(out, static_cast<uint16_t>(r.name.size()));
  putU16(out, static_cast<uint16_t>(r.extra.size()));
  putU16(out, 0);  // comment length
  putU16(out, 0);  // disk number
  putU16(out, 0);  // internal attributes
  putU32(out, r.externalAttributes);
  putU32(out, static_cast<uint32_t>(r.localHeaderOffset));
  out += r.name;
  out += r.extra;
}

bool ArchiveWriter::writeZippedCentralDirectory() {
  std::string inner;
  // The real records are serialized as an ordinary central directory. They then become the data of
  // an entry that passes through the same compression and encryption as the other entries.
  for (const auto& r : records_) appendCentralRecord(inner, r);
  const uint64_t count = records_.size();

  std::string extra;
  putU16(extra, kExtraZippedCentralDirectory);
  // The extra field has tag, length 8, then the 64-bit record count.
  putU16(extra, 8);
  putU64(extra, count);

  EntryHeader h;
  h.name = std::string(kZippedCentralDirectoryName);
  h.versionMadeBy = kMadeByNtfs;
  h.flags = kFlagUtf8;
  h.modified = h.accessed = h.created = kFixedEntryTime;
  h.centralExtra = extra;
  h.localExtra = extra;
  if (!beginEntry(h, inner.size(), EntryKind::ZippedDirectory)) return false;
  const bool wrote = writeEntryData(inner.data(), inner.size(), true);
  // The directory entry replaces the real records in the visible directory.
  std::vector<CentralRecord> real;
  // records_ is emptied before endEntry, so that call appends only the directory entry's own
  // record, and that record alone is written in the visible directory.
  real.swap(records_);
  const bool closed = endEntry();
  return wrote && closed;
}

bool ArchiveWriter::close() {
  if (file_ == nullptr) return false;
  // An entry still open at close means its data is incomplete, so the archive fails.
  if (inEntry_) {
    failed_ = true;
    endEntry();
  }
  bool ok = !failed_;
  if (ok && masked_) ok = writeZippedCentralDirectory();
  if (ok) {
    const uint64_t cdOffset = offset_;
    std::string cd;
    for (const auto& r : records_) appendCentralRecord(cd, r);
    // The directory offset and size must fit in the end record's 32-bit fields.
    ok = cdOffset < kMax32 && cd.size() < kMax32 && writeOut(cd.data(), cd.size());
    if (ok) {
      std::string e;
      putU32(e, kEndOfCentralDirectorySignature);
      putU16(e, 0);
      putU16(e, 0);
      // The entry count is written twice: once for this disk and once in total, both limited to 16
      // bits by beginEntry.
      putU16(e, static_cast<uint16_t>(records_.size()));
      putU16(e, static_cast<uint16_t>(records_.size()));
      putU32(e, static_cast<uint32_t>(cd.size()));
      putU32(e, static_cast<uint32_t>(cdOffset));
      putU16(e, 0);  // comment length
      ok = writeOut(e.data(), e.size());
    }
  }
  // Flush and close run even after a failure so that the stream is always released; their errors
  // also fail the archive.
  if (std::fflush(file_) != 0) ok = noteWriteError();
  if (std::fclose(file_) != 0) ok = noteWriteError();
  file_ = nullptr;
  records_.clear();
  if (ok && std::rename(tempPath_.c_str(), path_.c_str()) != 0) ok = noteWriteError();
  // On any failure the temporary file is removed and the file at the path is left as it was.
  if (!ok) ::unlink(tempPath_.c_str());
  return ok;
}
