// Compiled closures read back: what the compiler writes loads and runs, and a
// damaged stream is refused at load or ends in a script error, never in a
// signal. Damaged streams run in a child process, so a crash fails the test
// instead of ending the test runner.
#include <gtest/gtest.h>
#include <squirrel.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../../../src/squirrel/core/sqopcodes.h"
#include "last_error.h"

namespace {

// The writer callback for sq_writeclosure: appends each chunk to the std::string passed as the
// user pointer, and returns the full count to report that everything was written.
SQInteger appendBytes(SQUserPointer user, SQUserPointer src, SQInteger count) {
    static_cast<std::string*>(user)->append(static_cast<const char*>(src), static_cast<size_t>(count));
    return count;
}

// A read cursor over a byte string for sq_readclosure. It keeps a reference, so the string must
// outlive it.
struct Reading {
    const std::string& bytes;
    size_t at = 0;
};

SQInteger readBytes(SQUserPointer user, SQUserPointer dst, SQInteger count) {
    auto* in = static_cast<Reading*>(user);
    // Refuses a non-positive count or one longer than what remains. With 10 bytes and `at` 8, a
    // request for 4 finds 2 left and returns -1, so a truncated stream fails to load instead of
    // reading past its end.
    if (count <= 0 || in->bytes.size() - in->at < static_cast<size_t>(count)) return -1;
    std::memcpy(dst, in->bytes.data() + in->at, static_cast<size_t>(count));
    in->at += static_cast<size_t>(count);
    return count;
}

// Print and error function that swallows all script output, so damaged streams leave the test log
// clean.
void quiet(HSQUIRRELVM, const SQChar*, ...) {}

// Every loop step and call asks the hook (the request stays raised): a damaged
// stream that loops without end runs out of its budget instead.
SQInt32 g_attention = 2;
// Steps left for the current call. loadAndCall sets it to 100000; the hook decrements it, and the
// call that brings it to zero throws "out of steps".
long g_budget = 0;
SQRESULT budgetHook(HSQUIRRELVM v, SQInt32) {
    return --g_budget > 0 ? SQ_OK : sq_throwerror(v, "out of steps");
}

// Owns one VM with the quiet printer and the budget hook installed. It cannot be copied, because
// the destructor closes the handle.
struct Vm {
    HSQUIRRELVM v = sq_open(1024);
    Vm() {
        sq_setprintfunc(v, quiet, quiet);
        sq_setinterrupthook(v, &g_attention, budgetHook);
    }
    ~Vm() { sq_close(v); }
    Vm(const Vm&) = delete;
    Vm& operator=(const Vm&) = delete;
    std::string lastError() { return lastErrorText(v); }
    // The stream a source compiles to.
    std::string compile(const std::string& src) {
        std::string out;
        // The stack top is saved and restored, so compiling leaves nothing on the stack whether it
        // succeeds or not.
        const SQInteger top = sq_gettop(v);
        // A failed compile returns an empty string; callers treat empty as a source with compile
        // errors.
        if (SQ_SUCCEEDED(sq_compilebuffer(v, src.data(), (SQInteger)src.size(), "test", SQFalse)))
            sq_writeclosure(v, appendBytes, &out);
        sq_settop(v, top);
        return out;
    }
    // "load error: ...", "script error: ..." or "result: <the value as text>".
    std::string loadAndCall(const std::string& bytes) {
        const SQInteger top = sq_gettop(v);
        Reading in{bytes};
        std::string outcome;
        // A refused stream stops here with the VM's error text and is never called.
        if (SQ_FAILED(sq_readclosure(v, readBytes, &in))) {
            outcome = "load error: " + lastError();
        } else {
            // The budget is reset before each call, so earlier calls on the same VM do not use up
            // the next one's steps.
            g_budget = 100000;
            sq_pushroottable(v);
            // The root table is pushed as `this`, and SQTrue asks for the return value to be left
            // on the stack for the lines below.
            if (SQ_FAILED(sq_call(v, 1, SQTrue, SQFalse))) {
                outcome = "script error: " + lastError();
            } else {
                // Turns the result into a string in place. If reading it fails, the empty default
                // below stands.
                sq_tostring(v, -1);
                const SQChar* s = "";
                sq_getstring(v, -1, &s);
                outcome = std::string("result: ") + s;
            }
        }
        // Drops the closure, its result and anything else pushed, so the VM can be reused for the
        // next stream.
        sq_settop(v, top);
        return outcome;
    }
};

// A child stuck in damaged code that loops without asking the hook dies of
// SIGALRM after this long.
constexpr unsigned kCaseSeconds = 20;

// Runs `work` in a child process; what it wrote to `out`, or how the child died.
std::string inChild(const std::function<void(int out)>& work) {
    // A pipe carries the child's text to the parent; its read end reaches end of file once every
    // write end is closed.
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    // A failed pipe returns "no pipe" above. In the child, pid is 0.
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // If the child loops without ever asking the hook, SIGALRM's default action ends it, and
        // the parent reports it as killed by a signal.
        alarm(kCaseSeconds);
        work(fds[1]);
        close(fds[1]);
        // _exit skips the exit handlers and stdio flushes inherited from the test runner, so the
        // child cannot run them a second time.
        _exit(0);
    }
    // The parent must close its copy of the write end, or the read loop below would never see end
    // of file.
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The leading newline puts the cause on a line of its own, where the random-damage parser
    // looks for it.
    if (WIFSIGNALED(status)) text += "\nkilled by signal " + std::to_string(WTERMSIG(status));
    else if (WEXITSTATUS(status) != 0) text += "\nexit status " + std::to_string(WEXITSTATUS(status));
    return text;
}

