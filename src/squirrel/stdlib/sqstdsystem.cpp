// The system library: environment, shell commands, clocks, dates and files.
#include <sqstdsystem.h>

#include "sqstdinternal.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

namespace {

// Pushes the variable's value, or null when no such variable is set; an argument 2 that is not a
// string makes the call return no value.
SQInteger sysGetenv(HSQUIRRELVM v)
{
    const SQChar* name = nullptr;
    if (SQ_SUCCEEDED(sq_getstring(v, 2, &name))) {
        const char* value = getenv(name);
        if (value)
            sq_pushstring(v, value, -1);
        else
            sq_pushnull(v);
        return 1;
    }
    return 0;
}

SQInteger sysSystem(HSQUIRRELVM v)
{
    const SQChar* cmd = nullptr;
    if (SQ_SUCCEEDED(sq_getstring(v, 2, &cmd))) {
        // The command's status as system() returns it, pushed unchanged.
        sq_pushinteger(v, system(cmd));
        return 1;
    }
    return sq_throwerror(v, "wrong param");
}

SQInteger sysClock(HSQUIRRELVM v)
{
    // Processor time in seconds: for example 1500000 ticks at a CLOCKS_PER_SEC of 1000000 gives
    // 1.5.
    sq_pushfloat(v, (SQFloat)clock() / (SQFloat)CLOCKS_PER_SEC);
    return 1;
}

SQInteger sysTime(HSQUIRRELVM v)
{
    sq_pushinteger(v, (SQInteger)time(nullptr));
    return 1;
}

SQInteger sysRemove(HSQUIRRELVM v)
{
    const SQChar* path = nullptr;
    sq_getstring(v, 2, &path);
    // A result of -1 from remove raises a script error; otherwise the call returns no value.
    if (remove(path) == -1)
        return sq_throwerror(v, "remove() failed");
    return 0;
}

SQInteger sysRename(HSQUIRRELVM v)
{
    const SQChar* from = nullptr;
    const SQChar* to = nullptr;
    sq_getstring(v, 2, &from);
    sq_getstring(v, 3, &to);
    if (rename(from, to) == -1)
        return sq_throwerror(v, "rename() failed");
    return 0;
}

// The table must be on top when this is called: after the key and value are pushed it sits at -3,
// and sq_rawset pops both.
void setIntegerSlot(HSQUIRRELVM v, const SQChar* name, SQInteger value)
{
    sq_pushstring(v, name, -1);
    sq_pushinteger(v, value);
    sq_rawset(v, -3);
}

SQInteger sysDate(HSQUIRRELVM v)
{
    time_t t;
    // Only 'u' picks UTC. With no arguments the current time is used, and any other format value
    // means local time, so date(0, 'u') gives year 1970, month 0, day 1.
    SQInteger format = 'l';
    if (sq_gettop(v) > 1) {
        SQInteger it = 0;
        sq_getinteger(v, 2, &it);
        t = (time_t)it;
        if (sq_gettop(v) > 2)
            sq_getinteger(v, 3, &format);
    } else {
        time(&t);
    }
    struct tm parts;
    struct tm* date = format == 'u' ? gmtime_r(&t, &parts) : localtime_r(&t, &parts);
    if (!date)
        return sq_throwerror(v, "crt api failure");
    sq_newtable(v);
    setIntegerSlot(v, "sec", date->tm_sec);
    setIntegerSlot(v, "min", date->tm_min);
    setIntegerSlot(v, "hour", date->tm_hour);
    setIntegerSlot(v, "day", date->tm_mday);
    // tm_mon counts from 0, so January is 0; year alone is shifted by 1900.
    setIntegerSlot(v, "month", date->tm_mon);
    setIntegerSlot(v, "year", (SQInteger)date->tm_year + 1900);
    setIntegerSlot(v, "wday", date->tm_wday);
    setIntegerSlot(v, "yday", date->tm_yday);
    return 1;
}

const SQRegFunction kSystemFuncs[] = {
    {"getenv", sysGetenv, 2, ".s"},
    {"system", sysSystem, 2, ".s"},
    {"clock", sysClock, 0, nullptr},
    {"time", sysTime, 1, nullptr},
    {"date", sysDate, -1, ".nn"},
    {"remove", sysRemove, 2, ".s"},
    {"rename", sysRename, 3, ".ss"},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

extern "C" SQInteger sqstd_register_systemlib(HSQUIRRELVM v)
{
    sqstd::registerFunctions(v, kSystemFuncs);
    return 1;
}
