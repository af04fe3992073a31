#include "sqstdinternal.h"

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

} // namespace sqstd
