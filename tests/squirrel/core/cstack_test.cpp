// The C stack under scripts: nesting that runs on it ends in a script error
// before the stack runs out, whatever the size of the stack the VM runs on, and
// freeing a long chain of objects does not take the stack link by link.
#include <gtest/gtest.h>
#include <pthread.h>
#include <squirrel.h>

#include <cstring>
#include <string>
#include <vector>

#include "print_capture.h"
#include "release_hooks.h"

// the library's count of how often its list of waiting frees has grown
size_t sqPendingFreeGrowths();

namespace {

// nestnative(n, f): calls itself n levels deep, natives only, then f().
SQInteger nestAgain(HSQUIRRELVM v, const char* self) {
    SQInteger n = 0;
    sq_getinteger(v, 2, &n);
    if (n > 0) {
        sq_pushroottable(v);
        sq_pushstring(v, self, -1);
        sq_get(v, -2);
        sq_remove(v, -2);
        sq_pushroottable(v);
        sq_pushinteger(v, n - 1);
        sq_push(v, 3);
    } else {
        sq_push(v, 3);
        sq_pushroottable(v);
    }
    return SQ_SUCCEEDED(sq_call(v, n > 0 ? 3 : 1, SQTrue, SQFalse)) ? 1 : SQ_ERROR;
}
SQInteger nestNative(HSQUIRRELVM v) { return nestAgain(v, "nestnative"); }
// heavynative(n, f): the same with 4 KiB of C stack at every level, as a native
// with a large buffer has
SQInteger heavyNative(HSQUIRRELVM v) {
    volatile char frame[4096];
    frame[0] = 1;
    frame[sizeof frame - 1] = 1;
    const SQInteger r = nestAgain(v, "heavynative");
    return frame[0] == frame[sizeof frame - 1] ? r : SQ_ERROR;
}

// What a script prints, or "error: " and its error, run in a fresh VM.
std::string runScript(const std::string& src) {
    HSQUIRRELVM v = sq_open(1024);
    sq_setprintfunc(v, printFn, printFn);
    sq_pushroottable(v);
    const struct { const char* name; SQFUNCTION fn; } natives[] = {{"nestnative", nestNative}, {"heavynative", heavyNative}};
    for (const auto& n : natives) {
        sq_pushstring(v, n.name, -1);
        sq_newclosure(v, n.fn, 0);
        sq_newslot(v, -3, SQFalse);
    }
    sq_pop(v, 1);
    g_out.clear();
    std::string result;
    if (SQ_FAILED(sq_compilebuffer(v, src.c_str(), (SQInteger)src.size(), "case", SQFalse))) {
        result = "compile error";
    } else {
        sq_pushroottable(v);
        if (SQ_SUCCEEDED(sq_call(v, 1, SQFalse, SQFalse))) {
            result = g_out;
        } else {
            sq_getlasterror(v);
            const SQChar* s = "";
            sq_getstring(v, -1, &s);
            result = std::string("error: ") + s;
        }
    }
    sq_close(v);
    return result;
}

// Runs fn on a thread of its own whose C stack is `bytes` long.
void onStack(size_t bytes, void (*fn)(void*), void* arg) {
    struct Call {
        void (*fn)(void*);
        void* arg;
    } call{fn, arg};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
    pthread_t t;
    ASSERT_EQ(pthread_create(
                  &t, &attr,
                  [](void* p) -> void* {
                      auto* c = static_cast<Call*>(p);
                      c->fn(c->arg);
                      return nullptr;
                  },
                  &call),
              0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

const char* const kRepeat = "function repeat(s, n) { local r = \"\"; for (; n > 0; n = n >> 1, s += s) if (n & 1) r += s; return r; }\n";

struct Case {
    const char* name;
    std::string script;
    std::string expected;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"threads nested inside each other",
         "seterrorhandler(function(e) {});\n"
         "function f() { return newthread(f).call(); }\n"
         "try { f(); } catch (e) { print(e); }",
         "Native stack overflow"},
        {"callbacks of natives",
         "function g() { [1].apply(@(x) g()); }\n"
         "try { g(); } catch (e) { print(e); }",
         "Native stack overflow"},
        {"natives nested inside natives, in threads nested inside each other",
         "seterrorhandler(function(e) {});\n"
         "function f() { return newthread(@() nestnative(95, f)).call(); }\n"
         "try { f(); } catch (e) { print(e); }",
         "Native stack overflow"},
        {"natives nested inside natives past the limit, where the stack has room for them",
         "try { nestnative(150, getroottable); print(\"ran\"); } catch (e) { print(e); }",
         "Native stack overflow"},
        {"a metamethod reaching itself",
         "class A { function _get(k) { return this[k + \"x\"]; } }\n"
         "try { A().a; } catch (e) { print(e); }",
         "Native stack overflow"},
        {"compiling absurd nesting of every kind (too deep, or too many registers)", std::string(kRepeat) +
         "local n = 100000;\n"
         "foreach (src in [\"return \" + repeat(\"(\", n) + \"1\" + repeat(\")\", n), repeat(\"{\", n) + repeat(\"}\", n),\n"
         "                 \"return \" + repeat(\"[\", n) + repeat(\"]\", n), \"return \" + repeat(\"{a = \", n) + \"1\" + repeat(\"}\", n),\n"
         "                 \"f\" + repeat(\"(\", n) + repeat(\")\", n), repeat(\"function f() {\", n) + repeat(\"}\", n),\n"
         "                 \"return \" + repeat(\"@() \", n) + \"1\", \"return \" + repeat(\"class { x = \", n) + \"1\" + repeat(\" }\", n)])\n"
         "    try { compilestring(src); print(\"compiled; \"); } catch (e) { print(\"refused; \"); }",
         [] {
             std::string all;
             for (int i = 0; i < 8; ++i) all += "refused; ";
             return all;
         }()},
        {"freeing a long list",
         "local l = null;\n"
         "for (local i = 0; i < 100000; i++) l = { next = l };\n"
         "l = null; print(\"freed\");",
         "freed"},
        {"freeing a long chain of classes",
         "local c = class {};\n"
         "for (local i = 0; i < 20000; i++) c = class extends c {};\n"
         "c = null; print(\"freed\");",
         "freed"},
        {"a long chain of delegates",
         "local head = {}, last = head;\n"
         "for (local i = 0; i < 100000; i++) { local d = {}; last.setdelegate(d); last = d; }\n"
         "last.x <- \"found\"; print(head.x);",
         "found"},
    };
    return all;
}

// Each case gives its answer on the default stack and on small ones, and the
// thread that ran it goes on.
TEST(SquirrelCStack, NestingEndsInAnErrorOnStacksOfAnySize) {
    for (size_t kib : {128u, 1024u, 8192u}) {
        for (const Case& c : cases()) {
            struct Run {
                const Case* c;
                std::string got, after;
            } run{&c, {}, {}};
            onStack(kib << 10, [](void* p) {
                auto* r = static_cast<Run*>(p);
                r->got = runScript(r->c->script);
                r->after = runScript("print(\"still \" + [1, 2].map(@(x) x * 2).len())");
            }, &run);
            EXPECT_EQ(run.got, c.expected) << c.name << " on " << kib << " KiB";
            EXPECT_EQ(run.after, "still 2") << c.name << " on " << kib << " KiB";
        }
    }
}

// A stack on which a hundred metamethod levels do not fit (the sanitizers' frames
// are larger; there the test only shows that the nesting ends in an error).
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kMetamethodStackKiB = 128;
#else
constexpr size_t kMetamethodStackKiB = 24;
#endif

// Each guard of the C stack is the one that stops some nesting: natives nested in
// natives, each with a large frame, run out of a small stack before their count
// reaches the limit, and so does a metamethod reaching itself on a smaller one.
TEST(SquirrelCStack, TheStackLeftStopsNestingBeforeTheCountDoes) {
    struct Sized {
        size_t kib;
        const char* script;
    } const sized[] = {
        {128, "try { heavynative(95, @() print(\"ran\")); } catch (e) { print(e); }"},
        {kMetamethodStackKiB, "class A { function _get(k) { return this[k + \"x\"]; } }\n"
                                "try { A().a; } catch (e) { print(e); }"},
    };
    for (const Sized& c : sized) {
        struct Run {
            const char* script;
            std::string got, after;
        } run{c.script, {}, {}};
        onStack(c.kib << 10, [](void* p) {
            auto* r = static_cast<Run*>(p);
            r->got = runScript(r->script);
            r->after = runScript("print(\"still \" + [1, 2].map(@(x) x * 2).len())");
        }, &run);
        EXPECT_EQ(run.got, "Native stack overflow") << c.script << " on " << c.kib << " KiB";
        EXPECT_EQ(run.after, "still 2") << c.script << " on " << c.kib << " KiB";
    }
}

// The bytes sq_writeclosure gives.
SQInteger appendBytes(SQUserPointer up, SQUserPointer p, SQInteger n) {
    auto* out = static_cast<std::string*>(up);
    out->append(static_cast<const char*>(p), (size_t)n);
    return n;
}
struct Reading {
    std::string bytes;
    size_t at = 0;
};
SQInteger readBytes(SQUserPointer up, SQUserPointer p, SQInteger n) {
    auto* r = static_cast<Reading*>(up);
    if (r->at + (size_t)n > r->bytes.size()) return -1;
    memcpy(p, r->bytes.data() + r->at, (size_t)n);
    r->at += (size_t)n;
    return n;
}

// A stream of functions nested `depth` deep, made from the stream of a function
// holding one function: the outer one's part repeated, then the inner one.
std::string nestedStream(HSQUIRRELVM v, int depth) {
    const char* src = "return function() { return 7; }";
    EXPECT_TRUE(SQ_SUCCEEDED(sq_compilebuffer(v, src, (SQInteger)strlen(src), "nested", SQFalse)));
    std::string bytes;
    EXPECT_TRUE(SQ_SUCCEEDED(sq_writeclosure(v, appendBytes, &bytes)));
    sq_pop(v, 1);
    const std::string part("TRAP", 4); // the tag in front of every function
    const size_t outer = bytes.find(part), inner = bytes.find(part, outer + 1);
    EXPECT_NE(inner, std::string::npos);
    const size_t tail = 12; // the default values' count and the closing tag
    std::string out = bytes.substr(0, outer);
    for (int i = 0; i < depth; ++i) out += bytes.substr(outer, inner - outer);
    out += bytes.substr(inner, bytes.size() - tail - inner);
    out += bytes.substr(bytes.size() - tail);
    return out;
}

// What reading a stream of functions nested `depth` deep gives: the innermost
// function's answer, or the error that refused the stream.
std::string readNested(int depth) {
    HSQUIRRELVM v = sq_open(1024);
    Reading in{nestedStream(v, depth)};
    std::string result;
    if (SQ_FAILED(sq_readclosure(v, readBytes, &in))) {
        sq_getlasterror(v);
        const SQChar* err = "";
        sq_getstring(v, -1, &err);
        result = err;
    } else {
        for (int i = 0; i <= depth && result.empty(); ++i) {
            sq_pushroottable(v);
            if (SQ_FAILED(sq_call(v, 1, SQTrue, SQFalse))) result = "call failed";
            sq_remove(v, -2);
        }
        SQInteger n = 0;
        if (result.empty() && SQ_SUCCEEDED(sq_getinteger(v, -1, &n))) result = std::to_string(n);
    }
    sq_close(v);
    return result;
}

// Reading functions back nests as deep as they do: a stream deeper than the
// compiler ever writes is refused, one as deep as it writes reads back where the
// C stack has room for it and is refused, not a crash, where it has not.
TEST(SquirrelCStack, DeeplyNestedFunctionsReadBackOrAreRefused) {
    for (size_t kib : {128u, 8192u}) {
        struct Run {
            std::string absurd, deep, shallow; // 100000, 1000 and 300 deep
        } run;
        onStack(kib << 10, [](void* p) {
            auto* r = static_cast<Run*>(p);
            r->absurd = readNested(100000);
            r->deep = readNested(1000);
            r->shallow = readNested(300);
        }, &run);
        EXPECT_EQ(run.absurd, "invalid bytecode stream") << kib << " KiB";
        for (const std::string& got : {run.deep, run.shallow}) {
            if (kib == 8192) EXPECT_EQ(got, "7");
            else EXPECT_TRUE(got == "7" || got == "invalid bytecode stream") << got;
        }
    }
}

// --- freeing ---------------------------------------------------------------
std::vector<int> g_freed;
SQInteger recordFree(SQUserPointer p, SQInteger) {
    g_freed.push_back((int)(intptr_t)p);
    return 1;
}
SQInteger taggedCtor(HSQUIRRELVM v) {
    SQInteger id = 0;
    sq_getinteger(v, 2, &id);
    sq_setinstanceup(v, 1, (SQUserPointer)(intptr_t)id);
    sq_setreleasehook(v, 1, recordFree);
    return 0;
}
void registerTagged(HSQUIRRELVM v) {
    sq_pushroottable(v);
    sq_pushstring(v, "Tagged", -1);
    sq_newclass(v, SQFalse);
    sq_pushstring(v, "constructor", -1);
    sq_newclosure(v, taggedCtor, 0);
    sq_newslot(v, -3, SQFalse);
    sq_pushstring(v, "kids", -1);
    sq_pushnull(v);
    sq_newslot(v, -3, SQFalse);
    sq_newslot(v, -3, SQFalse);
    sq_pop(v, 1);
}


bool runIn(HSQUIRRELVM v, const std::string& src) {
    if (SQ_FAILED(sq_compilebuffer(v, src.c_str(), (SQInteger)src.size(), "release", SQFalse))) return false;
    sq_pushroottable(v);
    const bool ok = SQ_SUCCEEDED(sq_call(v, 1, SQFalse, SQFalse));
    sq_pop(v, 1);
    return ok;
}

// Release hooks run in the order a recursive release took: an object's hook,
// then those of what it held, in the order it held them, before its next sibling.
// Under 40 arrays the tree is freed from the list of frees that wait.
TEST(SquirrelRelease, HooksRunInTheOrderOfTheRecursion) {
    for (int wrap : {0, 40}) {
        HSQUIRRELVM v = sq_open(1024);
        registerTagged(v);
        // built by one script and dropped by another: no register of the first holds a node
        ASSERT_TRUE(runIn(v, "function node(id, kids) { local t = Tagged(id); t.kids = kids; return t; }\n"
                             "local t = [node(1, [node(2, [node(3, [])]), node(4, [])]), node(5, [node(6, [])]), node(7, [])];\n"
                             "for (local i = 0; i < " + std::to_string(wrap) + "; i++) t = [t];\n"
                             "::tree <- t;"));
        g_freed.clear();
        ASSERT_TRUE(runIn(v, "::tree = null;"));
        EXPECT_EQ(g_freed, (std::vector<int>{1, 2, 3, 4, 5, 6, 7})) << "under " << wrap << " arrays";
        sq_close(v);
    }
}

// Freeing 20000 tables under 40 tables puts them all in the list of frees that
// wait at once: the list doubles as it grows, a few times over, not once a table.
TEST(SquirrelRelease, TheListOfWaitingFreesGrowsByDoubling) {
    HSQUIRRELVM v = sq_open(1024);
    ASSERT_TRUE(runIn(v, "local top = {}, t = top;\n"
                         "for (local i = 0; i < 40; i++) { t.next <- {}; t = t.next; }\n"
                         "t.many <- array(20000).map(@(x) {});\n"
                         "::tree <- top;"));
    const size_t before = sqPendingFreeGrowths();
    ASSERT_TRUE(runIn(v, "::tree = null;"));
    const size_t grown = sqPendingFreeGrowths() - before;
    EXPECT_GE(grown, 1u);
    EXPECT_LE(grown, 16u);
    sq_close(v);
}

// A hook, run while the list is worked off, takes up again an object whose free
// waits in the list (through a handle that held no reference): it lives on.
HSQUIRRELVM g_taker = nullptr;
HSQOBJECT g_waiting;
SQInteger takeUpWaiting(SQUserPointer, SQInteger) {
    sq_pushobject(g_taker, g_waiting);
    sq_addref(g_taker, &g_waiting);
    sq_pop(g_taker, 1);
    return 1;
}
TEST(SquirrelRelease, AnObjectTakenUpWhileItsFreeWaitsLivesOn) {
    HSQUIRRELVM v = g_taker = sq_open(1024);
    registerTagged(v);
    addHookedUserdata(v, "taker", takeUpWaiting);
    ASSERT_TRUE(runIn(v, "local l = [::taker, Tagged(99)]; delete ::taker; ::waiting <- l[1];\n"
                         "for (local i = 0; i < 40; i++) l = [l];\n"
                         "::tree <- l;"));
    sq_pushroottable(v);
    sq_pushstring(v, "waiting", -1);
    ASSERT_TRUE(SQ_SUCCEEDED(sq_get(v, -2)));
    sq_getstackobj(v, -1, &g_waiting);
    sq_pop(v, 2);
    g_freed.clear();
    ASSERT_TRUE(runIn(v, "delete ::waiting; ::tree = null;"));
    EXPECT_TRUE(g_freed.empty()) << "freed while held";
    ASSERT_TRUE(sq_release(v, &g_waiting));
    EXPECT_EQ(g_freed, (std::vector<int>{99}));
    sq_close(v);
    g_taker = nullptr;
}

HSQUIRRELVM g_other = nullptr;
HSQOBJECT g_otherTable;
SQInteger releaseAndCloseOther(SQUserPointer, SQInteger) {
    sq_release(g_other, &g_otherTable);
    sq_close(g_other);
    g_other = nullptr;
    return 1;
}

// A release hook, run while a VM frees a chain, lets go of another VM's table
// and closes that VM: the table, whose freeing waits, still goes before the
// state it belongs to.
TEST(SquirrelRelease, AHookMayCloseAnotherVmWhileFreeing) {
    g_other = sq_open(1024);
    const char* make = "return { a_key_only_this_vm_has = [1, 2, 3] };";
    ASSERT_TRUE(SQ_SUCCEEDED(sq_compilebuffer(g_other, make, (SQInteger)strlen(make), "other", SQFalse)));
    sq_pushroottable(g_other);
    ASSERT_TRUE(SQ_SUCCEEDED(sq_call(g_other, 1, SQTrue, SQFalse)));
    sq_getstackobj(g_other, -1, &g_otherTable);
    sq_addref(g_other, &g_otherTable);
    sq_settop(g_other, 0);

    HSQUIRRELVM v = sq_open(1024);
    addHookedUserdata(v, "closer", releaseAndCloseOther);
    // the userdata is freed as part of freeing the list that holds it
    const char* drop = "local l = [::closer]; delete ::closer; for (local i = 0; i < 1000; i++) l = [l]; l = null;";
    ASSERT_TRUE(SQ_SUCCEEDED(sq_compilebuffer(v, drop, (SQInteger)strlen(drop), "drop", SQFalse)));
    sq_pushroottable(v);
    ASSERT_TRUE(SQ_SUCCEEDED(sq_call(v, 1, SQFalse, SQFalse)));
    EXPECT_EQ(g_other, nullptr);
    sq_close(v);
}

}  // namespace
