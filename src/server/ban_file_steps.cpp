/*
 * Provides the disk steps for the ban file: creating a file only if it is new, renaming without
 * overwriting, flushing the parent folder, and building the timestamped names files are kept
 * under. moveUnderFreeName hands moveWithoutReplacing to keepUnderFreeName, which tries each
 * keeping name in turn and stops at the first success or at any error other than EEXIST.
 */
#include "server/ban_file_steps.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <system_error>

#include "platform/file_descriptor.h"

std::string systemError(int error) { return std::generic_category().message(error); }

int createNewFile(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

int syncFolder(const std::string& path) noexcept {
  char folder[PATH_MAX] = ".";
  if (const size_t slash = path.rfind('/'); slash != std::string::npos) {
    // A slash at or past the buffer's size would leave no room for the '\0' written at
    // folder[length].
    if (slash >= sizeof folder) return ENAMETOOLONG;
    const size_t length = slash == 0 ? 1 : slash;  // "/bans.json" lies in "/"
    path.copy(folder, length);
    folder[length] = '\0';
  }
  platform::FileDescriptor fd(::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  if (::fsync(fd.get()) == 0 || errno == EINVAL || errno == ENOTSUP) return 0;
  return errno;
}

int moveWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these errors mean the flag or call is unsupported; EEXIST and others are returned
  // unchanged.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  // A file system that cannot: a hard link refuses a taken name the same way.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

std::string timeStamp(std::time_t when) {
  std::tm utc{};
  char stamp[32] = "unknown-time";
  // If the time is -1 or gmtime_r fails, the name carries "unknown-time".
  if (when != static_cast<std::time_t>(-1) && ::gmtime_r(&when, &utc))
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  return stamp;
}

void keepingName(const std::string& base, int n, std::string& name) {
  name.assign(base);
  // n of 1 gives the bare base; n of 3 gives "<base>-3".
  if (n > 1) name.append("-").append(std::to_string(n));
}

std::string moveUnderFreeName(const std::string& from, const std::string& base, std::string& fault) {
  return keepUnderFreeName(base, [&from](const std::string& name) { return moveWithoutReplacing(from, name); },
                           fault);
}

std::string changedFileName(const std::string& path) { return path + ".changed-" + timeStamp(); }