// Loops over partial writes and gives up silently on an error or a zero-byte write.
void writeAll(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// ---- the layout of a stream, for patching one field of it ----------------------

constexpr size_t kInstructionSize = 8;
// Byte offsets inside an 8-byte instruction: the opcode and a, b, c are one byte each, and d is a
// 4-byte integer starting at 4.
enum Field { kOp = 0, kA = 1, kB = 2, kC = 3, kD = 4 };

// Offsets into a stream, so a test can patch one field of one function without parsing the stream
// again.
struct FunctionLayout {
    size_t stacksize = 0;             // offset of the 8-byte stack size
    std::vector<size_t> outerIndexes;  // offsets of each outer value's source index
    // Offset of the first of the three 8-byte fields after each local variable's name; the loader
    // reports that field as the local's register.
    std::vector<size_t> localPositions;
    // Offset of the second 8-byte field of each line entry, which the loader checks against the
    // code length.
    std::vector<size_t> lineOps;
    // Offset of each default parameter's register.
    std::vector<size_t> defaultRegs;
    size_t code = 0;  // offset of the first instruction
    size_t ninstr = 0;
};

// Walks a freshly compiled stream and records offsets without checking anything. It expects the
// layout the compiler writes.
struct Layout {
    const std::string& s;
    size_t at = 0;
    // Function 0 is the main body. In kNestedSource, 1 is `mid`, and 2 is the closure it returns.
    std::vector<FunctionLayout> functions;  // in the order they appear (depth first)

    // memcpy reads from any byte offset without an alignment requirement, in host byte order.
    uint32_t u32() { uint32_t x; std::memcpy(&x, s.data() + at, 4); at += 4; return x; }
    int64_t i64() { int64_t x; std::memcpy(&x, s.data() + at, 8); at += 8; return x; }
    // Skips one tagged value. Integers and bools carry 8 bytes, floats 4, and strings an 8-byte
    // length followed by that many bytes. Other tags carry nothing after them.
    void obj() {
        switch (static_cast<SQObjectType>(u32())) {
        case OT_INTEGER: case OT_BOOL: at += 8; break;
        case OT_FLOAT: at += 4; break;
        case OT_STRING: at += static_cast<size_t>(i64()); break;
        default: break;
        }
    }
    void function() {
        functions.emplace_back();
        // The slot is reserved before any nested function is read, so a parent gets a lower index
        // than its children. It is filled by index because nested calls grow the vector and can
        // move its elements.
        const size_t me = functions.size() - 1;
        FunctionLayout f;
        u32();  // tag
        obj();  // source
        obj();  // name
        i64();  // parameters
        // The stack size's offset is taken before it is read, so the tests can overwrite it with
        // put8.
        f.stacksize = at;
        i64();
        i64();  // varparams
        i64();  // generator
        for (int64_t n = i64(); n > 0; --n) obj();  // literals
        for (int64_t n = i64(); n > 0; --n) obj();  // parameter names
        // An outer value is a name, an 8-byte type, then the source index recorded here, then one
        // more 8-byte field.
        for (int64_t n = i64(); n > 0; --n) { obj(); i64(); f.outerIndexes.push_back(at); i64(); }
        for (int64_t n = i64(); n > 0; --n) { obj(); f.localPositions.push_back(at); i64(); i64(); i64(); }
        for (int64_t n = i64(); n > 0; --n) { i64(); f.lineOps.push_back(at); i64(); }
        for (int64_t n = i64(); n > 0; --n) { f.defaultRegs.push_back(at); i64(); }
        f.ninstr = static_cast<size_t>(i64());
        f.code = at;
        // The instructions are skipped; find() reads them later through `code`.
        at += f.ninstr * kInstructionSize;
        functions[me] = f;
        // Nested functions come after the code, each read recursively.
        for (int64_t n = i64(); n > 0; --n) function();
    }
    explicit Layout(const std::string& bytes) : s(bytes) {
        at = 2 + 4 * 5;  // stream tag, head, version, three sizes
        function();
    }
    // The offset of the first instruction of function `fn` with opcode `op`
    // (and with `d` when one is given).
    size_t find(size_t fn, uint8_t op, std::optional<int32_t> d = std::nullopt) const {
        const FunctionLayout& f = functions.at(fn);
        for (size_t i = 0; i < f.ninstr; ++i) {
            // The local `at` hides the member cursor; the search reads only and leaves the walk's
            // position unchanged.
            const size_t at = f.code + i * kInstructionSize;
            int32_t value;
            std::memcpy(&value, s.data() + at + kD, 4);
            if (static_cast<uint8_t>(s[at]) == op && (!d || *d == value)) return at;
        }
        // Thrown inside a child, this goes unhandled; the child aborts, and the outcome shows a
        // signal instead of a load or script error.
        throw std::runtime_error("no opcode " + std::to_string(op) + " in function " + std::to_string(fn));
    }
};

// Overwrite one field in place, in host byte order, to match how Layout reads.
void put8(std::string& s, size_t at, int64_t value) { std::memcpy(&s[at], &value, 8); }
void put4(std::string& s, size_t at, int32_t value) { std::memcpy(&s[at], &value, 4); }


// ---- what the compiler writes reads back ---------------------------------------

// Every conformance case's compiled form passes the loader's checks: none of
// them is refused for a register, window or jump the compiler really uses.
TEST(SquirrelBytecode, EverythingTheCompilerWritesReadsBack) {
    Vm vm;
    size_t read = 0;
    // Compiles every .nut file in the conformance cases folder at the source root and reads each
    // stream back.
    for (const auto& entry : std::filesystem::directory_iterator(HARROWMERE_SOURCE_DIR "/tests/squirrel/conformance/cases")) {
        if (entry.path().extension() != ".nut") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string bytes = vm.compile(ss.str());
        // Cases that fail to compile produce no stream to read.
        if (bytes.empty()) continue;  // a case about compile errors
        Reading r{bytes};
        EXPECT_TRUE(SQ_SUCCEEDED(sq_readclosure(vm.v, readBytes, &r))) << entry.path() << ": " << vm.lastError();
        // Clears the loaded closure so the stack does not grow across cases.
        sq_settop(vm.v, 0);
        ++read;
    }
    // Expecting more than 90 streams read keeps a wrong or empty folder from passing without
    // checking anything.
    EXPECT_GT(read, 90u);
}

// ---- single damaged fields -----------------------------------------------------

struct Damage {
    const char* name;
    const char* source;
    // Gets the stream and a layout read before any change. A patch that needs two offsets finds
    // both before writing.
    std::function<void(std::string& bytes, const Layout& l)> patch;
    const char* outcome;  // the whole outcome, or its start when it ends in "..."
};

// Returns 3. It has one OP_NEWARRAY, one OP_CALL and one OP_RETURN to damage.
const char* kArraySource = "local a = [1, 2, 3]; return a.len();";
// The result is 17: s is 0+1+2+3 = 6 and t is 5+6 = 11. The literal -1000000 is distinct only so
// find() can pick its OP_LOADINT by d.
const char* kLoopSource =
    "local s = 0; for (local i = 0; i < 4; i++) s += i; local t = 0; foreach (v in [5, 6]) { t += v; local z = -1000000; }"
    " return s + t;";
// The result is 10 (7 + 3). This gives an outer value in both nested functions and a default
// parameter in `mid`.
const char* kNestedSource =
    "local x = 7; local function mid(p = 3) { return function() { return x + p; } } return mid()();";
// The result is 1. The try block does not throw, so the catch is never taken.
const char* kTrySource = "local r = 0; try { r = 1; } catch (e) { r = 2; } return r;";
// a member with attributes first, then a class with a base, then one with attributes
const char* kClassSource =
    "class B { </ note = 2 /> m = 3; function f() { return m; } } class D extends B {} class E </ tag = 1 /> {}"
    " return D().f();";

TEST(SquirrelBytecode, DamagedFieldsAreRefusedOrScriptErrors) {
    const Damage cases[] = {
        {"undamaged array", kArraySource, [](std::string&, const Layout&) {}, "result: 3"},
        // the array lands elsewhere: the appends find no array (a SIGSEGV once)
        {"array target moved into the frame", kArraySource,
         [](std::string& b, const Layout& l) { b[l.find(0, OP_NEWARRAY) + kA] = 0; },
         "script error: cannot append to a null"},
        {"array target moved out of the frame", kArraySource,
         [](std::string& b, const Layout& l) { b[l.find(0, OP_NEWARRAY) + kA] = char(200); },
         "load error: invalid or damaged bytecode: register 200 out of the stack size ..."},
        // the register's high bit counts: 130 is not 2
        {"array target at register 130", kArraySource,
         [](std::string& b, const Layout& l) { b[l.find(0, OP_NEWARRAY) + kA] = char(130); },
         "load error: invalid or damaged bytecode: register 130 out of the stack size ..."},
        {"array capacity huge", kArraySource,
         [](std::string& b, const Layout& l) { put4(b, l.find(0, OP_NEWARRAY) + kD, 0x7fffffff); },
         "load error: invalid or damaged bytecode: capacity 2147483647 at instruction ..."},
        {"call window past the frame", kArraySource,
         [](std::string& b, const Layout& l) { b[l.find(0, OP_CALL) + kC] = char(250); },
         "load error: invalid or damaged bytecode: register ..."},
        // a returned register keeps its high byte in c
        {"returned register past the frame by its high byte", kArraySource,
         [](std::string& b, const Layout& l) { b[l.find(0, OP_RETURN) + kC] = char(1); },
         "load error: invalid or damaged bytecode: register ..."},
        {"call without this", kArraySource,
         [](std::string& b, const Layout& l) { b[l.find(0, OP_CALL) + kC] = 0; },
         "load error: invalid or damaged bytecode: a call without 'this' at instruction ..."},
        {"unknown opcode", kArraySource,
         [](std::string& b, const Layout& l) { b[l.find(0, OP_NEWARRAY) + kOp] = char(OP_INCL); },
         "load error: invalid or damaged bytecode: unknown opcode 69 at instruction ..."},
        {"stack size below the parameters", kArraySource,
         [](std::string& b, const Layout& l) { put8(b, l.functions[0].stacksize, 0); },
         "load error: invalid or damaged bytecode: 2 parameters in a stack size of 0"},
        {"stack size below the registers", kArraySource,
         [](std::string& b, const Layout& l) { put8(b, l.functions[0].stacksize, 2); },
         "load error: invalid or damaged bytecode: local variable register 2 out of the stack size 2"},
        {"line info past the code", kArraySource,
         [](std::string& b, const Layout& l) { put8(b, l.functions[0].lineOps.at(0), 1 << 20); },
         "load error: invalid or damaged bytecode: line ..."},
        {"local variable out of the frame", kArraySource,
         [](std::string& b, const Layout& l) { put8(b, l.functions[0].localPositions.at(0), 300); },
         "load error: invalid or damaged bytecode: local variable register 300 out of the stack size ..."},
        {"undamaged loops", kLoopSource, [](std::string&, const Layout&) {}, "result: 17"},
        {"loop test jumping out of the code", kLoopSource,
         [](std::string& b, const Layout& l) { put4(b, l.find(0, OP_JLT) + kD, 1000); },
         "load error: invalid or damaged bytecode: jump to instruction ..."},
        {"loop test jumping back", kLoopSource,
         [](std::string& b, const Layout& l) { put4(b, l.find(0, OP_JLT) + kD, -2); },
         "load error: invalid or damaged bytecode: a compare jumping back at instruction ..."},
        // to itself: a loop with no look for a stop request
        {"loop test jumping to itself", kLoopSource,
         [](std::string& b, const Layout& l) { put4(b, l.find(0, OP_JLT) + kD, -1); },
         "load error: invalid or damaged bytecode: a compare jumping back at instruction ..."},
        {"foreach end jumping to itself", kLoopSource,
         [](std::string& b, const Layout& l) { put4(b, l.find(0, OP_FOREACH) + kD, -1); },
         "load error: invalid or damaged bytecode: a foreach jumping back at instruction ..."},
        {"plain jump out of the code", kLoopSource,
         [](std::string& b, const Layout& l) { put4(b, l.find(0, OP_JMP) + kD, -1000); },
         "load error: invalid or damaged bytecode: jump to instruction ..."},
        {"foreach registers past the frame", kLoopSource,
         [](std::string& b, const Layout& l) { b[l.find(0, OP_FOREACH) + kB] = char(254); },
         "load error: invalid or damaged bytecode: register 256 out of the stack size ..."},
        {"nulls past the frame", kLoopSource,
         [](std::string& b, const Layout& l) { put4(b, l.find(0, OP_LOADNULLS) + kD, 300); },
         "load error: invalid or damaged bytecode: register ..."},
        {"literal out of the table", kLoopSource,
         [](std::string& b, const Layout& l) { b[l.find(0, OP_LOADINT, -1000000) + kOp] = char(OP_LOAD); },
         "load error: invalid or damaged bytecode: literal ..."},
        // the body's constant lands in the loop's iterator: an index below zero ends the loop
        {"foreach iterator below zero", kLoopSource,
         [](std::string& b, const Layout& l) {
             // Both offsets are found before writing, while the stream is still as compiled.
             const size_t loop = l.find(0, OP_FOREACH);
             const size_t z = l.find(0, OP_LOADINT, -1000000);
             // Puts the body's constant in the register two past the foreach's b. The test expects
             // it to stop the loop after the first element, giving 6 + 5 = 11.
             b[z + kA] = char(static_cast<uint8_t>(b[loop + kB]) + 2);
         },
         "result: 11"},
        {"undamaged closures", kNestedSource, [](std::string&, const Layout&) {}, "result: 10"},
        {"function index out of the table", kNestedSource,
         [](std::string& b, const Layout& l) { put4(b, l.find(0, OP_CLOSURE) + kD, 5); },
         "load error: invalid or damaged bytecode: function 5 out of 1 at instruction ..."},
        {"outer value of the enclosing function out of its list", kNestedSource,
         [](std::string& b, const Layout& l) { put8(b, l.functions.at(2).outerIndexes.at(0), 5); },
         "load error: invalid or damaged bytecode: outer value 5 out of the enclosing function's 1"},
        {"outer value register out of the enclosing frame", kNestedSource,
         [](std::string& b, const Layout& l) { put8(b, l.functions.at(1).outerIndexes.at(0), 300); },
         "load error: invalid or damaged bytecode: outer value register 300 out of the enclosing stack size ..."},
        {"default value register out of the enclosing frame", kNestedSource,
         [](std::string& b, const Layout& l) { put8(b, l.functions.at(1).defaultRegs.at(0), 200); },
         "load error: invalid or damaged bytecode: default value register 200 out of the enclosing stack size ..."},
        {"undamaged try", kTrySource, [](std::string&, const Layout&) {}, "result: 1"},
        {"try catching at itself", kTrySource,
         [](std::string& b, const Layout& l) { put4(b, l.find(0, OP_PUSHTRAP) + kD, -1); },
         "load error: invalid or damaged bytecode: a try jumping back at instruction ..."},
        // a catch before its try: not a plain jump back
        {"try catching before itself", kTrySource,
         [](std::string& b, const Layout& l) { put4(b, l.find(0, OP_PUSHTRAP) + kD, -2); },
         "load error: invalid or damaged bytecode: a try jumping back at instruction ..."},
        // inside the try block the error it raises is caught there
        {"more traps popped than pushed, in the try", kTrySource,
         [](std::string& b, const Layout& l) { put4(b, l.find(0, OP_POPTRAP) + kD, 3); }, "result: 2"},
        {"one trap too many popped, in the try", kTrySource,
         [](std::string& b, const Layout& l) { put4(b, l.find(0, OP_POPTRAP) + kD, 2); }, "result: 2"},
        {"one trap popped where none was pushed", kTrySource,
         [](std::string& b, const Layout& l) {
             // Turns the PUSHTRAP into a pop of one trap. The loader accepts this, and the VM
             // raises a script error when it runs with no trap pushed.
             const size_t at = l.find(0, OP_PUSHTRAP);
             b[at + kOp] = char(OP_POPTRAP);
             put4(b, at + kD, 1);
         },
         "script error: invalid or damaged bytecode: 1 traps popped where 0 were pushed"},
        {"undamaged classes", kClassSource, [](std::string&, const Layout&) {}, "result: 3"},
        {"member attributes past the frame", kClassSource,
         [](std::string& b, const Layout& l) { put4(b, l.find(0, OP_NEWSLOTA) + kD, 0x100 | 255); },
         "load error: invalid or damaged bytecode: register 255 out of the stack size ..."},
        {"base class past the frame", kClassSource,
         [](std::string& b, const Layout& l) { b[l.find(0, OP_NEWCLASS, 1) + kB] = char(255); },
         "load error: invalid or damaged bytecode: register 255 out of the stack size ..."},
        {"class attributes past the frame", kClassSource,
         [](std::string& b, const Layout& l) { b[l.find(0, OP_NEWCLASS, 2) + kC] = char(255); },
         "load error: invalid or damaged bytecode: register 255 out of the stack size ..."},
        {"more traps popped than pushed", kTrySource,
         [](std::string& b, const Layout& l) { b[l.find(0, OP_PUSHTRAP) + kOp] = char(OP_POPTRAP); },
         "script error: invalid or damaged bytecode: ..."},
    };
    // Each case runs in its own child: compile, patch, load and call, then write the outcome. A
    // crash becomes text instead of ending the runner.
    for (const Damage& c : cases) {
        const std::string got = inChild([&](int out) {
            Vm vm;
            std::string bytes = vm.compile(c.source);
            c.patch(bytes, Layout(bytes));
            writeAll(out, vm.loadAndCall(bytes));
        });
        const std::string want = c.outcome;
        // An outcome ending in "..." matches by prefix. "load error: ... register ..." compares
        // only the text before its last three characters.
        if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0)
            EXPECT_EQ(got.substr(0, want.size() - 3), want.substr(0, want.size() - 3)) << c.name << ": " << got;
        else
            EXPECT_EQ(got, want) << c.name;
    }
}

