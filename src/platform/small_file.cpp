/*
 * Reads bounded regular files whole and writes files whole: readSmallFile opens without blocking,
 * checks the kind and size on the open descriptor, then reads in 64 KiB blocks; writeAll loops
 * until every byte is taken; replaceFile writes a sibling ".tmp" file and renames it over the
 * path.
 */
#include "platform/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/file_descriptor.h"

namespace platform {
namespace {

std::string systemError(int error) { return std::generic_category().message(error); }

}  // namespace

std::string kindOfFile(unsigned mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

std::string sizeText(uint64_t bytes) {
  static constexpr struct {
    unsigned shift;
    const char* unit;
  } kUnits[] = {{30, " GiB"}, {20, " MiB"}, {10, " KiB"}};
  for (const auto& u : kUnits) {
    // Picks the largest unit that divides exactly: 3145728 gives "3 MiB", while 1536 is no whole
    // KiB count and gives "1536 bytes"; zero skips every unit and gives "0 bytes".
    if (bytes != 0 && bytes % (uint64_t{1} << u.shift) == 0) return std::to_string(bytes >> u.shift) + u.unit;
  }
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

SmallFile readSmallFile(const std::string& path, uint64_t maxBytes) {
  SmallFile result;
  // O_NONBLOCK keeps open from hanging on a named pipe that has no writer; the S_ISREG check below
  // then refuses it.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    const int error = errno;
    result.status = error == ENOENT ? SmallFile::kMissing : SmallFile::kUnopened;
    result.fault = systemError(error);
    return result;
  }
  // From here every early return refuses a file that did open, so the status is set once for all
  // of them.
  result.status = SmallFile::kRefused;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    result.fault = systemError(errno);
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    result.fault = "it is " + kindOfFile(st.st_mode);
    return result;
  }
  const std::string tooLarge = "it is larger than " + sizeText(maxBytes);
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    result.fault = tooLarge;
    return result;
  }
  result.text.reserve(static_cast<size_t>(st.st_size));
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      result.fault = systemError(errno);
      result.text.clear();
      return result;
    }
    // Counting against maxBytes block by block refuses a file that grows after fstat, instead of
    // returning more than maxBytes or a text cut short.
    if (result.text.size() + static_cast<size_t>(n) > maxBytes) {  // it grew meanwhile
      result.fault = tooLarge;
      result.text.clear();
      return result;
    }
    result.text.append(block, static_cast<size_t>(n));
  }
  result.status = SmallFile::kRead;
  return result;
}

int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0)
      bytes.remove_prefix(static_cast<size_t>(n));
    else if (n == 0)
      return ENOSPC;  // no progress: a write that takes nothing is a full device
    else if (errno != EINTR)
      return errno;
  }
  return 0;
}

int replaceFile(const std::string& path, std::string_view bytes) {
  // A rename in the same folder replaces the path at once, so readers see the old text or the new,
  // never a part; on any failure the temp file is removed and the path keeps its old text.
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) return errno;
  int error = writeAll(fd, bytes);
  // Some file systems say a lack of room only when the file is closed.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && std::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) ::unlink(temp.c_str());
  return error;
}

}  // namespace platform
