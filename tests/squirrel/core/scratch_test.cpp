// The scratch pad that joins strings: growing it for a huge join does no work a
// stop request would wait for, and memory grown for one huge join goes back
// once the joins are small again.
#include <gtest/gtest.h>
#include <squirrel.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// the core's view of the scratch pad, without asking it for room
const char* sqScratchPadNow(HSQUIRRELVM v, size_t* size);

namespace {

SQInt32 g_request = 0;
int g_looks = 0;
size_t g_residentAtFirstLook = 0;
size_t g_sizeAtFirstLook = 0;

// Bytes of [p, p + n) that are in memory: what has been written since the
// (fresh, untouched) pages were mapped.
size_t residentBytes(const char* p, size_t n) {
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    const uintptr_t from = (uintptr_t)p & ~(uintptr_t)(page - 1);
    const uintptr_t to = ((uintptr_t)p + n + page - 1) & ~(uintptr_t)(page - 1);
    std::vector<unsigned char> in((to - from) / page);
    if (mincore((void*)from, to - from, in.data()) != 0) return SIZE_MAX;
    size_t pages = 0;
    for (unsigned char c : in) pages += c & 1;
    return pages * page;
}

// Notes how much of the scratch pad is written when the request is first seen,
// and ends the call there.
SQRESULT noteAndStop(HSQUIRRELVM v, SQInt32) {
    if (++g_looks == 1) {
        const char* pad = sqScratchPadNow(v, &g_sizeAtFirstLook);
        g_residentAtFirstLook = residentBytes(pad, g_sizeAtFirstLook);
    }
    return sq_throwerror(v, "stopped");
}

SQInteger requestNative(HSQUIRRELVM) {
    __atomic_store_n(&g_request, 1, __ATOMIC_RELAXED);
    return 0;
}

struct ScratchVm {
    HSQUIRRELVM v = sq_open(1024);
    ScratchVm() {
        g_request = 0;
        g_looks = 0;
        sq_setinterrupthook(v, &g_request, noteAndStop);
        sq_pushroottable(v);
        sq_pushstring(v, "request", -1);
        sq_newclosure(v, requestNative, 0);
        sq_newslot(v, -3, SQFalse);
        sq_pop(v, 1);
    }
    ~ScratchVm() { sq_close(v); }
    // Runs src; the error text on failure, "ok" otherwise.
    std::string run(const char* src) {
        const SQInteger top = sq_gettop(v);
        std::string result = "ok";
        if (SQ_FAILED(sq_compilebuffer(v, src, (SQInteger)strlen(src), "test", SQFalse))) return "compile error";
        sq_pushroottable(v);
        if (SQ_FAILED(sq_call(v, 1, SQFalse, SQFalse))) {
            sq_getlasterror(v);
            const SQChar* s = "(not a string)";
            if (sq_gettype(v, -1) == OT_STRING) sq_getstring(v, -1, &s);
            result = s;
        }
        sq_settop(v, top);
        return result;
    }
    size_t padSize() const {
        size_t size = 0;
        sqScratchPadNow(v, &size);
        return size;
    }
};

// The pieces a huge join is copied in between two looks at the stop request.
constexpr size_t kPiece = (size_t)16 << 20;

TEST(SquirrelScratchPad, AStopRequestFindsAHugeGrowthBarelyBegun) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer touches the memory it hands out";
#else
    ScratchVm vm;
    // 64 MiB joined to itself: the pad grows from 96 MiB to 192 MiB
    EXPECT_EQ(vm.run("local s = \"x\"; while (s.len() < (1 << 26)) s += s; request(); s += s"), "stopped");
    EXPECT_EQ(g_looks, 1);
    EXPECT_GE(g_sizeAtFirstLook, (size_t)2 << 26);
    // by the first look only the first piece is written: growing neither
    // copied the old buffer nor filled the new one (the slack is a huge page
    // at either end)
    EXPECT_LE(g_residentAtFirstLook, kPiece + ((size_t)4 << 20));
#endif
}

TEST(SquirrelScratchPad, MemoryGrownForAHugeJoinGoesBackOnLaterSmallOnes) {
    ScratchVm vm;
    ASSERT_EQ(vm.run("::s <- \"x\"; while (s.len() < (1 << 24)) s += s"), "ok");
    const size_t grown = vm.padSize();
    ASSERT_GE(grown, (size_t)1 << 24);
    // a huge join now and then between a few small ones keeps the pad
    ASSERT_EQ(vm.run("for (local i = 0; i < 20; i++) { local t = s + i; for (local j = 0; j < 4; j++) t = \"a\" + j }"),
              "ok");
    EXPECT_EQ(vm.padSize(), grown);
    // small joins from then on give it back
    ASSERT_EQ(vm.run("::s = null; for (local i = 0; i < 1000; i++) local t = \"a\" + i"), "ok");
    EXPECT_LE(vm.padSize(), (size_t)64 << 10);
    // and it grows again when asked
    EXPECT_EQ(vm.run("local t = \"x\"; while (t.len() < (1 << 20)) t += t; if (t.len() != 1 << 20) throw \"wrong\""),
              "ok");
    EXPECT_GE(vm.padSize(), (size_t)1 << 20);
}

}  // namespace
