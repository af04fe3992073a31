// The base library and the default delegates of every type.
#include "sqobject.h"

#include <algorithm>
#include <memory>
#include <new>

#include <cmath>
#include <cstdarg>

// Installs the script-visible base functions and version constants into the root table, and builds
// one default delegate table per built-in type (table, array, string, number, closure, generator,
// thread, class, instance, weakref), which the shared state keeps. Each native reads its arguments
// through stack_get, where index 1 is the receiver or this and 2 onward are the call arguments.
// Each returns 1 when it leaves a result on top of the VM stack, 0 for no result (null to the
// script), or SQ_ERROR. registerFuncs turns every null-terminated SQRegFunction table into named
// native closures carrying the argument count and type mask the VM checks before the body runs.
#define SQ_SUSPEND_FLAG -666

// Maps a native-call argument index to a stack slot. A non-negative idx counts from this frame's
// _stackbase, so with _stackbase 10, idx 1 reads slot 10 (the receiver) and idx 2 reads slot 11. A
// negative idx counts back from the top through GetUp.
static SQObjectPtr& stack_get(HSQUIRRELVM v, SQInteger idx) {
    return (idx >= 0) ? v->GetAt(idx + v->_stackbase - 1) : v->GetUp(idx);
}

// Parses a number from s into res and fails only when the C parser consumes no character at all,
// so text after a valid prefix is ignored: "12ab" gives 12, while "ab" fails.
static bool str2num(const char* s, SQObjectPtr& res, SQInteger base) {
    char* end;
    const char* e = s;
    // For bases above 13, 'e' and 'E' are digits (hex E is 14), so only a '.' selects float
    // parsing; in base 16, "1e5" stays an integer and parses as 0x1e5.
    bool iseintbase = base > 13;
    bool isfloat = false;
    char c;
    // The scan stops at the first float marker; anything after it is left for strtod to judge.
    while ((c = *e) != '\0') {
        if (c == '.' || (!iseintbase && (c == 'E' || c == 'e'))) { isfloat = true; break; }
        e++;
    }
    if (isfloat) {
        // strtod takes no base, so a float string is parsed as decimal whatever base was asked
        // for.
        SQFloat r = (SQFloat)strtod(s, &end);
        if (s == end) return false;
        res = r;
    } else {
        // strtoll accepts leading whitespace and a sign and reads digits of the given base up to
        // the first invalid character.
        SQInteger r = (SQInteger)strtoll(s, &end, (int)base);
        if (s == end) return false;
        res = r;
    }
    return true;
}

// ---------------------------------------------------------------------------
// base functions
static SQInteger base_dummy(HSQUIRRELVM) { return 0; }

// Pushes the count returned by sq_collectgarbage as the result.
static SQInteger base_collectgarbage(HSQUIRRELVM v) {
    sq_pushinteger(v, sq_collectgarbage(v));
    return 1;
}
static SQInteger base_resurectureachable(HSQUIRRELVM v) {
    sq_resurrectunreachable(v);
    return 1;
}
static SQInteger base_getroottable(HSQUIRRELVM v) { v->Push(v->_roottable); return 1; }
static SQInteger base_getconsttable(HSQUIRRELVM v) { v->Push(_ss(v)->_consts); return 1; }
// The old root table is captured before sq_setroottable replaces it, so the call can return the
// previous one; on failure nothing is pushed and the error propagates.
static SQInteger base_setroottable(HSQUIRRELVM v) {
    SQObjectPtr o = v->_roottable;
    if (SQ_FAILED(sq_setroottable(v))) return SQ_ERROR;
    v->Push(o);
    return 1;
}
// Same pattern as setroottable: the previous const table is kept and returned after the swap
// succeeds.
static SQInteger base_setconsttable(HSQUIRRELVM v) {
    SQObjectPtr o = _ss(v)->_consts;
    if (SQ_FAILED(sq_setconsttable(v))) return SQ_ERROR;
    v->Push(o);
    return 1;
}
static SQInteger base_seterrorhandler(HSQUIRRELVM v) { sq_seterrorhandler(v); return 0; }
static SQInteger base_geterrorhandler(HSQUIRRELVM v) { sq_geterrorhandler(v); return 1; }
static SQInteger base_setdebughook(HSQUIRRELVM v) { sq_setdebughook(v); return 0; }
// Any value IsFalse accepts turns debug info off; every other value turns it on.
static SQInteger base_enabledebuginfo(HSQUIRRELVM v) {
    SQObjectPtr& o = stack_get(v, 2);
    sq_enabledebuginfo(v, v->IsFalse(o) ? SQFalse : SQTrue);
    return 0;
}

// Leaves a table {func, src, line, locals} for call level level on the stack and returns 1. A
// level sq_stackinfos rejects pushes nothing and returns 0, so the script gets null.
static SQInteger __getcallstackinfos(HSQUIRRELVM v, SQInteger level) {
    SQStackInfos si;
    SQInteger seq = 0;
    const char* name = nullptr;
    if (SQ_SUCCEEDED(sq_stackinfos(v, level, &si))) {
        // A frame without a known function name or source reports "unknown" rather than storing
        // null.
        const char* fn = si.funcname ? si.funcname : "unknown";
        const char* src = si.source ? si.source : "unknown";
        sq_newtable(v);
        sq_pushstring(v, "func", -1);
        sq_pushstring(v, fn, -1);
        // The new table sits at -3, under the key and value just pushed; sq_newslot consumes the
        // pair and leaves the table on top for the next field.
        sq_newslot(v, -3, SQFalse);
        sq_pushstring(v, "src", -1);
        sq_pushstring(v, src, -1);
        sq_newslot(v, -3, SQFalse);
        sq_pushstring(v, "line", -1);
        sq_pushinteger(v, si.line);
        sq_newslot(v, -3, SQFalse);
        sq_pushstring(v, "locals", -1);
        sq_newtable(v);
        seq = 0;
        // sq_getlocal pushes the value of local number seq and returns its name, ending the loop
        // when it yields null. The stack then holds locals table and value; after pushing the
        // name, the value is copied to the top so the table is at -4 for sq_newslot, and the
        // original value is popped afterwards.
        while ((name = sq_getlocal(v, (SQUnsignedInteger)level, (SQUnsignedInteger)seq))) {
            sq_pushstring(v, name, -1);
            sq_push(v, -2);
            sq_newslot(v, -4, SQFalse);
            sq_pop(v, 1);
            seq++;
        }
        // With the filled locals table on top and the "locals" key under it, this stores it into
        // the outer table at -3.
        sq_newslot(v, -3, SQFalse);
        return 1;
    }
    return 0;
}
// The level is the last argument; the ".n" mask guarantees it is a number.
static SQInteger base_getstackinfos(HSQUIRRELVM v) {
    SQInteger level;
    sq_getinteger(v, -1, &level);
    return __getcallstackinfos(v, level);
}

// Throws only when the condition is false. A third argument is converted with sq_tostring and its
// text becomes the error message; without one, or when conversion fails, the fixed message is
// used.
static SQInteger base_assert(HSQUIRRELVM v) {
    if (v->IsFalse(stack_get(v, 2))) {
        SQInteger top = sq_gettop(v);
        if (top > 2 && SQ_SUCCEEDED(sq_tostring(v, 3))) {
            const char* str = nullptr;
            if (SQ_SUCCEEDED(sq_getstring(v, -1, &str))) return sq_throwerror(v, str);
        }
        return sq_throwerror(v, "assertion failed");
    }
    return 0;
}

// Reads the receiver and the optional start and end of slice(start, end). start defaults to 0,
// also when null is passed, and end defaults to the receiver's size from sq_getsize. Both may
// still be negative; callers resolve them against the length.
static SQInteger get_slice_params(HSQUIRRELVM v, SQInteger& sidx, SQInteger& eidx, SQObjectPtr& o) {
    SQInteger top = sq_gettop(v);
    sidx = 0;
    eidx = 0;
    o = stack_get(v, 1);
    if (top > 1) {
        SQObjectPtr& start = stack_get(v, 2);
        if (start._type != OT_NULL && (start._type & SQOBJECT_NUMERIC)) sidx = tointeger(start);
    }
    if (top > 2) {
        SQObjectPtr& end = stack_get(v, 3);
        if (end._type & SQOBJECT_NUMERIC) eidx = tointeger(end);
    } else {
        eidx = sq_getsize(v, 1);
    }
    return 1;
}

