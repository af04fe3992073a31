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
// The same, counting only the calling thread's allocations: another
// thread's (a writer's) never fail, so a count stays the same from run to run.
void failAfterOnThisThread(long n);
// Every allocation of more than `bytes` fails, until disarm().
void failAbove(size_t bytes);
// Every allocation of every other thread fails, until disarm(): a thread
// under test finds no memory at all while the test itself goes on.
void failOnOtherThreads();
// Ends every failure armed (one armed on a thread: the calling thread's).
void disarm();
// Whether an allocation failed since the last failAfter or failAbove.
bool failed();
// How many allocations failed since a failure was last armed: with every
// allocation of a thread failing, how often it tried.
long failures();
// Blocks from operator new not yet deleted, of every thread: a test compares
// the count before and after some work to tell that the work freed all it made.
long liveBlocks();

} // namespace failing_allocations
