// Closing a VM, and the host's handles on its values: a close frees every
// object and runs every release hook even when no memory is left, and a handle
// given back as often as it was taken lets its value go.
#include <gtest/gtest.h>
#include <squirrel.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../support/failing_allocations.h"
#include "last_error.h"
#include "release_hooks.h"

namespace {

namespace fa = failing_allocations;

int g_released = 0;
SQInteger countRelease(SQUserPointer, SQInteger) {
    ++g_released;
    return 0;
}
// mark(x): x's release counts in g_released
SQInteger mark(HSQUIRRELVM v) {
    sq_setreleasehook(v, 2, countRelease);
    return 0;
}

SQInteger countAndThrow(SQUserPointer, SQInteger) {
    ++g_released;
    throwHookFailure();
}
// markThrowing(x): x's release counts in g_released, then throws g_hookThrows
SQInteger markThrowing(HSQUIRRELVM v) {
    sq_setreleasehook(v, 2, countAndThrow);
    return 0;
}

std::vector<SQInteger> g_releaseOrder;
// the release hook of a userdata holding its number
SQInteger recordReleaseOf(SQUserPointer p, SQInteger) {
    g_releaseOrder.push_back(*(SQInteger*)p);
    return 0;
}

void quiet(HSQUIRRELVM, const SQChar*, ...) {}

// A VM with mark() and markThrowing().
HSQUIRRELVM openVm() {
    HSQUIRRELVM v = sq_open(1024);
    sq_setprintfunc(v, quiet, quiet);
    sq_pushroottable(v);
    const struct {
        const char* name;
        SQFUNCTION f;
    } natives[] = {{"mark", mark}, {"markThrowing", markThrowing}};
    for (const auto& n : natives) {
        sq_pushstring(v, n.name, -1);
        sq_newclosure(v, n.f, 0);
        sq_newslot(v, -3, SQFalse);
    }
    sq_pop(v, 1);
    return v;
}

// Runs src with the root table as 'this' and leaves what it returns on the stack.
void eval(HSQUIRRELVM v, const char* src) {
    ASSERT_TRUE(SQ_SUCCEEDED(sq_compilebuffer(v, src, (SQInteger)strlen(src), "test", SQTrue))) << lastErrorText(v);
    sq_pushroottable(v);
    ASSERT_TRUE(SQ_SUCCEEDED(sq_call(v, 1, SQTrue, SQTrue))) << lastErrorText(v);
    sq_remove(v, -2);
}

constexpr const char* kHooked = "class Hooked { tag = null; constructor() { ::mark(this); } } ::Hooked <- Hooked;";

// Takes the value on top of the stack as a handle `refs` times, then pops it.
HSQOBJECT holdTop(HSQUIRRELVM v, int refs) {
    HSQOBJECT h;
    sq_getstackobj(v, -1, &h);
    for (int i = 0; i < refs; i++) sq_addref(v, &h);
    sq_poptop(v);
    return h;
}

// Fills a VM with thousands of objects, many in cycles, some held only by the
// host's handles; returns how many release hooks a close must run.
int crowd(HSQUIRRELVM v) {
    g_released = 0;
    eval(v, kHooked);
    sq_poptop(v);
    eval(v, R"(
        ::keep <- [];
        for (local i = 0; i < 1000; i++) {
            local t = {n = i};
            t.self <- t;
            local a = [t];
            a.append(a);
            local h = Hooked();
            h.tag = h;
            local f = function() { return [t, a, h]; };
            keep.append([t, a, h, f]);
        }
        return 1000;
    )");
    SQInteger made = 0;
    sq_getinteger(v, -1, &made);
    sq_poptop(v);
    // values only the host holds, taken once or twice
    for (int i = 0; i < 100; i++) {
        eval(v, "local h = Hooked(); h.tag = [h, {}]; return h;");
        holdTop(v, 1 + i % 2);
        sq_newuserdata(v, 8);
        sq_setreleasehook(v, -1, countRelease);
        holdTop(v, 1);
        eval(v, "local t = {}; t.t <- t; return t;");
        holdTop(v, 2);
    }
    return (int)made + 200;
}

} // namespace

