// The scratch pad that joins strings: growing it keeps what was written and
// does no work a stop request would wait for, and memory grown for one huge
// join goes back once the joins are small again, a piece at a time.
#include <gtest/gtest.h>
#include <squirrel.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

// the core's view of the scratch pad, without asking it for room
const char* sqScratchPadNow(HSQUIRRELVM v, size_t* size);

namespace {

SQInt32 g_request = 0;
int g_looks = 0;
// the look that ends the call; 0: none does
int g_stopAtLook = 0;
// the process's resident memory at the request and at each look after it
std::vector<long> g_resident;

long residentBytes() {
    char buf[128] = {};
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f) return -1;
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    long total = 0, resident = -1;
    if (sscanf(buf, "%ld %ld", &total, &resident) != 2) return -1;
    return resident * sysconf(_SC_PAGESIZE);
}

SQRESULT noteAndMaybeStop(HSQUIRRELVM v, SQInt32) {
    g_resident.push_back(residentBytes());
    if (++g_looks == g_stopAtLook) return sq_throwerror(v, "stopped");
    return SQ_OK;
}

SQInteger requestNative(HSQUIRRELVM) {
    g_resident.push_back(residentBytes());
    __atomic_store_n(&g_request, 1, __ATOMIC_RELAXED);
    return 0;
}

struct ScratchVm {
    HSQUIRRELVM v = sq_open(1024);
    ScratchVm() {
        sq_setinterrupthook(v, &g_request, noteAndMaybeStop);
        sq_pushroottable(v);
        sq_pushstring(v, "request", -1);
        sq_newclosure(v, requestNative, 0);
        sq_newslot(v, -3, SQFalse);
        sq_pop(v, 1);
    }
    ~ScratchVm() { sq_close(v); }
    // Runs src with no request pending; the error text on failure, the result
    // as tostring() gives it otherwise.
    std::string run(const char* src) {
        g_request = 0;
        g_looks = 0;
        g_resident.clear();
        const SQInteger top = sq_gettop(v);
        std::string result;
        if (SQ_FAILED(sq_compilebuffer(v, src, (SQInteger)strlen(src), "test", SQFalse))) return "compile error";
        sq_pushroottable(v);
        const SQChar* s = "(not a string)";
        if (SQ_FAILED(sq_call(v, 1, SQTrue, SQFalse))) {
            sq_getlasterror(v);
            if (sq_gettype(v, -1) == OT_STRING) sq_getstring(v, -1, &s);
        } else if (SQ_SUCCEEDED(sq_tostring(v, -1))) {
            sq_getstring(v, -1, &s);
        }
        result = s;
        sq_settop(v, top);
        g_request = 0;
        return result;
    }
    size_t padSize() const {
        size_t size = 0;
        sqScratchPadNow(v, &size);
        return size;
    }
};

// The pieces a huge join is copied in between two looks at the stop request.
constexpr long kPiece = 16L << 20;

TEST(SquirrelScratchPad, AHugeGrowthLooksAtTheStopRequestBetweenPieces) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer keeps freed memory for a while";
#else
    ScratchVm vm;
    // 64 MiB joined to itself: the pad grows from 96 MiB to 192 MiB
    const char* grow = "::s <- \"x\"; while (s.len() < (1 << 26)) s += s";
    ASSERT_EQ(vm.run(grow), "null");
    // looked at and let go on: between two looks the memory changes by no more
    // than a piece (the slack: a huge page at either end), growing the pad
    // included, which moves the old contents without copying them and fills
    // nothing
    g_stopAtLook = 0;
    EXPECT_EQ(vm.run("request(); return (s + s).len()"), "134217728");
    ASSERT_GE(g_resident.size(), 2u + (size_t)((2L << 26) / kPiece));
    for (size_t i = 1; i < g_resident.size(); i++) {
        SCOPED_TRACE("look " + std::to_string(i));
        EXPECT_LE(std::labs(g_resident[i] - g_resident[i - 1]), kPiece + (4L << 20));
    }
    // a stop ends the call, whether it comes while the halves are copied (the
    // first seven looks) or while the result is hashed; the pad serves the
    // next join
    for (int stopAt : {1, 7, 14}) {
        SCOPED_TRACE("stopped at look " + std::to_string(stopAt));
        // small joins give the pad back, the 64 MiB text grows it again
        ASSERT_EQ(vm.run("for (local i = 0; i < 1000; i++) local t = \"a\" + i"), "null");
        ASSERT_EQ(vm.run(grow), "null");
        g_stopAtLook = stopAt;
        EXPECT_EQ(vm.run("request(); return (s + s).len()"), "stopped");
        EXPECT_EQ(g_looks, stopAt);
        g_stopAtLook = 0;
        EXPECT_EQ(vm.run("local t = s + s; return t.len() + (t.slice(-2) == \"xx\" ? 1 : 0)"), "134217729");
    }
#endif
}

TEST(SquirrelScratchPad, MemoryGrownForAHugeJoinGoesBackOnLaterSmallOnes) {
    ScratchVm vm;
    ASSERT_EQ(vm.run("::s <- \"x\"; while (s.len() < (1 << 24)) s += s"), "null");
    const size_t grown = vm.padSize();
    ASSERT_GE(grown, (size_t)1 << 24);
    // a huge join now and then between a few small ones keeps the pad
    ASSERT_EQ(vm.run("for (local i = 0; i < 20; i++) { local t = s + i; for (local j = 0; j < 3; j++) t = \"a\" + j }"),
              "null");
    EXPECT_EQ(vm.padSize(), grown);
    // small joins from then on give it back
    ASSERT_EQ(vm.run("::s = null; for (local i = 0; i < 1000; i++) local t = \"a\" + i"), "null");
    EXPECT_LE(vm.padSize(), (size_t)64 << 10);
    // and it grows again when asked
    EXPECT_EQ(vm.run("local t = \"x\"; while (t.len() < (1 << 20)) t += t; if (t.len() != 1 << 20) throw \"wrong\""),
              "null");
    EXPECT_GE(vm.padSize(), (size_t)1 << 20);
}

