#pragma once
// Memory running out on request, for the tests of what the code does then: a
// test program linking this replaces the global operator new (and delete)
// with one that fails a chosen allocation. Unarmed, it only forwards to malloc (and zeroes
// the blocks freed through a sized delete, so a read of a moved container's
// old storage finds no value).
#include <cstddef>

namespace failing_allocations {

// The allocation after the next `n` fails (n = 0: the next one); once.
void failAfter(long n);
// Every allocation of more than `bytes` fails, until disarm().
void failAbove(size_t bytes);
void disarm();
// Whether an allocation failed since the last failAfter or failAbove.
bool failed();

} // namespace failing_allocations