// The close needs no memory: with every allocation failing from its start (or
// every one above a few KiB), it still frees everything and runs every hook.
// The sanitizer build tells a leak.
TEST(SquirrelClose, AClosedVmFreesEverythingWithNoMemoryToSpare) {
    struct Case {
        const char* name;
        void (*arm)(long attempt);
    } cases[] = {
        {"each allocation in turn fails", [](long attempt) { fa::failAfterOnThisThread(attempt); }},
        {"allocations above 4 KiB fail", [](long) { fa::failAbove(4096); }},
    };
    for (const Case& c : cases) {
        // until a close goes through without a failed allocation: every one it makes has failed once
        for (long attempt = 0; attempt < 100; attempt++) {
            SCOPED_TRACE(std::string(c.name) + ", attempt " + std::to_string(attempt));
            HSQUIRRELVM v = openVm();
            const int hooks = crowd(v);
            c.arm(attempt);
            EXPECT_NO_THROW(sq_close(v));
            const bool failed = fa::failed();
            fa::disarm();
            EXPECT_EQ(g_released, hooks);
            if (!failed || ::testing::Test::HasFailure()) break;
        }
    }
}

// A handle taken n times and given back n times lets its value go: the last
// give-back frees it (its weak reference reads null, its release hook runs).
TEST(SquirrelClose, AHandleGivenBackAsOftenAsTakenFreesItsValue) {
    struct Case {
        const char* name;
        const char* make;
        bool hooked;
    } cases[] = {
        {"table", "return {n = 1};", false},
        {"closure", "local t = {}; return function() { return t; };", false},
        {"instance with a release hook", "return Hooked();", true},
    };
    for (const Case& c : cases) {
        for (int refs = 1; refs <= 2; refs++) {
            SCOPED_TRACE(std::string(c.name) + ", taken " + std::to_string(refs) + " times");
            HSQUIRRELVM v = openVm();
            eval(v, kHooked);
            sq_poptop(v);
            g_released = 0;
            eval(v, c.make);
            sq_weakref(v, -1);
            sq_push(v, -2);
            HSQOBJECT h = holdTop(v, refs);
            sq_remove(v, -2); // only the handle holds it now
            for (int given = 1; given <= refs; given++) {
                sq_getweakrefval(v, -1);
                EXPECT_NE(sq_gettype(v, -1), OT_NULL) << "freed before its handle was given back " << given << " times";
                sq_poptop(v);
                EXPECT_EQ(sq_release(v, &h), given == refs ? SQTrue : SQFalse);
            }
            sq_getweakrefval(v, -1);
            EXPECT_EQ(sq_gettype(v, -1), OT_NULL) << "still alive with every handle given back";
            EXPECT_EQ(g_released, c.hooked ? 1 : 0);
            sq_close(v);
        }
    }
}

