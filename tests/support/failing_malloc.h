#pragma once
// Memory running out on request for what is taken from malloc itself
// rather than from operator new: the blocks of the queues between threads
// (readerwriterqueue asks malloc, and answers a refusal with false), ENet's.
// A test program linking this replaces malloc with one that refuses the
// blocks above a chosen size. Not under AddressSanitizer, which keeps
// malloc to itself: available() then says no.
#include <cstddef>

namespace failing_malloc {

bool available();
// Every malloc of more than `bytes`, on any thread, fails until disarm().
void failAbove(size_t bytes);
void disarm();
// Whether a malloc failed since the last failAbove.
bool failed();

}  // namespace failing_malloc
