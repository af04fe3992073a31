// Stop requests from outside reaching a running script, and allocations that
// fail inside one: both are plain script errors.
#include <gtest/gtest.h>
#include <squirrel.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "run_script.h"

namespace {

SQInt32 g_request = 0;
int g_hookCalls = 0;

SQRESULT stopHook(HSQUIRRELVM v, SQInt32 request) {
    ++g_hookCalls;
    if (request & 2) {
        // a request that only asks for attention: the script goes on
        __atomic_fetch_and(&g_request, ~2, __ATOMIC_RELAXED);
        return SQ_OK;
    }
    return sq_throwerror(v, "stopped from outside");
}

// The script itself raises the request (as another thread would) and then runs on.
SQInteger requestNative(HSQUIRRELVM v) {
    SQInteger bits = 0;
    sq_getinteger(v, 2, &bits);
    __atomic_fetch_or(&g_request, (SQInt32)bits, __ATOMIC_RELAXED);
    return 0;
}

struct InterruptVm {
    HSQUIRRELVM v = sq_open(1024);
    InterruptVm() {
        g_request = 0;
        g_hookCalls = 0;
        sq_setinterrupthook(v, &g_request, stopHook);
        sq_pushroottable(v);
        sq_pushstring(v, "request", -1);
        sq_newclosure(v, requestNative, 0);
        sq_newslot(v, -3, SQFalse);
        sq_pop(v, 1);
    }
    ~InterruptVm() { sq_close(v); }
    std::string run(const char* src) { return runScript(v, src); }
};

TEST(SquirrelInterrupt, AStopRequestEndsEveryKindOfEndlessScript) {
    struct Case {
        const char* name;
        const char* src;
    } cases[] = {
        {"while loop", "request(1); while (true) {}"},
        {"for loop", "request(1); for (;;) {}"},
        {"do while loop", "request(1); local i = 0; do { i++ } while (i > 0)"},
        {"continue", "request(1); local i = 0; while (true) { i++; if (i % 2) continue; }"},
        {"foreach over a growing array", "request(1); local a = [1]; foreach (x in a) a.append(x)"},
        // no loop at all, just calls without end
        {"calls", "function f(n) { if (n > 0) { f(n - 1); f(n - 1); } } request(1); f(100)"},
        // tail calls reuse the frame, so nothing else ends them (the request comes once
        // the tail calls run; bounded, so that a missing check fails instead of hanging)
        {"tail calls",
         "function spin(n) { if (n == 10) request(1); if (n > 10000000) return n; return spin(n + 1); } spin(0)"},
        {"tail calls through a lambda",
         "function spin(n) { if (n == 10) request(1); if (n > 10000000) return n; return step(n + 1); }"
         " step <- @(n) spin(n); spin(0)"},
        {"a loop that catches every error",
         "request(1); while (true) { try { while (true) {} } catch (e) {} }"},
        // a string too long to hash in one go: the hash itself stops
        {"huge string", "local s = \"x\"; while (s.len() < (1 << 24)) s += s; request(1); s += s"},
    };
    for (const Case& c : cases) {
        InterruptVm vm;
        EXPECT_EQ(vm.run(c.src), "stopped from outside") << c.name;
        // the request stays until its owner takes it back: the next script stops too
        EXPECT_EQ(vm.run("local n = 0; while (n < 10) n++"), "stopped from outside") << c.name;
        g_request = 0;
        EXPECT_EQ(vm.run("local n = 0; while (n < 10) n++"), "ok") << c.name;
    }
}

TEST(SquirrelInterrupt, ARequestTheHookAnswersLetsTheScriptGoOn) {
    InterruptVm vm;
    EXPECT_EQ(vm.run("request(2); local n = 0; while (n < 100) n++; if (n != 100) throw \"wrong\""), "ok");
    EXPECT_EQ(g_hookCalls, 1);
    // without a request the hook is never called
    EXPECT_EQ(vm.run("local n = 0; while (n < 100) n++"), "ok");
    EXPECT_EQ(g_hookCalls, 1);
    // nor once the request is gone again
    sq_setinterrupthook(vm.v, nullptr, nullptr);
    g_request = 1;
    EXPECT_EQ(vm.run("local n = 0; while (n < 100) n++"), "ok");
    EXPECT_EQ(g_hookCalls, 1);
}

TEST(SquirrelInterrupt, AFailedAllocationIsAPlainScriptError) {
    struct Case {
        const char* name;
        const char* src;
    } cases[] = {
        {"array() too long for a vector", "array(1 << 60)"},
        {"array() too long for memory", "array(1 << 42)"},
        {"resize", "local a = []; a.resize(1 << 60, 0)"},
        {"resize too long for memory", "[].resize(1 << 42)"},
    };
    for (const Case& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer ends the process when a `new` cannot be served
        if (std::strstr(c.name, "memory")) continue;
#endif
        InterruptVm vm;
        EXPECT_EQ(vm.run(c.src), "not enough memory") << c.name;
    }
}

// Runs body in a child with little address space; body's result is the child's
// exit status.
template <class Body>
void expectInLimitedChild(Body body) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit limit{256u << 20, 256u << 20};
        setrlimit(RLIMIT_AS, &limit);
        _exit(body());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SquirrelInterrupt, RunningOutOfMemoryIsAPlainScriptError) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#else
    // The script fills the address space: array literals in the dispatch
    // loop, append in a native.
    expectInLimitedChild([] {
        InterruptVm vm;
        const std::string error = vm.run("local a = []; while (true) a.append([0, 1, 2, 3, 4, 5, 6, 7])");
        return error == "not enough memory" ? 0 : 1;
    });
#endif
}

std::string g_compileReport;

TEST(SquirrelInterrupt, RunningOutOfMemoryWhileCompilingIsTheSameError) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#else
    // A string literal that never ends fills the address space in the lexer;
    // the compile error and its report give the script error's text.
    expectInLimitedChild([] {
        InterruptVm vm;
        sq_setcompilererrorhandler(vm.v, [](HSQUIRRELVM, const SQChar* desc, const SQChar*, SQInteger, SQInteger) {
            g_compileReport = desc;
        });
        bool opened = false;
        SQLEXREADFUNC endless = [](SQUserPointer p) -> SQInteger {
            bool& opened = *static_cast<bool*>(p);
            if (opened) return 'x';
            opened = true;
            return '"';
        };
        if (SQ_SUCCEEDED(sq_compile(vm.v, endless, &opened, "endless", SQTrue))) return 2;
        sq_getlasterror(vm.v);
        const SQChar* error = "(not a string)";
        if (sq_gettype(vm.v, -1) == OT_STRING) sq_getstring(vm.v, -1, &error);
        if (std::string(error) != "not enough memory" || g_compileReport != error) {
            fprintf(stderr, "error [%s], report [%s]\n", error, g_compileReport.c_str());
            return 1;
        }
        // and the VM goes on
        return vm.run("local n = 0; while (n < 10) n++") == "ok" ? 0 : 3;
    });
#endif
}

}  // namespace