// A release hook that throws during a close costs nothing of the close: every
// object is freed (the sanitizer build tells a leak), every other hook runs,
// and once all is closed the first failure is passed on to whoever closed.
TEST(SquirrelClose, AReleaseHookThatThrowsLeavesTheCloseWhole) {
    const struct {
        const char* name;
        HookThrows what;
        const char* hooked; // script: two objects whose release hook throws, kept by the root table
    } cases[] = {
        {"instances' hooks throw std::exception", HookThrows::StdException,
         "::bad <- [Hooked(), Hooked()]; ::markThrowing(::bad[0]); ::markThrowing(::bad[1]);"},
        {"instances' hooks throw an int", HookThrows::Int,
         "::bad <- [Hooked(), Hooked()]; ::markThrowing(::bad[0]); ::markThrowing(::bad[1]);"},
        {"classes' hooks throw std::exception", HookThrows::StdException,
         "::bad <- [class {}, class {}]; ::markThrowing(::bad[0]); ::markThrowing(::bad[1]);"},
        {"classes' hooks throw an int", HookThrows::Int,
         "::bad <- [class {}, class {}]; ::markThrowing(::bad[0]); ::markThrowing(::bad[1]);"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HSQUIRRELVM v = openVm();
        eval(v, kHooked);
        sq_poptop(v);
        eval(v, c.hooked); // first in the list: released before the others
        sq_poptop(v);
        const int hooks = 2 + crowd(v);
        g_hookThrows = c.what;
        EXPECT_TRUE(passesOnTheHooksFailure([&] { sq_close(v); })) << "the hook's failure was not passed on as thrown";
        EXPECT_EQ(g_released, hooks) << "hooks left out after one threw";
    }
}

// The same for the VM's own release hook (run first) and the shared state's
// (run last), as a native module sets them: either one throwing costs nothing
// of the close, every other hook runs, every block is freed, and the failure is
// passed on once all is closed.
TEST(SquirrelClose, AVmOrSharedStateReleaseHookThatThrowsLeavesTheCloseWhole) {
    const struct {
        const char* name;
        HookThrows what;
        SQRELEASEHOOK vmHook;
        SQRELEASEHOOK sharedHook;
    } cases[] = {
        {"the VM's hook throws std::exception", HookThrows::StdException, countAndThrow, countRelease},
        {"the VM's hook throws an int", HookThrows::Int, countAndThrow, countRelease},
        {"the shared state's hook throws std::exception", HookThrows::StdException, countRelease, countAndThrow},
        {"the shared state's hook throws an int", HookThrows::Int, countRelease, countAndThrow},
    };
    // What the process's first VM makes for good is made before the blocks are counted.
    HSQUIRRELVM first = openVm();
    crowd(first);
    sq_close(first);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const long blocksBefore = fa::liveBlocks();
        HSQUIRRELVM v = openVm();
        const int hooks = 2 + crowd(v);
        sq_setvmreleasehook(v, c.vmHook);
        sq_setsharedreleasehook(v, c.sharedHook);
        g_hookThrows = c.what;
        EXPECT_TRUE(passesOnTheHooksFailure([&] { sq_close(v); })) << "the hook's failure was not passed on as thrown";
        EXPECT_EQ(g_released, hooks) << "hooks left out after one threw";
        EXPECT_EQ(fa::liveBlocks(), blocksBefore) << "the close left blocks of the VM unfreed";
    }
}

// A close runs the release hooks in the order of the VM's list of objects: the
// order they were made in, but for the last made taking the place of one freed.
// The order of the previous implementation, kept: a host's hooks may rely on it.
TEST(SquirrelClose, ReleaseHooksRunInTheOrderOfTheListOfObjects) {
    const struct {
        const char* name;
        std::vector<SQInteger> made;  // userdata numbered so, kept in the root table
        SQInteger freed;              // the one let go of after the others were made (0: none)
        std::vector<SQInteger> order; // of their release hooks at the close
    } cases[] = {
        {"none freed", {1, 2, 3, 4}, 0, {1, 2, 3, 4}},
        {"one freed", {1, 2, 3, 4}, 2, {1, 4, 3}},
        {"the first freed", {1, 2, 3}, 1, {3, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HSQUIRRELVM v = openVm();
        sq_pushroottable(v);
        for (SQInteger n : c.made) {
            sq_pushinteger(v, n);
            *(SQInteger*)sq_newuserdata(v, sizeof(SQInteger)) = n;
            sq_setreleasehook(v, -1, recordReleaseOf);
            ASSERT_TRUE(SQ_SUCCEEDED(sq_newslot(v, -3, SQFalse)));
        }
        if (c.freed) {
            sq_pushinteger(v, c.freed);
            ASSERT_TRUE(SQ_SUCCEEDED(sq_deleteslot(v, -2, SQFalse)));
        }
        sq_poptop(v);
        g_releaseOrder.clear();
        sq_close(v);
        EXPECT_EQ(g_releaseOrder, c.order);
    }
}
