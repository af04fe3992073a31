#pragma once
// Compiles and runs a script in the root table of a VM, leaving its stack as it was.
#include <squirrel.h>

#include <string>

// "ok", or the error's text ("compile error" when it does not compile).
inline std::string runScript(HSQUIRRELVM v, const std::string& src) {
    const SQInteger top = sq_gettop(v);
    std::string result = "ok";
    if (SQ_FAILED(sq_compilebuffer(v, src.c_str(), (SQInteger)src.size(), "test", SQFalse))) return "compile error";
    sq_pushroottable(v);
    if (SQ_FAILED(sq_call(v, 1, SQFalse, SQFalse))) {
        sq_getlasterror(v);
        const SQChar* s = "(not a string)";
        if (sq_gettype(v, -1) == OT_STRING) sq_getstring(v, -1, &s);
        result = s;
    }
    sq_settop(v, top);
    return result;
}
