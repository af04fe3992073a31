// The replaced write() and close() of this test program (see the header).
#include "failing_file_calls.h"

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace failing_file_calls {
namespace {

std::atomic<bool> g_armed{false};
Fault g_fault = Fault::kDiskFull;
char g_path[4096] = {};
size_t g_left = 0;      // kDiskFull: bytes the writes may still take
int g_emptyWrites = 0;  // kWriteTakesNothing: in a row so far

// Whether `fd` is the armed file; allocates nothing.
bool isArmed(int fd) {
  if (!g_armed.load()) return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[sizeof g_path];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  return std::strcmp(target, g_path) == 0;
}

}  // namespace

void arm(const std::string& path, Fault fault, size_t taken) {
  g_armed = false;
  std::snprintf(g_path, sizeof g_path, "%s", path.c_str());
  g_fault = fault;
  g_left = taken;
  g_emptyWrites = 0;
  g_armed = true;
}

void disarm() { g_armed = false; }

}  // namespace failing_file_calls

using namespace failing_file_calls;

extern "C" {

ssize_t write(int fd, const void* data, size_t size) {
  if (size != 0 && isArmed(fd)) {
    if (g_fault == Fault::kWriteTakesNothing) {
      if (++g_emptyWrites < kMostEmptyWrites) return 0;
      errno = EIO;
      return -1;
    }
    if (g_fault == Fault::kDiskFull) {
      if (g_left == 0) {
        errno = ENOSPC;
        return -1;
      }
      size = std::min(size, g_left);
      const ssize_t n = ::syscall(SYS_write, fd, data, size);
      if (n > 0) g_left -= static_cast<size_t>(n);
      return n;
    }
  }
  return ::syscall(SYS_write, fd, data, size);
}

int close(int fd) {
  const bool fails = isArmed(fd) && g_fault == Fault::kCloseFails;
  const int result = static_cast<int>(::syscall(SYS_close, fd));
  if (result != 0 || !fails) return result;
  errno = EDQUOT;
  return -1;
}

}  // extern "C"
