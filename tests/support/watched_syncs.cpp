// The replaced fsync of this test program (see the header).
#include "watched_syncs.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

namespace watched_syncs {
namespace {

std::mutex g_mutex;
std::function<int(int)> g_hook;

}  // namespace

void watch(std::function<int(int fd)> hook) {
  std::lock_guard lock(g_mutex);
  g_hook = std::move(hook);
}

void unwatch() {
  std::lock_guard lock(g_mutex);
  g_hook = nullptr;
}

}  // namespace watched_syncs

extern "C" int fsync(int fd) {
  {
    // The lock is held while the hook runs, so unwatch() waits for a running hook to return; a
    // hook therefore must not call watch(), unwatch() or fsync itself.
    std::lock_guard lock(watched_syncs::g_mutex);
    if (watched_syncs::g_hook) {
      if (const int error = watched_syncs::g_hook(fd); error != 0) {
        errno = error;
        return -1;
      }
    }
  }
  // The system call itself, since fsync by name is this very function.
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
