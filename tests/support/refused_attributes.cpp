// The replaced attribute calls of this test program (see the header).
#include "refused_attributes.h"

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace refused_attributes {
namespace {

// Read once, while statics are set up, so a program started with the variable set refuses from its
// very first attribute call, before any test runs; refuse() can switch it either way later.
std::atomic<bool> g_refusing{std::getenv(kRefusedAttributesEnv) != nullptr};

// Whether a call naming `name` is refused now.
bool refused(const char* name) {
  // Only names beginning with "user." are refused; a null name or any other namespace passes
  // through. errno is set here, so each replacement need only return -1.
  if (!g_refusing.load() || !name || std::strncmp(name, "user.", 5) != 0) return false;
  errno = EOPNOTSUPP;
  return true;
}

}  // namespace

// Atomic, so a switch made on one thread holds for attribute calls on every other thread.
void refuse(bool on) { g_refusing.store(on); }
bool refusing() { return g_refusing.load(); }

}  // namespace refused_attributes

using refused_attributes::refused;

extern "C" {

// Each replacement makes the system call itself: calling setxattr and the like by name here would
// reach these same functions again.
int setxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
  if (refused(name)) return -1;
  return static_cast<int>(::syscall(SYS_setxattr, path, name, value, size, flags));
}
int lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
  if (refused(name)) return -1;
  return static_cast<int>(::syscall(SYS_lsetxattr, path, name, value, size, flags));
}
int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  if (refused(name)) return -1;
  return static_cast<int>(::syscall(SYS_fsetxattr, fd, name, value, size, flags));
}
ssize_t getxattr(const char* path, const char* name, void* value, size_t size) {
  if (refused(name)) return -1;
  return ::syscall(SYS_getxattr, path, name, value, size);
}
ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) {
  if (refused(name)) return -1;
  return ::syscall(SYS_lgetxattr, path, name, value, size);
}
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  if (refused(name)) return -1;
  return ::syscall(SYS_fgetxattr, fd, name, value, size);
}

}  // extern "C"
