#pragma once
// Writes and closes that fail on request, for the tests of a writer that
// must check each: a test program linking this replaces write() and close()
// with ones that, while a fault is armed for one path, fail that file's
// calls as a full disk, a device that takes nothing or a quota that only
// the close reports (as on NFS) would. Every other call, and every call
// while nothing is armed, is the system's. The file is told by its
// descriptor's path (/proc/self/fd), so the path armed must be absolute and
// free of links.
#include <cstddef>
#include <string>

namespace failing_file_calls {

enum class Fault {
  // The writes take `taken` bytes in all, then fail with ENOSPC.
  kDiskFull,
  // Every write takes nothing (returns 0). After kMostEmptyWrites of them in
  // a row one fails with EIO, so that a writer that would try for ever ends.
  kWriteTakesNothing,
  // The close lets go of the file, then reports EDQUOT.
  kCloseFails,
};
inline constexpr int kMostEmptyWrites = 1000;

void arm(const std::string& path, Fault fault, size_t taken = 0);
void disarm();

}  // namespace failing_file_calls
