#pragma once
// Writes zip archives whose entries are compressed with Zstandard (zip
// method 93), optionally encrypted with the traditional PKWARE cipher, and
// optionally with a zipped central directory: the real directory then travels
// compressed and encrypted in an entry "__cdcd__" (extra field 0xCDCD holds the
// entry count) and the local headers of the entries carry masked values.
//
// The archive is written to "<path>.tmp" and renamed onto the path only by a
// successful close(), so readers of the path never see a half-written file.
// Memory running out, in the compressor too, comes as std::bad_alloc; the
// archive under way can then no longer be completed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "foundation/zip_format.h"

class ArchiveWriter {
public:
  ArchiveWriter();
  // An archive that is still open is abandoned: its temporary file is removed
  // and the file at the path stays as it was.
  ~ArchiveWriter();
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // Settings apply to the entries added afterwards.
  void setMaskedCentralDirectory(bool masked);
  // An empty password means no encryption. The text is copied.
  void setPassword(const std::string& password);
  // Zstandard level; 0 stores the entries uncompressed (method 0).
  void setCompressionLevel(int level);

  // Creates the temporary file (replacing an earlier one); false when it
  // cannot be created or an archive is already open.
  bool open(const std::string& path);
  bool isOpen() const { return file_ != nullptr; }
  // The system's reason (an errno value) why the last open() failed; 0 after
  // one that succeeded.
  int openError() const { return openError_; }

  // One entry from memory: version made by 0x0A2D, flags 0x0800 (0x2800 with
  // the masked central directory), times 1 second after 1970-01-01 00:00:00 UTC.
  bool addBuffer(const std::string& name, const void* data, size_t length);
  // One entry from a file on disk, with the file's times and mode.
  bool addFile(const std::string& name, const std::string& path);

  // Writes the central directory and puts the archive in place. False when
  // the archive was not open or any write since open() failed; the path is
  // then left unchanged.
  bool close();
  // The system's reason (an errno value) why the first failed write, flush,
  // close or rename since open() failed; 0 when none did (or the failure was
  // not the system's, as an entry too large).
  int writeError() const { return writeError_; }

  // Header values of one entry as the caller chooses them; the writer adds
  // the encryption and data-descriptor flags.
  struct EntryHeader {
    std::string name;
    uint16_t versionMadeBy = 0;
    uint16_t flags = 0;
    int64_t modified = 0;  // unix seconds
    int64_t accessed = 0;
    int64_t created = 0;
    uint32_t externalAttributes = 0;
    std::string centralExtra;  // extra field for the central record (times are added)
    std::string localExtra;    // extra field for the local header
  };

private:
  struct CentralRecord {
    std::string name;
    uint16_t versionMadeBy = 0;
    uint16_t versionNeeded = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t dosTime = 0;
    uint16_t dosDate = 0;
    uint32_t crc = 0;
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    uint32_t externalAttributes = 0;
    uint64_t localHeaderOffset = 0;
    std::string extra;
  };

  // The hidden entry of a zipped directory may take the last slot of the
  // entry count; the caller's entries leave it free.
  enum class EntryKind { Caller, ZippedDirectory };
  bool beginEntry(const EntryHeader& header, uint64_t knownSize, EntryKind kind = EntryKind::Caller);
  bool writeEntryData(const void* data, size_t length, bool last);
  bool endEntry();
  bool writeOut(const void* data, size_t length);
  bool writeCompressed(const unsigned char* data, size_t length);
  bool writeZippedCentralDirectory();
  void appendCentralRecord(std::string& out, const CentralRecord& r) const;
  void abandon();
  // A write to the file failed: notes errno and fails the archive; false.
  bool noteWriteError();

  std::string path_;
  std::string tempPath_;
  std::FILE* file_ = nullptr;
  bool failed_ = false;
  int openError_ = 0;
  int writeError_ = 0;
  bool masked_ = false;
  std::string password_;
  int level_ = 9;
  uint64_t offset_ = 0;
  std::vector<CentralRecord> records_;

  // The entry being written.
  bool inEntry_ = false;
  CentralRecord current_;
  std::unique_ptr<zipfmt::ZipCrypto> cipher_;
  void* zstd_ = nullptr;  // ZSTD_CCtx*, reused for every entry
  std::vector<unsigned char> outBuffer_;
};
