// A VM with the standard libraries, for running short scripts in tests.
#pragma once

#include <squirrel.h>
#include <sqstdaux.h>
#include <sqstdblob.h>
#include <sqstdio.h>
#include <sqstdmath.h>
#include <sqstdstring.h>
#include <sqstdsystem.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>

class ScriptVm {
public:
    ScriptVm()
    {
        m_vm = sq_open(1024);
        sq_setforeignptr(m_vm, this);
        sq_setprintfunc(m_vm, &ScriptVm::printOut, &ScriptVm::printErr);
        sq_pushroottable(m_vm);
        sqstd_register_bloblib(m_vm);
        sqstd_register_iolib(m_vm);
        sqstd_register_systemlib(m_vm);
        sqstd_register_mathlib(m_vm);
        sqstd_register_stringlib(m_vm);
        sq_pop(m_vm, 1);
    }
    ~ScriptVm() { sq_close(m_vm); }
    ScriptVm(const ScriptVm&) = delete;
    ScriptVm& operator=(const ScriptVm&) = delete;

    HSQUIRRELVM vm() const { return m_vm; }
    std::string& out() { return m_out; }
    std::string& err() { return m_err; }

    // Compiles and runs `code` with the root table as `this`. Gives the result as
    // tostring() does, "error: <text>" for a runtime error, "compile error: <text>"
    // when it does not compile. The stack is left as it was.
    // With `report`, an error that leaves the script is reported through the
    // VM's error handler (sqstd_seterrorhandlers: into err()).
    std::string run(const std::string& code, bool report = false)
    {
        SQInteger top = sq_gettop(m_vm);
        std::string result;
        if (SQ_FAILED(sq_compilebuffer(m_vm, code.c_str(), (SQInteger)code.size(), "test", SQFalse))) {
            result = "compile error: " + lastError();
        } else {
            sq_pushroottable(m_vm);
            if (SQ_FAILED(sq_call(m_vm, 1, SQTrue, report ? SQTrue : SQFalse))) {
                result = "error: " + lastError();
            } else {
                result = toString(-1);
            }
        }
        sq_settop(m_vm, top);
        return result;
    }

    // Makes the value on top of the stack the root-table slot `name` and pops it.
    void setGlobal(const char* name)
    {
        sq_pushroottable(m_vm);
        sq_pushstring(m_vm, name, -1);
        sq_push(m_vm, -3);
        sq_newslot(m_vm, -3, SQFalse);
        sq_pop(m_vm, 2);
    }

    // The value at idx as tostring() gives it (binary-safe).
    std::string toString(SQInteger idx)
    {
        std::string s;
        if (SQ_SUCCEEDED(sq_tostring(m_vm, idx))) {
            const SQChar* text = nullptr;
            sq_getstring(m_vm, -1, &text);
            s.assign(text, (size_t)sq_getsize(m_vm, -1));
            sq_pop(m_vm, 1);
        }
        return s;
    }

private:
    std::string lastError()
    {
        sq_getlasterror(m_vm);
        std::string s = sq_gettype(m_vm, -1) == OT_STRING ? toString(-1) : std::string("(not a string)");
        sq_pop(m_vm, 1);
        return s;
    }

    static void append(HSQUIRRELVM v, std::string ScriptVm::*target, const SQChar* fmt, va_list args)
    {
        auto* self = static_cast<ScriptVm*>(sq_getforeignptr(v));
        va_list again;
        va_copy(again, args);
        const int n = vsnprintf(nullptr, 0, fmt, args);
        if (self && n > 0) {
            std::string text((size_t)n + 1, '\0');
            vsnprintf(text.data(), text.size(), fmt, again);
            (self->*target).append(text.data(), (size_t)n);
        }
        va_end(again);
    }
    static void printOut(HSQUIRRELVM v, const SQChar* fmt, ...)
    {
        va_list args;
        va_start(args, fmt);
        append(v, &ScriptVm::m_out, fmt, args);
        va_end(args);
    }
    static void printErr(HSQUIRRELVM v, const SQChar* fmt, ...)
    {
        va_list args;
        va_start(args, fmt);
        append(v, &ScriptVm::m_err, fmt, args);
        va_end(args);
    }

    HSQUIRRELVM m_vm;
    std::string m_out;
    std::string m_err;
};

// A stop request that only native functions see: the hook lets script code go
// on and fails the innermost native with "stopped inside <its name>", so that a
// request made just before a call is still pending when the native looks at it.
inline SQInt32 g_stopRequest = 0;

inline SQRESULT stopInsideNatives(HSQUIRRELVM v, SQInt32)
{
    SQStackInfos si;
    if (SQ_FAILED(sq_stackinfos(v, 0, &si)) || si.line != -1)
        return SQ_OK;
    return sq_throwerror(v, (std::string("stopped inside ") + (si.funcname ? si.funcname : "?")).c_str());
}

// Gives the VM that hook and the global function requestStop(), which makes
// the request; clears any request left over.
inline void armStopInsideNatives(ScriptVm& vm)
{
    g_stopRequest = 0;
    sq_setinterrupthook(vm.vm(), &g_stopRequest, stopInsideNatives);
    sq_newclosure(
        vm.vm(),
        [](HSQUIRRELVM) -> SQInteger {
            __atomic_store_n(&g_stopRequest, 1, __ATOMIC_RELAXED);
            return 0;
        },
        0);
    vm.setGlobal("requestStop");
}

// One script and the result it must give.
struct ScriptCase {
    const char* code;
    const char* expected;
};

// Runs every case and expects its result.
template <size_t N>
void expectResults(ScriptVm& vm, const ScriptCase (&cases)[N])
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(vm.run(c.code), c.expected);
    }
}

// expectResults for a VM armed with armStopInsideNatives: each case starts
// without a request, and none is left after the last.
template <size_t N>
void expectResultsAfterStops(ScriptVm& vm, const ScriptCase (&cases)[N])
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        g_stopRequest = 0;
        EXPECT_EQ(vm.run(c.code), c.expected);
    }
    g_stopRequest = 0;
}
