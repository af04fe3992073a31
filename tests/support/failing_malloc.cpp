// The replaced malloc of this test program (see the header).
#include "failing_malloc.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace failing_malloc {
namespace {

constexpr size_t kNoLimit = ~size_t(0);
std::atomic<size_t> g_above{kNoLimit};
std::atomic<bool> g_failed{false};

}  // namespace


#if defined(__SANITIZE_ADDRESS__)
bool available() { return false; }
#else
bool available() { return true; }
#endif

void failAbove(size_t bytes) {
  g_failed = false;
  g_above = bytes;
}

void disarm() { g_above = kNoLimit; }

bool failed() { return g_failed; }

// Whether this block is to be refused.
static bool refuses(size_t n) {
  if (n <= g_above.load(std::memory_order_relaxed)) return false;
  g_failed = true;
  return true;
}

}  // namespace failing_malloc

#if !defined(__SANITIZE_ADDRESS__)
// glibc's own, under the name it keeps for those who replace malloc.
extern "C" void* __libc_malloc(size_t n);

extern "C" void* malloc(size_t n) noexcept {
  if (failing_malloc::refuses(n)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(n);
}
#endif