// print/error: the text form of the argument through the installed function
static SQInteger printTo(HSQUIRRELVM v, SQPRINTFUNCTION fn) {
    // sq_tostring pushes the text form of argument 2. Passing it as a "%s" argument keeps percent
    // signs in the text from being read as format directives. With no function installed the text
    // is dropped, and the call still succeeds.
    const char* str;
    if (SQ_SUCCEEDED(sq_tostring(v, 2)) && SQ_SUCCEEDED(sq_getstring(v, -1, &str))) {
        if (fn) fn(v, "%s", str);
        return 0;
    }
    return SQ_ERROR;
}
static SQInteger base_print(HSQUIRRELVM v) { return printTo(v, _ss(v)->_printfunc); }
static SQInteger base_error(HSQUIRRELVM v) { return printTo(v, _ss(v)->_errorfunc); }

// Compiles the source string into a closure left on the stack as the result. The size comes from
// sq_getsize, so the whole string is compiled, and the buffer name defaults to "unnamedbuffer".
// SQFalse is sq_compilebuffer's raiseerror flag, so the compiler error handler is not called, but
// a failed compile still fails this call.
static SQInteger base_compilestring(HSQUIRRELVM v) {
    SQInteger nargs = sq_gettop(v);
    const char *src = nullptr, *name = "unnamedbuffer";
    SQInteger size;
    sq_getstring(v, 2, &src);
    size = sq_getsize(v, 2);
    if (nargs > 2) sq_getstring(v, 3, &name);
    if (SQ_SUCCEEDED(sq_compilebuffer(v, src, size, name, SQFalse))) return 1;
    return SQ_ERROR;
}

// Only a script closure is accepted; a native closure is refused with an error before any thread
// is made.
static SQInteger base_newthread(HSQUIRRELVM v) {
    SQObjectPtr& func = stack_get(v, 2);
    if (func._type != OT_CLOSURE) return sq_throwerror(v, "a thread must run a script function, not a native one");
    // as small as the reference interpreter makes it: a metamethod cannot grow it
    SQInteger stksize = (_closure(func)->Proto()->_stacksize << 1) + 2;
    // sq_newthread pushes the new thread onto v, so the function, now at -2, is moved onto the new
    // thread's stack. The thread keeps it as slot 1, where thread_call and thread_acall later call
    // it, and the thread itself is left as the result.
    HSQUIRRELVM newv = sq_newthread(v, stksize);
    sq_move(newv, v, -2);
    return 1;
}

static SQInteger base_suspend(HSQUIRRELVM v) { return sq_suspendvm(v); }

// array(n) gives n null slots and array(n, fill) gives n copies of fill, so array(3, 0) is [0, 0,
// 0]. The size is converted with tointeger, and a negative size is refused.
static SQInteger base_array(HSQUIRRELVM v) {
    SQArray* a;
    SQObjectPtr& size = stack_get(v, 2);
    SQInteger n = tointeger(size);
    if (n < 0) return sq_throwerror(v, "negative size");
    if (sq_gettop(v) > 2) {
        a = SQArray::Create(_ss(v), 0);
        // Every slot receives a copy of the same SQObjectPtr, so a table or array passed as fill
        // is shared by all slots rather than duplicated.
        a->_values.assign((size_t)n, stack_get(v, 3));
    } else {
        a = SQArray::Create(_ss(v), n);
    }
    v->Push(SQObjectPtr(a));
    return 1;
}

// The type name from sqTypeName is interned through Str and pushed as a script string.
static SQInteger base_type(HSQUIRRELVM v) {
    SQObjectPtr& o = stack_get(v, 2);
    v->Push(SQObjectPtr(_ss(v)->Str(sqTypeName(o))));
    return 1;
}

// The top entry of _callsstack is taken as this native call itself, so the entry below it is the
// caller whose closure is returned. With a single entry there is no caller to report.
static SQInteger base_callee(HSQUIRRELVM v) {
    if (v->_callsstack.size() > 1) {
        v->Push(v->_callsstack[v->_callsstack.size() - 2]._closure);
        return 1;
    }
    return sq_throwerror(v, "no closure in the calls stack");
}

// _top is an absolute stack position, not one counted from this frame's _stackbase.
static SQInteger base_getstacktop(HSQUIRRELVM v) {
    sq_pushinteger(v, v->_top);
    return 1;
}
static SQInteger base_getstacksize(HSQUIRRELVM v) {
    sq_pushinteger(v, sq_getstacksize(v));
    return 1;
}
// Pushes the default delegate for the argument's type; a type without one fails the call.
static SQInteger base_getdefaultdelegate(HSQUIRRELVM v) {
    SQObjectPtr& o = stack_get(v, 2);
    if (SQ_FAILED(sq_getdefaultdelegate(v, o._type))) return SQ_ERROR;
    return 1;
}

