#include "sqstdinternal.h"

#include <cstdio>

namespace sqstd {

void registerFunctions(HSQUIRRELVM v, const SQRegFunction* funcs, bool named)
{
    for (const SQRegFunction* f = funcs; f->name; ++f) {
        sq_pushstring(v, f->name, -1);
        sq_newclosure(v, f->f, 0);
        sq_setparamscheck(v, f->nparamscheck, f->typemask);
        if (named)
            sq_setnativeclosurename(v, -1, f->name);
        sq_newslot(v, -3, SQFalse);
    }
}

SQChar* formatToScratchpad(HSQUIRRELVM v, const SQChar* fmt, va_list args, SQInteger* len)
{
    va_list copy;
    va_copy(copy, args);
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
