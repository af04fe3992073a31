// The Squirrel C API driven the way an embedder drives it.
#include <gtest/gtest.h>
#include <squirrel.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "last_error.h"
#include "print_capture.h"

namespace {

// A fresh VM per test whose print and error output both land in the shared g_out, so each test
// checks everything the VM printed as one string.
struct Vm {
    HSQUIRRELVM v;
    Vm() {
        v = sq_open(1024);
        // Both slots get printFn, so error output (such as a handler's traceback) lands in g_out
        // next to print's.
        sq_setprintfunc(v, printFn, printFn);
        // g_out is a process-wide global, so each new Vm empties it; a test that builds a second
        // Vm loses what the first printed.
        g_out.clear();
    }
    // Closing is where remaining objects are freed; CloseReleasesHeldHandles and the class tests
    // rely on release hooks running here.
    ~Vm() { sq_close(v); }
    // Compiles and runs src with the root table as 'this'; leaves the stack as it was.
    bool run(const char* src, bool raise = true) {
        SQInteger top = sq_gettop(v);
        // A compile failure returns before the stack is restored, so the caller gets false and
        // whatever the failed compile left.
        if (SQ_FAILED(sq_compilebuffer(v, src, (SQInteger)strlen(src), "test", raise))) return false;
        sq_pushroottable(v);
        // One parameter, the root table pushed above, which becomes 'this'; no return value is
        // kept.
        bool ok = SQ_SUCCEEDED(sq_call(v, 1, SQFalse, raise));
        // Drops the compiled closure and anything the call left, so callers can mix run() with
        // manual stack work.
        sq_settop(v, top);
        return ok;
    }
    // Used right after a failing call to compare the VM's error message with the expected text.
    std::string lastError() { return lastErrorText(v); }
    // Leaves root[name] alone on top. An ASSERT in a void helper only returns from the helper, so
    // on a missing name the test goes on with the root table still on the stack.
    void getRoot(const char* name) {
        sq_pushroottable(v);
        sq_pushstring(v, name, -1);
        // sq_get pops the key and, on success, pushes the value above the root table.
        ASSERT_TRUE(SQ_SUCCEEDED(sq_get(v, -2)));
        // Removes the root table under the value, a net push of one.
        sq_remove(v, -2);
    }
};

TEST(SquirrelApi, PushCallAndGet) {
    Vm vm;
    ASSERT_TRUE(vm.run("function add(a, b) { return a + b; }"));
    vm.getRoot("add");
    sq_pushroottable(vm.v);
    sq_pushinteger(vm.v, 40);
    sq_pushinteger(vm.v, 2);
    // Three parameters: the root table as 'this', 40 and 2; SQTrue keeps the result on the stack.
    ASSERT_TRUE(SQ_SUCCEEDED(sq_call(vm.v, 3, SQTrue, SQTrue)));
    SQInteger r = 0;
    ASSERT_TRUE(SQ_SUCCEEDED(sq_getinteger(vm.v, -1, &r)));
    EXPECT_EQ(r, 42);
    // sq_call pops its parameters but not the closure, so the result sits above it.
    EXPECT_EQ(sq_gettop(vm.v), 2); // result and the closure
    sq_settop(vm.v, 0);
    sq_pushinteger(vm.v, 12345); // an integer is its own hash, whatever tables do inside
    EXPECT_EQ(sq_gethash(vm.v, -1), (SQHash)12345);
    sq_settop(vm.v, 0);

    // 64-bit wraparound, float32 formatting, string results
    ASSERT_TRUE(vm.run("print((0x7FFFFFFFFFFFFFFF + 1) + \" \" + (1.0 / 3) + \" \" + 1e10)"));
    // 0x7FFFFFFFFFFFFFFF + 1 wraps to the smallest 64-bit integer; floats print in the shortest %g
    // style, six significant digits.
    EXPECT_EQ(g_out, "-9223372036854775808 0.333333 1e+10");
    // The header's version number is compared as a plain integer.
    EXPECT_EQ(sq_getversion(), 320);
}

// A comparison inside `if` compiles to a fused test-and-jump; it must decide (and
// fail) exactly as the same comparison computed as a value.
TEST(SquirrelApi, ConditionsAgreeWithComparisonValues) {
    // outcome() turns a thrown error into its text, so the two forms must agree on errors as well
    // as on results.
    Vm vm;
    ASSERT_TRUE(vm.run(R"(
        local vals = [0, 1, -1, 1.0, 0.5, -0.0, 9223372036854775807, "a", "b", "", null, true, false, [], {}];
        local checked = 0;
        function outcome(f) { try { return f(); } catch (e) { return "error: " + e; } }
        foreach (a in vals) foreach (b in vals) {
            local pairs = [
                [outcome(@() a == b), outcome(function() { if (a == b) return true; return false; })],
                [outcome(@() a != b), outcome(function() { if (a != b) return true; return false; })],
                [outcome(@() a < b), outcome(function() { if (a < b) return true; return false; })],
                [outcome(@() a <= b), outcome(function() { if (a <= b) return true; return false; })],
                [outcome(@() a > b), outcome(function() { if (a > b) return true; return false; })],
                [outcome(@() a >= b), outcome(function() { if (a >= b) return true; return false; })],
                [outcome(@() !(a == b)), outcome(function() { while (a == b) return false; return true; })]];
            foreach (i, p in pairs) {
                if (p[0] != p[1]) throw "case " + i + " of " + typeof a + " " + a + ", " + typeof b + " " + b + ": " + p[0] + " vs " + p[1];
                checked++;
            }
        }
        print(checked);
    )"));
    // 15 values paired with each other give 225 pairs, times 7 comparison forms: 1575 checks, each
    // one a match.
    EXPECT_EQ(g_out, "1575");
}

// sq_cmp (the top against the value below it) with a NaN: equal to itself, greater
// than anything else on either side; the default sort and <=> share it.
TEST(SquirrelApi, ThreeWayComparisonWithNaN) {
    Vm vm;
    // The same NaN is pushed as either operand; the integer case converts it from SQFloat only
    // when belowIsInt is set.
    const SQFloat nan = std::numeric_limits<SQFloat>::quiet_NaN();
    // `below` is pushed first, `top` last, and sq_cmp compares top with below. The second case
    // expects a NaN with its sign flipped to compare greater than nan rather than equal to it.
    struct Case { SQFloat below; bool belowIsInt; SQFloat top; SQInteger result; } cases[] = {
        {nan, false, nan, 0}, {-nan, false, nan, 1}, {1.0f, false, nan, 1}, {nan, false, 1.0f, 1},
        {1, true, nan, 1}, {2.0f, false, 1.0f, -1},
    };
    for (const Case& c : cases) {
        // Pushes 1 as an integer, so the mixed integer/NaN comparison is covered too.
        if (c.belowIsInt) sq_pushinteger(vm.v, (SQInteger)c.below);
        else sq_pushfloat(vm.v, c.below);
        sq_pushfloat(vm.v, c.top);
        // The failure message prints the pair in the order sq_cmp compares them.
        EXPECT_EQ(sq_cmp(vm.v), c.result) << c.top << " <=> " << c.below;
        // Clears both operands so each case starts from an empty stack.
        sq_settop(vm.v, 0);
    }
}

std::vector<std::string> g_hookEvents;
// A missing function name is shown as "?" so the string is still built.
void recordHook(HSQUIRRELVM, SQInteger type, const SQChar*, SQInteger line, const SQChar* fname) {
    g_hookEvents.push_back(std::string(1, (char)type) + std::to_string(line) + (fname ? fname : "?"));
}

// A debug hook hears calls and returns; with debug info on at compile time it
// also hears each line as its statement starts.
TEST(SquirrelApi, DebugHookHearsCallsReturnsAndLines) {
    // The trailing comments give each script line its number, as the hook reports it.
    const char* script =
        "function f(a) {\n"     // 1
        "    local b = a + 1;\n" // 2
        "    if (b > 5)\n"       // 3
        "        b = 0;\n"       // 4
        "    return b;\n"        // 5
        "}\n";
    // A fresh Vm for each setting, so a hook or debug info from the first pass cannot reach the
    // second.
    for (bool debugInfo : {false, true}) {
        Vm vm;
        // Must come before run(): line information is compiled in, so turning it on later would
        // not change f.
        sq_enabledebuginfo(vm.v, debugInfo ? SQTrue : SQFalse);
        ASSERT_TRUE(vm.run(script));
        g_hookEvents.clear();
        // Installed only after f is defined, so the recorded events come from the single call
        // below.
        sq_setnativedebughook(vm.v, recordHook);
        vm.getRoot("f");
        sq_pushroottable(vm.v);
        sq_pushinteger(vm.v, 1);
        ASSERT_TRUE(SQ_SUCCEEDED(sq_call(vm.v, 2, SQFalse, SQTrue)));
        // Removed before anything else runs, so nothing after the call adds events.
        sq_setnativedebughook(vm.v, nullptr);
        sq_pop(vm.v, 1);
        std::vector<std::string> lines;
        for (const std::string& e : g_hookEvents)
            if (e[0] == 'l') lines.push_back(e);
        ASSERT_FALSE(g_hookEvents.empty());
        EXPECT_EQ(g_hookEvents.front()[0], 'c');
        EXPECT_EQ(g_hookEvents.back(), "r5f");
        if (debugInfo)
            EXPECT_EQ(lines, (std::vector<std::string>{"l2f", "l3f", "l5f"})); // line 4 is skipped
        else
            EXPECT_TRUE(lines.empty());
    }
}

// Lookups by constant key remember where they last found the key; the same site
// must still answer right for tables and classes of every size and layout, after
// deletes, re-inserts and growth.
TEST(SquirrelApi, RememberedLookupsFollowEveryTable) {
    // 60 tables where table i holds keys k0..k(i-1), with 'name' left out whenever i % 3 == 1, so
    // one lookup site sees tables of many sizes, with and without the key.
    Vm vm;
    // In round 1 every fourth table has its key deleted, eight keys added and 'name' put back as i
    // + round + 1; a table that lacked 'name' gains one, and the later rounds' check i + round + 1
    // still holds for both kinds.
    ASSERT_TRUE(vm.run(R"(
        local tables = [];
        for (local i = 0; i < 60; i++) {
            local t = {};
            for (local j = 0; j < i; j++) t["k" + j] <- j;
            if (i % 3 != 1) t.name <- i;
            tables.append(t);
        }
        function readName() { return name; }   // a global-style lookup on 'this'
        local checked = 0;
        for (local round = 0; round < 4; round++) {
            foreach (i, t in tables) {
                local has = t.rawin("name");
                if (("name" in t) != has) throw "in " + i;
                if (has) {
                    if (t.name != t.rawget("name")) throw "get " + i;
                    if (readName.call(t) != t.rawget("name")) throw "var " + i;
                    t.name = t.name + 1;              // a constant-key store
                    if (t.rawget("name") != i + round + 1) throw "set " + i;
                }
                if (round == 1 && i % 4 == 0) {       // move the key: delete, grow, re-add
                    local v = has ? t.rawget("name") : i + round + 1;
                    if (has) delete t.name;
                    for (local j = 0; j < 8; j++) t["x" + j] <- j;
                    t.name <- v;
                }
                checked++;
            }
        }
        class A { a = 1; b = 2; function get() { return b; } }
        class B extends A { c = 3; b = 20; function get() { return b + c; } }
        class C { z = 0; y = 0; x = 0; w = 0; b = 7; function get() { return b; } }
        local objs = [A(), B(), C(), B(), A(), C()];
        local sum = 0;
        for (local r = 0; r < 3; r++) foreach (o in objs) { sum += o.get() + o.b; o.b = o.b; }
        print(checked + " " + sum);
    )"));
    // checked counts 60 tables over 4 rounds: 240. Per object, get() plus o.b gives A 2+2 = 4, B
    // 23+20 = 43, C 7+7 = 14; two of each make 122 per round, and three rounds give 366.
    EXPECT_EQ(g_out, "240 366");
}

// `x * 3`, `x / 3`, `x % 3` with a small integer constant compile to one
// instruction; they must give what the same operation on a variable gives, errors
// and metamethods included.
TEST(SquirrelApi, ConstantOperandArithmeticMatchesTheGeneralForm) {
    // Each constant-operand result is compared with the same operator applied to the constant
    // passed in as a variable k.
    Vm vm;
    // Float results also match when their text matches, so results that compare unequal as numbers
    // (as a NaN does) still count as agreeing.
    ASSERT_TRUE(vm.run(R"(
        class V { n = 0; constructor(x) { n = x; } function _mul(o) { return "mul" + o; }
                  function _div(o) { return "div" + o; } function _modulo(o) { return "mod" + o; } }
        local xs = [0, 1, -1, 7, -7, 100, -100, 9223372036854775807, -9223372036854775807 - 1,
                    0.0, 2.5, -2.5, 1e30, "s", null, V(3)];
        function outcome(f) { try { return f(); } catch (e) { return "error: " + e; } }
        local checked = 0;
        foreach (x in xs) {
            local cases = [
                [outcome(@() x * 3), 3, @(k) x * k],   [outcome(@() x * -5), -5, @(k) x * k],
                [outcome(@() x * 999999), 999999, @(k) x * k],
                [outcome(@() x / 3), 3, @(k) x / k],   [outcome(@() x / 1), 1, @(k) x / k],
                [outcome(@() x / 0), 0, @(k) x / k],   [outcome(@() x / -2), -2, @(k) x / k],
                [outcome(@() x % 3), 3, @(k) x % k],   [outcome(@() x % 7), 7, @(k) x % k],
                [outcome(@() x % 0), 0, @(k) x % k]];
            foreach (i, c in cases) {
                local general = outcome(@() c[2](c[1]));
                if (c[0] != general && !(typeof c[0] == "float" && typeof general == "float" && c[0].tostring() == general.tostring()))
                    throw "case " + i + " of " + x + ": " + c[0] + " vs " + general;
                checked++;
            }
        }
        print(checked);
    )"));
    // 16 values times 10 operator cases: 160 checks.
    EXPECT_EQ(g_out, "160");
}

TEST(SquirrelApi, TypedGettersRefuseOtherTypes) {
    Vm vm;
    sq_pushstring(vm.v, "x", -1);
    sq_pushbool(vm.v, SQTrue);
    SQInteger i = 0;
    SQFloat f = 0;
    SQBool b = SQFalse;
    // A string is not read as an integer.
    EXPECT_TRUE(SQ_FAILED(sq_getinteger(vm.v, 1, &i)));
    EXPECT_TRUE(SQ_SUCCEEDED(sq_getinteger(vm.v, 2, &i))); // bool is accepted as integer
    EXPECT_EQ(i, 1);
    // A bool passes as an integer but not as a float.
    EXPECT_TRUE(SQ_FAILED(sq_getfloat(vm.v, 2, &f)));
    // Likewise a string is not read as a bool, while the bool at index 2 is.
    EXPECT_TRUE(SQ_FAILED(sq_getbool(vm.v, 1, &b)));
    EXPECT_TRUE(SQ_SUCCEEDED(sq_getbool(vm.v, 2, &b)));
}

// The last report the compiler error handler received, kept so the test can check each field.
struct CompileErr {
    std::string desc, src;
    SQInteger line = 0, col = 0;
};
CompileErr g_cerr;
void compileErrorFn(HSQUIRRELVM, const SQChar* desc, const SQChar* src, SQInteger line, SQInteger col) {
    // Copies the strings, since the pointers the handler receives are not kept here.
    g_cerr = {desc, src, line, col};
}

TEST(SquirrelApi, CompileErrorsReachTheHandler) {
    Vm vm;
    sq_setcompilererrorhandler(vm.v, compileErrorFn);
    // The error is in the second line, "local b = ;", where an expression is missing.
    const char* src = "local a = 1;\nlocal b = ;";
    // SQTrue asks the compiler to call the handler set above.
    EXPECT_TRUE(SQ_FAILED(sq_compilebuffer(vm.v, src, (SQInteger)strlen(src), "buf.nut", SQTrue)));
    EXPECT_EQ(g_cerr.desc, "expression expected");
    EXPECT_EQ(g_cerr.src, "buf.nut");
    EXPECT_EQ(g_cerr.line, 2);
    // The same text also becomes the VM's last error.
    EXPECT_EQ(vm.lastError(), "expression expected");
    // without raiseerror the handler stays silent
    g_cerr = {};
    // 13 is the length of "function f( {"; with SQFalse the handler is not called.
    EXPECT_TRUE(SQ_FAILED(sq_compilebuffer(vm.v, "function f( {", 13, "x", SQFalse)));
    EXPECT_TRUE(g_cerr.desc.empty());
    // The last error is still set even though the handler stayed silent.
    EXPECT_EQ(vm.lastError(), "expected 'IDENTIFIER'");
}

// Registers are bytes in most operands: a function may take more parameters than
// that, and return or yield any of them, but an expression that needs a register
// past the 256th (a temporary above the parameters) does not compile.
TEST(SquirrelApi, ParametersPastThe256thRegisterCanBeReturned) {
    // f takes p0..p299, so its parameters fill far more than 256 registers.
    Vm vm;
    // args starts with "this", so the array passed to acall gives each p_i the value i.
    std::string params = "p0", args = "this";
    for (int i = 1; i < 300; ++i) params += ", p" + std::to_string(i);
    for (int i = 0; i < 300; ++i) args += ", " + std::to_string(i);
    // A nullptr result means the body must fail to compile with the too-many-locals error.
    struct Case { const char* body; const char* result; } cases[] = {
        {"return p254;", "254"},  // register 255
        {"return p255;", "255"},
        {"return p299;", "299"},
        {"return p0 + 1;", nullptr}, // a temporary past the parameters
        {"return @() p299;", nullptr},
    };
    for (const Case& c : cases) {
        const std::string src = "::f <- function(" + params + ") { " + c.body + " }";
        // Compiled once only to learn whether it compiles; the closure is not run.
        const bool compiled = SQ_SUCCEEDED(sq_compilebuffer(vm.v, src.c_str(), (SQInteger)src.size(), "regs", SQFalse));
        EXPECT_EQ(compiled, c.result != nullptr) << c.body;
        if (!compiled) {
            EXPECT_EQ(vm.lastError(), "internal compiler error: too many locals") << c.body;
            continue;
        }
        // Drops that check's closure; run() then compiles the same source again and defines ::f.
        sq_pop(vm.v, 1);
        ASSERT_TRUE(vm.run(src.c_str()));
        // acall takes the whole array, 'this' first, so the printed result is the returned
        // parameter's value.
        ASSERT_TRUE(vm.run(("print(::f.acall([" + args + "]))").c_str())) << c.body;
        EXPECT_EQ(g_out, c.result) << c.body;
        // Emptied for the next case, since one Vm serves all of them.
        g_out.clear();
    }
}

// With 'this' and 255 locals every register is taken. A literal takes its register as
// soon as it is read, so the error points just past the literal; a local without a
// value takes its register once the statement's end has been read.
TEST(SquirrelApi, TooManyLocalsIsReportedWhereTheRegisterIsTaken) {
    // 'this' plus the 255 locals below fill all 256 registers, so the next local needs one that
    // does not exist.
    Vm vm;
    sq_setcompilererrorhandler(vm.v, compileErrorFn);
    std::string head = "function f() {\n";
    for (int i = 0; i < 255; ++i) head += "local a" + std::to_string(i) + " = 0;\n";
    // column is where the error is reported for that statement's first declaration, b.
    struct Case { const char* last; SQInteger column; } cases[] = {
        {"local b = 255; local c = 0;", 14},    // the ';' after 255
        {"local b = -1; local c = 0;", 13},
        {"local b = ~1; local c = 0;", 13},
        {"local b = \"s\"; local c = 0;", 14},
        {"local b = 1.5; local c = 0;", 14},
        {"local b = null; local c = 0;", 15},
        {"local b = true; local c = 0;", 15},
        {"local b = []; local c = 0;", 12},     // the ']' after '['
        {"local b = {}; local c = 0;", 12},
        {"local b; local c = 0;", 9},           // the ' ' after ';'
        {"local b = a0; local c = 0;", 14},
    };
    for (const Case& c : cases) {
        const std::string src = head + c.last + "\n}\n";
        // Cleared so a case whose handler is not called cannot pass on the previous case's report.
        g_cerr = {};
        EXPECT_TRUE(SQ_FAILED(sq_compilebuffer(vm.v, src.c_str(), (SQInteger)src.size(), "locals", SQTrue))) << c.last;
        EXPECT_EQ(g_cerr.desc, "internal compiler error: too many locals") << c.last;
        EXPECT_EQ(g_cerr.line, 257) << c.last;
        EXPECT_EQ(g_cerr.col, c.column) << c.last;
    }
}

// Each source nests c.open depth times around c.middle, then closes it depth times.
TEST(SquirrelApi, AbsurdNestingIsACompileErrorNotACrash) {
    Vm vm;
    struct Case { std::string open, middle, close; int depth; bool compiles; };
    const Case cases[] = {
        {"(", "1", ")", 400, true},         // deep but reasonable expressions still compile
        {"(", "1", ")", 200000, false},     // parentheses
        {"- ", "1", "", 200000, false},     // unary operators
        {"if(1){", "", "}", 200000, false}, // nested blocks
        {"{", "", "}", 1000, true},         // the limit, on a stack with room for far more
        {"{", "", "}", 1001, false},
    };
    for (const Case& c : cases) {
        std::string src = "return ";
        // The if and block forms are statements, so they go in without the "return " prefix.
        if (c.open.rfind("if", 0) == 0 || c.open == "{") src.clear();
        for (int i = 0; i < c.depth; ++i) src += c.open;
        src += c.middle;
        for (int i = 0; i < c.depth; ++i) src += c.close;
        src += ";";
        // SQFalse: only the last error is checked, not the handler.
        const bool ok = SQ_SUCCEEDED(sq_compilebuffer(vm.v, src.c_str(), (SQInteger)src.size(), "deep", SQFalse));
        EXPECT_EQ(ok, c.compiles) << c.open << " x " << c.depth;
        // A successful compile pushes the closure; it is popped so the stack stays level across
        // cases.
        if (ok) sq_pop(vm.v, 1);
        else EXPECT_EQ(vm.lastError(), "nesting too deep") << c.open << " x " << c.depth;
    }
}

// --- classes, type tags, release hooks ------------------------------------
int g_released = 0;
// Counts each release and frees the int that pointCtor gave the instance.
SQInteger releaseHook(SQUserPointer p, SQInteger) {
    g_released++;
    delete static_cast<int*>(p);
    return 1;
}
// Only the addresses are used, as distinct type tags; the values do not matter.
int kTag = 0, kOtherTag = 0;
// Stack index 1 is the new instance and 2 is the integer argument, checked by the ".i" mask.
SQInteger pointCtor(HSQUIRRELVM v) {
    SQInteger n = 0;
    sq_getinteger(v, 2, &n);
    sq_setinstanceup(v, 1, new int((int)n));
    // Set on the instance, so the int is freed once that instance is released.
    sq_setreleasehook(v, 1, releaseHook);
    return 0;
}
// With the SQTrue argument, a failed tag check leaves an error in the VM, and SQ_ERROR passes it
// on to the script.
SQInteger pointGet(HSQUIRRELVM v) {
    SQUserPointer p = nullptr;
    if (SQ_FAILED(sq_getinstanceup(v, 1, &p, &kTag, SQTrue))) return SQ_ERROR;
    sq_pushinteger(v, *static_cast<int*>(p));
    return 1;
}

// Class members go into the class at -3, with the key and value above it; the last newslot then
// puts the finished class into the root table under "Point".
void registerPoint(HSQUIRRELVM v) {
    sq_pushroottable(v);
    sq_pushstring(v, "Point", -1);
    sq_newclass(v, SQFalse);
    sq_settypetag(v, -1, &kTag);
    sq_pushstring(v, "constructor", -1);
    sq_newclosure(v, pointCtor, 0);
    // Two parameters: '.' accepts any 'this', 'i' wants an integer.
    sq_setparamscheck(v, 2, ".i");
    sq_newslot(v, -3, SQFalse);
    sq_pushstring(v, "get", -1);
    sq_newclosure(v, pointGet, 0);
    sq_newslot(v, -3, SQFalse);
    sq_newslot(v, -3, SQFalse);
    sq_pop(v, 1);
}

TEST(SquirrelApi, ClassesWithTypeTagsAndReleaseHooks) {
    g_released = 0;
    {
        Vm vm;
        registerPoint(vm.v);
        ASSERT_TRUE(vm.run("class P3 extends Point { constructor(n) { base.constructor(n * 2); } }\n"
                           "local a = Point(7); print(a.get()); print(P3(4).get());\n"
                           "::keep <- Point(1);"));
        // Point(7).get() prints 7 and P3(4) builds with 4 * 2 = 8, so "78" is printed.
        EXPECT_EQ(g_out, "78");
        EXPECT_EQ(g_released, 2); // the two temporaries
        // typetag walk and misuse
        vm.getRoot("keep");
        SQUserPointer p = nullptr;
        // The instance's class carries kTag; SQFalse means no error is raised if the tag does not
        // match.
        EXPECT_TRUE(SQ_SUCCEEDED(sq_getinstanceup(vm.v, -1, &p, &kTag, SQFalse)));
        EXPECT_EQ(*static_cast<int*>(p), 1);
        // A tag that is not in the class chain fails, and with SQTrue leaves the error text.
        EXPECT_TRUE(SQ_FAILED(sq_getinstanceup(vm.v, -1, &p, &kOtherTag, SQTrue)));
        EXPECT_EQ(vm.lastError(), "invalid type tag");
        sq_pushinteger(vm.v, 3);
        // An integer is not an instance at all, whatever the tag.
        EXPECT_TRUE(SQ_FAILED(sq_getinstanceup(vm.v, -1, &p, nullptr, SQTrue)));
        EXPECT_EQ(vm.lastError(), "the object is not a class instance");
        sq_settop(vm.v, 0);
        // SQFalse keeps the error handler quiet; the parameter check refuses the string before the
        // constructor runs.
        EXPECT_FALSE(vm.run("Point(\"x\")", false));
        EXPECT_EQ(vm.lastError(), "parameter 1 has an invalid type 'string' ; expected: 'integer'");
    }
    EXPECT_EQ(g_released, 3); // closing the VM released the global instance
}

// The sum of the sizes that udHook was called with, so tests can tell which userdata was released.
int g_udReleased = 0;
SQInteger udHook(SQUserPointer, SQInteger size) {
    g_udReleased += (int)size;
    return 1;
}

// Builds two tables that refer to each other, one of them holding a 16-byte hooked userdata; once
// the stack lets go, only the cycle keeps them.
TEST(SquirrelApi, CollectGarbageBreaksCyclesAndRunsHooks) {
    g_udReleased = 0;
    Vm vm;
    // a cycle of tables holding a userdata with a release hook
    sq_newtable(vm.v);
    sq_newtable(vm.v);
    sq_pushstring(vm.v, "other", -1);
    // Copies the first table, so the second table's "other" points to the first.
    sq_push(vm.v, -3);
    sq_newslot(vm.v, -3, SQFalse);
    sq_pushstring(vm.v, "other", -1);
    // Now the copy is the second table, stored as the first's "other"; newslot's target is at -4
    // because the second table sits between them.
    sq_push(vm.v, -2);
    sq_newslot(vm.v, -4, SQFalse);
    sq_pushstring(vm.v, "ud", -1);
    sq_newuserdata(vm.v, 16);
    sq_setreleasehook(vm.v, -1, udHook);
    sq_newslot(vm.v, -3, SQFalse);
    // Nothing outside the cycle refers to the tables now, so reference counting alone does not
    // free them.
    sq_settop(vm.v, 0);
    EXPECT_EQ(g_udReleased, 0);
    // The collection frees at least the two tables, and releasing them runs the userdata's hook.
    EXPECT_GE(sq_collectgarbage(vm.v), 2);
    EXPECT_EQ(g_udReleased, 16);
    // live objects survive a collection
    ASSERT_TRUE(vm.run("::t <- {}; ::t.self <- ::t; collectgarbage(); print(::t.self == ::t)"));
    EXPECT_EQ(g_out, "true");
}

// Resurrecting hands the unreachable objects back (to debug cycles) instead of
// freeing them; with nothing unreachable it pushes null.
TEST(SquirrelApi, ResurrectUnreachableHandsBackCycles) {
    // Only the cycle built inside check() is meant to be unreachable when it is looked for.
    Vm vm;
    // With nothing unreachable, null is pushed and has to be popped.
    ASSERT_TRUE(SQ_SUCCEEDED(sq_resurrectunreachable(vm.v)));
    EXPECT_EQ(sq_gettype(vm.v, -1), OT_NULL);
    sq_pop(vm.v, 1);
    // (inside a function: its registers are cleared when it returns, while a
    // frame's temporaries would keep the objects reachable)
    ASSERT_TRUE(vm.run(R"(
        function check() {
            local a = {name = "a"}, b = {name = "b"};
            a.other <- b; b.other <- a;
            local live = {name = "live"}; live.self <- live; ::keep <- live;
            a = null; b = null;
            local found = resurrectunreachable();
            local names = found.map(@(t) t.name); names.sort();
            return found.len() + ":" + names.reduce(@(x, y) x + y) + ":" + (found[0].other.other == found[0]);
        }
        print(check());
        print(" " + collectgarbage() + " " + resurrectunreachable());
    )"));
    // Two tables found, named "a" and "b", their cycle kept; the next collection frees those two
    // again, and a second resurrect finds nothing: null.
    EXPECT_EQ(g_out, "2:ab:true 2 null");
}

TEST(SquirrelApi, WeakReferencesAndHandles) {
    Vm vm;
    sq_newtable(vm.v);
    HSQOBJECT h;
    sq_getstackobj(vm.v, -1, &h);
    // The count covers only references taken through the API, so it is 1 here.
    sq_addref(vm.v, &h);
    EXPECT_EQ(sq_getrefcount(vm.v, &h), 1u);
    sq_weakref(vm.v, -1);
    EXPECT_EQ(sq_gettype(vm.v, -1), OT_WEAKREF);
    // The table is now held only by the handle h; the weak reference is on top.
    sq_remove(vm.v, -2); // only the handle and the weak ref remain
    sq_getweakrefval(vm.v, -1);
    EXPECT_EQ(sq_gettype(vm.v, -1), OT_TABLE);
    sq_pop(vm.v, 1);
    // Releasing the last reference frees the table, and its weak reference then reads as null.
    EXPECT_TRUE(sq_release(vm.v, &h));
    sq_getweakrefval(vm.v, -1);
    EXPECT_EQ(sq_gettype(vm.v, -1), OT_NULL);
    sq_settop(vm.v, 0);
    // weakref of a value type is the value itself
    sq_pushinteger(vm.v, 5);
    // Weak references only apply to objects that are counted; an integer stays an integer.
    sq_weakref(vm.v, -1);
    EXPECT_EQ(sq_gettype(vm.v, -1), OT_INTEGER);
}

// --- error handler, stack infos, locals -------------------------------------
std::vector<std::string> g_trace;
// Stack index 2 holds the error value. Each level's function name, source and line is recorded,
// and for level 1 (the function that raised) its locals too.
SQInteger errorHandler(HSQUIRRELVM v) {
    SQStackInfos si;
    const SQChar* err = "";
    sq_getstring(v, 2, &err);
    g_trace.push_back(std::string("error:") + err);
    // Level 0 is the handler itself; the loop stops at the first level sq_stackinfos cannot give.
    for (SQInteger level = 0; SQ_SUCCEEDED(sq_stackinfos(v, level, &si)); level++) {
        g_trace.push_back(std::string(si.funcname ? si.funcname : "unknown") + "@" + si.source + ":" + std::to_string(si.line));
        if (level == 1) {
            const SQChar* name;
            // sq_getlocal pushes each local's value and returns its name, then null past the last,
            // so each value is popped right away.
            for (SQUnsignedInteger i = 0; (name = sq_getlocal(v, (SQUnsignedInteger)level, i)); i++) {
                g_trace.push_back(std::string("local:") + name);
                sq_pop(v, 1);
            }
        }
    }
    return 0;
}

TEST(SquirrelApi, ErrorHandlerSeesTheRaisingFrame) {
    Vm vm;
    // Named so its level-0 entry reads "handler" instead of "unknown".
    sq_newclosure(vm.v, errorHandler, 0);
    sq_setnativeclosurename(vm.v, -1, "handler");
    // Takes the closure from the top of the stack.
    sq_seterrorhandler(vm.v);
    g_trace.clear();
    EXPECT_FALSE(vm.run("function f(a) {\n local b = a * 2;\n return b.nope;\n}\nf(1);"));
    std::vector<std::string> expect = {"error:the index 'nope' does not exist", "handler@NATIVE:-1", "f@test:3",
                                       "local:b", "local:a", "local:this", "main@test:5"};
    EXPECT_EQ(g_trace, expect);
    // errors caught by the script never reach the handler
    g_trace.clear();
    // A script that catches its own error never calls the handler.
    EXPECT_TRUE(vm.run("try { throw \"x\"; } catch (e) {}"));
    EXPECT_TRUE(g_trace.empty());
    // the installed handler can be read back
    sq_geterrorhandler(vm.v);
    // The read-back pushes the handler; the Vm's close frees it.
    EXPECT_EQ(sq_gettype(vm.v, -1), OT_NATIVECLOSURE);
}

// Pushes how many values the native sees on its stack: 'this', the arguments and any free
// variables.
SQInteger countArgs(HSQUIRRELVM v) {
    sq_pushinteger(v, sq_gettop(v));
    return 1;
}

TEST(SquirrelApi, NativeClosuresSeeFreeVariablesAfterArguments) {
    Vm vm;
    sq_pushroottable(vm.v);
    sq_pushstring(vm.v, "count", -1);
    sq_pushinteger(vm.v, 10);
    sq_pushstring(vm.v, "free", -1);
    // The 10 and "free" pushed above become its two free variables and are popped.
    sq_newclosure(vm.v, countArgs, 2);
    sq_newslot(vm.v, -3, SQFalse);
    sq_pop(vm.v, 1);
    ASSERT_TRUE(vm.run("print(count(1, 2, 3))"));
    // 'this' plus 3 arguments plus the 2 free variables is 6.
    EXPECT_EQ(g_out, "6"); // this + 3 args + 2 free variables
    vm.getRoot("count");
    // Index 1 is the second free variable; a native closure gives each the name "@NATIVE", and its
    // value is pushed.
    EXPECT_STREQ(sq_getfreevariable(vm.v, -1, 1), "@NATIVE");
    const SQChar* s = nullptr;
    sq_getstring(vm.v, -1, &s);
    EXPECT_STREQ(s, "free");
}

TEST(SquirrelApi, ThreadsSuspendAndWakeFromC) {
    Vm vm;
    ASSERT_TRUE(vm.run("function worker(a) { local got = suspend(a + 1); return got * 10; }"));
    // The thread object is pushed on vm.v; the reference taken next keeps it alive after the pop.
    HSQUIRRELVM th = sq_newthread(vm.v, 256);
    HSQOBJECT thobj;
    sq_getstackobj(vm.v, -1, &thobj);
    sq_addref(vm.v, &thobj);
    sq_pop(vm.v, 1);
    sq_pushroottable(th);
    sq_pushstring(th, "worker", -1);
    ASSERT_TRUE(SQ_SUCCEEDED(sq_get(th, -2)));
    sq_pushroottable(th);
    sq_pushinteger(th, 4);
    // worker(4) suspends with a + 1 = 5, which is left on the thread's stack.
    ASSERT_TRUE(SQ_SUCCEEDED(sq_call(th, 2, SQTrue, SQTrue)));
    EXPECT_EQ(sq_getvmstate(th), SQ_VMSTATE_SUSPENDED);
    SQInteger r = 0;
    sq_getinteger(th, -1, &r);
    EXPECT_EQ(r, 5);
    sq_pop(th, 1);
    // 7 becomes the value suspend() returns when the thread resumes.
    sq_pushinteger(th, 7);
    // Keeps the resumed result and raises errors; the thread then returns got * 10 = 70.
    ASSERT_TRUE(SQ_SUCCEEDED(sq_wakeupvm(th, SQTrue, SQTrue, SQTrue, SQFalse)));
    EXPECT_EQ(sq_getvmstate(th), SQ_VMSTATE_IDLE);
    sq_getinteger(th, -1, &r);
    EXPECT_EQ(r, 70);
    // waking an idle thread fails cleanly
    EXPECT_TRUE(SQ_FAILED(sq_wakeupvm(th, SQFalse, SQFalse, SQFalse, SQFalse)));
    // Drops the reference taken at creation.
    sq_release(vm.v, &thobj);
}

// --- serialization -------------------------------------------------------------
struct Buf {
    std::vector<char> data;
    size_t pos = 0;
};
SQInteger bufWrite(SQUserPointer up, SQUserPointer p, SQInteger n) {
    auto* b = static_cast<Buf*>(up);
    // Always takes all n bytes, so the writer never sees a short write.
    b->data.insert(b->data.end(), (char*)p, (char*)p + n);
    return n;
}
SQInteger bufRead(SQUserPointer up, SQUserPointer p, SQInteger n) {
    auto* b = static_cast<Buf*>(up);
    // A request that runs past the end fails as a whole with -1; there are no partial reads.
    if (b->pos + (size_t)n > b->data.size()) return -1;
    memcpy(p, b->data.data() + b->pos, (size_t)n);
    b->pos += (size_t)n;
    return n;
}

TEST(SquirrelApi, ClosureSerializationRoundTrip) {
    Vm vm;
    const char* src = "local s = 0; foreach (v in vargv) s += v; return \"sum \" + s;";
    // Compiling pushes the closure that sq_writeclosure writes.
    ASSERT_TRUE(SQ_SUCCEEDED(sq_compilebuffer(vm.v, src, (SQInteger)strlen(src), "ser", SQTrue)));
    Buf b;
    ASSERT_TRUE(SQ_SUCCEEDED(sq_writeclosure(vm.v, bufWrite, &b)));
    ASSERT_GE(b.data.size(), 2u);
    // The first two bytes, read low byte first, must be the stream tag.
    EXPECT_EQ((unsigned char)b.data[0] | ((unsigned char)b.data[1] << 8), SQ_BYTECODE_STREAM_TAG);
    sq_settop(vm.v, 0);
    // Reads from pos 0 and moves pos to the end of the data.
    ASSERT_TRUE(SQ_SUCCEEDED(sq_readclosure(vm.v, bufRead, &b)));
    sq_pushroottable(vm.v);
    sq_pushinteger(vm.v, 2);
    sq_pushinteger(vm.v, 3);
    // 'this', 2 and 3; the closure adds up vargv, giving "sum 5".
    ASSERT_TRUE(SQ_SUCCEEDED(sq_call(vm.v, 3, SQTrue, SQTrue)));
    const SQChar* s = nullptr;
    sq_getstring(vm.v, -1, &s);
    EXPECT_STREQ(s, "sum 5");
    sq_settop(vm.v, 0);
    // a stream that is not bytecode, and a truncated one, fail cleanly
    Buf text;
    text.data = {'l', 'o', 'c', 'a', 'l'};
    EXPECT_TRUE(SQ_FAILED(sq_readclosure(vm.v, bufRead, &text)));
    // The copy takes b's pos, which reading moved to the end, so pos is reset before the data is
    // halved.
    Buf cut = b;
    cut.pos = 0;
    cut.data.resize(cut.data.size() / 2);
    EXPECT_TRUE(SQ_FAILED(sq_readclosure(vm.v, bufRead, &cut)));
    // Neither failed read leaves anything on the stack.
    EXPECT_EQ(sq_gettop(vm.v), 0);
}

TEST(SquirrelApi, MisuseFailsCleanly) {
    Vm vm;
    // calling a non-callable
    sq_pushinteger(vm.v, 3);
    sq_pushroottable(vm.v);
    // An integer is not callable, and no error handler runs because raise is SQFalse.
    EXPECT_TRUE(SQ_FAILED(sq_call(vm.v, 1, SQFalse, SQFalse)));
    EXPECT_EQ(vm.lastError(), "attempt to call 'integer'");
    sq_settop(vm.v, 0);
    // sq_get on a missing key pops the key and fails
    sq_newtable(vm.v);
    sq_pushstring(vm.v, "missing", -1);
    EXPECT_TRUE(SQ_FAILED(sq_get(vm.v, -2)));
    // The table stays and the key is popped, as for a successful get minus the pushed value.
    EXPECT_EQ(sq_gettop(vm.v), 1);
    EXPECT_EQ(vm.lastError(), "the index 'missing' does not exist");
    // indexes outside the stack read as null and change nothing
    EXPECT_EQ(sq_gettype(vm.v, 50), OT_NULL);
    EXPECT_EQ(sq_gettype(vm.v, -50), OT_NULL);
    // An index past the top is ignored.
    sq_remove(vm.v, 40);
    EXPECT_EQ(sq_gettop(vm.v), 1);
    // invalid typemask
    sq_newclosure(vm.v, countArgs, 0);
    // The mask is refused and the closure stays untouched.
    EXPECT_TRUE(SQ_FAILED(sq_setparamscheck(vm.v, 2, "tz")));
    sq_settop(vm.v, 0);
    // runaway recursion is an error, not a crash
    EXPECT_FALSE(vm.run("function r(n) { return 1 + r(n + 1); } r(0);", false));
    EXPECT_FALSE(vm.lastError().empty());
    // deep native re-entry is bounded too
    EXPECT_FALSE(vm.run("local f; f = function(n) { return [1].map(@(x) f(n + 1)); }; f(0);", false));
    // the VM still works afterwards
    EXPECT_TRUE(vm.run("print(\"ok\")"));
    EXPECT_EQ(g_out, "ok");
}

TEST(SquirrelApi, BoundEnvironmentLiveness) {
    Vm vm;
    // f's environment is ::env; g has none bound.
    ASSERT_TRUE(vm.run("::env <- {}; ::f <- (function() { return 1; }).bindenv(::env); ::g <- function() {};"));
    vm.getRoot("f");
    EXPECT_TRUE(sq_isclosureenvalive(vm.v, -1));
    sq_pop(vm.v, 1);
    vm.getRoot("g");
    // A closure with no bound environment counts as alive.
    EXPECT_TRUE(sq_isclosureenvalive(vm.v, -1)); // no bound environment
    sq_pop(vm.v, 1);
    // The root slot was env's only strong reference, so deleting it frees env, and f's weak hold
    // sees that.
    ASSERT_TRUE(vm.run("delete ::env;"));
    vm.getRoot("f");
    EXPECT_FALSE(sq_isclosureenvalive(vm.v, -1));
    sq_pop(vm.v, 1);
    EXPECT_GT(sq_getstacksize(vm.v), 0);
}

// A closure holds its root table and its bound environment weakly: a table
// nothing else refers to is gone as soon as the stack lets go of it.
TEST(SquirrelApi, ClosureRootAndEnvironmentAreHeldWeakly) {
    Vm vm;
    ASSERT_TRUE(vm.run("::probe <- function() { return answer; };"));
    vm.getRoot("probe");
    // The closure's stack index, kept so later calls can point at it after pushes and pops.
    const SQInteger fn = sq_gettop(vm.v);
    sq_newtable(vm.v);
    sq_pushstring(vm.v, "answer", -1);
    sq_pushinteger(vm.v, 42);
    ASSERT_TRUE(SQ_SUCCEEDED(sq_newslot(vm.v, -3, SQFalse)));
    ASSERT_TRUE(SQ_SUCCEEDED(sq_setclosureroot(vm.v, fn))); // pops the table: its last reference
    ASSERT_TRUE(SQ_SUCCEEDED(sq_getclosureroot(vm.v, fn)));
    EXPECT_EQ(sq_gettype(vm.v, -1), OT_NULL);
    sq_pop(vm.v, 1);
    sq_pushroottable(vm.v);
    // The call fails: 'this' (the root table) has no 'answer', and the closure's own root is gone.
    EXPECT_TRUE(SQ_FAILED(sq_call(vm.v, 1, SQTrue, SQFalse))); // 'answer' is found nowhere
    EXPECT_EQ(vm.lastError(), "the index 'answer' does not exist");
    // the same for an environment bound from C
    sq_settop(vm.v, fn);
    sq_newtable(vm.v);
    ASSERT_TRUE(SQ_SUCCEEDED(sq_bindenv(vm.v, fn))); // pops the table, pushes the bound closure
    // The new table had no other reference, so the bound closure's environment is already dead.
    EXPECT_FALSE(sq_isclosureenvalive(vm.v, -1));
    sq_settop(vm.v, 0);
}

} // namespace

namespace {

// Throws a C++ exception straight out of the native.
SQInteger throwingNative(HSQUIRRELVM) { throw std::runtime_error("native failure"); }

TEST(SquirrelApi, NativeExceptionsBecomeScriptErrors) {
    Vm vm;
    sq_pushroottable(vm.v);
    sq_pushstring(vm.v, "thrower", -1);
    sq_newclosure(vm.v, throwingNative, 0);
    sq_newslot(vm.v, -3, SQFalse);
    sq_pop(vm.v, 1);
    // The exception's what() text becomes the error the script catches.
    ASSERT_TRUE(vm.run("try { thrower(); } catch (e) { print(e); }"));
    EXPECT_EQ(g_out, "native failure");
}

TEST(SquirrelApi, CloseReleasesHeldHandles) {
    g_udReleased = 0;
    {
        Vm vm;
        // An 8-byte hooked userdata; the reference below is never released by the test.
        sq_newuserdata(vm.v, 8);
        sq_setreleasehook(vm.v, -1, udHook);
        HSQOBJECT h;
        sq_getstackobj(vm.v, -1, &h);
        sq_addref(vm.v, &h);
        sq_pop(vm.v, 1);
        EXPECT_EQ(g_udReleased, 0);
    }
    // Closing the VM released the handle's object, so the hook ran with size 8.
    EXPECT_EQ(g_udReleased, 8);
}

} // namespace

namespace {

// --- null keys, failed calls and the stack ---------------------------------
void registerNative(HSQUIRRELVM v, const char* name, SQFUNCTION f, SQInteger nparams = 0, const char* mask = nullptr) {
    sq_pushroottable(v);
    sq_pushstring(v, name, -1);
    sq_newclosure(v, f, 0);
    if (mask) {
        EXPECT_TRUE(SQ_SUCCEEDED(sq_setparamscheck(v, nparams, mask))) << mask;
    }
    sq_newslot(v, -3, SQFalse);
    sq_pop(v, 1);
}

TEST(SquirrelApi, NullIsNeverAKey) {
    Vm vm;
    ASSERT_TRUE(vm.run("class K { x = 1; } ::cls <- K; ::inst <- K(); ::tab <- { a = 1 }; ::arr <- [1, 2];"));
    for (const char* name : {"tab", "arr", "cls", "inst"}) {
        vm.getRoot(name);
        // The stack height with only the container on it, which each failure must restore.
        SQInteger top = sq_gettop(vm.v);
        sq_pushnull(vm.v);
        EXPECT_TRUE(SQ_FAILED(sq_get(vm.v, -2))) << name;
        EXPECT_EQ(vm.lastError(), "the index 'null' does not exist") << name;
        // The null key is popped, so the stack is back to the container.
        EXPECT_EQ(sq_gettop(vm.v), top) << name;
        // Arrays are left out of the sq_rawget checks.
        if (std::string(name) != "arr") {
            sq_pushnull(vm.v);
            EXPECT_TRUE(SQ_FAILED(sq_rawget(vm.v, -2))) << name;
            EXPECT_EQ(vm.lastError(), "the index doesn't exist") << name;
            EXPECT_EQ(sq_gettop(vm.v), top) << name;
        }
        sq_settop(vm.v, 0);
    }
    // a write with a null key fails too, and leaves the key and the value behind
    vm.getRoot("tab");
    sq_pushnull(vm.v);
    sq_pushinteger(vm.v, 5);
    // The target at -3 is the table, under the null key and the value 5.
    EXPECT_TRUE(SQ_FAILED(sq_set(vm.v, -3)));
    EXPECT_EQ(vm.lastError(), "the index 'null' does not exist");
    // Unlike sq_get, a failing sq_set leaves the table, key and value, 3 in all.
    EXPECT_EQ(sq_gettop(vm.v), 3);
    sq_settop(vm.v, 0);
    ASSERT_TRUE(vm.run("print((null in ::tab) + \" \" + ::tab.rawin(null) + \" \" + (null in ::inst) + \" \" +"
                       " (null in ::cls) + \" \" + (null in {}) + \" \" + ({}).rawin(null) + \" \" + (null in [1]))"));
    // The in operator and rawin answer false for a null key in tables, instances, classes and
    // arrays alike.
    EXPECT_EQ(g_out, "false false false false false false false");
    for (const char* src : {"return ::cls[null]", "return ::inst[null]", "return ::tab[null]", "return ::arr[null]"}) {
        EXPECT_FALSE(vm.run(src, false)) << src;
        EXPECT_EQ(vm.lastError(), "the index 'null' does not exist") << src;
    }
}

TEST(SquirrelApi, FailedCallsLeaveTheStackAsDocumented) {
    Vm vm;
    ASSERT_TRUE(vm.run("class K { x = 1; } ::inst <- K();"));
    // sq_set of a missing key: key and value stay
    sq_newtable(vm.v);
    sq_pushstring(vm.v, "missing", -1);
    sq_pushinteger(vm.v, 1);
    // sq_set only changes existing slots, so a missing key fails and both key and value stay.
    EXPECT_TRUE(SQ_FAILED(sq_set(vm.v, 1)));
    EXPECT_EQ(sq_gettop(vm.v), 3);
    sq_settop(vm.v, 0);
    // a failed sq_rawset: a missing member or index leaves key and value; a null key
    // or a type without slots pops them
    struct RawsetCase {
        const char* container;  // a root name, or null for the integer 7
        bool nullkey;
        SQInteger top;
    } rawsets[] = {{"inst", false, 3}, {"arr", false, 3}, {nullptr, false, 1}, {"tab", true, 1}, {"inst", true, 1}};
    ASSERT_TRUE(vm.run("::arr <- [1, 2]; ::tab <- {};"));
    for (const RawsetCase& c : rawsets) {
        // The stack is empty at the start of each case, so the container lands at index 1, where
        // sq_rawset is pointed.
        if (c.container) vm.getRoot(c.container);
        else sq_pushinteger(vm.v, 7);
        if (c.nullkey) sq_pushnull(vm.v);
        else if (c.container && std::string(c.container) == "arr") sq_pushinteger(vm.v, 5);
        else sq_pushstring(vm.v, "y", -1);
        sq_pushinteger(vm.v, 2);
        EXPECT_TRUE(SQ_FAILED(sq_rawset(vm.v, 1))) << (c.container ? c.container : "7");
        EXPECT_EQ(sq_gettop(vm.v), c.top) << (c.container ? c.container : "7") << (c.nullkey ? " null key" : "");
        sq_settop(vm.v, 0);
    }
    // sq_arrayinsert out of range: the value is popped
    sq_newarray(vm.v, 0);
    sq_pushinteger(vm.v, 9);
    // Index 5 is past the end of the empty array; the value is still popped.
    EXPECT_TRUE(SQ_FAILED(sq_arrayinsert(vm.v, 1, 5)));
    EXPECT_EQ(sq_gettop(vm.v), 1);
    sq_pushinteger(vm.v, 9);
    // Index 0 of an empty array is a valid place to insert.
    EXPECT_TRUE(SQ_SUCCEEDED(sq_arrayinsert(vm.v, 1, 0)));
    EXPECT_EQ(sq_gettop(vm.v), 1);
    EXPECT_EQ(sq_getsize(vm.v, 1), 1);
}

TEST(SquirrelApi, TypemasksTakeADotAnywhere) {
    struct Case {
        const char* mask;
        const char* call;
        // The expected error text for a call the mask refuses.
        const char* error; // nullptr: the call succeeds
    };
    const Case cases[] = {
        {".", "f()", nullptr},
        {"x.", "f(1)", "parameter 0 has an invalid type 'table' ; expected: 'instance'"},
        {"..", "f(\"any\")", nullptr},
        {".n.", "f(1, [])", nullptr},
        {".n.", "f(\"s\", 1)", "parameter 1 has an invalid type 'string' ; expected: 'integer|float'"},
        {". ", "f(null)", nullptr},
        {". s", "f(2)", "parameter 1 has an invalid type 'integer' ; expected: 'string'"},
    };
    for (const Case& c : cases) {
        Vm vm;
        // -1 is passed as the parameter count together with each mask.
        registerNative(vm.v, "f", countArgs, -1, c.mask);
        // raise is SQFalse so the test reads the error from lastError() instead.
        bool ok = vm.run((std::string("return ") + c.call).c_str(), false);
        EXPECT_EQ(ok, c.error == nullptr) << c.mask << " " << c.call;
        if (c.error) {
            EXPECT_EQ(vm.lastError(), c.error) << c.mask;
        }
    }
    Vm vm;
    sq_newclosure(vm.v, countArgs, 0);
    // A trailing '|' leaves the mask incomplete and is refused with this text.
    EXPECT_TRUE(SQ_FAILED(sq_setparamscheck(vm.v, -1, "n|")));
    EXPECT_EQ(vm.lastError(), "invalid typemask");
    EXPECT_TRUE(SQ_FAILED(sq_setparamscheck(vm.v, -1, "q")));
}

// The pointer and size each class release hook call received.
std::vector<std::pair<SQUserPointer, SQInteger>> g_classHooks;
SQInteger classHook(SQUserPointer p, SQInteger size) {
    g_classHooks.emplace_back(p, size);
    return 1;
}

TEST(SquirrelApi, AClassReleaseHookRunsOnceForTheClass) {
    g_classHooks.clear();
    static int tag = 0;
    {
        Vm vm;
        ASSERT_TRUE(vm.run("class Hooked { x = 1; } ::Hooked <- Hooked;"));
        vm.getRoot("Hooked");
        // The tag address is what the class hook receives, as 1426 checks.
        sq_settypetag(vm.v, -1, &tag);
        sq_setreleasehook(vm.v, -1, classHook);
        sq_pop(vm.v, 1);
        // Instances of the class and of a subclass come and go without the class hook running.
        ASSERT_TRUE(vm.run("local a = Hooked(), b = Hooked(); a = null; b = null; class Sub extends Hooked {} Sub();"));
        EXPECT_TRUE(g_classHooks.empty()); // instances and subclasses do not run it
        // Sub holds Hooked as its base, so both are deleted before collecting.
        ASSERT_TRUE(vm.run("delete ::Sub; delete ::Hooked; collectgarbage();"));
        ASSERT_EQ(g_classHooks.size(), 1u);
        EXPECT_EQ(g_classHooks[0].first, &tag);
        // A class hook is called with size 0.
        EXPECT_EQ(g_classHooks[0].second, 0);
    }
    // Closing the VM does not run the hook a second time.
    EXPECT_EQ(g_classHooks.size(), 1u);
}

SQInteger makePointer(HSQUIRRELVM v) {
    // Only the address of g_out is pushed, never read through; any address would serve.
    sq_pushuserpointer(v, &g_out);
    return 1;
}

TEST(SquirrelApi, AUserPointerIsUserdataToScripts) {
    Vm vm;
    registerNative(vm.v, "ptr", makePointer);
    registerNative(vm.v, "wantsInt", countArgs, 2, ".i");
    ASSERT_TRUE(vm.run("print(typeof ptr())"));
    EXPECT_EQ(g_out, "userdata");
    EXPECT_FALSE(vm.run("wantsInt(ptr())", false));
    // The parameter check names the user pointer 'userdata' too.
    EXPECT_EQ(vm.lastError(), "parameter 1 has an invalid type 'userdata' ; expected: 'integer'");
}

std::vector<std::string> g_frames;
SQInteger recordFrames(HSQUIRRELVM v) {
    g_frames.clear();
    SQStackInfos si;
    // Names from level 0 (the native) outward; the loop ends at the first level sq_stackinfos
    // cannot give.
    for (SQInteger level = 0; SQ_SUCCEEDED(sq_stackinfos(v, level, &si)); level++) g_frames.push_back(si.funcname);
    return 0;
}
SQInteger g_infoLine = -1;
// Level 1 is the script function that called this native; its line is stored, or -1 if the info
// cannot be had.
SQInteger recordCallerInfo(HSQUIRRELVM v) {
    SQFunctionInfo fi;
    g_infoLine = SQ_SUCCEEDED(sq_getfunctioninfo(v, 1, &fi)) ? fi.line : -1;
    return 0;
}

TEST(SquirrelApi, TopLevelReturnOfACallKeepsTheMainFrame) {
    Vm vm;
    registerNative(vm.v, "frames", recordFrames);
    // registerNative gives the closure no name, which is why level 0 reads "unknown".
    ASSERT_TRUE(vm.run("function g() { frames(); return 1; }\nreturn g();"));
    EXPECT_EQ(g_frames, (std::vector<std::string>{"unknown", "g", "main"})); // the native has no name
    // the hook hears main return last
    sq_enabledebuginfo(vm.v, SQTrue);
    g_hookEvents.clear();
    sq_setnativedebughook(vm.v, recordHook);
    ASSERT_TRUE(vm.run("function h() { return 2; }\nreturn h();"));
    sq_setnativedebughook(vm.v, nullptr);
    ASSERT_FALSE(g_hookEvents.empty());
    // The last event's type character and the last four characters of its text must give "r" and
    // "main": main's return comes last.
    EXPECT_EQ(g_hookEvents.back().substr(0, 1) + g_hookEvents.back().substr(g_hookEvents.back().size() - 4), "rmain");
}

TEST(SquirrelApi, CallEventsAndFunctionInfoLines) {
    const char* script =
        "function f() {\n"  // 1
        "\n"                 // 2
        "    info();\n"      // 3
        "    return 0;\n"    // 4
        "}\n";
    // Both settings in fresh Vms, since debug info only affects what is compiled after it is set.
    for (bool debugInfo : {false, true}) {
        Vm vm;
        registerNative(vm.v, "info", recordCallerInfo);
        sq_enabledebuginfo(vm.v, debugInfo ? SQTrue : SQFalse);
        ASSERT_TRUE(vm.run(script));
        g_hookEvents.clear();
        sq_setnativedebughook(vm.v, recordHook);
        ASSERT_TRUE(vm.run("f()"));
        sq_setnativedebughook(vm.v, nullptr);
        EXPECT_EQ(g_infoLine, 1) << debugInfo;
        if (debugInfo) {
            EXPECT_NE(std::find(g_hookEvents.begin(), g_hookEvents.end(), "c3f"), g_hookEvents.end());
        }
    }
}

} // namespace
