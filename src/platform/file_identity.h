#pragma once
// Which file a descriptor or a path held: its device, inode, size and
// modification time. A file replaced by a rename is another file, even when
// its bytes and size are the same; all zero is no file.
#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace platform {

struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modifiedNs = 0;

  bool known() const { return inode != 0 || device != 0; }
  // Whether both are the one file, however it was written meanwhile.
  bool sameFile(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

inline FileIdentity identityOf(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<uint64_t>(st.st_size),
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Of an open descriptor; no file (all zero) when it cannot be asked.
inline FileIdentity fileIdentity(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? identityOf(st) : FileIdentity{};
}

inline FileIdentity fileIdentity(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? identityOf(st) : FileIdentity{};
}

}  // namespace platform
