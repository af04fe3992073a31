/*
 * Helpers that native library code shares. They register a table of native functions onto the
 * object at the top of the stack, check `this` at the start of a constructor, and render
 * printf-style text into the VM's scratchpad buffer.
 */
#include "sqstdinternal.h"

#include <cstdio>
#include <string>

namespace sqstd {

void registerFunctions(HSQUIRRELVM v, const SQRegFunction* funcs)
{
    // The table ends at its first entry with a null name. Each pass pushes a name and a closure,
    // and newslot at -3 pops both, so the target stays at -1 for the next entry.
    for (const SQRegFunction* f = funcs; f->name; ++f) {
        sq_pushstring(v, f->name, -1);
        sq_newclosure(v, f->f, 0);
        sq_setparamscheck(v, f->nparamscheck, f->typemask);
        sq_setnativeclosurename(v, -1, f->name);
        sq_newslot(v, -3, SQFalse);
    }
}

SQRESULT claimInstance(HSQUIRRELVM v, SQUserPointer tag, const SQChar* className, const SQChar* constructedText)
{
    SQUserPointer up = nullptr;
    // Success with a null pointer means an instance of the right class with no object yet; a
    // non-null pointer means it was constructed already.
    if (SQ_SUCCEEDED(sq_getinstanceup(v, 1, &up, tag, SQFalse)))
        return up ? sq_throwerror(v, constructedText) : SQ_OK;
    std::string text = "wrong type (";
    text += className;
    text += " expected, got ";
    const SQInteger top = sq_gettop(v);
    const SQChar* type = nullptr;
    if (SQ_SUCCEEDED(sq_typeof(v, 1)) && SQ_SUCCEEDED(sq_getstring(v, -1, &type)) && type)
        text += type;
    else
        text += "unknown";
    text += ")";
    sq_settop(v, top);
    return sq_throwerror(v, text.c_str());
}

SQChar* formatToScratchpad(HSQUIRRELVM v, const SQChar* fmt, va_list args, SQInteger* len)
{
    va_list copy;
    va_copy(copy, args);
    // Measuring with a null buffer consumes the va_list, so a copy is measured and args stays
    // unused for the real write. Passing needed + 1 leaves room for the NUL; "%d" with 42 gives
    // needed 2 and a 3-byte buffer.
    int needed = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (needed < 0)
        return nullptr;
    SQChar* buf = sq_getscratchpad(v, (SQInteger)needed + 1);
    if (!buf)
        return nullptr;
    vsnprintf(buf, (size_t)needed + 1, fmt, args);
    *len = needed;
    return buf;
}

} // namespace sqstd
