// The native call a VM publishes for another thread (sq_readnativecall): taken
// back on every way out of the native, and kept alive while a reader reads it.
#include <gtest/gtest.h>
#include <squirrel.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "run_script.h"

namespace {

// Copies what the reader is given, as "native" or "native<-caller:line".
std::string readNativeCall(SQNativeCallSlot* slot) {
    std::string text;
    const auto reader = [](void* user, const SQStackInfos* native, const SQStackInfos* caller) {
        auto& t = *static_cast<std::string*>(user);
        t = native->funcname;
        if (std::string(native->source) != "NATIVE") t += std::string("[") + native->source + "]";
        if (caller) t += std::string("<-") + (caller->funcname ? caller->funcname : "?") + ":" + std::to_string(caller->line);
    };
    return sq_readnativecall(slot, reader, &text) ? text : "";
}

SQNativeCallSlot g_slot{};
std::string g_seen;  // what probe() read of itself

SQInteger probe(HSQUIRRELVM) {
    g_seen = readNativeCall(&g_slot);
    return 0;
}
// Calls its argument, then reads as probe() does: the record is its own again.
SQInteger callThenProbe(HSQUIRRELVM v) {
    sq_push(v, 2);
    sq_pushroottable(v);
    if (SQ_FAILED(sq_call(v, 1, SQFalse, SQTrue))) return SQ_ERROR;
    sq_pop(v, 1);
    return probe(v);
}
SQInteger failing(HSQUIRRELVM v) { return sq_throwerror(v, "failed"); }
SQInteger throwing(HSQUIRRELVM) { throw std::runtime_error("thrown"); }

struct SlotVm {
    HSQUIRRELVM v = sq_open(1024);
    explicit SlotVm(std::initializer_list<std::pair<const char*, SQFUNCTION>> natives) {
        sq_setnativecallslot(v, &g_slot);
        sq_pushroottable(v);
        for (const auto& [name, fn] : natives) {
            sq_pushstring(v, name, -1);
            sq_newclosure(v, fn, 0);
            sq_setnativeclosurename(v, -1, name);
            sq_newslot(v, -3, SQFalse);
        }
        sq_pop(v, 1);
    }
    ~SlotVm() { sq_close(v); }
    bool run(const std::string& src) { return runScript(v, src) == "ok"; }
};

// Whichever way a native leaves (a return, an error, a C++ exception, a thread
// that suspends or wakes up), the outer call is published again: here none.
TEST(SquirrelNativeCall, EveryWayOutOfANativeTakesItsCallBack) {
    struct Case {
        const char* name;
        const char* src;
        bool ok;
        const char* seen;  // what probe() read of itself
    } cases[] = {
        {"a return", "function f() {\n  probe()\n}\nf()", true, "probe<-f:2"},
        {"an error", "probe(); failing()", false, "probe<-main:1"},
        {"a C++ exception", "probe(); throwing()", false, "probe<-main:1"},
        {"through a native", "function f() {\n  [1].map(probe)\n}\nf()", true, "probe<-f:2"},
        {"a nested native returning to its caller",
         "function g() {\n  probe()\n}\nfunction f() {\n  callThenProbe(g)\n}\nf()", true, "callThenProbe<-f:5"},
        {"a thread that suspends and wakes",
         "function g() {\n  suspend(1)\n  probe()\n}\nlocal t = newthread(g)\nt.call()\nt.wakeup()", true, "probe<-g:3"},
    };
    SlotVm vm({{"probe", probe}, {"callThenProbe", callThenProbe}, {"failing", failing}, {"throwing", throwing}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_seen.clear();
        EXPECT_EQ(vm.run(c.src), c.ok);
        EXPECT_EQ(g_seen, c.seen);
        EXPECT_EQ(readNativeCall(&g_slot), "");
        EXPECT_EQ(__atomic_load_n(&g_slot.current, __ATOMIC_RELAXED), nullptr);
    }
    // called by the host itself: no script line
    g_seen.clear();
    sq_newclosure(vm.v, probe, 0);
    sq_setnativeclosurename(vm.v, -1, "probe");
    sq_pushroottable(vm.v);
    EXPECT_TRUE(SQ_SUCCEEDED(sq_call(vm.v, 1, SQFalse, SQFalse)));
    sq_pop(vm.v, 1);
    EXPECT_EQ(g_seen, "probe");
}

// A native that waits until the test lets it go, then says it returned.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, open = false;
} g_gate;
std::atomic<bool> g_gateReturned{false}, g_after{false};

SQInteger gate(HSQUIRRELVM) {
    std::unique_lock<std::mutex> lock(g_gate.mutex);
    g_gate.entered = true;
    g_gate.changed.notify_all();
    g_gate.changed.wait(lock, [] { return g_gate.open; });
    g_gateReturned = true;
    return 0;
}
void openGate() {
    {
        std::lock_guard<std::mutex> lock(g_gate.mutex);
        g_gate.open = true;
    }
    g_gate.changed.notify_all();
}
SQInteger after(HSQUIRRELVM) {
    g_after = true;
    return 0;
}

// The reader names the native and its caller from their own memory: until it is
// done, the native's call does not return into the script (which could free them).
TEST(SquirrelNativeCall, ANativeDoesNotReturnWhileAnotherThreadReadsIt) {
    SlotVm vm({{"gate", gate}, {"after", after}});
    std::thread script([&vm] { EXPECT_TRUE(vm.run("function f() {\n  gate()\n  after()\n}\nf()")); });
    bool entered = false;
    {
        std::unique_lock<std::mutex> lock(g_gate.mutex);
        entered = g_gate.changed.wait_for(lock, std::chrono::seconds(30), [] { return g_gate.entered; });
    }
    struct Reading {
        std::string text;
        bool afterRan = false;
    } reading;
    const auto reader = [](void* user, const SQStackInfos* native, const SQStackInfos* caller) {
        auto& r = *static_cast<Reading*>(user);
        openGate();
        // the native's own code is over; its call stays until this reader returns
        for (int i = 0; i < 1000000 && !g_gateReturned; ++i) std::this_thread::yield();
        for (int i = 0; i < 1000 && !r.afterRan; ++i) {
            std::this_thread::yield();
            r.afterRan = g_after;
        }
        r.text = std::string(native->funcname) + "<-" + caller->funcname + ":" + std::to_string(caller->line);
    };
    EXPECT_TRUE(entered && sq_readnativecall(&g_slot, reader, &reading));
    openGate();
    script.join();
    ASSERT_TRUE(entered);
    EXPECT_TRUE(g_gateReturned);
    EXPECT_FALSE(reading.afterRan);
    EXPECT_EQ(reading.text, "gate<-f:2");
    EXPECT_TRUE(g_after);
}

// Puts into the root table, as `held`, a userdata whose release waits at the gate.
void putHeld(HSQUIRRELVM v) {
    sq_pushroottable(v);
    sq_pushstring(v, "held", -1);
    sq_newuserdata(v, 1);
    sq_setreleasehook(v, -1, [](SQUserPointer, SQInteger) -> SQInteger { return gate(nullptr); });
    sq_newslot(v, -3, SQFalse);
    sq_pop(v, 1);
}

// A clone runs as one instruction, however huge the object: it is published with
// its script line while it copies and frees what its target held (here a
// userdata whose release waits), and taken back after.
TEST(SquirrelNativeCall, ACloneIsPublishedWithItsScriptLine) {
    SlotVm vm({});
    putHeld(vm.v);
    g_gate.entered = g_gate.open = false;
    g_gateReturned = false;
    std::thread script([&vm] {
        EXPECT_TRUE(vm.run("function f() {\n  local big = array(100000, 1)\n  {\n    local h = ::held\n    ::held = null\n  }\n  local c = clone big\n}\nf()"));
    });
    bool entered = false;
    {
        std::unique_lock<std::mutex> lock(g_gate.mutex);
        entered = g_gate.changed.wait_for(lock, std::chrono::seconds(30), [] { return g_gate.entered; });
    }
    const std::string seen = entered ? readNativeCall(&g_slot) : "";
    openGate();
    script.join();
    ASSERT_TRUE(entered);
    EXPECT_EQ(seen, "clone[INSTRUCTION]<-f:7");
    EXPECT_EQ(readNativeCall(&g_slot), "");
}

}  // namespace
