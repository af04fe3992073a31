// A full address space on request, for the tests of memory that cannot be had
// (executable memory, big blocks): run them in a child process.
#pragma once

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

// Every allocation from the heap from now on, with `bytes` free there and kept:
// room for small allocations once the address space is full.
inline void keepHeapRoom(size_t bytes)
{
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
    free(malloc(bytes));
}

// Leaves this process's address space `room` bytes more than it holds now,
// until liftAddressSpaceLimit.
inline bool limitAddressSpace(rlim_t room)
{
    long pages = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    const bool read = f && fscanf(f, "%ld", &pages) == 1;
    if (f)
        fclose(f);
    rlimit limit{};
    if (!read || getrlimit(RLIMIT_AS, &limit) != 0)
        return false;
    limit.rlim_cur = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + room;
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

inline bool liftAddressSpaceLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0)
        return false;
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_AS, &limit) == 0;
}
