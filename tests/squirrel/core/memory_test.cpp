// Memory running out where a script or the host cannot make it run out on its
// own: a chosen allocation fails (failing_allocations.h). Each ends in the script
// error "not enough memory", never in a write through a null pointer or an
// exception reaching the host, and the VM goes on. A case that could write
// through a null pointer runs in a child process.
#include <gtest/gtest.h>
#include <squirrel.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "../../support/failing_allocations.h"
#include "last_error.h"

namespace {

namespace fa = failing_allocations;

void quiet(HSQUIRRELVM, const SQChar*, ...) {}

struct Vm {
    HSQUIRRELVM v;
    explicit Vm(SQInteger stack = 1024) : v(sq_open(stack)) { sq_setprintfunc(v, quiet, quiet); }
    ~Vm() {
        fa::disarm();
        sq_close(v);
    }
    Vm(const Vm&) = delete;
    Vm& operator=(const Vm&) = delete;
    std::string lastError() { return lastErrorText(v); }
    // Compiles `src` and runs it with the root table as 'this': "error: ..." or the
    // value returned, as text. The stack is left as it was.
    std::string run(const char* src) {
        const SQInteger top = sq_gettop(v);
        std::string out;
        if (SQ_FAILED(sq_compilebuffer(v, src, (SQInteger)strlen(src), "test", SQFalse))) {
            out = "compile error: " + lastError();
        } else {
            sq_pushroottable(v);
            if (SQ_FAILED(sq_call(v, 1, SQTrue, SQFalse))) {
                out = "error: " + lastError();
            } else {
                sq_tostring(v, -1);
                const SQChar* s = "";
                sq_getstring(v, -1, &s);
                out = s;
            }
        }
        sq_settop(v, top);
        return out;
    }
    void setRoot(const char* name, SQFUNCTION f) {
        sq_pushroottable(v);
        sq_pushstring(v, name, -1);
        sq_newclosure(v, f, 0);
        sq_newslot(v, -3, SQFalse);
        sq_pop(v, 1);
    }
};

// Runs `check` in a child: the case passes when the child exits 0, and fails
// with what it wrote to its standard error otherwise (or with the signal that
// ended it).
#define EXPECT_IN_CHILD(check) EXPECT_EXIT({ check; _exit(0); }, testing::ExitedWithCode(0), "")

// `got` == `want`, or the child says so and exits 1.
void require(const std::string& what, const std::string& got, const std::string& want) {
    if (got == want) return;
    fprintf(stderr, "%s: got [%s], want [%s]\n", what.c_str(), got.c_str(), want.c_str());
    _exit(1);
}

constexpr size_t kBig = 1 << 20;

TEST(SquirrelMemory, NoRoomForACaseChangedCopyIsTheScriptError) {
    for (const char* call : {"s.toupper()", "s.tolower()", "s.toupper(1, 3)"}) {
        EXPECT_IN_CHILD({
            Vm vm;
            require("the string", vm.run("::s <- \"aB\"; while (s.len() < (1 << 20)) s += s; return s.len()"), "1048576");
            const std::string script = std::string("return ") + call + ".len()";
            fa::failAbove(kBig / 2);
            require(call, vm.run(script.c_str()), "error: not enough memory");
            fa::disarm();
            require("then", vm.run(script.c_str()), "1048576");
        }) << call;
    }
}

SQInteger newUserdata(HSQUIRRELVM v) {
    SQInteger size = 0;
    sq_getinteger(v, 2, &size);
    memset(sq_newuserdata(v, (SQUnsignedInteger)size), 1, (size_t)size);
    return 1;
}

TEST(SquirrelMemory, NoRoomForUserdataIsTheScriptError) {
    EXPECT_IN_CHILD({
        Vm vm;
        vm.setRoot("userdata", newUserdata);
        fa::failAbove(kBig / 2);
        require("a big userdata", vm.run("return typeof userdata(1 << 20)"), "error: not enough memory");
        require("a small one", vm.run("return typeof userdata(16)"), "userdata");
        fa::disarm();
        require("then", vm.run("return typeof userdata(1 << 20)"), "userdata");
    });
}

// Called with the arguments 1 and 2 last; returns their sum.
SQInteger nativeSum(HSQUIRRELVM v) {
    SQInteger x = 0, y = 0;
    const SQInteger top = sq_gettop(v);
    if (top < 3 || SQ_FAILED(sq_getinteger(v, top - 1, &x)) || SQ_FAILED(sq_getinteger(v, top, &y)) || x != 1 || y != 2)
        return sq_throwerror(v, "wrong arguments");
    sq_pushinteger(v, x + y);
    return 1;
}

// How one call of ::callee ended.
struct CallRecord {
    bool returned = false;  // sq_call returned (threw nothing)
    std::string outcome;    // "done" or "error: ..."
    SQInteger topChange = 0;  // of the stack top, with the callee left on it
};
CallRecord g_call;
long g_failing = -1;  // the allocation of the call that fails; -1: none

// Calls ::callee with three arguments, allocation g_failing failing, and
// records how it ended in g_call.
void callCallee(HSQUIRRELVM v) {
    sq_pushroottable(v);
    sq_pushstring(v, "callee", -1);
    sq_get(v, -2);
    sq_remove(v, -2);
    const SQInteger top = sq_gettop(v);
    sq_pushroottable(v);
    sq_pushinteger(v, 1);
    sq_pushinteger(v, 2);
    if (g_failing >= 0) fa::failAfter(g_failing);
    const SQRESULT r = sq_call(v, 3, SQFalse, SQFalse);
    fa::disarm();
    g_call.returned = true;
    g_call.topChange = sq_gettop(v) - top;
    g_call.outcome = SQ_SUCCEEDED(r) ? "done" : "error: " + lastErrorText(v);
    sq_settop(v, top - 1);
}

SQInteger callFromNative(HSQUIRRELVM v) {
    callCallee(v);
    return 0;
}

// sq_call of what is not a script function, by the host or by a native, with
// each allocation of the call failing in turn: nothing is thrown past sq_call,
// the stack keeps the callee alone, and the call ends as it does with memory to
// spare, or in the script error. The host fills the stack so far that the call's
// own pushes grow it; the native runs at depths where its call's frame grows the
// list of frames.
TEST(SquirrelMemory, EveryFailedAllocationOfACallOfAClassOrNativeIsTheScriptError) {
    struct Callee {
        const char* name;
        const char* script;  // makes ::callee
    } callees[] = {
        {"class with a constructor",
         "class C { a = 1; b = null; constructor(x, y) { if (x != 1 || y != 2) throw \"wrong arguments\"; b = [x, y]; } } ::callee <- C;"},
        {"class with a native constructor", "class C { a = 1; } C.constructor <- ::native; ::callee <- C;"},
        {"class without one", "::callee <- class { a = 1; b = [1, 2]; };"},
        {"native", "::callee <- ::native;"},
        {"table with _call",
         "::callee <- {}.setdelegate({ _call = function(self, x, y) { if (x != 1 || y != 2) throw \"wrong arguments\"; return [x, y]; } });"},
        {"instance with a native _call", "class K {} K._call <- ::native; ::callee <- K();"},
    };
    struct Caller {
        SQInteger fill;   // values the host pushes first
        SQInteger depth;  // script frames below the calling native; -1: the host calls
    };
    constexpr SQInteger kStack = 64;
    std::vector<Caller> callers;
    for (SQInteger fill = kStack - 8; fill <= kStack; fill++) callers.push_back({fill, -1});
    for (SQInteger depth = 8; depth <= 20; depth++) callers.push_back({0, depth});
    for (const Callee& c : callees) {
        for (const Caller& caller : callers) {
            std::string unfailed;  // how the call ends with memory to spare
            bool failedOne = true;
            // a new VM for each: a call that grew the stack or the frames leaves them grown
            for (g_failing = -1; failedOne && g_failing < 200; g_failing++) {
                const std::string at = std::string(c.name) + (caller.depth < 0 ? ", host, fill " + std::to_string(caller.fill)
                                                                                 : ", native at depth " + std::to_string(caller.depth)) +
                                       ", allocation " + std::to_string(g_failing);
                Vm vm(kStack);
                vm.setRoot("native", nativeSum);
                vm.setRoot("callFromNative", callFromNative);
                ASSERT_EQ(vm.run((std::string(c.script) + "::deep <- @(k) k ? deep(k - 1) : callFromNative(); return 0").c_str()), "0") << at;
                for (SQInteger i = 0; i < caller.fill; i++) sq_pushinteger(vm.v, i);
                g_call = CallRecord{};
                if (caller.depth < 0) {
                    try {
                        callCallee(vm.v);
                    } catch (const std::exception& e) {
                        fa::disarm();
                        ADD_FAILURE() << at << ": " << e.what() << " reached the host";
                    }
                } else {
                    vm.run(("deep(" + std::to_string(caller.depth) + ")").c_str());
                }
                if (!g_call.returned) {
                    ADD_FAILURE() << at << ": sq_call did not return";
                    failedOne = false;
                    break;
                }
                EXPECT_EQ(g_call.topChange, 0) << at;
                // pushed again for a _call, the arguments stay whole when the push grows the stack
                EXPECT_NE(g_call.outcome, "error: wrong arguments") << at;
                if (g_failing < 0) unfailed = g_call.outcome;
                else if ((failedOne = fa::failed()))
                    EXPECT_TRUE(g_call.outcome == unfailed || g_call.outcome == "error: not enough memory") << at << ": " << g_call.outcome;
                else EXPECT_EQ(g_call.outcome, unfailed) << at;
                sq_settop(vm.v, 0);
                EXPECT_EQ(vm.run("return [1, 2, 3].len()"), "3") << at;
            }
            EXPECT_FALSE(failedOne) << c.name << ": still failing after 200 allocations";
        }
    }
    g_failing = -1;
}

// A length below zero: the text is measured up to its end.
TEST(SquirrelMemory, APushedTextWithoutALengthIsMeasured) {
    EXPECT_IN_CHILD({
        Vm vm;
        for (const std::string& text : {std::string(), std::string("abc"), std::string(100000, 'x')}) {
            if (SQ_FAILED(sq_pushstringchecked(vm.v, text.c_str(), -1))) require("push", vm.lastError(), "(pushed)");
            const SQChar* s = nullptr;
            SQInteger len = -1;
            sq_getstringandsize(vm.v, -1, &s, &len);
            require("length", std::to_string(len), std::to_string(text.size()));
            require("text", s, text);
            sq_pop(vm.v, 1);
        }
    });
}

} // namespace

bool g_userdataFreed = false;
SQInteger markFreed(SQUserPointer, SQInteger) {
    g_userdataFreed = true;
    return 0;
}

// A host's reference that cannot be recorded for want of room is not taken:
// the value goes once the VM lets it go, as it would with no sq_addref.
TEST(SquirrelMemory, AReferenceWithoutRoomToRecordItIsNotTaken) {
    Vm vm;
    g_userdataFreed = false;
    sq_newuserdata(vm.v, 16);
    sq_setreleasehook(vm.v, -1, markFreed);
    HSQOBJECT held;
    sq_getstackobj(vm.v, -1, &held);
    fa::failAfter(0);
    EXPECT_THROW(sq_addref(vm.v, &held), std::bad_alloc);
    fa::disarm();
    EXPECT_EQ(sq_getrefcount(vm.v, &held), 0u);
    sq_poptop(vm.v);
    EXPECT_TRUE(g_userdataFreed) << "the reference that was not recorded keeps the value";
}