// Each entry holds name, function, argument count including this, and type mask. A negative count
// such as -2 means at least that many arguments. The mask has one character per argument starting
// with this, where '.' accepts any type and '|' joins alternatives. The all-null entry ends the
// table for registerFuncs.
static const SQRegFunction base_funcs[] = {
    {"seterrorhandler", base_seterrorhandler, 2, nullptr},
    {"geterrorhandler", base_geterrorhandler, 1, nullptr},
    {"setdebughook", base_setdebughook, 2, nullptr},
    {"enabledebuginfo", base_enabledebuginfo, 2, nullptr},
    {"getstackinfos", base_getstackinfos, 2, ".n"},
    {"getroottable", base_getroottable, 1, nullptr},
    {"setroottable", base_setroottable, 2, nullptr},
    {"getconsttable", base_getconsttable, 1, nullptr},
    {"setconsttable", base_setconsttable, 2, nullptr},
    {"assert", base_assert, -2, nullptr},
    {"print", base_print, 2, nullptr},
    {"error", base_error, 2, nullptr},
    {"compilestring", base_compilestring, -2, ".ss"},
    {"newthread", base_newthread, 2, ".c"},
    {"suspend", base_suspend, -1, nullptr},
    {"array", base_array, -2, ".n"},
    {"type", base_type, 2, nullptr},
    {"callee", base_callee, 0, nullptr},
    {"dummy", base_dummy, 0, nullptr},
    {"collectgarbage", base_collectgarbage, 0, nullptr},
    {"resurrectunreachable", base_resurectureachable, 0, nullptr},
    {"getstacktop", base_getstacktop, 1, nullptr},
    {"getstacksize", base_getstacksize, 1, nullptr},
    {"getdefaultdelegate", base_getdefaultdelegate, 2, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// Expects the target table on top. Each name/closure pair goes in with sq_newslot at -3, which
// leaves the table on top for the next entry. The name is also set on the closure, which is where
// getinfos reads it.
static void registerFuncs(HSQUIRRELVM v, const SQRegFunction* f) {
    for (SQInteger i = 0; f[i].name; i++) {
        sq_pushstring(v, f[i].name, -1);
        sq_newclosure(v, f[i].f, 0);
        sq_setnativeclosurename(v, -1, f[i].name);
        sq_setparamscheck(v, f[i].nparamscheck, f[i].typemask);
        sq_newslot(v, -3, SQFalse);
    }
}

// Pushes the root table, fills it, and pops it again at the end, so the VM stack is left as it was
// found.
void sqRegisterBaseLib(SQVM* v) {
    sq_pushroottable(v);
    registerFuncs(v, base_funcs);
    sq_pushstring(v, "_versionnumber_", -1);
    sq_pushinteger(v, SQUIRREL_VERSION_NUMBER);
    sq_newslot(v, -3, SQFalse);
    sq_pushstring(v, "_version_", -1);
    sq_pushstring(v, SQUIRREL_VERSION, -1);
    sq_newslot(v, -3, SQFalse);
    sq_pushstring(v, "_charsize_", -1);
    // The sizes are in bytes, as sizeof gives them; with SQChar as char, _charsize_ is 1.
    sq_pushinteger(v, sizeof(SQChar));
    sq_newslot(v, -3, SQFalse);
    sq_pushstring(v, "_intsize_", -1);
    sq_pushinteger(v, sizeof(SQInteger));
    sq_newslot(v, -3, SQFalse);
    sq_pushstring(v, "_floatsize_", -1);
    sq_pushinteger(v, sizeof(SQFloat));
    sq_newslot(v, -3, SQFalse);
    sq_pop(v, 1);
}

// ---------------------------------------------------------------------------
// shared delegate helpers
static SQInteger default_delegate_len(HSQUIRRELVM v) {
    // sq_getsize on the receiver gives the element count of an array or table and the byte length
    // of a string.
    v->Push(SQObjectPtr(sq_getsize(v, 1)));
    return 1;
}

// tofloat/tointeger of numbers, bools and numeric strings (with an optional base for integers)
static SQInteger toNumber(HSQUIRRELVM v, bool tofloatres) {
    // Only tointeger reads a base, from its optional argument; tofloat always parses decimal. A
    // string goes through str2num and is then converted to the requested kind, so
    // "3.9".tointeger() parses a float first. A bool gives 0 or 1, and any other type yields null
    // instead of an error.
    SQObjectPtr& o = stack_get(v, 1);
    SQInteger base = 10;
    if (!tofloatres && sq_gettop(v) > 1) sq_getinteger(v, 2, &base);
    SQObjectPtr res;
    switch (o._type) {
    case OT_STRING:
        if (!str2num(_stringval(o), res, base)) return sq_throwerror(v, "cannot convert the string");
        break;
    case OT_INTEGER: case OT_FLOAT: res = o; break;
    case OT_BOOL: res = (SQInteger)(_integer(o) ? 1 : 0); break;
    default: v->PushNull(); return 1;
    }
    if (tofloatres) v->Push(SQObjectPtr(tofloat(res)));
    else v->Push(SQObjectPtr(tointeger(res)));
    return 1;
}
static SQInteger default_delegate_tofloat(HSQUIRRELVM v) { return toNumber(v, true); }
static SQInteger default_delegate_tointeger(HSQUIRRELVM v) { return toNumber(v, false); }

// sq_tostring pushes the text form of the receiver, which becomes the result.
static SQInteger default_delegate_tostring(HSQUIRRELVM v) {
    if (SQ_FAILED(sq_tostring(v, 1))) return SQ_ERROR;
    return 1;
}

// Pushes a weak reference to the receiver as the result.
static SQInteger obj_delegate_weakref(HSQUIRRELVM v) {
    sq_weakref(v, 1);
    return 1;
}

// The receiver is the only value on the stack here, so -1 addresses it.
static SQInteger obj_clear(HSQUIRRELVM v) { return SQ_SUCCEEDED(sq_clear(v, -1)) ? 1 : SQ_ERROR; }

// The cast keeps only the low 8 bits, so 321 gives the character with code 65, "A"; the result is
// always a one-byte string.
static SQInteger number_delegate_tochar(HSQUIRRELVM v) {
    SQObjectPtr& o = stack_get(v, 1);
    char c = (char)tointeger(o);
    v->Push(SQObjectPtr(_ss(v)->Str(&c, 1)));
    return 1;
}

// ---------------------------------------------------------------------------
// table
static SQInteger table_rawdelete(HSQUIRRELVM v) {
    // SQTrue makes sq_rawdeleteslot push the removed value, which becomes the result; the delete
    // bypasses metamethods.
    if (SQ_FAILED(sq_rawdeleteslot(v, 1, SQTrue))) return SQ_ERROR;
    return 1;
}
// The bool pushed last is the result in both branches, so whatever sq_rawget leaves below it is
// never returned.
static SQInteger container_rawexists(HSQUIRRELVM v) {
    if (SQ_SUCCEEDED(sq_rawget(v, -2))) {
        sq_pushbool(v, SQTrue);
        return 1;
    }
    sq_pushbool(v, SQFalse);
    return 1;
}
// returns the container
static SQInteger container_rawset(HSQUIRRELVM v) { return SQ_SUCCEEDED(sq_rawset(v, -3)) ? 1 : SQ_ERROR; }
// The stack holds container and key, so -2 is the container; sq_rawget replaces the key with the
// value found, without metamethods.
static SQInteger container_rawget(HSQUIRRELVM v) { return SQ_SUCCEEDED(sq_rawget(v, -2)) ? 1 : SQ_ERROR; }
// sq_setdelegate pops argument 2 and attaches it to the table at -2. The table is then on top and
// is pushed again as the result, so t.setdelegate(d) returns t.
static SQInteger table_setdelegate(HSQUIRRELVM v) {
    if (SQ_FAILED(sq_setdelegate(v, -2))) return SQ_ERROR;
    sq_push(v, -1);
    return 1;
}
// Pushes the receiver's delegate as the result.
static SQInteger table_getdelegate(HSQUIRRELVM v) { return SQ_SUCCEEDED(sq_getdelegate(v, -1)) ? 1 : SQ_ERROR; }

// Calls f(table, key, value) for each slot in Next order and copies into a new table every slot
// whose result is not false.
static SQInteger table_filter(HSQUIRRELVM v) {
    SQObjectPtr o = stack_get(v, 1);
    SQTable* tbl = _table(o);
    SQObjectPtr ret(SQTable::Create(_ss(v), 0));
    SQObjectPtr f = stack_get(v, 2);
    // Next gives the index of the next occupied node at or after its argument and a negative value
    // at the end; passing idx + 1 resumes after the current node.
    for (SQInteger idx = tbl->Next(0); idx >= 0; idx = tbl->Next(idx + 1)) {
        // The key and value are copied out before the call, so the pair passed to f and the pair
        // stored into the result are the same values even if f rewrites that slot.
        SQObjectPtr key = tbl->_nodes[idx].key, val = tbl->_nodes[idx].val;
        v->Push(o);
        v->Push(key);
        v->Push(val);
        SQObjectPtr res;
        // v->_top - 3 is the base of the three values just pushed. On failure they are popped
        // before returning, so the stack stays balanced.
        if (!v->Call(f, 3, v->_top - 3, res, false)) { v->Pop(3); return SQ_ERROR; }
        v->Pop(3);
        if (!v->IsFalse(res)) _table(ret)->NewSlot(key, val);
    }
    v->Push(ret);
    return 1;
}

// Both keys() and values() walk the nodes in the same Next order, so on an unchanged table
// keys()[i] is the key of values()[i].
static SQInteger table_keys_values(HSQUIRRELVM v, bool keys) {
    SQObjectPtr o = stack_get(v, 1);
    SQTable* tbl = _table(o);
    SQArray* a = SQArray::Create(_ss(v), 0);
    SQObjectPtr ar(a);
    for (SQInteger idx = tbl->Next(0); idx >= 0; idx = tbl->Next(idx + 1)) a->_values.push_back(keys ? tbl->_nodes[idx].key : tbl->_nodes[idx].val);
    v->Push(ar);
    return 1;
}
static SQInteger table_keys(HSQUIRRELVM v) { return table_keys_values(v, true); }
static SQInteger table_values(HSQUIRRELVM v) { return table_keys_values(v, false); }

// Calls f(table, key, value) for every slot and collects the results into an array in Next order;
// the keys are not kept.
static SQInteger table_map(HSQUIRRELVM v) {
    SQObjectPtr o = stack_get(v, 1);
    SQTable* tbl = _table(o);
    SQObjectPtr f = stack_get(v, 2);
    SQArray* a = SQArray::Create(_ss(v), 0);
    SQObjectPtr ar(a);
    for (SQInteger idx = tbl->Next(0); idx >= 0; idx = tbl->Next(idx + 1)) {
        SQObjectPtr key = tbl->_nodes[idx].key, val = tbl->_nodes[idx].val;
        v->Push(o);
        v->Push(key);
        v->Push(val);
        SQObjectPtr res;
        if (!v->Call(f, 3, v->_top - 3, res, false)) { v->Pop(3); return SQ_ERROR; }
        v->Pop(3);
        a->_values.push_back(res);
    }
    v->Push(ar);
    return 1;
}

static const SQRegFunction table_funcs[] = {
    {"len", default_delegate_len, 1, "t"},
    {"rawget", container_rawget, 2, "t"},
    {"rawset", container_rawset, 3, "t"},
    {"rawdelete", table_rawdelete, 2, "t"},
    {"rawin", container_rawexists, 2, "t"},
    {"weakref", obj_delegate_weakref, 1, nullptr},
    {"tostring", default_delegate_tostring, 1, "."},
    {"clear", obj_clear, 1, "."},
    {"setdelegate", table_setdelegate, 2, ".t|o"},
    {"getdelegate", table_getdelegate, 1, "."},
    {"filter", table_filter, 2, "tc"},
    {"map", table_map, 2, "tc"},
    {"keys", table_keys, 1, "t"},
    {"values", table_values, 1, "t"},
    {nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------------------
// array
static SQInteger array_append(HSQUIRRELVM v) { return SQ_SUCCEEDED(sq_arrayappend(v, -2)) ? 1 : SQ_ERROR; }
// The source values are copied into a local vector first, so a.extend(a) doubles a once instead of
// reading the array while it grows. Popping the argument leaves the receiver as the result.
static SQInteger array_extend(HSQUIRRELVM v) {
    SQObjectPtr o = stack_get(v, 1), other = stack_get(v, 2);
    auto src = _array(other)->_values;
    for (auto& x : src) _array(o)->_values.push_back(x);
    sq_pop(v, 1);
    return 1;
}
static SQInteger array_reverse(HSQUIRRELVM v) { return SQ_SUCCEEDED(sq_arrayreverse(v, -1)) ? 1 : SQ_ERROR; }
// SQTrue makes sq_arraypop push the removed last element as the result.
static SQInteger array_pop(HSQUIRRELVM v) { return SQ_SUCCEEDED(sq_arraypop(v, 1, SQTrue)) ? 1 : SQ_ERROR; }
// Returns the last element without removing it and throws on an empty array.
static SQInteger array_top(HSQUIRRELVM v) {
    SQObjectPtr& o = stack_get(v, 1);
    if (_array(o)->Size() > 0) {
        v->Push(_array(o)->_values.back());
        return 1;
    }
    return sq_throwerror(v, "top() on a empty array");
}
// i may equal the size, which appends at the end: on a 3-element array the valid positions are 0
// to 3. Popping the index and value leaves the receiver as the result.
static SQInteger array_insert(HSQUIRRELVM v) {
    SQObjectPtr o = stack_get(v, 1);
    SQObjectPtr& idx = stack_get(v, 2);
    SQObjectPtr val = stack_get(v, 3);
    auto& vals = _array(o)->_values;
    SQInteger i = tointeger(idx);
    if (i < 0 || i > (SQInteger)vals.size()) return sq_throwerror(v, "index out of range");
    vals.insert(vals.begin() + i, val);
    sq_pop(v, 2);
    return 1;
}
// The index must be numeric and name an existing element, so on a 3-element array only 0 to 2 are
// accepted. The element is read through sqRealValue before the erase, while its slot still exists,
// and is returned.
static SQInteger array_remove(HSQUIRRELVM v) {
    SQObjectPtr o = stack_get(v, 1);
    SQObjectPtr& idx = stack_get(v, 2);
    if (!(idx._type & SQOBJECT_NUMERIC)) return sq_throwerror(v, "wrong type");
    auto& vals = _array(o)->_values;
    SQInteger i = tointeger(idx);
    if (i < 0 || i >= (SQInteger)vals.size()) return sq_throwerror(v, "idx out of range");
    SQObjectPtr val = sqRealValue(vals[(size_t)i]);
    vals.erase(vals.begin() + i);
    v->Push(val);
    return 1;
}
// Growing fills the new slots with the third argument, or null without one; shrinking drops the
// tail. sq_settop(v, 1) keeps only the receiver, which is returned.
static SQInteger array_resize(HSQUIRRELVM v) {
    SQObjectPtr o = stack_get(v, 1);
    SQObjectPtr& nsize = stack_get(v, 2);
    SQObjectPtr fill;
    if (nsize._type & SQOBJECT_NUMERIC) {
        SQInteger sz = tointeger(nsize);
        if (sz < 0) return sq_throwerror(v, "resizing to negative length");
        if (sq_gettop(v) > 2) fill = stack_get(v, 3);
        _array(o)->_values.resize((size_t)sz, fill);
        sq_settop(v, 1);
        return 1;
    }
    return sq_throwerror(v, "size must be a number");
}

// map, apply and filter visit the elements the array held when they began, however
// the callback changes it. A slot the callback has removed by then gives the element
// read last once more, as in the reference interpreter.
static void element_at_start(SQArray* a, SQInteger n, SQObjectPtr& item) {
    // item is an out-parameter the caller keeps across iterations; it is assigned only while n
    // lies within the array's current size.
    if (n < a->Size()) item = sqRealValue(a->_values[(size_t)n]);
}

// The callback's declared arity chooses the arguments, with the array always passed as this. An
// arity of 2 gives (item), 3 adds the index, and 4 adds the array again. A script closure's
// _nparameters counts this, so function(x) means 2. For a native closure the magnitude of
// _nparamscheck is used. An arity of 0 or 1 is raised to 2, and one above 4 is refused.
static bool array_map_impl(HSQUIRRELVM v, SQArray* src, SQArray* dest, const SQObjectPtr& f, bool passindex) {
    (void)passindex;
    SQInteger nArgs = 2;
    if (f._type == OT_CLOSURE) nArgs = _closure(f)->Proto()->_nparameters;
    else if (f._type == OT_NATIVECLOSURE) {
        SQInteger c = _nativeclosure(f)->_nparamscheck;
        nArgs = c > 0 ? c : -c;
    }
    if (nArgs > 4) { v->Raise_Error("function must have max 3 parameters"); return false; }
    if (nArgs < 2) nArgs = 2;
    SQObjectPtr srcref(src), item;
    // The bound is fixed at the start, so elements the callback appends are never visited.
    const SQInteger size = src->Size();
    for (SQInteger n = 0; n < size; n++) {
        element_at_start(src, n, item);
        v->Push(srcref);
        v->Push(item);
        if (nArgs >= 3) v->Push(SQObjectPtr(n));
        if (nArgs >= 4) v->Push(srcref);
        SQObjectPtr res;
        // On failure the pushed arguments are popped before returning, so the caller's stack is
        // unchanged.
        if (!v->Call(f, nArgs, v->_top - nArgs, res, false)) { v->Pop(nArgs); return false; }
        v->Pop(nArgs);
        dest->Set(n, res); // apply: a slot the callback removed stays removed
    }
    return true;
}

// The result array is created with the source length, so dest->Set has a slot for every index
// visited.
static SQInteger array_map(HSQUIRRELVM v) {
    SQObjectPtr o = stack_get(v, 1), f = stack_get(v, 2);
    SQArray* ret = SQArray::Create(_ss(v), _array(o)->Size());
    SQObjectPtr r(ret);
    if (!array_map_impl(v, _array(o), ret, f, false)) return SQ_ERROR;
    v->Push(r);
    return 1;
}
// apply writes each result back into the source array itself. Popping the function leaves the
// receiver as the result.
static SQInteger array_apply(HSQUIRRELVM v) {
    SQObjectPtr o = stack_get(v, 1), f = stack_get(v, 2);
    if (!array_map_impl(v, _array(o), _array(o), f, false)) return SQ_ERROR;
    sq_pop(v, 1);
    return 1;
}
// With an initial value the fold starts at element 0. Without one, element 0 becomes the initial
// value and folding starts at 1. An empty array with no initial value returns nothing, which is
// null. For [1, 2, 3] summed, f gets (1, 2) and then (3, 3), giving 6.
static SQInteger array_reduce(HSQUIRRELVM v) {
    SQObjectPtr o = stack_get(v, 1), f = stack_get(v, 2);
    SQArray* a = _array(o);
    SQInteger size = a->Size();
    SQObjectPtr res;
    SQInteger n = 0;
    if (sq_gettop(v) > 2) {
        res = stack_get(v, 3);
    } else if (size > 0) {
        res = sqRealValue(a->_values[0]);
        n = 1;
    } else {
        return 0;
    }
    // The loop stops at both the starting size and the current size, so a callback that shrinks
    // the array ends the fold early instead of reading past the end.
    for (; n < size && n < a->Size(); n++) {
        SQObjectPtr other = sqRealValue(a->_values[(size_t)n]);
        v->Push(o);
        v->Push(res);
        v->Push(other);
        SQObjectPtr r;
        if (!v->Call(f, 3, v->_top - 3, r, false)) { v->Pop(3); return SQ_ERROR; }
        v->Pop(3);
        res = r;
    }
    v->Push(res);
    return 1;
}
// The callback gets (index, value) with the array as this, an order unlike map's (item, index).
// The value kept is the one passed in, not a fresh read of the slot.
static SQInteger array_filter(HSQUIRRELVM v) {
    SQObjectPtr o = stack_get(v, 1), f = stack_get(v, 2);
    SQArray* a = _array(o);
    SQArray* ret = SQArray::Create(_ss(v), 0);
    SQObjectPtr r(ret), val;
    const SQInteger size = a->Size();
    for (SQInteger n = 0; n < size; n++) {
        element_at_start(a, n, val);
        v->Push(o);
        v->Push(SQObjectPtr(n));
        v->Push(val);
        SQObjectPtr res;
        if (!v->Call(f, 3, v->_top - 3, res, false)) { v->Pop(3); return SQ_ERROR; }
        v->Pop(3);
        if (!v->IsFalse(res)) ret->_values.push_back(val);
    }
    v->Push(r);
    return 1;
}
// Returns the index of the first element IsEqual matches, or nothing, which is null, when none
// matches.
static SQInteger array_find(HSQUIRRELVM v) {
    SQObjectPtr o = stack_get(v, 1);
    SQObjectPtr& val = stack_get(v, 2);
    SQArray* a = _array(o);
    for (SQInteger n = 0; n < a->Size(); n++) {
        if (v->IsEqual(sqRealValue(a->_values[(size_t)n]), val)) {
            v->Push(SQObjectPtr(n));
            return 1;
        }
    }
    return 0;
}

// Writes a three-way result into ret: negative, zero or positive as a is below, equal to or above
// b. Without a compare function ObjCmp decides. Otherwise func is called with the root table as
// this and must return an integer; any other result type, float included, fails the sort.
static bool sort_compare(HSQUIRRELVM v, SQArray* arr, const SQObjectPtr& a, const SQObjectPtr& b, const SQObjectPtr& func, SQInteger& ret) {
    // The size is taken before any script code can run, so the check after the comparison sees any
    // change that code made.
    const SQInteger size = arr->Size();
    if (func._type == OT_NULL) {
        // a _cmp metamethod runs script code too
        if (!v->ObjCmp(a, b, ret)) return false;
    } else {
        v->Push(v->_roottable);
        v->Push(a);
        v->Push(b);
        SQObjectPtr res;
        if (!v->Call(func, 3, v->_top - 3, res, false)) { v->Pop(3); return false; }
        v->Pop(3);
        if (res._type != OT_INTEGER) {
            v->Raise_Error("numeric value expected as return value of the compare function");
            return false;
        }
        ret = _integer(res);
    }
    // the positions the sort goes on with are only valid in an array of the same length
    if (arr->Size() != size) {
        v->Raise_Error("array resized during sort operation");
        return false;
    }
    return true;
}

// Heapsort in place: the children of position i are 2i and 2i+1 (so position 0 is its
// own first child). Scripts see where equal elements end up and which pairs the
// compare function is given, so both follow this exact order of comparisons.
static bool heap_sift(HSQUIRRELVM v, SQArray* arr, SQInteger root, SQInteger bottom, const SQObjectPtr& func) {
    // Moves vals[root] down within positions root to bottom until it is not below its larger
    // child. Of two children, the right one is chosen when the left is not greater (r <= 0), so
    // ties go right.
    auto& vals = arr->_values;
    // The loop runs while root has a first child inside the heap; at root 0 that child is 0
    // itself.
    while (root * 2 <= bottom) {
        SQInteger child = root * 2;
        if (child != bottom) {
            SQInteger r;
            // the operands are copied onto the VM stack before any script runs, so
            // the compare function may change the array without pulling them away
            if (!sort_compare(v, arr, vals[(size_t)child], vals[(size_t)child + 1], func, r)) return false;
            if (r <= 0) child++;
        }
        SQInteger r;
        if (!sort_compare(v, arr, vals[(size_t)root], vals[(size_t)child], func, r)) return false;
        if (r >= 0) break;
        // root equals child only at position 0 when its pair comparison kept child 0. Comparing
        // the root with itself then gives 0 for any consistent function and stops above; a result
        // below 0 ends up here.
        if (root == child) { v->Raise_Error("inconsistent compare function"); return false; }
        std::swap(vals[(size_t)root], vals[(size_t)child]);
        root = child;
    }
    return true;
}

// Without a compare function, integers that compare equal are the same value (and
// so are strings without NUL bytes, which are interned): any sort puts such an array
// where the heapsort would, so it can take a faster one.
static bool sort_plain_values(SQArray* arr) {
    // Sorts directly with std::sort only when every element is an integer, compared by value, or
    // every element is a NUL-free string, compared by strcmp byte order. Otherwise it returns
    // false and leaves the array untouched for the heapsort. An empty array counts as sorted.
    auto& vals = arr->_values;
    if (vals.empty()) return true;
    const SQObjectType t = vals[0]._type;
    if (t == OT_INTEGER) {
        for (const SQObjectPtr& x : vals)
            if (x._type != OT_INTEGER) return false;
        std::sort(vals.begin(), vals.end(), [](const SQObjectPtr& a, const SQObjectPtr& b) { return _integer(a) < _integer(b); });
        return true;
    }
    if (t == OT_STRING) {
        for (const SQObjectPtr& x : vals)
            if (x._type != OT_STRING || strlen(_stringval(x)) != (size_t)_string(x)->_len) return false;
        std::sort(vals.begin(), vals.end(), [](const SQObjectPtr& a, const SQObjectPtr& b) { return strcmp(_stringval(a), _stringval(b)) < 0; });
        return true;
    }
    return false;
}

// The compare function is optional. With none, the fast path is tried first and the heapsort runs
// only if that path declines. Arrays with fewer than 2 elements need no work.
static SQInteger array_sort(HSQUIRRELVM v) {
    SQObjectPtr o = stack_get(v, 1);
    SQObjectPtr func;
    if (sq_gettop(v) > 1) func = stack_get(v, 2);
    SQArray* arr = _array(o);
    SQInteger n = arr->Size();
    if (n > 1 && !(func._type == OT_NULL && sort_plain_values(arr))) {
        // Builds the heap by sifting from n/2 down to 0: with n = 5, positions 2, 1 and 0 are
        // sifted over the range 0 to 4.
        for (SQInteger i = n / 2; i >= 0; i--)
            if (!heap_sift(v, arr, i, n - 1, func)) return SQ_ERROR;
        // Each round swaps the current largest value into position i and restores the heap over 0
        // to i - 1, so the array ends in ascending order.
        for (SQInteger i = n - 1; i >= 1; i--) {
            std::swap(arr->_values[0], arr->_values[(size_t)i]);
            if (!heap_sift(v, arr, 0, i - 1, func)) return SQ_ERROR;
        }
    }
    // Only the receiver is kept on the stack, and it is returned.
    sq_settop(v, 1);
    return 1;
}

// A negative index counts from the end once. On a 5-element array, slice(-2) gives 3 to 5, the
// last two elements, and slice(1, -1) gives elements 1 to 3. Equal indices give an empty array,
// and an index still negative after the adjustment is out of range.
static SQInteger array_slice(HSQUIRRELVM v) {
    SQInteger sidx, eidx;
    SQObjectPtr o;
    if (get_slice_params(v, sidx, eidx, o) == -1) return -1;
    SQInteger alen = _array(o)->Size();
    if (sidx < 0) sidx = alen + sidx;
    if (eidx < 0) eidx = alen + eidx;
    if (eidx < sidx) return sq_throwerror(v, "wrong indexes");
    if (eidx > alen || sidx < 0) return sq_throwerror(v, "slice out of range");
    SQArray* arr = SQArray::Create(_ss(v), 0);
    for (SQInteger i = sidx; i < eidx; i++) arr->_values.push_back(_array(o)->_values[(size_t)i]);
    v->Push(SQObjectPtr(arr));
    return 1;
}

// push and append are the same function. The -1 counts let sort and slice be called with no
// argument, while the masks still type-check the arguments given.
static const SQRegFunction array_funcs[] = {
    {"len", default_delegate_len, 1, "a"},
    {"append", array_append, 2, "a"},
    {"extend", array_extend, 2, "aa"},
    {"push", array_append, 2, "a"},
    {"pop", array_pop, 1, "a"},
    {"top", array_top, 1, "a"},
    {"insert", array_insert, 3, "an"},
    {"remove", array_remove, 2, "an"},
    {"resize", array_resize, -2, "an"},
    {"reverse", array_reverse, 1, "a"},
    {"sort", array_sort, -1, "ac"},
    {"slice", array_slice, -1, "ann"},
    {"weakref", obj_delegate_weakref, 1, nullptr},
    {"tostring", default_delegate_tostring, 1, "."},
    {"clear", obj_clear, 1, "."},
    {"map", array_map, 2, "ac"},
    {"apply", array_apply, 2, "ac"},
    {"reduce", array_reduce, -2, "ac."},
    {"filter", array_filter, 2, "ac"},
    {"find", array_find, 2, "a."},
    {nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------------------
// string
static SQInteger string_slice(HSQUIRRELVM v) {
    // Uses the same index rules as the array slice, counted in bytes of _len: "abcde".slice(1, 3)
    // gives "bc", and slice(-2) gives "de".
    SQInteger sidx, eidx;
    SQObjectPtr o;
    if (SQ_FAILED(get_slice_params(v, sidx, eidx, o))) return -1;
    SQInteger slen = _string(o)->_len;
    if (sidx < 0) sidx = slen + sidx;
    if (eidx < 0) eidx = slen + eidx;
    if (eidx < sidx) return sq_throwerror(v, "wrong indexes");
    if (eidx > slen || sidx < 0) return sq_throwerror(v, "slice out of range");
    return SQ_SUCCEEDED(sq_pushstringchecked(v, &_stringval(o)[sidx], eidx - sidx)) ? 1 : SQ_ERROR;
}

// Returns the byte offset of the first match at or after start, counted from the beginning of the
// string, or nothing, which is null, when there is none; "abcabc".find("c", 3) gives 5. strstr
// stops at a NUL byte in either string.
static SQInteger string_find(HSQUIRRELVM v) {
    SQInteger top, start_idx = 0;
    const char *str, *substr, *ret;
    if (((top = sq_gettop(v)) > 1) && SQ_SUCCEEDED(sq_getstring(v, 1, &str)) && SQ_SUCCEEDED(sq_getstring(v, 2, &substr))) {
        if (top > 2) sq_getinteger(v, 3, &start_idx);
        SQInteger len = sq_getsize(v, 1);
        // a start at or past the end finds nothing, not even an empty pattern
        if (start_idx >= 0 && start_idx < len) {
            // A negative start is not counted from the end here; it finds nothing.
            if ((ret = strstr(&str[start_idx], substr))) {
                sq_pushinteger(v, (SQInteger)(ret - str));
                return 1;
            }
        }
        return 0;
    }
    return sq_throwerror(v, "invalid param");
}

// Changes case only in positions sidx to eidx - 1, with the same negative-index and range rules as
// slice, and copies every other byte unchanged: "Hello".toupper(1, 3) gives "HELlo". The whole
// string is always rebuilt, so the result has the original length.
static SQInteger string_case(HSQUIRRELVM v, bool upper) {
    SQObjectPtr str = stack_get(v, 1);
    SQInteger len = _string(str)->_len;
    SQInteger sidx = 0, eidx = len;
    if (sq_gettop(v) > 1) sq_getinteger(v, 2, &sidx);
    if (sq_gettop(v) > 2) sq_getinteger(v, 3, &eidx);
    if (sidx < 0) sidx = len + sidx;
    if (eidx < 0) eidx = len + eidx;
    if (eidx < sidx) return sq_throwerror(v, "wrong indexes");
    if (eidx > len || sidx < 0) return sq_throwerror(v, "slice out of range");
    // in pieces, the copy as well as the change: a stop request reaches a call
    // over a huge string (a char array is not filled before the copy)
    std::unique_ptr<char[]> buf(new (std::nothrow) char[(size_t)len + 1]);
    // An allocation failure is reported as the VM's out-of-memory error rather than as a C++
    // exception.
    if (!buf) { v->Raise_NoMemory(); return SQ_ERROR; }
    const char* src = _stringval(str);
    char* s = buf.get();
    // Pieces are 1 MiB, and the interrupt check runs only between pieces: a 3 MiB string is
    // checked twice, after the first and second pieces.
    constexpr SQInteger kPiece = 1 << 20;
    for (SQInteger i = 0; i < len;) {
        const SQInteger end = len - i > kPiece ? i + kPiece : len;
        for (; i < end; i++) {
            // The byte is widened as unsigned because toupper and tolower take an unsigned char
            // value; a plain char above 127 could be negative.
            const unsigned char c = (unsigned char)src[(size_t)i];
            s[(size_t)i] = i < sidx || i >= eidx ? (char)c : upper ? (char)toupper(c) : (char)tolower(c);
        }
        // Returning here frees the buffer through unique_ptr, and nothing is pushed.
        if (i < len && SQ_FAILED(sq_checkinterrupt(v))) return SQ_ERROR;
    }
    return SQ_SUCCEEDED(sq_pushstringchecked(v, s, len)) ? 1 : SQ_ERROR;
}
static SQInteger string_tolower(HSQUIRRELVM v) { return string_case(v, false); }
static SQInteger string_toupper(HSQUIRRELVM v) { return string_case(v, true); }

static const SQRegFunction string_funcs[] = {
    {"len", default_delegate_len, 1, "s"},
    {"tointeger", default_delegate_tointeger, -1, "sn"},
    {"tofloat", default_delegate_tofloat, 1, "s"},
    {"tostring", default_delegate_tostring, 1, "."},
    {"slice", string_slice, -1, "s n  n"},
    {"find", string_find, -2, "s s n"},
    {"tolower", string_tolower, -1, "s n n"},
    {"toupper", string_toupper, -1, "s n n"},
    {"weakref", obj_delegate_weakref, 1, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------------------
// number
static const SQRegFunction number_funcs[] = {
    {"tointeger", default_delegate_tointeger, 1, "n|b"},
    {"tofloat", default_delegate_tofloat, 1, "n|b"},
    {"tostring", default_delegate_tostring, 1, "."},
    {"tochar", number_delegate_tochar, 1, "n|b"},
    {"weakref", obj_delegate_weakref, 1, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------------------
// closure
static SQInteger closure_pcall(HSQUIRRELVM v) { return SQ_SUCCEEDED(sq_call(v, sq_gettop(v) - 1, SQTrue, SQFalse)) ? 1 : SQ_ERROR; }
// With params = top - 1, the closure at slot 1 is called, and the remaining values, starting with
// the this the script passed, are its arguments. SQTrue as retval keeps the result on top; SQTrue
// as raiseerror calls the error handler on failure.
static SQInteger closure_call(HSQUIRRELVM v) {
    SQObjectPtr& c = stack_get(v, -1);
    (void)c;
    return SQ_SUCCEEDED(sq_call(v, sq_gettop(v) - 1, SQTrue, SQTrue)) ? 1 : SQ_ERROR;
}
// The receiver closure is pushed again, followed by every element of the array, so sq_call sees
// the function and nparams values. The first element serves as this, so f.acall([env, a, b])
// passes the two arguments a and b. raiseerror picks acall's reporting or pacall's silence.
static SQInteger _closure_acall(HSQUIRRELVM v, SQBool raiseerror) {
    SQObjectPtr arr = stack_get(v, 2);
    SQArray* aparams = _array(arr);
    SQInteger nparams = aparams->Size();
    v->Push(stack_get(v, 1));
    for (SQInteger i = 0; i < nparams; i++) v->Push(aparams->_values[(size_t)i]);
    return SQ_SUCCEEDED(sq_call(v, nparams, SQTrue, raiseerror)) ? 1 : SQ_ERROR;
}
static SQInteger closure_acall(HSQUIRRELVM v) { return _closure_acall(v, SQTrue); }
static SQInteger closure_pacall(HSQUIRRELVM v) { return _closure_acall(v, SQFalse); }
// sq_bindenv binds the closure to the environment given as argument 2, and the bound closure is
// pushed as the result.
static SQInteger closure_bindenv(HSQUIRRELVM v) {
    if (SQ_FAILED(sq_bindenv(v, 1))) return SQ_ERROR;
    return 1;
}
// Pushes the closure's root table as the result.
static SQInteger closure_getroot(HSQUIRRELVM v) {
    if (SQ_FAILED(sq_getclosureroot(v, -1))) return SQ_ERROR;
    return 1;
}
// The stack holds closure and table, so -2 addresses the closure whose root table is set.
static SQInteger closure_setroot(HSQUIRRELVM v) {
    if (SQ_FAILED(sq_setclosureroot(v, -2))) return SQ_ERROR;
    return 1;
}

// Describes a script closure as native false, name, src, parameters (the declared names, plus
// "..." when varargs), varargs as 0 or 1, and defparams. A native closure gets native true, name,
// paramscheck and typecheck, the stored type-mask entries as integers.
static SQInteger closure_getinfos(HSQUIRRELVM v) {
    SQObjectPtr o = stack_get(v, 1);
    SQTable* res = SQTable::Create(_ss(v), 4);
    SQObjectPtr rr(res);
    SQSharedState* ss = _ss(v);
    if (o._type == OT_CLOSURE) {
        SQFunctionProto* f = _closure(o)->Proto();
        SQInteger nparams = f->_nparameters + (f->_varparams ? 1 : 0);
        SQArray* params = SQArray::Create(ss, 0);
        SQObjectPtr pr(params);
        for (SQInteger n = 0; n < f->_nparameters; n++) params->_values.push_back(f->_parameters[(size_t)n]);
        if (f->_varparams) params->_values.push_back(SQObjectPtr(ss->Str("...")));
        (void)nparams;
        SQArray* defparams = SQArray::Create(ss, 0);
        SQObjectPtr dr(defparams);
        for (auto& d : _closure(o)->_defaultparams) defparams->_values.push_back(d);
        res->NewSlot(SQObjectPtr(ss->Str("native")), SQObjectPtr(false));
        res->NewSlot(SQObjectPtr(ss->Str("name")), f->_name);
        res->NewSlot(SQObjectPtr(ss->Str("src")), f->_sourcename);
        res->NewSlot(SQObjectPtr(ss->Str("parameters")), pr);
        res->NewSlot(SQObjectPtr(ss->Str("varargs")), SQObjectPtr((SQInteger)(f->_varparams ? 1 : 0)));
        res->NewSlot(SQObjectPtr(ss->Str("defparams")), dr);
    } else {
        SQNativeClosure* nc = _nativeclosure(o);
        res->NewSlot(SQObjectPtr(ss->Str("native")), SQObjectPtr(true));
        res->NewSlot(SQObjectPtr(ss->Str("name")), nc->_name);
        res->NewSlot(SQObjectPtr(ss->Str("paramscheck")), SQObjectPtr(nc->_nparamscheck));
        SQArray* tc = SQArray::Create(ss, 0);
        SQObjectPtr tr(tc);
        for (SQInteger m : nc->_typecheck) tc->_values.push_back(SQObjectPtr(m));
        res->NewSlot(SQObjectPtr(ss->Str("typecheck")), tr);
    }
    v->Push(rr);
    return 1;
}

// acall and pacall take exactly one array argument, which the "ca" mask checks.
static const SQRegFunction closure_funcs[] = {
    {"call", closure_call, -1, "c"},
    {"pcall", closure_pcall, -1, "c"},
    {"acall", closure_acall, 2, "ca"},
    {"pacall", closure_pacall, 2, "ca"},
    {"weakref", obj_delegate_weakref, 1, nullptr},
    {"tostring", default_delegate_tostring, 1, "."},
    {"bindenv", closure_bindenv, 2, "c x|y|t"},
    {"getinfos", closure_getinfos, 1, "c"},
    {"getroot", closure_getroot, 1, "c"},
    {"setroot", closure_setroot, 2, "ct"},
    {nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------------------
// generator
static SQInteger generator_getstatus(HSQUIRRELVM v) {
    // Maps each generator state to its name: suspended, running or dead.
    SQObjectPtr& o = stack_get(v, 1);
    switch (_generator(o)->_state) {
    case SQGenerator::eSuspended: v->Push(SQObjectPtr(_ss(v)->Str("suspended"))); break;
    case SQGenerator::eRunning: v->Push(SQObjectPtr(_ss(v)->Str("running"))); break;
    case SQGenerator::eDead: v->Push(SQObjectPtr(_ss(v)->Str("dead"))); break;
    }
    return 1;
}

static const SQRegFunction generator_funcs[] = {
    {"getstatus", generator_getstatus, 1, "g"},
    {"weakref", obj_delegate_weakref, 1, nullptr},
    {"tostring", default_delegate_tostring, 1, "."},
    {nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------------------
// thread
// Moves a thread's result to the caller (or its error); an idle thread keeps only its function.
static SQInteger threadResult(HSQUIRRELVM v, SQVM* t, SQRESULT r) {
    // On success the thread's top value, the call's result, is pushed onto v and popped from t. A
    // thread that finished (idle) is cut back to its function, but a suspended one keeps its
    // frames so wakeup can resume it. On failure the thread's stack is reset to its function and
    // its error copied to v.
    if (SQ_SUCCEEDED(r)) {
        sq_move(v, t, -1);
        sq_pop(t, 1);
        if (sq_getvmstate(t) == SQ_VMSTATE_IDLE) sq_settop(t, 1);
        return 1;
    }
    sq_settop(t, 1);
    // the caller's own entry reports the error again when nothing there catches it
    v->_lasterror = t->_lasterror;
    v->_errorhandled = false;
    return SQ_ERROR;
}

// The thread must be idle. Its own root table is pushed as this, and arguments 2 onward are copied
// after it, so for t.call(a, b) the top is 3 and sq_call gets this, a and b. That places the
// stored function at slot 1 just below them.
static SQInteger thread_call(HSQUIRRELVM v) {
    SQObjectPtr o = stack_get(v, 1);
    if (o._type == OT_THREAD) {
        SQVM* t = _thread(o);
        if (sq_getvmstate(t) != SQ_VMSTATE_IDLE) return sq_throwerror(v, "cannot call a running thread");
        SQInteger nparams = sq_gettop(v);
        t->Push(t->_roottable);
        for (SQInteger i = 2; i < (nparams + 1); i++) sq_move(t, v, i);
        return threadResult(v, t, sq_call(t, nparams, SQTrue, SQTrue));
    }
    return sq_throwerror(v, "wrong parameter");
}

// Unlike a closure's acall, the array holds only the arguments; the thread's root table is added
// as this, hence n + 1 values.
static SQInteger thread_acall(HSQUIRRELVM v) {
    SQObjectPtr o = stack_get(v, 1);
    SQObjectPtr arr = stack_get(v, 2);
    SQVM* t = _thread(o);
    if (sq_getvmstate(t) != SQ_VMSTATE_IDLE) return sq_throwerror(v, "cannot call a running thread");
    t->Push(t->_roottable);
    SQInteger n = _array(arr)->Size();
    for (SQInteger i = 0; i < n; i++) t->Push(_array(arr)->_values[(size_t)i]);
    return threadResult(v, t, sq_call(t, n + 1, SQTrue, SQTrue));
}

// Resumes a suspended thread. wakeup(x) hands x back to the thread as the value of its suspension.
// wakeupthrow(e, propagate) instead sets e as the thread's pending error, so it resumes by
// throwing. With propagate false, a failing thread gives the caller null rather than an error.
static SQInteger thread_wakeup_impl(HSQUIRRELVM v, bool throwerror) {
    SQObjectPtr o = stack_get(v, 1);
    if (o._type == OT_THREAD) {
        SQVM* thread = _thread(o);
        SQInteger state = sq_getvmstate(thread);
        if (state != SQ_VMSTATE_SUSPENDED) {
            switch (state) {
            case SQ_VMSTATE_IDLE: return sq_throwerror(v, "cannot wakeup a idle thread");
            case SQ_VMSTATE_RUNNING: return sq_throwerror(v, "cannot wakeup a running thread");
            }
        }
        // Says whether a value is handed to the thread; throw mode turns this off below because
        // the error replaces the value.
        SQBool wakeupret = sq_gettop(v) > 1 ? SQTrue : SQFalse;
        bool propagate = true;
        if (throwerror) {
            if (wakeupret) {
                thread->_lasterror = stack_get(v, 2);
                thread->_errorhandled = false;
            }
            // the thread's error handler reports the error all the same; only the
            // caller is spared it and gets null
            if (sq_gettop(v) > 2 && v->IsFalse(stack_get(v, 3))) propagate = false;
            wakeupret = SQFalse;
        } else if (wakeupret) {
            // sq_move pushes argument 2 onto the thread's stack, where the resumed thread picks it
            // up.
            sq_move(thread, v, 2);
        }
        SQRESULT r = sq_wakeupvm(thread, wakeupret, SQTrue, SQTrue, throwerror ? SQTrue : SQFalse);
        // With propagate false, the failed thread is cut back to its function and the caller gets
        // null.
        if (SQ_FAILED(r) && !propagate) {
            sq_settop(thread, 1);
            return 0;
        }
        return threadResult(v, thread, r);
    }
    return sq_throwerror(v, "wrong parameter");
}
static SQInteger thread_wakeup(HSQUIRRELVM v) { return thread_wakeup_impl(v, false); }
static SQInteger thread_wakeupthrow(HSQUIRRELVM v) { return thread_wakeup_impl(v, true); }

// Reports the thread's state by name; any state outside the three known ones is raised as an
// error.
static SQInteger thread_getstatus(HSQUIRRELVM v) {
    SQObjectPtr& o = stack_get(v, 1);
    switch (sq_getvmstate(_thread(o))) {
    case SQ_VMSTATE_IDLE: sq_pushstring(v, "idle", -1); break;
    case SQ_VMSTATE_RUNNING: sq_pushstring(v, "running", -1); break;
    case SQ_VMSTATE_SUSPENDED: sq_pushstring(v, "suspended", -1); break;
    default: return sq_throwerror(v, "internal VM error");
    }
    return 1;
}

// Builds the frame table on the thread's own stack, moves it to v, and restores the thread's saved
// top on every path, so the thread's stack is left as it was.
static SQInteger thread_getstackinfos(HSQUIRRELVM v) {
    SQObjectPtr o = stack_get(v, 1);
    SQVM* thread = _thread(o);
    SQInteger threadtop = sq_gettop(thread);
    SQInteger level;
    sq_getinteger(v, -1, &level);
    SQRESULT res = __getcallstackinfos(thread, level);
    if (SQ_FAILED(res)) {
        sq_settop(thread, threadtop);
        if (thread->_lasterror._type == OT_STRING) sq_throwerror(v, _stringval(thread->_lasterror));
        else sq_throwerror(v, "unknown error");
    }
    // A positive result means a table was built on the thread; an unknown level yields nothing,
    // which is null.
    if (res > 0) {
        sq_move(v, thread, -1);
        sq_settop(thread, threadtop);
        return 1;
    }
    sq_settop(thread, threadtop);
    return 0;
}

// wakeupthrow needs the error value; its optional third argument must be a bool, as "v.b" checks.
static const SQRegFunction thread_funcs[] = {
    {"call", thread_call, -1, "v"},
    {"acall", thread_acall, 2, "va"},
    {"wakeup", thread_wakeup, -1, "v"},
    {"wakeupthrow", thread_wakeupthrow, -2, "v.b"},
    {"getstatus", thread_getstatus, 1, "v"},
    {"weakref", obj_delegate_weakref, 1, nullptr},
    {"getstackinfos", thread_getstackinfos, 2, "vn"},
    {"tostring", default_delegate_tostring, 1, "."},
    {nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------------------
// class
static SQInteger class_getattributes(HSQUIRRELVM v) { return SQ_SUCCEEDED(sq_getattributes(v, -2)) ? 1 : SQ_ERROR; }
// The stack holds class, member key and new attributes, so the class is at -3; the result is what
// sq_setattributes leaves on top.
static SQInteger class_setattributes(HSQUIRRELVM v) { return SQ_SUCCEEDED(sq_setattributes(v, -3)) ? 1 : SQ_ERROR; }
// Pushes a new instance of the receiver class as the result.
static SQInteger class_instance(HSQUIRRELVM v) { return SQ_SUCCEEDED(sq_createinstance(v, -1)) ? 1 : SQ_ERROR; }
// Pushes the receiver's base class as the result.
static SQInteger class_getbase(HSQUIRRELVM v) { return SQ_SUCCEEDED(sq_getbase(v, -1)) ? 1 : SQ_ERROR; }
// newmember(key, value, attributes, static) with the last two optional. A fifth slot is read as
// the static flag and popped. With only key and value, null attributes are pushed. Either way
// sq_newmember finds class, key, value and attributes, with the class at -4.
static SQInteger class_newmember(HSQUIRRELVM v) {
    SQInteger top = sq_gettop(v);
    SQBool bstatic = SQFalse;
    if (top == 5) {
        sq_tobool(v, -1, &bstatic);
        sq_pop(v, 1);
    }
    if (top < 4) sq_pushnull(v);
    return SQ_SUCCEEDED(sq_newmember(v, -4, bstatic)) ? 1 : SQ_ERROR;
}
// Takes the same arguments and stack layout as newmember but goes through sq_rawnewmember, which
// does not call the class's _newmember metamethod.
static SQInteger class_rawnewmember(HSQUIRRELVM v) {
    SQInteger top = sq_gettop(v);
    SQBool bstatic = SQFalse;
    if (top == 5) {
        sq_tobool(v, -1, &bstatic);
        sq_pop(v, 1);
    }
    if (top < 4) sq_pushnull(v);
    return SQ_SUCCEEDED(sq_rawnewmember(v, -4, bstatic)) ? 1 : SQ_ERROR;
}

// newmember and rawnewmember need at least class, key and value, as -3 sets; attributes and the
// static flag are optional.
static const SQRegFunction class_funcs[] = {
    {"getattributes", class_getattributes, 2, "y."},
    {"setattributes", class_setattributes, 3, "y.."},
    {"rawget", container_rawget, 2, "y"},
    {"rawset", container_rawset, 3, "y"},
    {"rawin", container_rawexists, 2, "y"},
    {"weakref", obj_delegate_weakref, 1, nullptr},
    {"tostring", default_delegate_tostring, 1, "."},
    {"instance", class_instance, 1, "y"},
    {"getbase", class_getbase, 1, "y"},
    {"newmember", class_newmember, -3, "y"},
    {"rawnewmember", class_rawnewmember, -3, "y"},
    {nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------------------
// instance
static SQInteger instance_getclass(HSQUIRRELVM v) {
    // Pushes the class of the receiver instance as the result.
    if (SQ_SUCCEEDED(sq_getclass(v, 1))) return 1;
    return SQ_ERROR;
}

static const SQRegFunction instance_funcs[] = {
    {"getclass", instance_getclass, 1, "x"},
    {"rawget", container_rawget, 2, "x"},
    {"rawset", container_rawset, 3, "x"},
    {"rawin", container_rawexists, 2, "x"},
    {"weakref", obj_delegate_weakref, 1, nullptr},
    {"tostring", default_delegate_tostring, 1, "."},
    {nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------------------
// weakref
static SQInteger weakref_ref(HSQUIRRELVM v) {
    // Pushes the object the weak reference points to as the result.
    if (SQ_FAILED(sq_getweakrefval(v, 1))) return SQ_ERROR;
    return 1;
}

static const SQRegFunction weakref_funcs[] = {
    {"ref", weakref_ref, 1, "r"},
    {"weakref", obj_delegate_weakref, 1, nullptr},
    {"tostring", default_delegate_tostring, 1, "."},
    {nullptr, nullptr, 0, nullptr}};

// Fills a fresh table with the functions and takes it off the stack; the returned SQObjectPtr
// keeps the table alive after the pop.
static SQObjectPtr makeDelegate(SQVM* v, const SQRegFunction* f) {
    sq_newtable(v);
    registerFuncs(v, f);
    SQObjectPtr t = v->Top();
    v->Pop();
    return t;
}

// Stores one delegate table per built-in type in the shared state, which getdefaultdelegate later
// hands out by type; each is built from its own SQRegFunction table above.
void sqInitDefaultDelegates(SQVM* v) {
    SQSharedState* ss = _ss(v);
    ss->_table_default_delegate = makeDelegate(v, table_funcs);
    ss->_array_default_delegate = makeDelegate(v, array_funcs);
    ss->_string_default_delegate = makeDelegate(v, string_funcs);
    ss->_number_default_delegate = makeDelegate(v, number_funcs);
    ss->_closure_default_delegate = makeDelegate(v, closure_funcs);
    ss->_generator_default_delegate = makeDelegate(v, generator_funcs);
    ss->_thread_default_delegate = makeDelegate(v, thread_funcs);
    ss->_class_default_delegate = makeDelegate(v, class_funcs);
    ss->_instance_default_delegate = makeDelegate(v, instance_funcs);
    ss->_weakref_default_delegate = makeDelegate(v, weakref_funcs);
}
