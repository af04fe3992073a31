#pragma once
// What a VM prints, through print and error alike, collected in one string.
#include <squirrel.h>

#include <cstdarg>
#include <cstdio>
#include <string>

inline std::string g_out;
inline void printFn(HSQUIRRELVM, const SQChar* fmt, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_out += buf;
}