// Operations naming three registers, in a small frame.
const char* kThreeRegisterSource =
    "local t = {a = 1}, k = \"a\", x = 6, y = 2, C = class {}, o = C(), r = [];"
    "r.append(t[k]); t[k] = x; t[y] <- y; r.append(delete t[k]);"
    "r.append(x + y); r.append(x - y); r.append(x * y); r.append(x / y); r.append(x % y);"
    "r.append(x & y); r.append(x | y); r.append(x ^ y); r.append(x << y); r.append(x >> y); r.append(x >>> y);"
    "r.append(x == y); r.append(x != y); r.append(x < y); r.append(x <= y); r.append(x > y); r.append(x >= y);"
    "r.append(x <=> y); r.append(o instanceof C); r.append(k in t);"
    "return r.len();";

// Each register of each such operation moved past the frame is refused when
// the stream loads: run, it would read or write outside the frame. Every bit
// of the register counts (130 is not 2).
TEST(SquirrelBytecode, ThreeRegisterOperationsOutOfTheFrameAreRefused) {
    // The 24 opcodes that name three registers. The first instruction of each in the main function
    // gets a damaged register.
    const uint8_t ops[] = {OP_GET, OP_SET, OP_NEWSLOT, OP_DELETE, OP_ADD, OP_SUB, OP_MUL, OP_DIV, OP_MOD,
                           OP_BAND, OP_BOR, OP_BXOR, OP_SHL, OP_SHR, OP_USHR, OP_EQ, OP_NE, OP_LT, OP_LE,
                           OP_GT, OP_GE, OP_CMP3, OP_INSTANCEOF, OP_IN};
    {
        Vm vm;
        // Checked once undamaged: the script makes 22 appends, so each opcode is present and runs.
        ASSERT_EQ(vm.loadAndCall(vm.compile(kThreeRegisterSource)), "result: 22");
    }
    for (const uint8_t op : ops) {
        for (const Field field : {kA, kB, kC}) {
            // 255 is past the frame outright. 130 has its high bit set; if only the low 7 bits
            // were checked, it would look like 2.
            for (const int reg : {255, 130}) {
                const std::string got = inChild([&](int out) {
                    Vm vm;
                    std::string bytes = vm.compile(kThreeRegisterSource);
                    // One byte is overwritten: a, b or c of the first instruction with that
                    // opcode.
                    bytes[Layout(bytes).find(0, op) + field] = char(reg);
                    writeAll(out, vm.loadAndCall(bytes));
                });
                const std::string want =
                    "load error: invalid or damaged bytecode: register " + std::to_string(reg) + " out of the stack size";
                // rfind with position 0 tests that the outcome starts with the expected text.
                EXPECT_EQ(got.rfind(want, 0), 0u) << "opcode " << int(op) << ", field " << int(field) << ": " << got;
            }
        }
    }
}

