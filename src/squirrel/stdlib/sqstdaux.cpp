// Call-stack report and the standard error handlers.
#include <sqstdaux.h>

#include "sqstdinternal.h"

#include <stdarg.h>
#include <stdio.h>

#include <string>

namespace {

// Locals are printed for this many frames, counted from the reporting native.
constexpr SQInteger kLocalsLevels = 10;

// A string of a report is printed up to this many bytes, then how many were
// left out: a huge local would flood the console and hold up the exit.
constexpr SQInteger kReportStringBytes = 4096;

// Prints the string at idx as `before` "<text>" `after`, up to the bound.
void printBounded(HSQUIRRELVM v, SQPRINTFUNCTION pf, SQInteger idx, const SQChar* before, const SQChar* after)
{
    // If the value at idx is not a string, s and n keep these defaults and only the markers are
    // printed.
    const SQChar* s = "";
    SQInteger n = 0;
    sq_getstringandsize(v, idx, &s, &n);
    if (n <= kReportStringBytes) {
        pf(v, "%s%s%s", before, s, after);
        return;
    }
    // For a 5000-byte string this prints the first 4096 bytes, then "... (904 more bytes)"; the
    // precision of %.*s must be an int, hence the cast.
    pf(v, "%s%.*s... (%lld more bytes)%s", before, (int)kReportStringBytes, s, (long long)(n - kReportStringBytes), after);
}

void printLocal(HSQUIRRELVM v, SQPRINTFUNCTION pf, const SQChar* name)
{
    // Only the top of the stack is read: the caller pushes the local's value there and pops it
    // afterwards.
    switch (sq_gettype(v, -1)) {
    case OT_NULL: pf(v, "[%s] NULL\n", name); break;
    case OT_INTEGER: {
        SQInteger i = 0;
        sq_getinteger(v, -1, &i);
        pf(v, "[%s] %lld\n", name, (long long)i);
        break;
    }
    case OT_FLOAT: {
        SQFloat f = 0;
        sq_getfloat(v, -1, &f);
        pf(v, "[%s] %.14g\n", name, (double)f);
        break;
    }
    case OT_USERPOINTER: pf(v, "[%s] USERPOINTER\n", name); break;
    case OT_STRING: {
        std::string before = std::string("[") + name + "] \"";
        printBounded(v, pf, -1, before.c_str(), "\"\n");
        break;
    }
    case OT_TABLE: pf(v, "[%s] TABLE\n", name); break;
    case OT_ARRAY: pf(v, "[%s] ARRAY\n", name); break;
    case OT_CLOSURE: pf(v, "[%s] CLOSURE\n", name); break;
    case OT_NATIVECLOSURE: pf(v, "[%s] NATIVECLOSURE\n", name); break;
    case OT_GENERATOR: pf(v, "[%s] GENERATOR\n", name); break;
    case OT_USERDATA: pf(v, "[%s] USERDATA\n", name); break;
    case OT_THREAD: pf(v, "[%s] THREAD\n", name); break;
    case OT_CLASS: pf(v, "[%s] CLASS\n", name); break;
    case OT_INSTANCE: pf(v, "[%s] INSTANCE\n", name); break;
    case OT_WEAKREF: pf(v, "[%s] WEAKREF\n", name); break;
    case OT_BOOL: {
        SQBool b = SQFalse;
        sq_getbool(v, -1, &b);
        pf(v, "[%s] %s\n", name, b ? "true" : "false");
        break;
    }
    default: pf(v, "[%s] UNKNOWN\n", name); break;
    }
}

// Runs as the VM's error handler, so index 1 is the handler's own `this` and index 2 is the thrown
// error object; a non-string error prints as [unknown].
SQInteger auxPrintError(HSQUIRRELVM v)
{
    SQPRINTFUNCTION pf = sq_geterrorfunc(v);
    if (pf && sq_gettop(v) >= 1) {
        if (sq_gettype(v, 2) == OT_STRING)
            printBounded(v, pf, 2, "\nAN ERROR HAS OCCURRED [", "]\n");
        else
            pf(v, "\nAN ERROR HAS OCCURRED [unknown]\n");
        sqstd_printcallstack(v);
    }
    return 0;
}

// Installed as the compiler error handler; it stays silent when the VM has no error function.
void auxCompilerError(HSQUIRRELVM v, const SQChar* desc, const SQChar* source, SQInteger line, SQInteger column)
{
    SQPRINTFUNCTION pf = sq_geterrorfunc(v);
    if (pf)
        pf(v, "%s line = (%lld) column = (%lld) : error %s\n", source, (long long)line, (long long)column, desc);
}

} // namespace

extern "C" {

// Makes two passes: function, source and line for each frame from level 1 until sq_stackinfos
// fails, then the locals of the first kLocalsLevels levels.
void sqstd_printcallstack(HSQUIRRELVM v)
{
    SQPRINTFUNCTION pf = sq_geterrorfunc(v);
    if (!pf)
        return;
    SQStackInfos si;
    pf(v, "\nCALLSTACK\n");
    // Level 0 is the native that asked for the report.
    for (SQInteger level = 1; SQ_SUCCEEDED(sq_stackinfos(v, level, &si)); ++level) {
        const SQChar* fn = si.funcname ? si.funcname : "unknown";
        const SQChar* src = si.source ? si.source : "unknown";
        pf(v, "*FUNCTION [%s()] %s line [%lld]\n", fn, src, (long long)si.line);
    }
    pf(v, "\nLOCALS\n");
    // Unlike the frame list, this pass starts at level 0, so the reporting native's own locals are
    // included.
    for (SQInteger level = 0; level < kLocalsLevels; ++level) {
        SQUnsignedInteger seq = 0;
        const SQChar* name;
        // seq numbers the locals inside one level; sq_getlocal returns null past the last one,
        // which ends the level, and each hit pushes the local's value.
        while ((name = sq_getlocal(v, (SQUnsignedInteger)level, seq)) != nullptr) {
            ++seq;
            printLocal(v, pf, name);
            // Popping each value keeps the stack balanced across every local of every level.
            sq_pop(v, 1);
        }
    }
}

void sqstd_seterrorhandlers(HSQUIRRELVM v)
{
    sq_setcompilererrorhandler(v, auxCompilerError);
    // The closure must be on top of the stack before naming it, because sq_seterrorhandler takes
    // the handler from there.
    sq_newclosure(v, auxPrintError, 0);
    sq_setnativeclosurename(v, -1, "errorhandler");
    sq_seterrorhandler(v);
}

SQRESULT sqstd_throwerrorf(HSQUIRRELVM v, const SQChar* err, ...)
{
    va_list args;
    va_start(args, err);
    SQInteger len = 0;
    // The message is formatted into a buffer owned by the VM; a null result means formatting
    // failed.
    SQChar* text = sqstd::formatToScratchpad(v, err, args, &len);
    va_end(args);
    if (!text)
        return sq_throwerror(v, "@failed to generate formatted error message");
    return sq_throwerror(v, text);
}

} // extern "C"
