// The replaced global allocation functions of this test program (see the header).
#include "failing_allocations.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <new>

namespace failing_allocations {
namespace {

constexpr size_t kNoSizeLimit = ~size_t(0);
std::atomic<long> g_countdown{-1};  // allocations left before the failing one; -1: none to fail
std::atomic<size_t> g_above{kNoSizeLimit};
std::atomic<bool> g_failed{false};
std::atomic<long> g_failures{0};
std::atomic<long> g_live{0};
// failOnOtherThreads(): whether it is armed, and the one thread spared.
std::atomic<bool> g_othersFail{false};
std::atomic<pthread_t> g_spared{};
// As g_countdown, for the allocations of one thread only.
thread_local long t_countdown = -1;

// Null when this allocation is to fail.
void* allocate(size_t n) {
    if (n > g_above.load(std::memory_order_relaxed) || (g_countdown.load(std::memory_order_relaxed) >= 0 && g_countdown.fetch_sub(1) == 0) ||
        (t_countdown >= 0 && t_countdown-- == 0) ||
        (g_othersFail.load(std::memory_order_relaxed) && !pthread_equal(pthread_self(), g_spared.load()))) {
        g_failed = true;
        g_failures.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    void* p = std::malloc(n ? n : 1);
    if (p) g_live.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void release(void* p) {
    if (p) g_live.fetch_sub(1, std::memory_order_relaxed);
    std::free(p);
}

} // namespace

void failAfter(long n) {
    g_failed = false;
    g_failures = 0;
    g_countdown = n;
}

void failAfterOnThisThread(long n) {
    g_failed = false;
    g_failures = 0;
    t_countdown = n;
}

void failAbove(size_t bytes) {
    g_failed = false;
    g_failures = 0;
    g_above = bytes;
}

void failOnOtherThreads() {
    g_failed = false;
    g_failures = 0;
    g_spared = pthread_self();
    g_othersFail = true;
}

void disarm() {
    g_othersFail = false;
    g_countdown = -1;
    t_countdown = -1;
    g_above = kNoSizeLimit;
}

bool failed() { return g_failed; }

long failures() { return g_failures.load(); }

long liveBlocks() { return g_live.load(); }

} // namespace failing_allocations

void* operator new(size_t n) {
    if (void* p = failing_allocations::allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return failing_allocations::allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return failing_allocations::allocate(n); }
void operator delete(void* p) noexcept { failing_allocations::release(p); }
void operator delete[](void* p) noexcept { failing_allocations::release(p); }
// A freed block whose size is known is zeroed first: a value read through a
// reference into it (a container that moved) is then no value at all.
void operator delete(void* p, size_t n) noexcept {
    if (p) explicit_bzero(p, n);  // a memset before free is a dead store to the compiler
    failing_allocations::release(p);
}
void operator delete[](void* p, size_t n) noexcept { operator delete(p, n); }
void operator delete(void* p, const std::nothrow_t&) noexcept { failing_allocations::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { failing_allocations::release(p); }