// ---- random damage ----------------------------------------------------------------

// About 8 KiB of bytecode that runs most of the instruction set.
const char* kWideSource = R"(
class Base { v = 1; static count = 0; constructor(x) { v = x; } function get() { return v; } function _add(o) { return Base(v + o.v); } }
class Derived extends Base { w = 2; function get() { return base.get() * 10 + w; } }
function gen(n) { for (local i = 0; i < n; i++) yield i * 2; return -1; }
function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }
function vargs(...) { local s = 0; foreach (v in vargv) s += v; return s; }
local function defaults(a, b = 5, c = "x") { return a + b + c; }
local t = {a = 1, b = [1, 2.5, "s", null, true], c = {d = 4}};
local total = 0;
foreach (k, v in t) total += typeof v == "integer" ? v : 1;
foreach (i, v in t.b) if (v != null && typeof v != "string") total += i;
foreach (v in gen(4)) total += v;
local d = Derived(3);
total += d.get() + (d instanceof Base ? 1 : 0) + ("a" in t ? 1 : 0);
total += (Base(2) + Base(5)).v;
local arr = [];
for (local i = 0; i < 20; i++) { arr.append(i * i % 7); arr.push(i & 3 | 1 ^ 2); }
arr.sort(@(a, b) a <=> b);
local s = "";
foreach (x in arr.slice(0, 5)) s += x.tostring();
local caught = "";
try { throw "boom"; } catch (e) { caught = e; }
try { local z = null; z.f(); } catch (e) { caught += "!"; }
local f = 1.5; f *= 2; f /= 3; f -= 0.25;
local i = 17; i %= 5; i = i << 2; i = i >> 1; i = i >>> 1; i = -i; i = ~i;
delete t.a;
local c = clone t;
c.e <- 6;
local outer = 3;
local fn = function(p) { return p + outer; };
local g = gen(2);
local r1 = resume g, r2 = resume g;
local w = 0;
do { w++; } while (w < 3);
while (w < 6) { w += 2; if (w == 5) break; else continue; }
switch (w) { case 6: w = 60; break; case 7: w = 70; break; default: w = 0; }
local lam = @(x) x * 2;
return total + fib(10) + vargs(1, 2, 3) + defaults(1) + s + caught + f + i + c.len() + fn(1) + r1 + r2 + w + lam(4) + (1 <=> 2) + (!false).tostring();
)";

