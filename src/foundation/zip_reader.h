#pragma once
// Reads zip archives: stored, deflated (method 8) and Zstandard (method 93)
// entries, the traditional PKWARE encryption with a password, and a zipped
// central directory (an entry "__cdcd__" holding the real directory). The
// whole archive is held in memory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ZipEntryInfo {
  std::string name;
  uint16_t versionMadeBy = 0;
  uint16_t versionNeeded = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t dosTime = 0;
  uint16_t dosDate = 0;
  uint32_t crc = 0;
  uint64_t compressedSize = 0;  // with the encryption header
  uint64_t uncompressedSize = 0;
  uint16_t internalAttributes = 0;
  uint32_t externalAttributes = 0;
  uint64_t localHeaderOffset = 0;
  std::string extra;
  // Unix seconds: from the NTFS extra field when there is one, else from the
  // DOS fields (then all three are the modification time).
  bool hasNtfsTimes = false;
  int64_t modified = 0;
  int64_t accessed = 0;
  int64_t created = 0;
};

// The values of a local header as stored (they may be masked).
struct ZipLocalHeader {
  uint16_t versionNeeded = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t dosTime = 0;
  uint16_t dosDate = 0;
  uint32_t crc = 0;
  uint32_t compressedSize = 0;
  uint32_t uncompressedSize = 0;
  std::string name;
  std::string extra;
};

class ZipReader {
public:
  bool openFile(const std::string& path, const std::string& password = std::string());
  bool openBuffer(std::string data, const std::string& password = std::string());

  // Whether the directory came from a "__cdcd__" entry.
  bool zippedCentralDirectory() const { return zippedDirectory_; }
  // The entry count that the "__cdcd__" entry announced.
  uint64_t announcedEntryCount() const { return announcedCount_; }
  const std::vector<ZipEntryInfo>& entries() const { return entries_; }
  // Index of the entry with exactly this name, or -1.
  int find(const std::string& name) const;

  // The entry's contents: decrypted, decompressed, size and CRC checked.
  bool read(size_t index, std::string& out);
  bool localHeader(size_t index, ZipLocalHeader& out) const;

  // Why the last operation failed.
  const std::string& error() const { return error_; }

private:
  bool parse();
  // Reads count records, or every record up to size with kWholeDirectory.
  static constexpr uint64_t kWholeDirectory = UINT64_MAX;
  bool parseDirectory(const unsigned char* p, size_t size, uint64_t count, std::vector<ZipEntryInfo>& out);
  bool readEntry(const ZipEntryInfo& e, std::string& out);
  bool fail(const std::string& why);

  std::string data_;
  std::string password_;
  std::vector<ZipEntryInfo> entries_;
  bool zippedDirectory_ = false;
  uint64_t announcedCount_ = 0;
  std::string error_;
};
