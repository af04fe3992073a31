#pragma once
// Which file a descriptor or a path held: its device, inode, size and
// modification time. A file replaced by a rename is another file, even when
// its bytes and size are the same; all zero is no file.
#include <fcntl.h>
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

// Which file a path names, however it is written meanwhile, told apart from
// one there before it even when it got the inode number that one freed (a
// file deleted and written anew mostly does): its device, inode and birth
// time, where the file system keeps one. All zero is no file.
struct FileInstance {
  uint64_t deviceMajor = 0;
  uint64_t deviceMinor = 0;
  uint64_t inode = 0;
  int64_t bornNs = 0;  // 0 where the file system keeps no birth time
  friend bool operator==(const FileInstance&, const FileInstance&) = default;
};

inline FileInstance fileInstance(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &st) != 0) return {};
  const int64_t born =
      st.stx_mask & STATX_BTIME ? static_cast<int64_t>(st.stx_btime.tv_sec) * 1000000000 + st.stx_btime.tv_nsec : 0;
  return FileInstance{st.stx_dev_major, st.stx_dev_minor, st.stx_ino, born};
}

}  // namespace platform
