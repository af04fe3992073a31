#pragma once
// The VM's last error as text, for what the tests compare and report.
#include <squirrel.h>

#include <string>

inline std::string lastErrorText(HSQUIRRELVM v) {
    sq_getlasterror(v);
    const SQChar* s = "(not a string)";
    if (sq_gettype(v, -1) == OT_STRING) sq_getstring(v, -1, &s);
    std::string r = s;
    sq_pop(v, 1);
    return r;
}
