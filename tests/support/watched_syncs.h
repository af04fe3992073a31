#pragma once
// Flushes to disk as tests see them: a test program linking this replaces
// fsync with one that first calls the hook a test set (on whichever thread
// flushes), then flushes as before, or fails with the error the hook gives.
#include <functional>

namespace watched_syncs {

// From now on each fsync calls `hook` with its descriptor first; a nonzero
// answer is the error the fsync then fails with, without flushing.
void watch(std::function<int(int fd)> hook);
// Ends the watch: fsync only flushes again.
void unwatch();

}  // namespace watched_syncs