// What step `step` writes at byte i: a different text for every step.
char written(size_t i, size_t step) { return (char)('a' + (i * 7 + step * 3) % 26); }

// The first byte of p[0, n) that step `step` did not write there; -1: none.
long firstUnwritten(const char* p, size_t n, size_t step) {
    for (size_t i = 0; i < n; i++)
        if (p[i] != written(i, step)) return (long)i;
    return -1;
}

TEST(SquirrelScratchPad, AskingAgainKeepsWhatWasWritten) {
    ScratchVm vm;
    const long page = sysconf(_SC_PAGESIZE);
    // sizes asked for in turn, as a native writes, asks for more room and
    // writes on; `blocked`: the page past the pad is taken first, so that the
    // pad cannot grow where it is; the small ones at the end give memory back
    struct Step {
        SQInteger size;
        bool blocked;
    };
    const Step steps[] = {{5, false},          {100, false},  {4096, false},  {70000, true},
                          {kPiece + 1, true},   {100, false},  {2 * kPiece + 1, false},
                          {100, false},         {100, false},  {100, false},  {100, false},
                          {100, false},         {100, false},  {100, false}};
    size_t before = 0;
    for (size_t step = 0; step < std::size(steps); step++) {
        SCOPED_TRACE("step " + std::to_string(step) + ": " + std::to_string(steps[step].size) + " bytes");
        size_t size = 0;
        const char* old = sqScratchPadNow(vm.v, &size);
        void* blocker = MAP_FAILED;
        if (steps[step].blocked) {
            blocker = mmap((char*)old + size, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        }
        SQChar* p = sq_getscratchpad(vm.v, steps[step].size);
        if (blocker != MAP_FAILED) munmap(blocker, page);
        ASSERT_NE(p, nullptr);
        if (steps[step].blocked) {
            ASSERT_NE(p, old) << "the pad grew where it was";
        }
        if (step > 0) {
            EXPECT_EQ(firstUnwritten(p, std::min(before, (size_t)steps[step].size), step - 1), -1);
        }
        before = (size_t)steps[step].size;
        for (size_t i = 0; i < before; i++) p[i] = written(i, step);
    }
    // the small ones at the end did give memory back
    EXPECT_LT(vm.padSize(), (size_t)(3 * kPiece));
}

TEST(SquirrelScratchPad, RoomThatCannotBeHadIsNullAndTheWrittenTextStays) {
    ScratchVm vm;
    SQChar* p = sq_getscratchpad(vm.v, 6);
    ASSERT_NE(p, nullptr);
    memcpy(p, "hello", 6);
    // far more than any address space can hold
    for (SQInteger size : {SQInteger(1) << 60, std::numeric_limits<SQInteger>::max()}) {
        EXPECT_EQ(sq_getscratchpad(vm.v, size), nullptr) << size;
    }
    p = sq_getscratchpad(vm.v, 6);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "hello");
}

TEST(SquirrelScratchPad, HugeJoinsBetweenSmallOnesHoldNoMoreMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer keeps freed memory for a while";
#else
    ScratchVm vm;
    // an 8 MiB text built by doubling (the pad grows at each step), then small
    // joins that give the pad back
    const char* cycle =
        "local t = \"x\"; while (t.len() < (1 << 23)) t += t;"
        "for (local i = 0; i < 100; i++) t = \"a\" + i";
    ASSERT_EQ(vm.run(cycle), "null");
    const long start = residentBytes();
    ASSERT_GT(start, 0);
    for (int i = 0; i < 40; i++) ASSERT_EQ(vm.run(cycle), "null");
    // each cycle leaves 8 MiB behind when memory is not handed back; the
    // allocator may keep a text or two of it
    EXPECT_LT(residentBytes() - start, 64L << 20);
    EXPECT_LE(vm.padSize(), (size_t)64 << 10);
#endif
}

TEST(SquirrelScratchPad, MemoryGoesBackAPieceAtATime) {
    ScratchVm vm;
    // a pad of 96 MiB, every page of it in memory
    char* pad = sq_getscratchpad(vm.v, 64L << 20);
    const size_t size = vm.padSize();
    memset(pad, 1, size);
    ASSERT_GE(size, (size_t)(96L << 20));
    std::vector<long> resident{residentBytes()};
    for (int i = 0; i < 100 && vm.padSize() > ((size_t)64 << 10); i++) {
        sq_getscratchpad(vm.v, 100);
        resident.push_back(residentBytes());
    }
    EXPECT_LE(vm.padSize(), (size_t)64 << 10);
    // every small request gives back no more than a piece (the slack: a huge
    // page at either end), and all of it goes back in the end
    for (size_t i = 1; i < resident.size(); i++) {
        SCOPED_TRACE("request " + std::to_string(i));
        EXPECT_LE(resident[i - 1] - resident[i], kPiece + (4L << 20));
    }
    EXPECT_GE(resident.front() - resident.back(), (long)size - (8L << 20));
}

}  // namespace