// Changes 1 to 8 random bytes of the stream, 32,000 times (such changes once
// crashed the VM about once in 4,000): every outcome is a load error, a script
// error or a result. One child runs a batch of damaged
// streams; when it dies the parent records the case and starts the next child
// after it.
TEST(SquirrelBytecode, RandomlyDamagedStreamsNeverCrash) {
    std::string clean;
    {
        Vm vm;
        clean = vm.compile(kWideSource);
        // Over 3000 bytes, so random positions land across all sections of the stream.
        ASSERT_GT(clean.size(), 3000u);
        // The undamaged stream must load and run to a result; otherwise the outcome counts below
        // would mean nothing.
        ASSERT_EQ(vm.loadAndCall(clean).rfind("result: ", 0), 0u) << vm.loadAndCall(clean);
    }
    constexpr int kCases = 32000;
    std::vector<std::string> crashes;
    // Counts of the three accepted kinds of outcome, one per case run.
    int outcomes[3] = {0, 0, 0};  // load error, script error, result
    // Each child takes cases from `next` to the end. After a death, the next child resumes just
    // past the case that killed it.
    for (int next = 0; next < kCases;) {
        const std::string got = inChild([&](int out) {
            Vm vm;
            for (int n = next; n < kCases; ++n) {
                // Seeded by the case number, so case n gets the same damage in whichever child
                // runs it.
                std::mt19937 rng(static_cast<uint32_t>(n));
                std::string bytes = clean;
                // Between 1 and 8 changes. Each writes the generator's low byte at a random
                // position, and may leave a byte unchanged.
                const int changes = 1 + static_cast<int>(rng() % 8);
                for (int k = 0; k < changes; ++k) bytes[rng() % bytes.size()] = static_cast<char>(rng());
                // the case's number first, so a death names it
                writeAll(out, std::to_string(n) + " ");
                // The alarm is re-armed for each case, so the limit applies per stream, not to the
                // whole batch.
                alarm(kCaseSeconds);
                const std::string outcome = vm.loadAndCall(bytes);
                // One letter per case: L for load error, S for script error, R for result.
                writeAll(out, outcome.rfind("load error: ", 0) == 0 ? "L\n" : outcome.rfind("script error: ", 0) == 0 ? "S\n" : "R\n");
            }
        });
        std::istringstream lines(got);
        std::string line;
        // If the child dies before writing anything, the crash is pinned on `next` itself.
        int last = next - 1;
        bool died = false;
        while (std::getline(lines, line)) {
            int n = 0;
            char kind = 0;
            // A death line comes after the number of the case that was running. For example, "5000
            // " followed by "killed by signal 11" gives last 4999 and the record "case 5000".
            if (line.rfind("killed by", 0) == 0 || line.rfind("exit status", 0) == 0) {
                died = true;
                crashes.push_back("case " + std::to_string(last + 1) + ": " + line);
                continue;
            }
            // A number followed by a letter is a finished case, counted by its kind.
            if (std::sscanf(line.c_str(), "%d %c", &n, &kind) == 2) {
                last = n;
                outcomes[kind == 'L' ? 0 : kind == 'S' ? 1 : 2]++;
            } else if (std::sscanf(line.c_str(), "%d", &n) == 1) {
                // A number with no letter is a case that started but never finished, so the crash
                // that follows belongs to it.
                last = n - 1;  // the case that was running
            }
        }
        // After a death, the next batch starts at last + 2, skipping the crashed case (5000 gives
        // 5001). Without a death, all cases are done.
        next = died ? last + 2 : kCases;
        ASSERT_LT(crashes.size(), 20u) << "stopping after 20 crashes, first: " << crashes.front();
    }
    EXPECT_TRUE(crashes.empty()) << crashes.size() << " crashes, first: " << crashes.front();
    // Each kind of outcome must occur at least once, so the damage reaches the loader, the
    // runtime, and also code that still completes.
    EXPECT_GT(outcomes[0], 0);
    EXPECT_GT(outcomes[1], 0);
    EXPECT_GT(outcomes[2], 0);
}

}  // namespace
