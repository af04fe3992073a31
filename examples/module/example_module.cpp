// A minimal native module: it calls Squirrel only through the API table it is
// given, so it is built against the public headers alone and links no Squirrel.
#include <sqmodule.h>

namespace {

HSQAPI sq = nullptr;

// greet(name) -> "hello, <name>"
SQInteger greet(HSQUIRRELVM v)
{
    const SQChar* name = nullptr;
    sq->getstring(v, 2, &name);
    sq->pushstringf(v, "hello, %s", name);
    return 1;
}

// sum(...) -> the sum of its number arguments as a float
SQInteger sum(HSQUIRRELVM v)
{
    SQFloat total = 0;
    for (SQInteger i = 2; i <= sq->gettop(v); ++i) {
        SQFloat f = 0;
        if (SQ_FAILED(sq->getfloat(v, i, &f)))
            return sq->throwerror(v, "numbers expected");
        total += f;
    }
    sq->pushfloat(v, total);
    return 1;
}

void registerFunction(HSQUIRRELVM v, const SQChar* name, SQFUNCTION f, SQInteger nparams, const SQChar* mask)
{
    sq->pushstring(v, name, -1);
    sq->newclosure(v, f, 0);
    sq->setparamscheck(v, nparams, mask);
    sq->setnativeclosurename(v, -1, name);
    sq->newslot(v, -3, SQFalse);
}

} // namespace

extern "C" SQMODULE_EXPORT SQRESULT sqmodule_load(HSQUIRRELVM v, HSQAPI api)
{
    if (!api || api->getversion() != SQUIRREL_VERSION_NUMBER)
        return SQ_ERROR;
    sq = api;
    SQInteger top = sq->gettop(v);
    sq->pushroottable(v);
    registerFunction(v, "greet", greet, 2, ".s");
    registerFunction(v, "sum", sum, -1, nullptr);
    sq->settop(v, top);
    return SQ_OK;
}
