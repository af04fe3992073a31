// A stop request reaches every string call over a huge string at every step of
// its work: walking the text, making the pieces, hashing and copying the result.
#include "script_vm.h"

#include <string>

namespace {

// The hook looks at natives only, and stops the call at its n-th look (counted
// from the arming); before that the call goes on.
int g_looks = 0;
int g_stopAtLook = 0;

SQRESULT stopAtLook(HSQUIRRELVM v, SQInt32)
{
    SQStackInfos si;
    if (SQ_FAILED(sq_stackinfos(v, 0, &si)) || si.line != -1)
        return SQ_OK;
    if (++g_looks < g_stopAtLook)
        return SQ_OK;
    __atomic_store_n(&g_stopRequest, 0, __ATOMIC_RELAXED);
    return sq_throwerror(v, "stopped");
}

struct StopCase {
    const char* call;
    // the looks at the request that walking the text alone makes: the stop
    // comes at the look after them, when only the result is left to make
    int walkLooks;
};

// s: 64 MiB of "ab"; p: 16 MiB of "a,"; w: 64 MiB of spaces around "x"; q: 64 MiB of quotes.
const StopCase kCases[] = {
    {"s.toupper()", 63},
    {"s.tolower()", 63},
    {"s.slice(1)", 0},
    {"split(p, \",\")", 16},
    {"escape(q)", 63},
    {"strip(w)", 0},
    {"lstrip(w)", 0},
    {"rstrip(w)", 0},
    {"format(\"%s!\", s)", 0},
    // the text is measured and copied into the result in pieces (63 looks each)
    // before the result is made
    {"format(\"%s!\", s)", 126},
};

TEST(SqstdStop, AStopAfterTheTextIsWalkedStillEndsTheCall)
{
    ScriptVm vm;
    sq_setinterrupthook(vm.vm(), &g_stopRequest, stopAtLook);
    sq_newclosure(
        vm.vm(),
        [](HSQUIRRELVM v) -> SQInteger {
            SQInteger n = 0;
            sq_getinteger(v, 2, &n);
            g_looks = 0;
            g_stopAtLook = (int)n;
            __atomic_store_n(&g_stopRequest, 1, __ATOMIC_RELAXED);
            return 0;
        },
        0);
    vm.setGlobal("stopAtLook");
    ASSERT_EQ(vm.run("::s <- \"ab\"; for (local i = 0; i < 25; i++) s += s;"
                     "::p <- \"a,\"; for (local i = 0; i < 23; i++) p += p;"
                     "::q <- \"\\\"\"; for (local i = 0; i < 26; i++) q += q;"
                     "local h = \" \"; for (local i = 0; i < 25; i++) h += h; ::w <- h + \"x\" + h; return s.len()"),
        "67108864");
    for (const StopCase& c : kCases) {
        SCOPED_TRACE(c.call);
        // (the head only: a call that was not stopped gives megabytes)
        EXPECT_EQ(vm.run("stopAtLook(" + std::to_string(c.walkLooks + 1) + "); return " + c.call).substr(0, 32), "error: stopped");
        __atomic_store_n(&g_stopRequest, 0, __ATOMIC_RELAXED);
    }
    // without a stop every call finishes
    EXPECT_EQ(vm.run("return s.toupper().slice(0, 4) + split(p, \",\").len() + strip(w)"), "ABAB8388608x");
}

} // namespace
