// The interpreter: frames, calls, metamethods, errors and the dispatch loop.
#include "sqobject.h"
#include "sqopcodes.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <exception>
#include <new>
#include <stdexcept>
#include <thread>

// Native calls nest (natives, metamethods, callbacks, threads, generators) on
// the C stack: each thread may nest 100 deep, as in the reference interpreter.
// All threads of a VM run on one C stack: entries into script code from native
// code are counted over all of them too (a thread nested inside another is
// entered that way), and each entry checks that enough of the C stack is left.
#define MAX_NATIVE_CALLS 100
// Counted in the shared state, so every thread of one VM adds to the same total. Execute and
// Resume check it through CanNestNative before entering script code, and Execute holds one count
// until it returns. A chain of native-to-script entries spread over many threads therefore still
// stops at 100 entries in all.
#define MAX_VM_SCRIPT_ENTRIES 100
// NativeNestingTooDeep runs only once _nnativecalls has reached kNativesUnchecked (see
// CallNative). If that threshold were not below MAX_NATIVE_CALLS, the count could pass the limit
// before any check ran.
static_assert(SQVM::kNativesUnchecked < MAX_NATIVE_CALLS, "the limit is checked past the unchecked levels");
// Frames and registers of a thread: the reference grows both until memory runs out.
// Here a runaway recursion ends in "stack overflow" at a million frames, or at 2^24
// registers when its frames are large (the stack then holds at most 512 MiB).
#define MAX_CALLSTACK 1000000
// 2^24 = 16,777,216 slots. GrowFrame refuses a frame top above this, plus 1024 slots for each unit
// of _callreserve while the error handler reports an overflow.
#define MAX_STACK_SLOTS (SQInteger(1) << 24)
// Slots a frame keeps free above its registers; a frame that lacks them grows the
// stack to that many slots four times over.
#define MIN_STACK_OVERHEAD 15
// A native returns this to ask for suspension. CallNative sees it before the general "negative
// means error" test, because the value is itself negative. The dispatch loop then returns from
// Execute with _suspended set.
#define SQ_SUSPEND_FLAG -666
// Passed as selfidx to Get and Set. Any nonzero selfidx skips the last resort of looking the key
// up in the closure's root table. OP_GETVAR and OP_SETVAR pass 0 instead, so only bare variable
// names reach the root table.
#define DONT_FALL_BACK 666

// How many slots ahead a foreach over a table or an array starts loading the
// objects it will hand out.
static constexpr SQInteger kForeachPrefetch = 8;

// How Execute is entered. ET_CALL starts a script closure's frame itself. ET_RESUME_GENERATOR
// expects Resume to have pushed the generator's frame already. ET_RESUME_VM continues a suspended
// thread, and ET_RESUME_THROW_VM does the same but goes straight to the exception trap with the
// current _lasterror.
enum { ET_CALL = 0, ET_RESUME_GENERATOR = 1, ET_RESUME_VM = 2, ET_RESUME_THROW_VM = 3 };
// Outcomes of a fallback lookup. OK means a delegate or metamethod answered. NO_MATCH means
// nothing was found and the caller may still try the default delegate or the root table. ERROR
// means a metamethod failed with a non-null error, which must propagate unchanged.
enum { FALLBACK_OK, FALLBACK_NO_MATCH, FALLBACK_ERROR };

static SQInteger formatInt(char* buf, SQInteger v);

SQVM::SQVM(SQSharedState* ss) : SQCollectable(ss) {}

// The frames of running generators each hold a reference taken by hand in EnterGenerator. Those
// references are given back before the call records are cleared, since clearing the records would
// not release them.
SQVM::~SQVM() {
    ReleaseFrameGenerators();
    _callsstack.clear();
    _stack.clear();
}

// Always returns true. A VM created without a friend gets a fresh root table and the base library.
// A friend VM (a thread) shares the friend's root table, error handler and debug hooks, so it sees
// the same globals and reporting. The interrupt request and the native-call slot always point into
// the shared state, so one request or one watchdog reaches every VM of it.
bool SQVM::Init(SQVM* friendvm, SQInteger stacksize) {
    // The stack never starts below 17 slots (MIN_STACK_OVERHEAD + 2). GrowStack doubles the
    // current size, so a stack of size zero could never grow. For example, a request for 0 slots
    // gives 17.
    if (stacksize < MIN_STACK_OVERHEAD + 2) stacksize = MIN_STACK_OVERHEAD + 2;
    _stack.resize((size_t)stacksize);
    _callsstack.reserve(16);
    ci = nullptr;
    _interruptrequest = _sharedstate->_interruptrequest;
    _nativecallslot = _sharedstate->_nativecallslot;
    if (!friendvm) {
        _roottable = SQObjectPtr(SQTable::Create(_sharedstate));
        sqRegisterBaseLib(this);
    } else {
        _roottable = friendvm->_roottable;
        _errorhandler = friendvm->_errorhandler;
        _debughook = friendvm->_debughook;
        _debughook_native = friendvm->_debughook_native;
        _debughook_closure = friendvm->_debughook_closure;
    }
    return true;
}

// Marks everything the VM keeps alive for the collector: every slot of the stack vector (not only
// those below _top), each frame's closure, the root table, the last error, the error handler, the
// debug hook closure and temp_reg.
void SQVM::Traverse(SQGCVisitor& v) {
    for (SQInteger i = 0; i < (SQInteger)_stack.size(); i++) v.Visit(_stack[(size_t)i]);
    for (auto& c : _callsstack) v.Visit(c._closure);
    v.Visit(_roottable);
    v.Visit(_lasterror);
    v.Visit(_errorhandler);
    v.Visit(_debughook_closure);
    v.Visit(temp_reg);
}

// Drops every reference the VM holds so that cycles through it can be collected. Open outers are
// closed before the stack slots are nulled, so each outer keeps a copy of its variable's last
// value instead of a null. Frame generators are released before the frame records go.
void SQVM::Finalize() {
    _roottable.Null();
    _lasterror.Null();
    _errorhandler.Null();
    _debughook_closure.Null();
    temp_reg.Null();
    while (_openouters) CloseOuters(0);
    ReleaseFrameGenerators();
    _callsstack.clear();
    ci = nullptr;
    for (auto& o : _stack) o.Null();
    _top = 0;
    _stackbase = 0;
}

void SQVM::GrowStack(SQInteger needed) {
    // Doubling from the current size: with 17 slots and needed = 40, n goes 17 → 34 → 68. The loop
    // relies on the stack never being empty, which Init guarantees.
    size_t n = _stack.size();
    while ((SQInteger)n < needed) n *= 2;
    try {
        // A failed resize leaves the vector unchanged. Only _top is clamped before the exception
        // travels on to the caller's handler.
        _stack.resize(n);
    } catch (...) {
        // out of memory: a frame entered just now leaves without touching slots it never got
        if (_top > (SQInteger)_stack.size()) _top = (SQInteger)_stack.size();
        throw;
    }
    // Open outers point into the vector by address, and a resize may move it.
    RelocateOuters();
}

// Grows first, so the slot at _top exists before it is written. The value is taken by value and
// moved in.
void SQVM::PushGrowing(SQObjectPtr o) {
    GrowStack(_top + 1);
    _stack[(size_t)_top++] = std::move(o);
}

// Each open outer keeps its stack index as well as a pointer. After the vector moves, the pointer
// is rebuilt from the index.
void SQVM::RelocateOuters() {
    for (SQOuter* o = _openouters; o; o = o->_next) o->_valptr = &_stack[(size_t)o->_idx];
}

void SQVM::CloseOuters(SQInteger fromidx) {
    // The open list is kept in descending index order (see FindOuter), so stopping at the first
    // entry below fromidx closes exactly the outers at or above it. Each closed outer copies the
    // slot's value into itself, points _valptr at that copy, is marked with index -1, and gives
    // back the reference the open list held.
    while (_openouters && _openouters->_idx >= fromidx) {
        SQOuter* o = _openouters;
        o->_value = *o->_valptr;
        o->_valptr = &o->_value;
        _openouters = o->_next;
        o->_next = nullptr;
        o->_idx = -1;
        sqRelease(OT_OUTER, SQObjectValue{.pOuter = o});
    }
}

SQOuter* SQVM::FindOuter(SQInteger idx) {
    // Walks the descending list to the first entry whose index is not above idx. If that entry has
    // the same index it is returned, so two closures capturing one local share one outer.
    // Otherwise a new one is inserted there: with open indices 9, 5, 2 and idx 7, it goes between
    // 9 and 5.
    SQOuter** pp = &_openouters;
    while (*pp && (*pp)->_idx > idx) pp = &(*pp)->_next;
    if (*pp && (*pp)->_idx == idx) return *pp;
    // While open, the outer reads and writes the live stack slot itself.
    SQOuter* o = new SQOuter(_sharedstate, &_stack[(size_t)idx], idx);
    o->_uiRef++; // the open list holds one reference
    o->_next = *pp;
    *pp = o;
    return o;
}

void SQVM::Remove(SQInteger n) {
    // A positive n counts from the frame's base, with 1 naming _stackbase itself. A negative n
    // counts from the top, with -1 naming _top - 1. The slots above the removed one shift down by
    // one, and the freed top slot is nulled so it holds no reference.
    n = (n >= 0) ? n + _stackbase - 1 : _top + n;
    for (SQInteger i = n; i < _top - 1; i++) _stack[(size_t)i] = _stack[(size_t)i + 1];
    _stack[(size_t)_top - 1].Null();
    _top--;
}

// A new frame first checks the call-depth limit, then makes sure MIN_STACK_OVERHEAD free slots
// remain above newtop, and only then pushes a record that saves the caller's base and top for
// LeaveFrame. If growth fails, no record is left behind. emplace_back may move the records, which
// is why ci is taken again from back(). A tail call keeps the current record and only counts
// _ncalls, which the debug hook uses to report one return per function.
__attribute__((always_inline)) inline bool SQVM::EnterFrame(SQInteger newbase, SQInteger newtop, bool tailcall) {
    if (!tailcall) {
        // beyond the limit only the error handler's reserve (see CallErrorHandler)
        if ((SQInteger)_callsstack.size() >= MAX_CALLSTACK && (SQInteger)_callsstack.size() >= MAX_CALLSTACK + _callreserve) {
            Raise_Error("stack overflow");
            return false;
        }
        // With a 100-slot stack and newtop = 90, 90 + 15 exceeds 100, so GrowFrame resizes to 90 +
        // 60 = 150 slots.
        if (newtop + MIN_STACK_OVERHEAD > (SQInteger)_stack.size() && !GrowFrame(newtop)) return false;
        _callsstack.emplace_back();
        ci = &_callsstack.back();
        ci->_prevstkbase = _stackbase;
        ci->_prevtop = _top;
        // A target of -1 means the callee's return value is dropped: both return paths write it
        // only when the target is not -1.
        ci->_target = -1;
        ci->_ncalls = 1;
        ci->_root = false;
        ci->_raiseerror = false;
        ci->_etraps = 0;
        ci->_generator = nullptr;
        ci->_ip = nullptr;
        ci->_literals = nullptr;
    } else {
        if (newtop + MIN_STACK_OVERHEAD > (SQInteger)_stack.size() && !GrowFrame(newtop)) return false;
        ci->_ncalls++;
    }
    _stackbase = newbase;
    _top = newtop;
    return true;
}

// The stack grows where a frame needs it, as the reference interpreter's does,
// but never while a metamethod runs on this thread: there the reference refuses,
// and a script can tell where a metamethod's recursion stops (a thread starts
// with a small stack).
bool SQVM::GrowFrame(SQInteger newtop) {
    // _nmetamethodscall is raised by CallMetaMethod and by the _call path of Call for the length
    // of the metamethod call.
    if (_nmetamethodscall) {
        Raise_Error("stack overflow, cannot resize stack while in a metamethod");
        return false;
    }
    // the error handler may go a little past the bound to report the overflow
    if (newtop > MAX_STACK_SLOTS + _callreserve * 1024) {
        Raise_Error("stack overflow");
        return false;
    }
    try {
        // Resizes to newtop plus four times the overhead, newtop + 60, so the next few calls find
        // room without growing again.
        _stack.resize((size_t)(newtop + (MIN_STACK_OVERHEAD << 2)));
    } catch (const std::exception&) {
        // bad_alloc, or length_error: more than a vector can hold
        Raise_NoMemory();
        return false;
    }
    // The resize may have moved the vector, which open outers point into.
    RelocateOuters();
    return true;
}

__attribute__((always_inline)) inline void SQVM::LeaveFrame() {
    // Only the slots the callee used above the caller's top are nulled, and never any below the
    // callee's base, because those are the caller's registers. With a caller top of 20, callee
    // base 12 and callee top 30, from = max(20, 12) = 20, and slots 20 to 29 are nulled.
    SQInteger last_top = _top;
    SQInteger last_stackbase = _stackbase;
    // Try blocks of the leaving frame are popped from the VM-wide trap stack, where they sit on
    // top of every other frame's traps.
    if (ci->_etraps > 0) while (ci->_etraps > 0) { _etraps.pop_back(); ci->_etraps--; }
    _stackbase = ci->_prevstkbase;
    _top = ci->_prevtop;
    _callsstack.pop_back();
    // After the last record is popped there is no current frame, and ci becomes null. Several
    // paths test for this.
    ci = _callsstack.empty() ? nullptr : &_callsstack.back();
    SQInteger from = _top < last_stackbase ? last_stackbase : _top;
    if (from > last_top) from = last_top;
    for (SQInteger i = from; i < last_top; i++) _stack[(size_t)i].Null();
}

// Gives back one reference to the generator through the common release routine. It is kept out of
// line because it is called from the dispatch loop.
__attribute__((noinline)) void SQVM::ReleaseGenerator(SQGenerator* gen) {
    sqRelease(OT_GENERATOR, SQObjectValue{.pGenerator = gen});
}

// A generator's frame holds a reference to it (see EnterGenerator): the places
// that leave such a frame (return, yield, error) release it after LeaveFrame,
// and frames still on the stack when the VM goes let go of theirs here.
void SQVM::ReleaseFrameGenerators() {
    for (auto& c : _callsstack)
        if (c._generator) {
            SQGenerator* gen = c._generator;
            c._generator = nullptr;
            ReleaseGenerator(gen);
        }
}

bool SQVM::Interrupt() {
    // A relaxed load is enough: any nonzero request is handled at the next check, and zero lets
    // the script go on.
    const SQInt32 request = __atomic_load_n(_sharedstate->_interruptrequest, __ATOMIC_RELAXED);
    if (request == 0) return true;
    // With no hook set, any request stops the script with "interrupted". With a hook, the hook's
    // result decides. A false return sends the caller to the exception trap.
    if (!_sharedstate->_interrupthook) { Raise_Error("interrupted"); return false; }
    return SQ_SUCCEEDED(_sharedstate->_interrupthook(this, request));
}

// ---------------------------------------------------------------------------
// errors
void SQVM::Raise_Error(const char* fmt, ...) {
    // The message is formatted into 1024 bytes, so a longer message is cut short by vsnprintf. If
    // the string cannot be made, the shared no-memory error is used instead, so raising an error
    // does not throw for lack of memory. Clearing _errorhandled lets the error handler report this
    // new error.
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    try {
        _lasterror = SQObjectPtr(_sharedstate->Str(buf));
    } catch (const std::bad_alloc&) {
        _lasterror = _sharedstate->_nomemory;
    }
    _errorhandled = false;
}

void SQVM::Raise_NoMemory() {
    _lasterror = _sharedstate->_nomemory;
    _errorhandled = false;
}

void SQVM::Raise_Error(const SQObjectPtr& desc) {
    _lasterror = desc;
    _errorhandled = false;
}

// Only strings and numbers are shown by value, strings cut to 50 characters. Every other key is
// named by its type.
void sqFormatKeyForError(const SQObjectPtr& o, char* buf, size_t n) {
    switch (o._type) {
    case OT_STRING: snprintf(buf, n, "%.50s", _stringval(o)); break;
    case OT_INTEGER: snprintf(buf, n, "%lld", _integer(o)); break;
    case OT_FLOAT: snprintf(buf, n, "%.14g", (double)_float(o)); break;
    default: snprintf(buf, n, "%s", SQSharedState::GetTypeName(o._type)); break;
    }
}

void SQVM::Raise_IdxError(const SQObjectPtr& o) {
    char k[128];
    sqFormatKeyForError(o, k, sizeof k);
    Raise_Error("the index '%s' does not exist", k);
}

void SQVM::Raise_CompareError(const SQObjectPtr& o1, const SQObjectPtr& o2) {
    char a[128], b[128];
    sqFormatKeyForError(o1, a, sizeof a);
    sqFormatKeyForError(o2, b, sizeof b);
    Raise_Error("comparison between '%s' and '%s'", a, b);
}

// Builds the expected-types text by testing each of the low 18 bits of the mask and joining the
// names of the set ones with "|". nparam is the zero-based argument index that CallNative found
// wrong.
void SQVM::Raise_ParamTypeError(SQInteger nparam, SQInteger typemask, SQInteger type) {
    std::string exptypes;
    for (SQInteger i = 0; i < 18; i++) {
        SQInteger mask = ((SQInteger)1) << i;
        if (typemask & mask) {
            if (!exptypes.empty()) exptypes += "|";
            exptypes += SQSharedState::GetTypeName((SQObjectType)(mask | (mask == _RT_NULL ? 0 : 0)) );
        }
    }
    Raise_Error("parameter %lld has an invalid type '%s' ; expected: '%s'", nparam, SQSharedState::GetTypeName((SQObjectType)type), exptypes.c_str());
}

// Script closures, native closures and function prototypes all report "function". A type not
// listed gives null.
const char* SQSharedState::GetTypeName(SQObjectType t) {
    switch (_RAW_TYPE(t)) {
    case _RT_NULL: return "null";
    case _RT_INTEGER: return "integer";
    case _RT_FLOAT: return "float";
    case _RT_BOOL: return "bool";
    case _RT_STRING: return "string";
    case _RT_TABLE: return "table";
    case _RT_ARRAY: return "array";
    case _RT_GENERATOR: return "generator";
    case _RT_CLOSURE: case _RT_NATIVECLOSURE: return "function";
    case _RT_USERDATA: return "userdata";
    case _RT_THREAD: return "thread";
    case _RT_FUNCPROTO: return "function";
    case _RT_CLASS: return "class";
    case _RT_INSTANCE: return "instance";
    case _RT_WEAKREF: return "weakref";
    case _RT_OUTER: return "outer";
    case _RT_USERPOINTER: return "userdata"; // what scripts have always been told
    }
    return nullptr;
}
const char* sqTypeName(const SQObjectPtr& o) { return SQSharedState::GetTypeName(o._type); }

// ---------------------------------------------------------------------------
// conversions
SQString* sqPrintNumber(SQSharedState* ss, const SQObject& o) {
    char buf[64];
    switch (o._type) {
    case OT_INTEGER: formatInt(buf, o._unVal.nInteger); break;
    case OT_FLOAT: snprintf(buf, sizeof buf, "%g", (double)o._unVal.fFloat); break;
    case OT_BOOL: return ss->Str(o._unVal.nInteger ? "true" : "false");
    case OT_NULL: return ss->Str("null");
    default: buf[0] = 0;
    }
    return ss->Str(buf);
}

// A string is returned as itself, without a copy. Numbers, bools and null print as in
// sqPrintNumber. Every other value prints as its type name and address.
SQString* SQVM::PrintObjVal(const SQObjectPtr& o) {
    switch (o._type) {
    case OT_STRING: return _string(o);
    case OT_INTEGER: case OT_FLOAT: case OT_BOOL: case OT_NULL: return sqPrintNumber(_sharedstate, o);
    default: {
        char buf[128];
        snprintf(buf, sizeof buf, "(%s : 0x%p)", SQSharedState::GetTypeName(o), (void*)o._unVal.pRefCounted);
        return _sharedstate->Str(buf);
    }
    }
}

// The metamethod of a table or userdata (through its delegate) or of an instance (through its class).
bool SQVM::GetDelegateMetaMethod(const SQObjectPtr& o, SQMetaMethod mm, SQObjectPtr& closure) {
    // An instance finds metamethods through its class. A table or userdata looks the interned
    // metamethod name up in its own delegate only, and has none when there is no delegate.
    switch (o._type) {
    case OT_INSTANCE: return _instance(o)->GetMetaMethod(mm, closure);
    case OT_TABLE: case OT_USERDATA: {
        SQTable* d = ((SQDelegable*)o._unVal.pRefCounted)->_delegate;
        return d && d->Get(_sharedstate->_metamethods[mm], closure);
    }
    default: return false;
    }
}

// Calls _get/_set: a failure whose error is null is a clean miss.
int SQVM::CallFallbackMetaMethod(SQObjectPtr& closure, SQMetaMethod mm, SQInteger nparams, SQObjectPtr& dest) {
    // _lasterror is saved and cleared so that a failure leaving it null can be told apart from a
    // real error. For OK and NO_MATCH the caller's earlier error is put back. For ERROR the
    // metamethod's error stays as the one to report.
    SQObjectPtr saveerr = _lasterror;
    _lasterror.Null();
    if (CallMetaMethod(closure, mm, nparams, dest)) { _lasterror = saveerr; return FALLBACK_OK; }
    if (_lasterror._type == OT_NULL) { _lasterror = saveerr; return FALLBACK_NO_MATCH; }
    return FALLBACK_ERROR;
}

// Strings, numbers, bools and null never fail. For a table or userdata, _tostring is looked up
// with Get on the delegate, which may raise an index error; that error is cleared when the name is
// missing. A call that fails makes ToString fail. A call whose result is not a string falls back
// to the type-and-address form.
bool SQVM::ToString(const SQObjectPtr& o, SQObjectPtr& res) {
    switch (o._type) {
    case OT_STRING: res = o; return true;
    case OT_INTEGER: case OT_FLOAT: case OT_BOOL: case OT_NULL: res = SQObjectPtr(sqPrintNumber(_sharedstate, o)); return true;
    case OT_TABLE: case OT_USERDATA: case OT_INSTANCE: {
        SQObjectPtr closure;
        bool has = false;
        if (o._type == OT_INSTANCE) has = _instance(o)->GetMetaMethod(MT_TOSTRING, closure);
        else if (((SQDelegable*)o._unVal.pRefCounted)->_delegate) {
            SQTable* d = ((SQDelegable*)o._unVal.pRefCounted)->_delegate;
            // Keeps the delegate alive while Get runs, since a lookup may run script code.
            SQObjectPtr dd(d);
            has = Get(dd, _sharedstate->_metamethods[MT_TOSTRING], closure, 0, DONT_FALL_BACK) ;
            if (!has) _lasterror.Null();
        }
        if (has) {
            Push(o);
            if (CallMetaMethod(closure, MT_TOSTRING, 1, res)) {
                if (res._type == OT_STRING) return true;
            } else {
                return false;
            }
        }
        break;
    }
    default: break;
    }
    res = SQObjectPtr(PrintObjVal(o));
    return true;
}

// Decimal text of an integer (the "%lld" form) without going through printf.
static SQInteger formatInt(char* buf, SQInteger v) {
    // two digits per division, written from the end of a scratch buffer
    static const char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    // 24 bytes hold the 20 digits of the largest 64-bit value. The digits are built backwards from
    // the end, so no reversal is needed.
    char tmp[24];
    char* e = tmp + sizeof tmp;
    char* p = e;
    // Negating through unsigned arithmetic covers the most negative integer, whose magnitude 2^63
    // fits only unsigned. For -1234: u is 1234, the loop takes 34 and leaves 12, the two-digit
    // branch writes 12 in front, and the sign goes first. The result is the length without the
    // terminator, and buf needs 21 bytes.
    SQUnsignedInteger u = v < 0 ? 0ULL - (SQUnsignedInteger)v : (SQUnsignedInteger)v;
    while (u >= 100) {
        unsigned d = (unsigned)(u % 100);
        u /= 100;
        p -= 2;
        memcpy(p, pairs + d * 2, 2);
    }
    if (u >= 10) { p -= 2; memcpy(p, pairs + u * 2, 2); }
    else *--p = (char)('0' + u);
    SQInteger len = 0;
    if (v < 0) buf[len++] = '-';
    memcpy(buf + len, p, (size_t)(e - p));
    len += (SQInteger)(e - p);
    buf[len] = 0;
    return len;
}

// Appends the printed form of a number, bool or null without creating a string object.
static bool appendScalar(const SQObjectPtr& o, char* buf, size_t n, const char*& s, SQInteger& len) {
    switch (o._type) {
    case OT_STRING: s = _stringval(o); len = _string(o)->_len; return true;
    case OT_INTEGER: (void)n; len = formatInt(buf, _integer(o)); s = buf; return true;
    case OT_FLOAT: len = snprintf(buf, n, "%g", (double)_float(o)); s = buf; return true;
    case OT_BOOL: s = _integer(o) ? "true" : "false"; len = (SQInteger)strlen(s); return true;
    case OT_NULL: s = "null"; len = 4; return true;
    default: return false;
    }
}

// Each side comes from appendScalar, or from ToString when it is a table, instance or other object
// (which may run _tostring). a and b keep converted strings alive until their bytes are copied.
// The bytes are joined in the shared scratch pad and then interned, so equal results are one
// string object.
bool SQVM::StringCat(const SQObjectPtr& str, const SQObjectPtr& obj, SQObjectPtr& dest) {
    char b1[64], b2[64];
    const char *s1, *s2;
    SQInteger l1, l2;
    SQObjectPtr a, b;
    if (!appendScalar(str, b1, sizeof b1, s1, l1)) {
        if (!ToString(str, a)) return false;
        s1 = _stringval(a); l1 = _string(a)->_len;
    }
    if (!appendScalar(obj, b2, sizeof b2, s2, l2)) {
        if (!ToString(obj, b)) return false;
        s2 = _stringval(b); l2 = _string(b)->_len;
    }
    // a huge string is joined, hashed and copied in pieces, so that a stop request reaches the script
    if ((size_t)(l1 + l2) > kHashPiece) {
        // The prefetch hint serves only the short path below. Cleared here, no stale table pointer
        // is left for a later join.
        _keyslots = nullptr;
        char* s = _sharedstate->GetScratchPad(l1 + l2 + 1);
        for (size_t at = 0, total = (size_t)(l1 + l2); at < total;) {
            const size_t n = std::min(kHashPiece, total - at);
            for (size_t i = at, e = at + n; i < e;) {
                const bool first = i < (size_t)l1;
                const size_t run = std::min(e, first ? (size_t)l1 : total) - i;
                memcpy(s + i, first ? s1 + i : s2 + (i - (size_t)l1), run);
                i += run;
            }
            at += n;
            // Between pieces, GoesOn may stop the join. A false answer ends the join with no
            // result.
            if (at < total && !GoesOn(this)) return false;
        }
        // The long string is hashed and interned with the same stop checks (see NewStringChecked).
        SQString* r = NewStringChecked(s, l1 + l2);
        if (!r) return false;
        dest = SQObjectPtr(r);
        return true;
    }
    char* s = _sharedstate->GetScratchPad(l1 + l2 + 1);
    memcpy(s, s1, (size_t)l1);
    memcpy(s + l1, s2, (size_t)l2);
    SQHash h = sqHashString(s, (size_t)(l1 + l2));
    // _keyslots is set by the dispatch loop when the next instruction looks this result up in a
    // table. The table's slot for hash h is requested while the string table does its own lookup.
    if (_keyslots) {
        // `t[a + b]`, `(a + b) in t`: the table's slot and the string table's
        // slot load side by side instead of one after the other
        sqPrefetch((const SQTable::Node*)_keyslots + (h & _keymask));
        _keyslots = nullptr;
    }
    dest = SQObjectPtr(_sharedstate->_stringtable.AddHashed(_sharedstate, s, l1 + l2, h));
    return true;
}

// Strings up to kHashPiece are interned directly. Longer ones are hashed and added with GoesOn
// consulted along the way, and the result is null when a stop request ends the work.
SQString* SQVM::NewStringChecked(const char* s, SQInteger len) {
    if ((size_t)len <= kHashPiece) return _sharedstate->Str(s, len);
    SQHash h;
    if (!sqHashStringChecked(s, (size_t)len, GoesOn, this, h)) return nullptr;
    return _sharedstate->_stringtable.AddChecked(_sharedstate, s, len, h, GoesOn, this);
}

// An instance looks for _typeof through its class, and a table or userdata in its delegate. With
// no metamethod the built-in type name is returned as a string.
bool SQVM::TypeOf(const SQObjectPtr& obj1, SQObjectPtr& dest) {
    if (obj1._type == OT_INSTANCE || obj1._type == OT_TABLE || obj1._type == OT_USERDATA) {
        SQObjectPtr closure;
        bool has = false;
        if (obj1._type == OT_INSTANCE) has = _instance(obj1)->GetMetaMethod(MT_TYPEOF, closure);
        else if (((SQDelegable*)obj1._unVal.pRefCounted)->_delegate) {
            has = ((SQDelegable*)obj1._unVal.pRefCounted)->_delegate->Get(_sharedstate->_metamethods[MT_TYPEOF], closure);
        }
        if (has) {
            Push(obj1);
            return CallMetaMethod(closure, MT_TYPEOF, 1, dest);
        }
    }
    dest = SQObjectPtr(_sharedstate->Str(SQSharedState::GetTypeName(obj1)));
    return true;
}

// Same type: floats compare by value, so NaN differs from itself and +0 equals -0. Every other
// type compares the raw value, which is identity for reference types. Integer against float
// compares as floats, so 1 == 1.0. Any other mix of types is unequal.
bool SQVM::IsEqual(const SQObjectPtr& o1, const SQObjectPtr& o2) {
    if (o1._type == o2._type) {
        if (o1._type == OT_FLOAT) return _float(o1) == _float(o2);
        return o1._unVal.raw == o2._unVal.raw;
    }
    if ((o1._type & SQOBJECT_NUMERIC) && (o2._type & SQOBJECT_NUMERIC)) return tofloat(o1) == tofloat(o2);
    return false;
}

// ---------------------------------------------------------------------------
// arithmetic
static const char* arithOpName(int op) {
    switch (op) {
    case OP_ADD: return "+"; case OP_SUB: return "-"; case OP_MUL: return "*"; case OP_DIV: return "/"; case OP_MOD: return "%";
    }
    return "?";
}

// Any opcode other than add, sub, div and mul is treated as modulo. Only the left operand's
// metamethod is consulted: 1 + obj raises an error even when obj has _add.
bool SQVM::ArithMetaMethod(int op, const SQObjectPtr& o1, const SQObjectPtr& o2, SQObjectPtr& dest) {
    SQMetaMethod mm;
    switch (op) {
    case OP_ADD: mm = MT_ADD; break;
    case OP_SUB: mm = MT_SUB; break;
    case OP_DIV: mm = MT_DIV; break;
    case OP_MUL: mm = MT_MUL; break;
    default: mm = MT_MODULO; break;
    }
    if (o1._type == OT_TABLE || o1._type == OT_USERDATA || o1._type == OT_INSTANCE) {
        SQObjectPtr closure;
        bool has = GetDelegateMetaMethod(o1, mm, closure);
        if (has) {
            Push(o1);
            Push(o2);
            return CallMetaMethod(closure, mm, 2, dest);
        }
    }
    Raise_Error("arith op %s on between '%s' and '%s'", arithOpName(op), SQSharedState::GetTypeName(o1), SQSharedState::GetTypeName(o2));
    return false;
}

// Integer add, sub and mul wrap through unsigned arithmetic. Division by -1 becomes negation, so
// the most negative value divided by -1 stays itself instead of overflowing. Modulo by -1 is 0.
// Otherwise C++ truncation applies: -7 / 2 is -3 and -7 % 2 is -1. A numeric mix goes through
// floats, and + with a string on either side concatenates.
bool SQVM::ARITH_OP(int op, SQObjectPtr& trg, const SQObjectPtr& o1, const SQObjectPtr& o2) {
    if (o1._type == OT_INTEGER && o2._type == OT_INTEGER) {
        SQInteger i1 = _integer(o1), i2 = _integer(o2), res;
        switch (op) {
        case OP_ADD: res = (SQInteger)((SQUnsignedInteger)i1 + (SQUnsignedInteger)i2); break;
        case OP_SUB: res = (SQInteger)((SQUnsignedInteger)i1 - (SQUnsignedInteger)i2); break;
        case OP_MUL: res = (SQInteger)((SQUnsignedInteger)i1 * (SQUnsignedInteger)i2); break;
        case OP_DIV:
            if (i2 == 0) { Raise_Error("division by zero"); return false; }
            res = (i2 == -1) ? (SQInteger)(0ULL - (SQUnsignedInteger)i1) : i1 / i2;
            break;
        default:
            if (i2 == 0) { Raise_Error("modulo by zero"); return false; }
            res = (i2 == -1) ? 0 : i1 % i2;
            break;
        }
        trg = res;
        return true;
    }
    if ((o1._type & SQOBJECT_NUMERIC) && (o2._type & SQOBJECT_NUMERIC)) {
        SQFloat f1 = tofloat(o1), f2 = tofloat(o2), res;
        switch (op) {
        case OP_ADD: res = f1 + f2; break;
        case OP_SUB: res = f1 - f2; break;
        case OP_MUL: res = f1 * f2; break;
        case OP_DIV: res = f1 / f2; break;
        default: res = fmodf(f1, f2); break;
        }
        trg = res;
        return true;
    }
    if (op == OP_ADD && (o1._type == OT_STRING || o2._type == OT_STRING)) return StringCat(o1, o2, trg);
    return ArithMetaMethod(op, o1, o2, trg);
}

// Shift counts keep only their low six bits, so 1 << 65 is 2. >> keeps the sign (-8 >> 1 is -4),
// while the unsigned shift fills with zeros (-8 >>> 60 is 15). Any non-integer operand is an
// error; no metamethods are consulted.
bool SQVM::BW_OP(int op, SQObjectPtr& trg, const SQObjectPtr& o1, const SQObjectPtr& o2) {
    if (o1._type == OT_INTEGER && o2._type == OT_INTEGER) {
        SQInteger i1 = _integer(o1), i2 = _integer(o2), res;
        switch (op) {
        case OP_BAND: res = i1 & i2; break;
        case OP_BOR: res = i1 | i2; break;
        case OP_BXOR: res = i1 ^ i2; break;
        case OP_SHL: res = (SQInteger)((SQUnsignedInteger)i1 << (i2 & 63)); break;
        case OP_SHR: res = i1 >> (i2 & 63); break;
        default: res = (SQInteger)((SQUnsignedInteger)i1 >> (i2 & 63)); break;
        }
        trg = res;
        return true;
    }
    Raise_Error("bitwise op between '%s' and '%s'", SQSharedState::GetTypeName(o1), SQSharedState::GetTypeName(o2));
    return false;
}

// Integer negation wraps, so the most negative value stays itself. Tables, userdata and instances
// use _unm.
bool SQVM::NEG_OP(SQObjectPtr& trg, const SQObjectPtr& o) {
    switch (o._type) {
    case OT_INTEGER: trg = (SQInteger)(0ULL - (SQUnsignedInteger)_integer(o)); return true;
    case OT_FLOAT: trg = -_float(o); return true;
    case OT_TABLE: case OT_USERDATA: case OT_INSTANCE: {
        SQObjectPtr closure;
        bool has = GetDelegateMetaMethod(o, MT_UNM, closure);
        if (has) {
            Push(o);
            return CallMetaMethod(closure, MT_UNM, 1, trg);
        }
        break;
    }
    default: break;
    }
    Raise_Error("attempt to negate a %s", SQSharedState::GetTypeName(o));
    return false;
}

bool SQVM::ObjCmp(const SQObjectPtr& o1, const SQObjectPtr& o2, SQInteger& result) {
    // The result is -1, 0 or 1, except that a _cmp result is passed through as returned.
    SQObjectType t1 = o1._type, t2 = o2._type;
    if (t1 == t2) {
        // the same value is equal to itself, a NaN too (the same bits)
        if (o1._unVal.raw == o2._unVal.raw) { result = 0; return true; }
        // Equal raw values were handled above, which is why unequal integers only need a less-than
        // test. A float compare involving NaN is neither less nor equal and gives 1. strcmp stops
        // at the first NUL byte. Reference types without _cmp are ordered by address.
        switch (t1) {
        case OT_STRING: {
            int r = strcmp(_stringval(o1), _stringval(o2));
            result = r < 0 ? -1 : (r > 0 ? 1 : 0);
            return true;
        }
        case OT_INTEGER: result = _integer(o1) < _integer(o2) ? -1 : 1; return true;
        case OT_FLOAT: result = _float(o1) < _float(o2) ? -1 : (_float(o1) == _float(o2) ? 0 : 1); return true;
        case OT_TABLE: case OT_USERDATA: case OT_INSTANCE: {
            SQObjectPtr closure;
            bool has = GetDelegateMetaMethod(o1, MT_CMP, closure);
            if (has) {
                Push(o1);
                Push(o2);
                SQObjectPtr res;
                if (!CallMetaMethod(closure, MT_CMP, 2, res)) return false;
                if (res._type != OT_INTEGER) { Raise_Error("_cmp must return an integer"); return false; }
                result = _integer(res);
                return true;
            }
            break;
        }
        default: break;
        }
        result = (uintptr_t)o1._unVal.pRefCounted < (uintptr_t)o2._unVal.pRefCounted ? -1 : 1;
        return true;
    }
    // One integer and one float compare as floats. null orders below any other value, and any
    // other mix is an error.
    if ((t1 & SQOBJECT_NUMERIC) && (t2 & SQOBJECT_NUMERIC)) {
        if (t1 == OT_INTEGER && t2 == OT_FLOAT) {
            SQFloat a = (SQFloat)_integer(o1);
            result = a == _float(o2) ? 0 : (a < _float(o2) ? -1 : 1);
        } else {
            SQFloat b = (SQFloat)_integer(o2);
            result = _float(o1) == b ? 0 : (_float(o1) < b ? -1 : 1);
        }
        return true;
    }
    if (t1 == OT_NULL) { result = -1; return true; }
    if (t2 == OT_NULL) { result = 1; return true; }
    Raise_CompareError(o1, o2);
    return false;
}

// One of < <= > >= on two values of one arithmetic type.
template <typename T> static inline bool orderHolds(int op, T a, T b) {
    switch (op) {
    case OP_LT: return a < b;
    case OP_LE: return a <= b;
    case OP_GT: return a > b;
    default: return a >= b;
    }
}

// Integers compare directly. When either operand is a float and both are numbers, the test is made
// on floats, so every order involving NaN is false. Anything else goes through ObjCmp and tests
// its result against 0: a _cmp that returns 5 makes > hold.
bool SQVM::CMP_OP(int op, const SQObjectPtr& o1, const SQObjectPtr& o2, SQObjectPtr& res) {
    if (o1._type == OT_INTEGER && o2._type == OT_INTEGER) {
        res = SQObjectPtr(orderHolds(op, _integer(o1), _integer(o2)));
        return true;
    }
    if ((o1._type == OT_FLOAT || o2._type == OT_FLOAT) && (o1._type & SQOBJECT_NUMERIC) && (o2._type & SQOBJECT_NUMERIC)) {
        // compared as floats, never by their bits: a NaN is unordered, even against itself
        res = SQObjectPtr(orderHolds(op, tofloat(o1), tofloat(o2)));
        return true;
    }
    SQInteger r;
    if (!ObjCmp(o1, o2, r)) return false;
    res = SQObjectPtr(orderHolds(op, r, (SQInteger)0));
    return true;
}

// ---------------------------------------------------------------------------
// metamethods and calls
bool SQVM::CallMetaMethod(SQObjectPtr& closure, SQMetaMethod mm, SQInteger nparams, SQObjectPtr& outres) {
    (void)mm;
    // The nparams arguments are already on top of the stack, the first being 'this', so the call's
    // base is _top - nparams. The closure is copied so that it stays alive even if the metamethod
    // overwrites the slot it came from. The arguments are popped whether or not the call succeeds.
    _nmetamethodscall++;
    SQObjectPtr clo = closure;
    bool ok = Call(clo, nparams, _top - nparams, outres, false);
    _nmetamethodscall--;
    Pop(nparams);
    return ok;
}

// A class is called by creating an instance, putting it in the 'this' slot at stackbase, and
// running any constructor on the same arguments. The constructor's result is dropped and outres
// holds the instance. A table, userdata or instance with _call receives itself, then the original
// 'this' and the rest of the arguments, which is nparams + 1 values.
bool SQVM::Call(const SQObjectPtr& closure, SQInteger nparams, SQInteger stackbase, SQObjectPtr& outres, bool raiseerror) {
    switch (closure._type) {
    case OT_CLOSURE: return Execute(closure, nparams, stackbase, outres, raiseerror, ET_CALL);
    case OT_NATIVECLOSURE: {
        bool suspend = false, tailcall = false;
        return CallNative(_nativeclosure(closure), nparams, stackbase, outres, -1, suspend, tailcall);
    }
    case OT_CLASS: {
        SQObjectPtr constr, temp;
        if (!CreateClassInstance(_class(closure), outres, constr)) return false;
        _stack[(size_t)stackbase] = outres;
        if (constr._type != OT_NULL) return Call(constr, nparams, stackbase, temp, raiseerror);
        return true;
    }
    case OT_TABLE: case OT_USERDATA: case OT_INSTANCE: {
        SQObjectPtr mmc;
        bool has = GetDelegateMetaMethod(closure, MT_CALL, mmc);
        if (has) {
            // _call(self, originalthis, args...)
            Push(closure);
            for (SQInteger i = 0; i < nparams; i++) Push(_stack[(size_t)(stackbase + i)]);
            _nmetamethodscall++;
            bool r = Call(mmc, nparams + 1, _top - nparams - 1, outres, raiseerror);
            _nmetamethodscall--;
            Pop(nparams + 1);
            return r;
        }
        break;
    }
    default: break;
    }
    Raise_Error("attempt to call '%s'", SQSharedState::GetTypeName(closure));
    return false;
}

// Always succeeds. constructor is null when the class has none.
bool SQVM::CreateClassInstance(SQClass* theclass, SQObjectPtr& inst, SQObjectPtr& constructor) {
    inst = SQObjectPtr(theclass->CreateInstance());
    if (!theclass->GetConstructor(constructor)) constructor.Null();
    return true;
}

namespace {
// Publishes a native call for sq_readnativecall while it runs and takes it back
// as it returns. The return stores the outer call, then loads the readers'
// count: a reader counts itself in, then loads the slot. That is Dekker's
// handshake, so either the reader sees the outer call, or the return sees the
// reader and waits here until it is done with this one. The reader pays for the
// full barrier both sides need (see sq_readnativecall); here a compiler barrier
// keeps the order, as natives are called at every turn of a loop. A long
// instruction is published the same way, with no native.
class NativeCallPublication {
public:
    // The record notes whatever was published before it as outer, so nested natives form a chain
    // the slot can be rolled back along. The release store makes the filled record visible to a
    // reader that loads the pointer.
    NativeCallPublication(SQNativeCallSlot* slot, const SQNativeClosure* native, const SQClosure* caller,
                          const SQInstruction* ip)
        : _slot(slot),
          _record{native, caller, ip, static_cast<const SQNativeCallRecord*>(__atomic_load_n(&slot->current, __ATOMIC_RELAXED))} {
        __atomic_store_n(&_slot->current, static_cast<const void*>(&_record), __ATOMIC_RELEASE);
    }
    // _record lives inside this object on the C stack. The record goes when the object does, which
    // is why the destructor waits until no reader is counted in.
    ~NativeCallPublication() {
        // release and acquire cost nothing more on x86: a reader of the outer call
        // sees its record, and one that counted out is done before the caller frees
        __atomic_store_n(&_slot->current, static_cast<const void*>(_record.outer), __ATOMIC_RELEASE);
        // A compiler barrier only: the store above and the load below keep their order in the
        // emitted code. The hardware fence is paid by the reader.
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        if (__builtin_expect(__atomic_load_n(&_slot->readers, __ATOMIC_ACQUIRE) != 0, 0)) WaitForReaders(_slot);
    }
    NativeCallPublication(const NativeCallPublication&) = delete;
    NativeCallPublication& operator=(const NativeCallPublication&) = delete;

private:
    // a reader copies a few strings: this waits microseconds, once in a stall
    __attribute__((noinline, cold)) static void WaitForReaders(SQNativeCallSlot* slot) {
        while (__atomic_load_n(&slot->readers, __ATOMIC_ACQUIRE) != 0) std::this_thread::yield();
    }
    SQNativeCallSlot* _slot;
    // The published record: the native (null for a long instruction), the calling closure, its
    // instruction, and the record it replaced.
    SQNativeCallRecord _record;
};
} // namespace

// The order of steps is: the nesting check once past the unchecked levels, the argument count, the
// type masks, entering the frame, copying the native's outer values above the arguments, then the
// call inside a publication. A positive _nparamscheck asks for exactly that many arguments; a
// negative one asks for at least its magnitude, so -3 accepts 3 or more. The return value decides
// the rest: the suspend flag, negative for an error, positive to take the value on top, and 0 for
// null.
bool SQVM::CallNative(SQNativeClosure* nclosure, SQInteger nargs, SQInteger newbase, SQObjectPtr& retval, SQInteger target, bool& suspend, bool& tailcall) {
    (void)tailcall;
    SQInteger nparamscheck = nclosure->_nparamscheck;
    SQInteger nouters = (SQInteger)nclosure->_outervalues.size();
    // For example, newbase 10 with 2 arguments and 1 outer value gives a top of 13, with the outer
    // value in slot 12.
    SQInteger newtop = newbase + nargs + nouters;
    if (__builtin_expect(_nnativecalls >= kNativesUnchecked, 0) && NativeNestingTooDeep()) return false;
    if (nparamscheck && ((nparamscheck > 0 && nparamscheck != nargs) || (nparamscheck < 0 && nargs < -nparamscheck))) {
        Raise_Error("wrong number of parameters");
        return false;
    }
    // the masks and arguments through local pointers: the loop reloads nothing
    const SQInteger tcs = std::min(nargs, (SQInteger)nclosure->_typecheck.size());
    // Arguments beyond the mask vector are not checked, and a mask of -1 accepts any type.
    const SQInteger* masks = nclosure->_typecheck.data();
    const SQObjectPtr* args = _stack.data() + newbase;
    for (SQInteger i = 0; i < tcs; i++) {
        const SQInteger m = masks[i];
        const SQObjectType t = args[i]._type;
        if (m != -1 && !(sqTypeToMask(t) & m)) {
            Raise_ParamTypeError(i, m, t);
            return false;
        }
    }
    // Published with the call so that a reader can name the script function and instruction that
    // called the native.
    const SQClosure* caller = nullptr;
    const SQInstruction* callerip = nullptr;
    if (ci && ci->_closure._type == OT_CLOSURE) {
        caller = _closure(ci->_closure);
        callerip = ci->_ip;
    }
    if (!EnterFrame(newbase, newtop, false)) return false;
    // the frame record (null while off the stack) holds the closure for the call
    ci->_closure._type = OT_NATIVECLOSURE;
    ci->_closure._unVal.pNativeClosure = nclosure;
    // The raw fields bypass the smart pointer's assignment, so the reference the frame holds is
    // counted by hand. LeaveFrame's pop lets it go.
    nclosure->_uiRef++;
    ci->_target = target;
    // The native's outer values sit just above its arguments, where the native reads them as extra
    // stack slots.
    for (SQInteger i = 0; i < nouters; i++) _stack[(size_t)(newbase + nargs + i)] = nclosure->_outervalues[(size_t)i];
    // a bound environment that has been collected leaves 'this' null
    if (nclosure->_env) _stack[(size_t)newbase] = SQObjectPtr(nclosure->_env->_obj);
    _nnativecalls++;
    SQInteger ret;
    {
        NativeCallPublication published(_nativecallslot, nclosure, caller, callerip);
        // a C++ exception thrown by a native never unwinds through the VM
        try {
            ret = nclosure->_function(this);
        } catch (const std::bad_alloc&) {
            Raise_NoMemory();
            ret = SQ_ERROR;
        } catch (const std::length_error&) {
            // a container asked for more than it can hold
            Raise_NoMemory();
            ret = SQ_ERROR;
        } catch (const std::exception& e) {
            Raise_Error("%s", e.what());
            ret = SQ_ERROR;
        } catch (...) {
            Raise_Error("an unknown error has occurred");
            ret = SQ_ERROR;
        }
    }
    _nnativecalls--;
    suspend = false;
    // Tested before ret < 0, because the suspend flag is itself negative.
    if (ret == SQ_SUSPEND_FLAG) {
        suspend = true;
        // the value handed to the resumer is on top (when any)
        if (nargs > 1) retval = _stack[(size_t)_top - 1];
        else retval.Null();
    } else if (ret < 0) {
        // An error leaves the frame like a normal return, with the error already in _lasterror.
        LeaveFrame();
        return false;
    } else if (ret) {
        retval = _stack[(size_t)_top - 1];
    } else {
        retval.Null();
    }
    LeaveFrame();
    return true;
}

// _errorhandled is set before the call, so an error inside the handler is not reported again by
// the entry that called it. The handler gets (root table, error). Whatever it leaves above the
// saved top is popped. _lasterror is set back to the reported error, which the handler's own
// failures would otherwise replace. With no handler only the flag is set.
void SQVM::CallErrorHandler(SQObjectPtr& error) {
    if (_errorhandler._type != OT_NULL) {
        SQObjectPtr out;
        SQObjectPtr eh = _errorhandler;
        SQObjectPtr err = error;
        _errorhandled = true;
        const SQInteger top = _top;
        // a stack overflow is reported too: the handler may go a little past the limits
        const SQInteger reserve = _callreserve;
        try {
            Push(_roottable);
            Push(err);
            _callreserve = 8;
            Call(eh, 2, _top - 2, out, false);
        } catch (const std::exception&) {
            // no memory left for the report: the error goes on unreported
        }
        _callreserve = reserve;
        while (_top > top) Pop();
        _lasterror = err;
    }
    _errorhandled = true;
}

// The hook is switched off while it runs, so the calls it makes are not reported to it. ip points
// one past the running instruction, hence the - 1. The types used are 'c' for a call, 'r' for a
// return and 'l' for a line. A native hook gets C strings; a closure hook gets (root, type,
// source, line, name).
void SQVM::CallDebugHook(SQInteger type, SQInteger forcedline) {
    if (!_debughook) return;
    _debughook = false;
    SQFunctionProto* func = _closure(ci->_closure)->Proto();
    SQInteger line = forcedline ? forcedline : func->GetLine(ci->_ip - func->_instructions.data() - 1);
    // a call is reported at the function's first statement (its first line marker)
    if (type == 'c' && !forcedline && !func->_instructions.empty() && func->_instructions[0].op == OP_LINE)
        line = func->_instructions[0].d;
    if (_debughook_native) {
        const char* src = func->_sourcename._type == OT_STRING ? _stringval(func->_sourcename) : nullptr;
        const char* fname = func->_name._type == OT_STRING ? _stringval(func->_name) : nullptr;
        _debughook_native(this, type, src, line, fname);
    } else if (_debughook_closure._type != OT_NULL) {
        SQObjectPtr temp_reg2;
        SQInteger nparams = 5;
        Push(_roottable);
        Push(type);
        Push(func->_sourcename);
        Push(line);
        Push(func->_name);
        Call(_debughook_closure, nparams, _top - nparams, temp_reg2, false);
        Pop(nparams);
    }
    _debughook = true;
}

// Sets up the frame of a script closure whose arguments are at stackbase.
// Returns false on error. For generator functions no frame is pushed: the
// generator object is written to 'genout' and 'isgen' is set.
static bool setupParams(SQVM* v, SQClosure* closure, SQInteger& nargs, SQInteger stackbase) {
    SQFunctionProto* func = closure->Proto();
    SQInteger paramssize = func->_nparameters;
    if (func->_varparams) {
        SQInteger fixed = paramssize - 1;
        if (nargs < fixed) {
            v->Raise_Error("wrong number of parameters (%lld passed, %lld required)", nargs, fixed);
            return false;
        }
        SQInteger nvargs = nargs - fixed;
        SQArray* arr = SQArray::Create(v->_sharedstate, nvargs);
        for (SQInteger n = 0; n < nvargs; n++) {
            arr->_values[(size_t)n] = std::move(v->_stack[(size_t)(stackbase + fixed + n)]);
        }
        v->_stack[(size_t)(stackbase + fixed)] = SQObjectPtr(arr);
        nargs = paramssize;
    } else if (paramssize != nargs) {
        SQInteger ndef = (SQInteger)func->_defaultparams.size();
        SQInteger diff;
        if (ndef && nargs < paramssize && (diff = paramssize - nargs) <= ndef) {
            for (SQInteger n = ndef - diff; n < ndef; n++) {
                v->_stack[(size_t)(stackbase + nargs)] = closure->_defaultparams[(size_t)n];
                nargs++;
            }
        } else {
            v->Raise_Error("wrong number of parameters (%lld passed, %lld required)", nargs, paramssize);
            return false;
        }
    }
    // A closure bound to an environment has its 'this' replaced by that object.
    if (closure->_env) v->_stack[(size_t)stackbase] = SQObjectPtr(closure->_env->_obj);
    return true;
}

// Three paths. A plain call enters the new frame at once. A plain tail call takes over the current
// frame when that frame has no try blocks and no open outers. Every other call first grows the
// stack, because setupParams writes defaults up to stackbase + _nparameters in place, then fills
// in the parameters. A generator function gets no frame: its new generator object is left in
// temp_reg for the caller. A general tail call closes the frame's outers, moves the arguments
// down, and reuses the record.
bool SQVM::StartCall(SQClosure* closure, SQInteger target, SQInteger nargs, SQInteger stackbase, bool tailcall) {
    SQFunctionProto* func = closure->Proto();
    if (!tailcall && nargs == func->_nparameters && !func->_varparams && !func->_bgenerator && !closure->_env && !_debughook) {
        SQInteger newtop = stackbase + func->_stacksize;
        if (!EnterFrame(stackbase, newtop, false)) return false;
        ci->_closure = SQObjectPtr(closure);
        ci->_literals = func->_literals.data();
        ci->_ip = func->_instructions.data();
        ci->_target = target;
        return true;
    }
    // the parameters are set up in place, before the frame is entered
    if (stackbase + func->_stacksize + MIN_STACK_OVERHEAD > (SQInteger)_stack.size() && !GrowFrame(stackbase + func->_stacksize))
        return false;
    // Open outers or try blocks tie the current frame to its slots or its handlers, so such a
    // frame is not taken over here.
    if (tailcall && nargs == func->_nparameters && !func->_varparams && !func->_bgenerator && !closure->_env && !_debughook && !ci->_etraps &&
        !(_openouters && _openouters->_idx >= _stackbase)) {
        // a plain tail call takes over the frame: the arguments move down to its base
        // (what they overwrite may run release hooks, so the stack is indexed afresh)
        for (SQInteger i = 0; i < nargs; i++) _stack[(size_t)(_stackbase + i)] = std::move(_stack[(size_t)(stackbase + i)]);
        // Clears the rest of the old frame above the moved arguments, so the callee starts with
        // null registers.
        for (SQInteger i = _stackbase + nargs; i < _top; i++) _stack[(size_t)i].Null();
        ci->_ncalls++;
        _top = _stackbase + func->_stacksize;
        ci->_closure = SQObjectPtr(closure);
        ci->_literals = func->_literals.data();
        ci->_ip = func->_instructions.data();
        return true;
    }
    if (!setupParams(this, closure, nargs, stackbase)) return false;
    if (func->_bgenerator) {
        // The generator's saved frame is sized to the function's stack, its arguments are copied
        // in, and it starts at instruction 0. Execute and the generic call path pick the object up
        // from temp_reg.
        SQGenerator* gen = new SQGenerator(_sharedstate, closure);
        SQObjectPtr g(gen);
        gen->_stack.resize((size_t)func->_stacksize);
        for (SQInteger i = 0; i < nargs; i++) gen->_stack[(size_t)i] = _stack[(size_t)(stackbase + i)];
        gen->_ip = 0;
        temp_reg = g;
        return true;
    }
    SQInteger newtop = stackbase + func->_stacksize;
    if (tailcall) {
        // Outers watching the old frame's slots are closed before the arguments overwrite those
        // slots.
        if (_openouters && _openouters->_idx >= _stackbase) CloseOuters(_stackbase);
        // move the arguments down into the current frame
        for (SQInteger i = 0; i < nargs; i++) _stack[(size_t)(_stackbase + i)] = _stack[(size_t)(stackbase + i)];
        SQInteger oldtop = _top;
        stackbase = _stackbase;
        newtop = stackbase + func->_stacksize;
        // Nulls from the end of the moved arguments, or from the new top if that is lower, up to
        // the old top.
        for (SQInteger i = newtop > stackbase + nargs ? stackbase + nargs : newtop; i < oldtop; i++) _stack[(size_t)i].Null();
        // The old frame's try blocks belong to code that no longer runs in this frame.
        while (ci->_etraps > 0) { _etraps.pop_back(); ci->_etraps--; }
    }
    if (!EnterFrame(stackbase, newtop, tailcall)) return false;
    ci->_closure = SQObjectPtr(closure);
    ci->_literals = func->_literals.data();
    ci->_ip = func->_instructions.data();
    if (!tailcall) ci->_target = target;
    if (_debughook) CallDebugHook('c');
    return true;
}

// Allocation failures while the parameters are set up, before the dispatch loop's own handler is
// in place, become a no-memory script error.
bool SQVM::StartRootCall(SQClosure* closure, SQInteger nargs, SQInteger stackbase) {
    try {
        return StartCall(closure, -1, nargs, stackbase, false);
    } catch (const std::exception&) {
        // memory ran out before the frame was entered
        Raise_NoMemory();
        return false;
    }
}

// The generator's frame goes on top of the current top. Its saved registers are moved in, which
// leaves the saved slots null until the next yield moves them back. Saved try blocks come as
// triples (stack size relative to the base, code offset, error register) and are rebuilt against
// the new base. target is the caller's register for the yielded value. root makes a yield or
// return leave the Execute that Resume called.
bool SQVM::EnterGenerator(SQGenerator* gen, SQInteger target, bool root) {
    SQClosure* c = _closure(gen->_gclosure);
    SQFunctionProto* func = c->Proto();
    SQInteger newbase = _top;
    if (!EnterFrame(newbase, newbase + func->_stacksize, false)) return false;
    // the saved frame keeps its size; its slots are left null while the generator runs
    for (SQInteger i = 0; i < (SQInteger)gen->_stack.size(); i++) {
        _stack[(size_t)(newbase + i)] = std::move(gen->_stack[(size_t)i]);
    }
    ci->_closure = gen->_gclosure;
    ci->_literals = func->_literals.data();
    ci->_ip = func->_instructions.data() + gen->_ip;
    ci->_generator = gen;
    gen->_uiRef++; // released when the frame is left
    ci->_root = root;
    ci->_target = target;
    gen->_state = SQGenerator::eRunning;
    // n + 2 < size means only complete triples are rebuilt.
    for (size_t n = 0; n + 2 < gen->_traps.size(); n += 3) {
        SQExceptionTrap t;
        t._stackbase = newbase;
        t._stacksize = newbase + gen->_traps[n];
        t._ip = func->_instructions.data() + gen->_traps[n + 1];
        t._extarget = gen->_traps[n + 2];
        _etraps.push_back(t);
        ci->_etraps++;
    }
    gen->_traps.clear();
    if (_debughook) CallDebugHook('c'); // each resumption is a call...
    return true;
}

// Natives nested inside natives (with no script entry between them to check the
// C stack) check it themselves from a few levels on; an error handler reporting
// an overflow may go a little further.
bool SQVM::NativeNestingTooDeep() {
    // The limit is 100 nested natives, plus the error handler's reserve. While that reserve is
    // active, the C stack margin asked for is halved, so the report can still run.
    if ((_nnativecalls + 1 > MAX_NATIVE_CALLS && _nnativecalls + 1 > MAX_NATIVE_CALLS + _callreserve) ||
        sqStackLow(_callreserve ? kCallStackMargin / 2 : kCallStackMargin)) {
        Raise_Error("Native stack overflow");
        return true;
    }
    return false;
}

// Every entry into Execute and every Resume checks all three with no reserve: native depth, script
// entries across all threads, and room on the C stack.
inline bool SQVM::CanNestNative() const {
    return _nnativecalls + 1 <= MAX_NATIVE_CALLS && _sharedstate->_scriptentries + 1 <= MAX_VM_SCRIPT_ENTRIES &&
           !sqStackLow(kCallStackMargin);
}

// Only a suspended generator can be resumed. g keeps it alive for the whole run. Its frame is a
// root frame, so its next yield or return comes back here through Execute with the value in dest.
bool SQVM::Resume(SQGenerator* gen, SQObjectPtr& dest) {
    if (gen->_state == SQGenerator::eDead) { Raise_Error("resuming dead generator"); return false; }
    if (gen->_state == SQGenerator::eRunning) { Raise_Error("resuming active generator"); return false; }
    if (!CanNestNative()) { Raise_Error("Native stack overflow"); return false; }
    SQObjectPtr g(gen);
    // the frame is pushed here, so the entry of Execute stays as lean as a plain call needs
    if (!EnterGenerator(gen, -1, true)) return false;
    return Execute(g, 0, _top, dest, false, ET_RESUME_GENERATOR);
}

// ---------------------------------------------------------------------------
// get / set
bool SQVM::InvokeDefaultDelegate(const SQObjectPtr& self, const SQObjectPtr& key, SQObjectPtr& dest) {
    SQTable* ddel = nullptr;
    SQSharedState* ss = _sharedstate;
    switch (self._type) {
    case OT_CLASS: ddel = _table(ss->_class_default_delegate); break;
    case OT_TABLE: ddel = _table(ss->_table_default_delegate); break;
    case OT_ARRAY: ddel = _table(ss->_array_default_delegate); break;
    case OT_STRING: ddel = _table(ss->_string_default_delegate); break;
    case OT_INSTANCE: ddel = _table(ss->_instance_default_delegate); break;
    case OT_INTEGER: case OT_FLOAT: case OT_BOOL: ddel = _table(ss->_number_default_delegate); break;
    case OT_GENERATOR: ddel = _table(ss->_generator_default_delegate); break;
    case OT_CLOSURE: case OT_NATIVECLOSURE: ddel = _table(ss->_closure_default_delegate); break;
    case OT_THREAD: ddel = _table(ss->_thread_default_delegate); break;
    case OT_WEAKREF: ddel = _table(ss->_weakref_default_delegate); break;
    default: return false;
    }
    return ddel && ddel->Get(key, dest);
}

// For a table or userdata, the delegate chain is searched first. Without a match it falls through
// to asking that delegate's _get; an instance has only its class's _get. Deeper than 100
// metamethod calls, _get is not called and the result is a plain miss, which ends runaway _get
// recursion. The function always returns true; result carries the outcome.
bool SQVM::FallBackGet(const SQObjectPtr& self, const SQObjectPtr& key, SQObjectPtr& dest, int& result) {
    switch (self._type) {
    case OT_TABLE: case OT_USERDATA: {
        SQTable* d = ((SQDelegable*)self._unVal.pRefCounted)->_delegate;
        // With no delegate there is nothing to ask: not even _get.
        if (!d) { result = FALLBACK_NO_MATCH; return true; }
        if (DelegateGet(d, key, dest)) { result = FALLBACK_OK; return true; }
    }
    // A delegate chain without the key still lets the object's own delegate answer through _get.
    [[fallthrough]];
    case OT_INSTANCE: {
        SQObjectPtr closure;
        bool has = GetDelegateMetaMethod(self, MT_GET, closure);
        if (has) {
            if (_nmetamethodscall > 100) { result = FALLBACK_NO_MATCH; return true; }
            Push(self);
            Push(key);
            result = CallFallbackMetaMethod(closure, MT_GET, 2, dest);
            return true;
        }
        break;
    }
    default: break;
    }
    result = FALLBACK_NO_MATCH;
    return true;
}

// The first `depth` tables of a delegate chain, held: the metamethods called on
// the way back up may change the chain, and the recursion held them too.
static std::vector<SQObjectPtr> holdDelegates(SQTable* first, size_t depth) {
    // Holds the first table and the next depth - 1 along its chain, depth entries in all.
    // DelegateGet and DelegateSet call it before any metamethod runs, so the chain still has the
    // links they just counted.
    std::vector<SQObjectPtr> chain;
    chain.reserve(depth);
    for (SQTable* t = first; chain.size() < depth; t = t->_delegate) chain.emplace_back(t);
    return chain;
}

// What Get(first, key, dest, GET_FLAG_DO_NOT_RAISE_ERROR, DONT_FALL_BACK) finds,
// without recursing once per delegate: a chain of delegates may be as long as a
// script makes it. Down the chain the first delegate holding the key answers;
// after a miss at every one, the way back up asks, from the deepest, each
// delegate's own delegate for _get and then the default delegate, as the
// recursion would on its way out.
bool SQVM::DelegateGet(SQTable* first, const SQObjectPtr& key, SQObjectPtr& dest) {
    SQTable* t = first;
    size_t depth = 0;
    for (;;) {
        if (SQTable::Node* n = t->FindNode(key)) {
            if (n->val._type == OT_WEAKREF) dest = _weakref(n->val)->_obj; else dest = n->val;
            return true;
        }
        if (!t->_delegate) break;
        t = t->_delegate;
        depth++;
    }
    // Held, because InvokeDefaultDelegate takes an object and the table must stay alive while it
    // runs.
    SQObjectPtr deepest(t);
    if (InvokeDefaultDelegate(deepest, key, dest)) return true;
    if (depth == 0) return false;
    const std::vector<SQObjectPtr> chain = holdDelegates(first, depth);
    for (size_t i = depth; i-- > 0;) {
        const SQObjectPtr& self = chain[i];
        SQObjectPtr closure;
        int r = FALLBACK_NO_MATCH;
        // The same 100-level bound as FallBackGet: past it, _get is skipped and counts as a miss.
        if (GetDelegateMetaMethod(self, MT_GET, closure) && _nmetamethodscall <= 100) {
            Push(self);
            Push(key);
            r = CallFallbackMetaMethod(closure, MT_GET, 2, dest);
        }
        if (r == FALLBACK_OK) return true;
        if (r == FALLBACK_NO_MATCH && InvokeDefaultDelegate(self, key, dest)) return true;
    }
    return false;
}

// What Set(first, key, val, DONT_FALL_BACK) does, without recursing once per
// delegate (see DelegateGet): the first delegate holding the key takes the
// value; after a miss at every one, the way back up tries each delegate's own
// delegate's _set, from the deepest.
bool SQVM::DelegateSet(SQTable* first, const SQObjectPtr& key, const SQObjectPtr& val) {
    SQTable* t = first;
    size_t depth = 0;
    for (;;) {
        if (t->Set(key, val)) return true;
        if (!t->_delegate) break;
        t = t->_delegate;
        depth++;
    }
    Raise_IdxError(key);
    const std::vector<SQObjectPtr> chain = holdDelegates(first, depth);
    for (size_t i = depth; i-- > 0;) {
        const SQObjectPtr& self = chain[i];
        _lasterror.Null();
        SQObjectPtr closure;
        int r = FALLBACK_NO_MATCH;
        if (GetDelegateMetaMethod(self, MT_SET, closure)) {
            Push(self);
            Push(key);
            Push(val);
            SQObjectPtr ignored;
            r = CallFallbackMetaMethod(closure, MT_SET, 3, ignored);
        }
        if (r == FALLBACK_OK) return true;
        if (r == FALLBACK_NO_MATCH) Raise_IdxError(key);
    }
    return false;
}

// Each type tries its own storage first, dereferencing weak references. Then, unless GET_FLAG_RAW
// is set, come the delegates and _get, then the default delegate unless
// GET_FLAG_NO_DEFAULT_DELEGATE is set. Then, only for selfidx 0, the closure's root table. Finally
// an index error is raised unless GET_FLAG_DO_NOT_RAISE_ERROR is set.
bool SQVM::Get(const SQObjectPtr& self, const SQObjectPtr& key, SQObjectPtr& dest, unsigned flags, SQInteger selfidx) {
    switch (self._type) {
    case OT_TABLE: {
        SQTable::Node* n = _table(self)->FindNode(key);
        if (n) {
            if (n->val._type == OT_WEAKREF) dest = _weakref(n->val)->_obj; else dest = n->val;
            return true;
        }
        break;
    }
    case OT_ARRAY:
        // Any numeric key indexes an array, a float being truncated to an integer. A non-numeric
        // key goes on to the fallbacks, where the array's default delegate supplies its methods.
        if (key._type & SQOBJECT_NUMERIC) {
            if (_array(self)->Get(tointeger(key), dest)) {
                if (dest._type == OT_WEAKREF) dest = SQObjectPtr(_weakref(dest)->_obj);
                return true;
            }
            if (!(flags & GET_FLAG_DO_NOT_RAISE_ERROR)) Raise_IdxError(key);
            return false;
        }
        break;
    case OT_INSTANCE:
        if (_instance(self)->Get(key, dest)) {
            if (dest._type == OT_WEAKREF) dest = SQObjectPtr(_weakref(dest)->_obj);
            return true;
        }
        break;
    case OT_CLASS:
        if (_class(self)->Get(key, dest)) return true;
        break;
    case OT_STRING:
        if (key._type & SQOBJECT_NUMERIC) {
            SQInteger n = tointeger(key), len = _string(self)->_len;
            // A negative index counts from the end: "abc"[-1] gives the character code of 'c'. The
            // result is an integer, not a string.
            if (n < 0) n += len;
            if (n >= 0 && n < len) { dest = SQObjectPtr((SQInteger)_stringval(self)[n]); return true; }
            if (!(flags & GET_FLAG_DO_NOT_RAISE_ERROR)) Raise_IdxError(key);
            return false;
        }
        break;
    default: break;
    }
    if (!(flags & GET_FLAG_RAW)) {
        int r;
        FallBackGet(self, key, dest, r);
        if (r == FALLBACK_OK) return true;
        if (r == FALLBACK_ERROR) return false;
        if (!(flags & GET_FLAG_NO_DEFAULT_DELEGATE) && InvokeDefaultDelegate(self, key, dest)) return true;
    }
    // The root lookup passes DONT_FALL_BACK, so it does not try the root again, and it raises
    // nothing; the error, if any, is raised below.
    if (selfidx == 0 && ci && ci->_closure._type == OT_CLOSURE) {
        const SQObject& root = _closure(ci->_closure)->Root();
        if (root._type == OT_TABLE && Get(root, key, dest, flags | GET_FLAG_DO_NOT_RAISE_ERROR, DONT_FALL_BACK)) return true;
    }
    if (!(flags & GET_FLAG_DO_NOT_RAISE_ERROR)) Raise_IdxError(key);
    return false;
}

// A table with a delegate first offers the value to the chain, and that chain's index error is
// cleared on failure. The same path then falls through to the object's own delegate's _set;
// instances and userdata go straight to it. Always returns true, with the outcome in result.
bool SQVM::FallBackSet(const SQObjectPtr& self, const SQObjectPtr& key, const SQObjectPtr& val, int& result) {
    switch (self._type) {
    case OT_TABLE:
        if (_table(self)->_delegate) {
            if (DelegateSet(_table(self)->_delegate, key, val)) { result = FALLBACK_OK; return true; }
            _lasterror.Null();
        }
        [[fallthrough]];
    case OT_INSTANCE: case OT_USERDATA: {
        SQObjectPtr closure;
        bool has = GetDelegateMetaMethod(self, MT_SET, closure);
        if (has) {
            Push(self);
            Push(key);
            Push(val);
            SQObjectPtr t;
            result = CallFallbackMetaMethod(closure, MT_SET, 3, t);
            return true;
        }
        break;
    }
    default: break;
    }
    result = FALLBACK_NO_MATCH;
    return true;
}

// Tables and instances take the value only into an existing slot; a missing key goes on to the
// fallbacks. Arrays accept numeric keys only, within their bounds. Userdata goes straight to the
// fallbacks, and every other type is an error. The root table is tried last, and only for selfidx
// 0.
bool SQVM::Set(const SQObjectPtr& self, const SQObjectPtr& key, const SQObjectPtr& val, SQInteger selfidx) {
    switch (self._type) {
    case OT_TABLE:
        if (_table(self)->Set(key, val)) return true;
        break;
    case OT_INSTANCE:
        if (_instance(self)->Set(key, val)) return true;
        break;
    case OT_ARRAY:
        if (!(key._type & SQOBJECT_NUMERIC)) { Raise_Error("indexing %s with %s", SQSharedState::GetTypeName(self), SQSharedState::GetTypeName(key)); return false; }
        if (!_array(self)->Set(tointeger(key), val)) { Raise_IdxError(key); return false; }
        return true;
    case OT_USERDATA: break;
    default:
        Raise_Error("trying to set '%s'", SQSharedState::GetTypeName(self));
        return false;
    }
    int r;
    FallBackSet(self, key, val, r);
    if (r == FALLBACK_OK) return true;
    if (r == FALLBACK_ERROR) return false;
    if (selfidx == 0 && ci && ci->_closure._type == OT_CLOSURE) {
        const SQObject& root = _closure(ci->_closure)->Root();
        if (root._type == OT_TABLE && _table(root)->Set(key, val)) return true;
    }
    Raise_IdxError(key);
    return false;
}

// Only classes. Unless raw, a class's _newmember replaces the normal insertion and receives
// (class, key, value, attributes, static). Attributes are stored only when they are not null.
bool SQVM::NewSlotA(const SQObjectPtr& self, const SQObjectPtr& key, const SQObjectPtr& val, const SQObjectPtr& attrs, bool bstatic, bool raw) {
    if (self._type != OT_CLASS) { Raise_Error("object must be a class"); return false; }
    SQClass* c = _class(self);
    if (!raw) {
        SQObjectPtr& mm = c->_metamethods[MT_NEWMEMBER];
        if (mm._type != OT_NULL) {
            Push(self); Push(key); Push(val); Push(attrs); Push(SQObjectPtr(bstatic));
            SQObjectPtr t;
            return CallMetaMethod(mm, MT_NEWMEMBER, 5, t);
        }
    }
    if (!NewSlot(self, key, val, bstatic)) return false;
    if (attrs._type != OT_NULL) c->SetAttributes(key, attrs);
    return true;
}

// A null key is refused for every type. A table with a delegate calls the delegate's _newslot for
// a key the table lacks; otherwise the table inserts or overwrites the slot itself. Instances need
// _newslot. A class refuses once it has been instantiated, or when the member already exists.
bool SQVM::NewSlot(const SQObjectPtr& self, const SQObjectPtr& key, const SQObjectPtr& val, bool bstatic) {
    if (key._type == OT_NULL) { Raise_Error("null cannot be used as index"); return false; }
    switch (self._type) {
    case OT_TABLE: {
        bool rawcall = true;
        if (_table(self)->_delegate) {
            SQObjectPtr res;
            if (!_table(self)->Get(key, res)) {
                SQObjectPtr closure;
                if (_table(self)->_delegate->Get(_sharedstate->_metamethods[MT_NEWSLOT], closure)) {
                    Push(self); Push(key); Push(val);
                    if (!CallMetaMethod(closure, MT_NEWSLOT, 3, res)) return false;
                    rawcall = false;
                }
            }
        }
        if (rawcall) _table(self)->NewSlot(key, val);
        break;
    }
    case OT_INSTANCE: {
        SQObjectPtr closure, res;
        if (_instance(self)->GetMetaMethod(MT_NEWSLOT, closure)) {
            Push(self); Push(key); Push(val);
            if (!CallMetaMethod(closure, MT_NEWSLOT, 3, res)) return false;
            break;
        }
        Raise_Error("class instances do not support the new slot operator");
        return false;
    }
    case OT_CLASS:
        if (!_class(self)->NewSlot(_sharedstate, key, val, bstatic)) {
            if (_class(self)->_locked) Raise_Error("trying to modify a class that has already been instantiated");
            else {
                char k[128];
                sqFormatKeyForError(key, k, sizeof k);
                Raise_Error("the property '%s' already exists", k);
            }
            return false;
        }
        break;
    default:
        Raise_Error("indexing %s with %s", SQSharedState::GetTypeName(self), SQSharedState::GetTypeName(key));
        return false;
    }
    return true;
}

// _delslot comes first for tables, instances and userdata. Without it, a table removes an existing
// key and hands back the old value, and a missing key is an index error. Instances and userdata
// without _delslot cannot lose slots.
bool SQVM::DeleteSlot(const SQObjectPtr& self, const SQObjectPtr& key, SQObjectPtr& res) {
    switch (self._type) {
    case OT_TABLE: case OT_INSTANCE: case OT_USERDATA: {
        SQObjectPtr t, closure;
        bool has = GetDelegateMetaMethod(self, MT_DELSLOT, closure);
        if (has) {
            Push(self); Push(key);
            return CallMetaMethod(closure, MT_DELSLOT, 2, res);
        }
        if (self._type == OT_TABLE) {
            if (_table(self)->Get(key, t)) {
                _table(self)->Remove(key);
            } else {
                Raise_IdxError(key);
                return false;
            }
        } else {
            Raise_Error("cannot delete a slot from %s", SQSharedState::GetTypeName(self));
            return false;
        }
        res = t;
        return true;
    }
    default:
        Raise_Error("attempt to delete a slot from a %s", SQSharedState::GetTypeName(self));
        return false;
    }
}

// An instance's _cloned runs with (new copy, original). A table's _cloned comes from its delegate
// and runs with the same arguments after the copy is made. Every other type is an error.
bool SQVM::Clone(const SQObjectPtr& self, SQObjectPtr& target) {
    SQObjectPtr newobj;
    switch (self._type) {
    case OT_TABLE: newobj = SQObjectPtr(_table(self)->Clone()); break;
    case OT_INSTANCE: {
        newobj = SQObjectPtr(_instance(self)->Clone(_sharedstate));
        SQObjectPtr closure;
        if (_instance(self)->GetMetaMethod(MT_CLONED, closure)) {
            Push(newobj);
            Push(self);
            SQObjectPtr t;
            if (!CallMetaMethod(closure, MT_CLONED, 2, t)) return false;
        }
        break;
    }
    case OT_ARRAY: newobj = SQObjectPtr(_array(self)->Clone()); break;
    default:
        Raise_Error("cloning a %s", SQSharedState::GetTypeName(self));
        return false;
    }
    if (self._type == OT_TABLE && _table(self)->_delegate) {
        SQObjectPtr closure;
        if (_table(self)->_delegate->Get(_sharedstate->_metamethods[MT_CLONED], closure)) {
            Push(newobj);
            Push(self);
            SQObjectPtr t;
            if (!CallMetaMethod(closure, MT_CLONED, 2, t)) return false;
        }
    }
    target = newobj;
    return true;
}

// ---------------------------------------------------------------------------
// foreach: R[b] key, R[b+1] value, R[b+2] iterator state
bool SQVM::FOREACH_OP(SQObjectPtr& o1, SQObjectPtr& o2, SQObjectPtr& o3, SQObjectPtr& o4, SQInteger exitpos, int& jump) {
    (void)exitpos;
    // o1 is the container, o2 and o3 receive key and value, and o4 carries the iterator state in
    // and out. jump = 1 tells the caller to leave the loop. For tables, o4 holds one past the node
    // just visited. Arrays and strings compare the index unsigned, so a negative state ends the
    // loop too. Strings hand out character codes.
    switch (o1._type) {
    case OT_TABLE: {
        SQInteger idx = o4._type == OT_INTEGER ? _integer(o4) : 0;
        SQInteger n = _table(o1)->Next(idx);
        if (n < 0) { jump = 1; return true; }
        SQTable::Node& nd = _table(o1)->_nodes[n];
        o2 = nd.key;
        if (nd.val._type == OT_WEAKREF) o3 = SQObjectPtr(_weakref(nd.val)->_obj); else o3 = nd.val;
        o4 = n + 1;
        jump = 0;
        return true;
    }
    case OT_ARRAY: {
        SQInteger idx = o4._type == OT_INTEGER ? _integer(o4) : 0;
        if ((SQUnsignedInteger)idx >= (SQUnsignedInteger)_array(o1)->Size()) { jump = 1; return true; }
        o2 = idx;
        o3 = _array(o1)->_values[(size_t)idx];
        if (o3._type == OT_WEAKREF) o3 = SQObjectPtr(_weakref(o3)->_obj);
        o4 = idx + 1;
        jump = 0;
        return true;
    }
    case OT_STRING: {
        SQInteger idx = o4._type == OT_INTEGER ? _integer(o4) : 0;
        if ((SQUnsignedInteger)idx >= (SQUnsignedInteger)_string(o1)->_len) { jump = 1; return true; }
        o2 = idx;
        o3 = (SQInteger)_stringval(o1)[idx];
        o4 = idx + 1;
        jump = 0;
        return true;
    }
    case OT_CLASS: {
        // in the order the reference interpreter's member table would give
        SQClass* c = _class(o1);
        // Walks the class's order table and skips entries whose names are no longer members. The
        // state stored is one past the order entry used.
        SQInteger idx = o4._type == OT_INTEGER ? _integer(o4) : 0;
        SQTable::Node* member = nullptr;
        SQInteger n = c->_order.Next(idx);
        for (; n >= 0; n = c->_order.Next(n + 1)) {
            member = c->_members->FindNode(c->_order._nodes[(size_t)n].key);
            if (member) break;
        }
        if (n < 0) { jump = 1; return true; }
        const SQObjectPtr& mi = member->val;
        // A field hands out its default value, a method its closure.
        o3 = _isfield(mi) ? c->_defaultvalues[_member_idx(mi)].val : c->_methods[_member_idx(mi)].val;
        o2 = member->key;
        o4 = n + 1;
        jump = 0;
        return true;
    }
    // _nexti receives (object, previous key) and returns the next key, with null meaning done. The
    // key is stored both as the visible key and as the iterator state, and the value is then read
    // with Get.
    case OT_USERDATA: case OT_INSTANCE: {
        SQObjectPtr closure;
        bool has = GetDelegateMetaMethod(o1, MT_NEXTI, closure);
        if (has) {
            Push(o1);
            Push(o4);
            SQObjectPtr itr;
            if (!CallMetaMethod(closure, MT_NEXTI, 2, itr)) return false;
            o4 = o2 = itr;
            if (itr._type == OT_NULL) { jump = 1; return true; }
            // A miss reads better as a bad index from _nexti than as a bad key;
            // an error raised by _get itself is kept.
            _lasterror.Null();
            // A miss that leaves _lasterror null is reported as a bad index from _nexti.
            if (!Get(o1, itr, o3, GET_FLAG_DO_NOT_RAISE_ERROR, DONT_FALL_BACK)) {
                if (_lasterror._type == OT_NULL) Raise_Error("_nexti returned an invalid idx");
                return false;
            }
            jump = 0;
            return true;
        }
        Raise_Error("_nexti failed");
        return false;
    }
    // Each step resumes the generator and uses what it yields. A generator that returns instead of
    // yielding ends the loop.
    case OT_GENERATOR: {
        if (_generator(o1)->_state == SQGenerator::eDead) { jump = 1; return true; }
        if (_generator(o1)->_state == SQGenerator::eSuspended) {
            SQInteger idx = o4._type == OT_INTEGER ? _integer(o4) : 0;
            SQObjectPtr gen = o1;
            SQObjectPtr val;
            if (!Resume(_generator(gen), val)) return false;
            if (_generator(gen)->_state == SQGenerator::eDead) { jump = 1; return true; }
            o2 = idx;
            o3 = val;
            o4 = idx + 1;
            jump = 0;
            return true;
        }
        Raise_Error("cannot iterate a running generator");
        return false;
    }
    default:
        Raise_Error("cannot iterate %s", SQSharedState::GetTypeName(o1));
        return false;
    }
}

// ---------------------------------------------------------------------------
// the dispatch loop

// A slot of a table or an instance found without delegates or metamethods
// (weak references excluded: they need dereferencing).
// A member found without metamethods or delegates, or null. `hint` is the
// instruction's remembered slot (see SQTable::FindNodeHinted).
template <typename Hint>
static inline const SQObjectPtr* directMember(const SQObjectPtr& o, const SQObjectPtr& key, Hint& hint) {
    // An instance's member entry names either a field, read from the instance's own value array,
    // or a method, read from the class's method array. A weak reference gives null, so the caller
    // takes the slow path that dereferences it.
    const SQObjectPtr* v = nullptr;
    if (o._type == OT_TABLE) {
        _table(o)->PrefetchSelf();
        SQTable::Node* n = _table(o)->FindNodeHinted(key, hint);
        if (n) v = &n->val;
    } else if (o._type == OT_INSTANCE) {
        SQInstance* inst = _instance(o);
        SQTable::Node* n = inst->_class->_members->FindNodeHinted(key, hint);
        if (n) v = _isfield(n->val) ? &inst->_values[_member_idx(n->val)] : &inst->_class->_methods[_member_idx(n->val)].val;
    }
    return (v && v->_type != OT_WEAKREF) ? v : nullptr;
}
// The loop runs until a root frame returns or yields, a native suspends the thread, or an error
// leaves the entry. Every path back to native code passes the Dec guard below.
bool SQVM::Execute(const SQObjectPtr& closure, SQInteger nargs, SQInteger stackbase, SQObjectPtr& outres, bool raiseerror, int et) {
    // Checked before counting, so the counters only ever include entries that actually run.
    if (!CanNestNative()) {
        Raise_Error("Native stack overflow");
        return false;
    }
    _nnativecalls++;
    _sharedstate->_scriptentries++;
    // Decrements on every way out, the suspend return included.
    struct Dec { SQVM* v; ~Dec() { v->_nnativecalls--; v->_sharedstate->_scriptentries--; } } dec{this};
    // Keeps the closure alive even if the slot the caller passed it from is overwritten during the
    // run.
    SQObjectPtr keepalive = closure;

    switch (et) {
    // If the frame cannot be set up, the error is reported only for an outermost entry (no frame
    // left) that asked for reporting and has not already reported it. Calling a generator function
    // creates the generator and returns it at once, with the top put back.
    case ET_CALL: {
        SQClosure* c = _closure(closure);
        SQInteger savedtop = _top;
        temp_reg.Null();
        if (!StartRootCall(c, nargs, stackbase)) {
            if (raiseerror && !_errorhandled && !ci) CallErrorHandler(_lasterror);
            return false;
        }
        if (c->Proto()->_bgenerator) {
            outres = temp_reg;
            temp_reg.Null();
            _top = savedtop;
            return true;
        }
        // A return from the root frame leaves this Execute, and _raiseerror decides whether errors
        // leaving the entry are reported.
        ci->_root = true;
        ci->_raiseerror = raiseerror;
        break;
    }
    // Resume has already pushed the generator's frame.
    case ET_RESUME_GENERATOR: // Resume has pushed the generator's frame
        break;
    case ET_RESUME_VM: case ET_RESUME_THROW_VM:
        _suspended = false;
        // the wakeup decides whether an error leaving the thread is reported
        for (SQCallInfo* c = ci; c && c >= _callsstack.data(); c--)
            if (c->_root && !c->_generator) { c->_raiseerror = raiseerror; break; }
        // The thread is woken with an error: _lasterror is unwound from the frame that suspended,
        // with no instruction run.
        if (et == ET_RESUME_THROW_VM) goto exception_trap;
        break;
    }

    // Entered again after a trap catches an error. Each pass reloads closure, literals, registers
    // and ip from the current frame.
    for (;;) {
        {
            SQClosure* cl = _closure(ci->_closure);
            SQObjectPtr* K = ci->_literals;
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
            // Every handler goes through R and ip: keep them in registers (GCC spills
            // them in a function this large otherwise).
            register SQObjectPtr* R asm("r12") = _stack.data() + _stackbase;
            // ip always points one past the running instruction, which is why hints and the debug
            // hook use ip - 1.
            register const SQInstruction* ip asm("r15") = ci->_ip;
#else
            // R is the current frame's register base. Any call that may run script code or grow
            // the stack can move the vector, so R is taken again after such a call.
            SQObjectPtr* R = _stack.data() + _stackbase;
            const SQInstruction* ip = ci->_ip;
#endif
// Used after any step that switches frames: a call, a return, a resume or a generator entry.
#define RELOAD() do { cl = _closure(ci->_closure); ip = ci->_ip; K = ci->_literals; R = _stack.data() + _stackbase; } while (0)
// Stores the position in the frame record, so errors, debug hooks and nested calls see where this
// frame stands.
#define SAVEIP() (ci->_ip = ip)
// The running instruction itself: lookups by constant key keep their slot hint in
// a byte the instruction does not otherwise use.
#define HINT() (const_cast<SQInstruction*>(ip - 1))
// The saved ip lets the exception trap and the debug hook name the failing instruction.
#define THROW() do { SAVEIP(); goto exception_trap; } while (0)
// Reached only on calls, tail calls and backward jumps, so any loop or recursion meets it.
#define INTERRUPT_CHECK() do { if (__builtin_expect(InterruptRequested(), 0)) { SAVEIP(); if (!Interrupt()) goto exception_trap; } } while (0)
            // threaded dispatch: every handler jumps straight to the next one, through a
            // table made from the opcode rows. Only opcodes below OP_LAST can reach
            // it: the compiler emits no others and the bytecode reader refuses them.
#define SQ_DISPATCH(name, a, b, c, d) &&L_OP_##name,
            // Labels in opcode order. NEXT jumps through this table, while the switch below
            // handles the first instruction and those reached through NEXTD.
            static void* const disp[OP_LAST] = {SQ_OPCODES(SQ_DISPATCH)};
#undef SQ_DISPATCH
            
// Reads the whole instruction as one 8-byte word and jumps straight to its handler.
#define NEXT() do { memcpy(&iw, ip++, sizeof iw); goto *disp[IOP]; } while (0)
// handlers holding objects leave their scope through a plain goto so destructors run
#define NEXTD() goto next_instruction
            // The running instruction stays one 64-bit word: fields are cut out where
            // they are used instead of being unpacked (and spilled) on every dispatch.
            uint64_t iw;
// Field layout in the word: op in the low byte, then a, b and c one byte each, and d, signed, in
// the upper 32 bits.
#define IOP ((uint8_t)iw)
#define IA ((uint32_t)(iw >> 8) & 0xFFu)
#define IB ((uint32_t)(iw >> 16) & 0xFFu)
#define IC ((uint32_t)(iw >> 24) & 0xFFu)
#define ID ((int32_t)(iw >> 32))
// the register of a return or yield: a is its low byte, c its high byte
#define IAC (IA | (IC << 8))
            // The reader checks a return's register by the OPK_RET rule, which combines a with c;
            // this assertion ties that rule to the IAC read here.
            static_assert(kOperands[OP_RETURN].a == OPK_RET && kOperands[OP_YIELD].a == OPK_RET,
                          "a return's register is read as the reader checks it");
            // memory running out is a script error at the running instruction
            try {
            // Handlers that hold objects leave through NEXTD, so their destructors run before the
            // next instruction.
            for (;;) {
            next_instruction:
                // Dispatch for the first instruction and after every NEXTD.
                memcpy(&iw, ip++, sizeof iw);
                switch (IOP) {
                // d indexes the function's literals.
                case OP_LOAD: L_OP_LOAD: R[IA] = K[ID]; NEXT();
                case OP_LOADINT: L_OP_LOADINT: R[IA] = (SQInteger)ID; NEXT();
                // d's 32 bits are the float itself, reinterpreted rather than converted.
                case OP_LOADFLOAT: L_OP_LOADFLOAT: { SQFloat f; int32_t bits = ID; memcpy(&f, &bits, 4); R[IA] = f; NEXT(); }
                // Nulls d registers starting at a.
                case OP_LOADNULLS: L_OP_LOADNULLS: for (int32_t n = 0; n < ID; n++) R[IA + n].Null(); NEXT();
                case OP_LOADBOOL: L_OP_LOADBOOL: R[IA] = SQObjectPtr(ID != 0); NEXT();
                // A closure with a table as its root reads that table; otherwise the VM's root
                // table is used.
                case OP_LOADROOT: L_OP_LOADROOT: R[IA] = cl->Root()._type == OT_TABLE ? SQObjectPtr(cl->Root()) : _roottable; NEXT();
                case OP_MOVE: L_OP_MOVE: R[IA] = R[IB]; NEXT();
                // Fast paths: an array with an in-range integer index, or a table slot that holds
                // no weak reference. Everything else goes through Get with copies of the operands,
                // since Get may run script code that overwrites these registers or grows the
                // stack. That is also why R is taken again afterwards.
                case OP_GET: L_OP_GET: {
                    if (R[IB]._type == OT_ARRAY && R[IC]._type == OT_INTEGER) {
                        SQArray* a = _array(R[IB]);
                        SQInteger idx = _integer(R[IC]);
                        if (idx >= 0 && idx < (SQInteger)a->_values.size() && a->_values[(size_t)idx]._type != OT_WEAKREF) { R[IA] = a->_values[(size_t)idx]; NEXT(); }
                    } else if (R[IB]._type == OT_TABLE) {
                        SQTable::Node* n = _table(R[IB])->FindNode(R[IC]);
                        if (n && n->val._type != OT_WEAKREF) {
                            // When the value is itself a table, its header is requested early,
                            // since a chained lookup such as a.b.c is likely to read it next.
                            if (n->val._type == OT_TABLE) n->val._unVal.pTable->PrefetchSelf();
                            R[IA] = n->val;
                            NEXT();
                        }
                    }
                    SAVEIP();
                    SQObjectPtr t;
                    SQObjectPtr self = R[IB], key = R[IC];
                    if (!Get(self, key, t, 0, DONT_FALL_BACK)) THROW();
                    R = _stack.data() + _stackbase;
                    R[IA] = std::move(t);
                    NEXTD();
                }
                // A constant key: the slot hint lives in c, which this opcode leaves unused.
                case OP_GETK: L_OP_GETK: {
                    if (const SQObjectPtr* v = directMember(R[IB], K[ID], HINT()->c)) { R[IA] = *v; NEXT(); }
                    SAVEIP();
                    SQObjectPtr t;
                    SQObjectPtr self = R[IB];
                    if (!Get(self, K[ID], t, 0, DONT_FALL_BACK)) THROW();
                    R = _stack.data() + _stackbase;
                    R[IA] = std::move(t);
                    NEXTD();
                }
                case OP_GETVAR: L_OP_GETVAR: {
                    {
                        // the slot hint takes both spare bytes: root tables are big
                        SQInstruction* in = HINT();
                        // A bare name is looked up in 'this' (R[0]) first. The 16-bit hint spans b
                        // and c and is written back only when it changed, so steady loops do not
                        // write to the code. The slow path passes selfidx 0, so a miss falls back
                        // to the root table.
                        const uint16_t was = (uint16_t)(in->b | (in->c << 8));
                        uint16_t hint = was;
                        const SQObjectPtr* v = directMember(R[0], K[ID], hint);
                        if (hint != was) {
                            in->b = (uint8_t)hint;
                            in->c = (uint8_t)(hint >> 8);
                        }
                        if (v) { R[IA] = *v; NEXT(); }
                    }
                    SAVEIP();
                    SQObjectPtr t;
                    SQObjectPtr selfc = R[0];
                    if (!Get(selfc, K[ID], t, 0, 0)) THROW();
                    R = _stack.data() + _stackbase;
                    R[IA] = std::move(t);
                    NEXTD();
                }
                // The fast path assigns only an existing table slot or an instance field. A method
                // name, a missing key or a weak reference takes the slow path through Set.
                case OP_SETVAR: L_OP_SETVAR: {
                    const SQObjectPtr& self = R[0];
                    if (self._type == OT_TABLE) {
                        SQTable::Node* n = _table(self)->FindNodeHinted(K[ID], HINT()->c);
                        if (n) { n->val = R[IB]; NEXT(); }
                    } else if (self._type == OT_INSTANCE) {
                        SQInstance* inst = _instance(self);
                        SQTable::Node* n = inst->_class->_members->FindNodeHinted(K[ID], HINT()->c);
                        if (n && _isfield(n->val)) { inst->_values[_member_idx(n->val)] = R[IB]; NEXT(); }
                    }
                    SAVEIP();
                    SQObjectPtr selfc = R[0], v = R[IB];
                    if (!Set(selfc, K[ID], v, 0)) THROW();
                    R = _stack.data() + _stackbase;
                    NEXTD();
                }
                // Arrays take in-range integer indices directly, and tables take existing keys.
                // Anything else goes through Set.
                case OP_SET: L_OP_SET: {
                    if (R[IA]._type == OT_ARRAY && R[IB]._type == OT_INTEGER) {
                        SQArray* a = _array(R[IA]);
                        SQInteger idx = _integer(R[IB]);
                        if (idx >= 0 && idx < (SQInteger)a->_values.size()) { a->_values[(size_t)idx] = R[IC]; NEXT(); }
                    } else if (R[IA]._type == OT_TABLE) {
                        SQTable::Node* n = _table(R[IA])->FindNode(R[IB]);
                        if (n) { n->val = R[IC]; NEXT(); }
                    }
                    SAVEIP();
                    SQObjectPtr self = R[IA], key = R[IB], v = R[IC];
                    if (!Set(self, key, v, DONT_FALL_BACK)) THROW();
                    R = _stack.data() + _stackbase;
                    NEXTD();
                }
                // c holds the value register here, so the hint uses b.
                case OP_SETK: L_OP_SETK: {
                    const SQObjectPtr& o = R[IA];
                    if (o._type == OT_TABLE) {
                        SQTable::Node* n = _table(o)->FindNodeHinted(K[ID], HINT()->b);
                        if (n) { n->val = R[IC]; NEXT(); }
                    } else if (o._type == OT_INSTANCE) {
                        SQInstance* inst = _instance(o);
                        SQTable::Node* n = inst->_class->_members->FindNodeHinted(K[ID], HINT()->b);
                        if (n && _isfield(n->val)) { inst->_values[_member_idx(n->val)] = R[IC]; NEXT(); }
                    }
                    SAVEIP();
                    SQObjectPtr self = R[IA], v = R[IC];
                    if (!Set(self, K[ID], v, DONT_FALL_BACK)) THROW();
                    R = _stack.data() + _stackbase;
                    NEXTD();
                }
                // With no delegate there is no _newslot to consult, and a null key is left to
                // NewSlot's error.
                case OP_NEWSLOT: L_OP_NEWSLOT: {
                    if (R[IA]._type == OT_TABLE && !_table(R[IA])->_delegate && R[IB]._type != OT_NULL) {
                        // a plain table: no _newslot to ask
                        SAVEIP();
                        _table(R[IA])->NewSlot(R[IB], R[IC]);
                        R = _stack.data() + _stackbase; // a release hook may have run script code
                        NEXT();
                    }
                    SAVEIP();
                    SQObjectPtr self = R[IA], key = R[IB], v = R[IC];
                    if (!NewSlot(self, key, v, false)) THROW();
                    R = _stack.data() + _stackbase;
                    NEXTD();
                }
                // d's 0x100 bit means attributes sit in register d & 0xFF, and 0x200 marks a
                // static member. With d = 0x305 the attributes come from R[5] and the member is
                // static.
                case OP_NEWSLOTA: L_OP_NEWSLOTA: {
                    SAVEIP();
                    SQObjectPtr self = R[IA], key = R[IB], v = R[IC];
                    SQObjectPtr attrs;
                    if (ID & 0x100) attrs = R[ID & 0xFF];
                    if (!NewSlotA(self, key, v, attrs, (ID & 0x200) != 0, false)) THROW();
                    R = _stack.data() + _stackbase;
                    NEXTD();
                }
                // Take removes the slot and yields its value in one lookup. A missing key falls
                // through to DeleteSlot for the index error.
                case OP_DELETE: L_OP_DELETE: {
                    SAVEIP();
                    SQObjectPtr self = R[IB], key = R[IC], res;
                    if (self._type == OT_TABLE && !_table(self)->_delegate) {
                        // plain table: one lookup, the slot's value moves out
                        if (_table(self)->Take(key, res)) {
                            R = _stack.data() + _stackbase;
                            R[IA] = std::move(res);
                            NEXTD();
                        }
                    }
                    if (!DeleteSlot(self, key, res)) THROW();
                    R = _stack.data() + _stackbase;
                    R[IA] = res;
                    NEXTD();
                }
                // _valptr points at the stack slot while the outer is open, and at the outer's own
                // copy once it is closed. Both reads and writes go through it.
                case OP_GETOUTER: L_OP_GETOUTER: R[IA] = *_outer(cl->_outervalues[(size_t)ID])->_valptr; NEXT();
                case OP_SETOUTER: L_OP_SETOUTER: *_outer(cl->_outervalues[(size_t)ID])->_valptr = R[IB]; NEXT();
                // Loads the function into R[a] and 'this' into R[a + 1], ready for OP_CALL. Fast
                // paths cover a table slot, an instance method, and a method of the array or
                // string default delegate. Anything else, including _get and the other delegates,
                // goes through Get.
                case OP_PREPCALL: L_OP_PREPCALL: case OP_PREPCALLK: L_OP_PREPCALLK: {
                    {
                        const SQObjectPtr& key = IOP == OP_PREPCALLK ? K[ID] : R[IC];
                        uint8_t nohint = 0; // a register key has no spare byte for a hint
                        uint8_t& hint = IOP == OP_PREPCALLK ? HINT()->c : nohint;
                        const SQObjectPtr& selfr = R[IB];
                        SQTable::Node* n = nullptr;
                        const SQObjectPtr* fn = nullptr;
                        if (selfr._type == OT_TABLE) {
                            n = _table(selfr)->FindNodeHinted(key, hint);
                            if (n && n->val._type != OT_WEAKREF) fn = &n->val;
                        } else if (selfr._type == OT_INSTANCE) {
                            SQInstance* inst = _instance(selfr);
                            n = inst->_class->_members->FindNodeHinted(key, hint);
                            if (n && _ismethod(n->val)) fn = &inst->_class->_methods[_member_idx(n->val)].val;
                        } else if (selfr._type == OT_ARRAY || selfr._type == OT_STRING) {
                            // methods of the default delegate (arrays and strings have no other members by name)
                            SQTable* dd = _table(selfr._type == OT_ARRAY ? _sharedstate->_array_default_delegate : _sharedstate->_string_default_delegate);
                            n = key._type == OT_STRING ? dd->FindNode(key) : nullptr;
                            if (n) fn = &n->val;
                        }
                        if (fn) {
                            {
                                // copy the method first: overwriting registers may run release hooks
                                SQObjectPtr method = *fn;
                                // When a + 1 equals b, the object is already in place.
                                if (IA + 1 != IB) R[IA + 1] = selfr;
                                R[IA] = std::move(method);
                            }
                            NEXT();
                        }
                    }
                    SAVEIP();
                    SQObjectPtr self = R[IB];
                    const SQObjectPtr& key = IOP == OP_PREPCALLK ? K[ID] : R[IC];
                    SQObjectPtr t;
                    SQObjectPtr k = key;
                    if (!Get(self, k, t, 0, DONT_FALL_BACK)) THROW();
                    R = _stack.data() + _stackbase;
                    R[IA] = std::move(t);
                    R[IA + 1] = self;
                    NEXTD();
                }
                // Fast path for a plain script closure called with exactly its parameter count. It
                // pushes the frame inline, as EnterFrame would. The depth test has no reserve; a
                // call at the limit takes the generic path, which raises the overflow. The
                // arguments start at R[b + 1], the first being 'this', so the new base is base + b
                // + 1, and the result lands in register a.
                case OP_CALL: L_OP_CALL: {
                    INTERRUPT_CHECK();
                    // fast path: a plain script function called with exactly its parameters
                    if (R[IB]._type == OT_CLOSURE) {
                        SQClosure* c = _closure(R[IB]);
                        SQFunctionProto* f = c->Proto();
                        if (IC == f->_nparameters && !f->_varparams && !f->_bgenerator && !c->_env && !_debughook &&
                            (SQInteger)_callsstack.size() < MAX_CALLSTACK) {
                            SAVEIP();
                            SQInteger newbase = _stackbase + IB + 1;
                            SQInteger newtop = newbase + f->_stacksize;
                            if (newtop + MIN_STACK_OVERHEAD > (SQInteger)_stack.size() && !GrowFrame(newtop)) THROW();
                            SQInteger prevbase = _stackbase, prevtop = _top;
                            _callsstack.emplace_back();
                            ci = &_callsstack.back();
                            ci->_prevstkbase = prevbase;
                            ci->_prevtop = prevtop;
                            ci->_target = IA;
                            ci->_ncalls = 1;
                            ci->_root = false;
                            ci->_etraps = 0;
                            ci->_generator = nullptr;
                            // a frame record off the stack holds null (pop_back clears it)
                            ci->_closure._type = OT_CLOSURE;
                            ci->_closure._unVal.pClosure = c;
                            c->_uiRef++;
                            ci->_literals = K = f->_literals.data();
                            ci->_ip = ip = f->_instructions.data();
                            _stackbase = newbase;
                            _top = newtop;
                            cl = c;
                            R = _stack.data() + newbase;
                            NEXT();
                        }
                    }
                    // A native, a class, any other callable, or a closure that needs parameter
                    // setup.
                    goto call_generic;
                }
                case OP_TAILCALL: L_OP_TAILCALL:
                    INTERRUPT_CHECK();
                call_generic: {
                    SAVEIP();
                    SQObjectPtr clo = R[IB];
                    SQInteger newbase = _stackbase + IB + 1;
                    SQInteger nargs = IC;
                    switch (clo._type) {
                    case OT_CLOSURE: {
                        SQClosure* c = _closure(clo);
                        // A tail call is taken only outside a generator's frame and only for a
                        // callee that is not a generator function. Otherwise the call nests
                        // normally.
                        bool tail = IOP == OP_TAILCALL && !ci->_generator && !c->Proto()->_bgenerator;
                        if (!StartCall(c, IA, nargs, newbase, tail)) THROW();
                        if (c->Proto()->_bgenerator) {
                            R = _stack.data() + _stackbase;
                            R[IA] = temp_reg;
                            temp_reg.Null();
                            NEXTD();
                        }
                        RELOAD();
                        NEXTD();
                    }
                    case OT_NATIVECLOSURE: {
                        bool suspend = false, tail = false;
                        SQObjectPtr ret;
                        // A suspending native makes this Execute return at once with the value
                        // handed over. The register to fill on wakeup and the root flag are kept
                        // in the VM.
                        if (!CallNative(_nativeclosure(clo), nargs, newbase, ret, IA, suspend, tail)) THROW();
                        R = _stack.data() + _stackbase;
                        if (suspend) {
                            _suspended = true;
                            _suspended_target = IA;
                            _suspended_root = ci->_root;
                            outres = ret;
                            return true;
                        }
                        R[IA] = std::move(ret);
                        NEXTD();
                    }
                    // The instance takes the 'this' slot. A script constructor runs as a new frame
                    // with target -1, so its return value is dropped and R[a] already holds the
                    // instance. Any other constructor is called directly.
                    case OT_CLASS: {
                        SQObjectPtr inst, ctor;
                        CreateClassInstance(_class(clo), inst, ctor);
                        R[IB + 1] = inst;
                        if (ctor._type == OT_CLOSURE) {
                            R[IA] = inst;
                            if (!StartCall(_closure(ctor), -1, nargs, newbase, false)) THROW();
                            RELOAD();
                            NEXTD();
                        } else if (ctor._type != OT_NULL) {
                            SQObjectPtr t;
                            if (!Call(ctor, nargs, newbase, t, false)) THROW();
                            R = _stack.data() + _stackbase;
                        } else if (nargs > 1) {
                            // no constructor: extra arguments are ignored
                        }
                        R[IA] = inst;
                        NEXTD();
                    }
                    // Tables, userdata and instances with _call, or a non-callable value, for
                    // Call's error.
                    default: {
                        SQObjectPtr ret;
                        if (!Call(clo, nargs, newbase, ret, false)) THROW();
                        R = _stack.data() + _stackbase;
                        R[IA] = std::move(ret);
                        NEXTD();
                    }
                    }
                }
                case OP_RETURN: L_OP_RETURN: {
                    // Returns into a script caller with no traps, no generator, no debug hook and
                    // no open outers in the frame. b = 0xFF means a return with no value (null).
                    // The value is moved out before the frame's slots are nulled.
                    if (!ci->_root && !ci->_generator && !ci->_etraps && !_debughook &&
                        !(_openouters && _openouters->_idx >= _stackbase)) {
                        // fast path: back into a script caller
                        SQInteger target = ci->_target;
                        SQInteger last_top = _top, last_base = _stackbase;
                        SQObjectPtr ret;
                        if (IB != 0xFF) ret = std::move(R[IAC]);
                        _stackbase = ci->_prevstkbase;
                        _top = ci->_prevtop;
                        _callsstack.pop_back();
                        // A non-root frame always has a caller's record below it, so back() is
                        // valid here.
                        ci = &_callsstack.back();
                        SQInteger from = _top < last_base ? last_base : _top;
                        for (SQInteger n = from; n < last_top; n++) _stack[(size_t)n].Null();
                        R = _stack.data() + _stackbase;
                        if (target != -1) R[target] = std::move(ret);
                        cl = _closure(ci->_closure);
                        ip = ci->_ip;
                        K = ci->_literals;
                        NEXTD();
                    }
                    // The general return. A generator's frame marks its generator dead. Outers are
                    // closed. The debug hook sees one return per tail-called function. After the
                    // frame is left, the generator's reference is released.
                    SQObjectPtr ret;
                    if (IB != 0xFF) ret = R[IAC];
                    SQGenerator* gen = ci->_generator;
                    if (gen) gen->_state = SQGenerator::eDead;
                    if (_openouters && _openouters->_idx >= _stackbase) CloseOuters(_stackbase);
                    bool root = ci->_root;
                    SQInteger target = ci->_target;
                    if (_debughook) {
                        // one return for every function that tail-called its way into this frame
                        SAVEIP();
                        for (SQInteger n = ci->_ncalls; n > 0 && _debughook; n--) CallDebugHook('r');
                    }
                    LeaveFrame();
                    if (gen) {
                        ReleaseGenerator(gen);
                        if (!root && (ci->_ip - 1)->op == OP_FOREACH) {
                            // a generator a foreach resumed has ended: leave the loop
                            ci->_ip += (ci->_ip - 1)->d;
                            RELOAD();
                            NEXTD();
                        }
                    }
                    // A root frame hands its value to Execute's caller.
                    if (root) { outres = std::move(ret); return true; }
                    if (target != -1) _stack[(size_t)(_stackbase + target)] = std::move(ret);
                    RELOAD();
                    NEXTD();
                }
                // a loop goes back through one of these: there a stop request reaches it
                case OP_JMP: L_OP_JMP: if (ID < 0) INTERRUPT_CHECK(); ip += ID; NEXT();
                case OP_JZ: L_OP_JZ: if (IsFalse(R[IA])) { if (ID < 0) INTERRUPT_CHECK(); ip += ID; } NEXT();
                case OP_JNZ: L_OP_JNZ: if (!IsFalse(R[IA])) { if (ID < 0) INTERRUPT_CHECK(); ip += ID; } NEXT();
                // Integers wrap as in ARITH_OP. A mix of integer and float, strings and
                // metamethods go through the shared slow path.
                case OP_ADD: L_OP_ADD: {
                    const SQObjectPtr &x = R[IB], &y = R[IC];
                    if (x._type == OT_INTEGER && y._type == OT_INTEGER) { R[IA] = (SQInteger)((SQUnsignedInteger)_integer(x) + (SQUnsignedInteger)_integer(y)); NEXT(); }
                    if (x._type == OT_FLOAT && y._type == OT_FLOAT) { R[IA] = _float(x) + _float(y); NEXT(); }
                    goto arith;
                }
                case OP_SUB: L_OP_SUB: {
                    const SQObjectPtr &x = R[IB], &y = R[IC];
                    if (x._type == OT_INTEGER && y._type == OT_INTEGER) { R[IA] = (SQInteger)((SQUnsignedInteger)_integer(x) - (SQUnsignedInteger)_integer(y)); NEXT(); }
                    if (x._type == OT_FLOAT && y._type == OT_FLOAT) { R[IA] = _float(x) - _float(y); NEXT(); }
                    goto arith;
                }
                case OP_MUL: L_OP_MUL: {
                    const SQObjectPtr &x = R[IB], &y = R[IC];
                    if (x._type == OT_INTEGER && y._type == OT_INTEGER) { R[IA] = (SQInteger)((SQUnsignedInteger)_integer(x) * (SQUnsignedInteger)_integer(y)); NEXT(); }
                    if (x._type == OT_FLOAT && y._type == OT_FLOAT) { R[IA] = _float(x) * _float(y); NEXT(); }
                    goto arith;
                }
                case OP_DIV: L_OP_DIV: {
                    const SQObjectPtr &x = R[IB], &y = R[IC];
                    // Only a positive divisor is handled inline. Zero and negative divisors go
                    // through ARITH_OP, for its error or its -1 case.
                    if (x._type == OT_INTEGER && y._type == OT_INTEGER && _integer(y) > 0) { R[IA] = _integer(x) / _integer(y); NEXT(); }
                    if (x._type == OT_FLOAT && y._type == OT_FLOAT) { R[IA] = _float(x) / _float(y); NEXT(); }
                    goto arith;
                }
                case OP_MOD: L_OP_MOD: {
                    const SQObjectPtr &x = R[IB], &y = R[IC];
                    if (x._type == OT_INTEGER && y._type == OT_INTEGER && _integer(y) > 0) { R[IA] = _integer(x) % _integer(y); NEXT(); }
                    goto arith;
                }
                // Handles everything the inline paths left: a mix of integer and float, strings,
                // metamethods, and integer division by a divisor that is not positive.
                arith: {
                    SAVEIP();
                    // Guards against reading past the last instruction.
                    if (IOP == OP_ADD && ip < cl->Proto()->_instructions.data() + cl->Proto()->_instructions.size()) {
                        // a string built to look up a table right after
                        const SQInstruction& next = *ip;
                        // The next instruction uses this result as a key: OP_IN tests it against
                        // R[c], OP_GET looks it up in R[b]. When that container is a table,
                        // StringCat gets its node array and mask to prefetch from.
                        const SQObjectPtr* table = next.op == OP_IN && next.b == IA ? &R[next.c]
                                                 : next.op == OP_GET && next.c == IA ? &R[next.b] : nullptr;
                        if (table && table->_type == OT_TABLE && _table(*table)->_cap) {
                            _keyslots = _table(*table)->_nodes;
                            _keymask = _table(*table)->_cap - 1;
                        }
                    }
                    SQObjectPtr t;
                    SQObjectPtr x = R[IB], y = R[IC];
                    const bool ok = ARITH_OP(IOP, t, x, y);
                    _keyslots = nullptr;
                    if (!ok) THROW();
                    R = _stack.data() + _stackbase;
                    R[IA] = std::move(t);
                    NEXTD();
                }
                // arithmetic with a small integer constant (the compiler keeps d > 0 for / and %)
                case OP_MULI: L_OP_MULI: {
                    const SQObjectPtr& x = R[IB];
                    if (x._type == OT_INTEGER) { R[IA] = (SQInteger)((SQUnsignedInteger)_integer(x) * (SQUnsignedInteger)(SQInteger)ID); NEXT(); }
                    if (x._type == OT_FLOAT) { R[IA] = _float(x) * (SQFloat)ID; NEXT(); }
                    goto arithk;
                }
                case OP_DIVI: L_OP_DIVI: {
                    const SQObjectPtr& x = R[IB];
                    // Only a positive d is inlined. Zero or a negative d goes through ARITH_OP,
                    // which raises for zero.
                    if (x._type == OT_INTEGER && ID > 0) { R[IA] = _integer(x) / (SQInteger)ID; NEXT(); }
                    if (x._type == OT_FLOAT) { R[IA] = _float(x) / (SQFloat)ID; NEXT(); }
                    goto arithk;
                }
                case OP_MODI: L_OP_MODI: {
                    const SQObjectPtr& x = R[IB];
                    if (x._type == OT_INTEGER && ID > 0) { R[IA] = _integer(x) % (SQInteger)ID; NEXT(); }
                    goto arithk;
                }
                arithk: {
                    SAVEIP();
                    SQObjectPtr t, xx = R[IB];
                    // Maps the immediate opcodes back to their plain operations, so the slow path
                    // is shared.
                    const int op = IOP == OP_MULI ? OP_MUL : IOP == OP_DIVI ? OP_DIV : OP_MOD;
                    if (!ARITH_OP(op, t, xx, SQObjectPtr((SQInteger)ID))) THROW();
                    R = _stack.data() + _stackbase;
                    R[IA] = std::move(t);
                    NEXTD();
                }
                // c marks a subtraction stored as the addition of -d. The inline paths just add d.
                // The slow path rebuilds the subtraction, so obj - 1 (d = -1, c = 1) calls _sub
                // with 1, not _add with -1.
                case OP_ADDI: L_OP_ADDI: {
                    const SQObjectPtr& x = R[IB];
                    if (x._type == OT_INTEGER) { R[IA] = (SQInteger)((SQUnsignedInteger)_integer(x) + (SQUnsignedInteger)(SQInteger)ID); NEXT(); }
                    if (x._type == OT_FLOAT) { R[IA] = _float(x) + (SQFloat)ID; NEXT(); }
                    SAVEIP();
                    SQObjectPtr t, xx = x;
                    bool ok = IC ? ARITH_OP(OP_SUB, t, xx, SQObjectPtr((SQInteger)(-(SQInteger)ID))) : ARITH_OP(OP_ADD, t, xx, SQObjectPtr((SQInteger)ID));
                    if (!ok) THROW();
                    R = _stack.data() + _stackbase;
                    R[IA] = std::move(t);
                    NEXTD();
                }
                // BW_OP never calls script code, so R stays valid without being taken again.
                case OP_BAND: L_OP_BAND: case OP_BOR: L_OP_BOR: case OP_BXOR: L_OP_BXOR: case OP_SHL: L_OP_SHL: case OP_SHR: L_OP_SHR: case OP_USHR: L_OP_USHR: {
                    SAVEIP();
                    SQObjectPtr t;
                    if (!BW_OP(IOP, t, R[IB], R[IC])) THROW();
                    R[IA] = std::move(t);
                    NEXTD();
                }
                // Integers compare inline. Every other pair uses IsEqual, which calls no
                // metamethods.
                case OP_EQ: L_OP_EQ: {
                    const SQObjectPtr &x = R[IB], &y = R[IC];
                    if (x._type == OT_INTEGER && y._type == OT_INTEGER) { R[IA] = SQObjectPtr(_integer(x) == _integer(y)); NEXT(); }
                    R[IA] = SQObjectPtr(IsEqual(x, y));
                    NEXT();
                }
                case OP_NE: L_OP_NE: {
                    const SQObjectPtr &x = R[IB], &y = R[IC];
                    if (x._type == OT_INTEGER && y._type == OT_INTEGER) { R[IA] = SQObjectPtr(_integer(x) != _integer(y)); NEXT(); }
                    R[IA] = SQObjectPtr(!IsEqual(x, y));
                    NEXT();
                }
                // d is the line number reported to the hook.
                case OP_LINE: L_OP_LINE:
                    if (_debughook) {
                        SAVEIP();
                        CallDebugHook('l', ID);
                        R = _stack.data() + _stackbase;
                    }
                    NEXT();
                // The jump is taken when the test fails: unequal values skip to d.
                case OP_JEQ: L_OP_JEQ: {
                    const SQObjectPtr &x = R[IA], &y = R[IB];
                    bool r = (x._type == OT_INTEGER && y._type == OT_INTEGER) ? _integer(x) == _integer(y) : IsEqual(x, y);
                    if (!r) ip += ID;
                    NEXT();
                }
                case OP_JNE: L_OP_JNE: {
                    const SQObjectPtr &x = R[IA], &y = R[IB];
                    bool r = (x._type == OT_INTEGER && y._type == OT_INTEGER) ? _integer(x) != _integer(y) : !IsEqual(x, y);
                    if (!r) ip += ID;
                    NEXT();
                }
                // fused loop tests: integers inline, everything else through the comparison
                case OP_JLT: L_OP_JLT:
                    // The jump is taken when the order does not hold. Integers are compared
                    // inline; the others go through CMP_OP.
                    if (R[IA]._type == OT_INTEGER && R[IB]._type == OT_INTEGER) { if (!(_integer(R[IA]) < _integer(R[IB]))) ip += ID; NEXT(); }
                    goto cmpjump;
                case OP_JLE: L_OP_JLE:
                    if (R[IA]._type == OT_INTEGER && R[IB]._type == OT_INTEGER) { if (!(_integer(R[IA]) <= _integer(R[IB]))) ip += ID; NEXT(); }
                    goto cmpjump;
                case OP_JGT: L_OP_JGT:
                    if (R[IA]._type == OT_INTEGER && R[IB]._type == OT_INTEGER) { if (!(_integer(R[IA]) > _integer(R[IB]))) ip += ID; NEXT(); }
                    goto cmpjump;
                case OP_JGE: L_OP_JGE:
                    if (R[IA]._type == OT_INTEGER && R[IB]._type == OT_INTEGER) { if (!(_integer(R[IA]) >= _integer(R[IB]))) ip += ID; NEXT(); }
                    goto cmpjump;
                cmpjump: {
                    SAVEIP();
                    SQObjectPtr t, xx = R[IA], yy = R[IB];
                    // OP_LT + (op - OP_JLT) maps JLT, JLE, JGT and JGE to LT, LE, GT and GE, since
                    // both groups list them in the same order.
                    if (!CMP_OP(OP_LT + (IOP - OP_JLT), xx, yy, t)) THROW();
                    R = _stack.data() + _stackbase;
                    // CMP_OP leaves a bool, whose integer view is 0 for false.
                    if (_integer(t) == 0) ip += ID;
                    NEXTD();
                }
                case OP_LT: L_OP_LT: case OP_LE: L_OP_LE: case OP_GT: L_OP_GT: case OP_GE: L_OP_GE: {
                    if (R[IB]._type == OT_INTEGER && R[IC]._type == OT_INTEGER) {
                        R[IA] = SQObjectPtr(orderHolds((int)IOP, _integer(R[IB]), _integer(R[IC])));
                        NEXT();
                    }
                    SAVEIP();
                    SQObjectPtr t;
                    SQObjectPtr x = R[IB], y = R[IC];
                    if (!CMP_OP(IOP, x, y, t)) THROW();
                    R = _stack.data() + _stackbase;
                    R[IA] = std::move(t);
                    NEXTD();
                }
                // Gives ObjCmp's result directly: -1, 0 or 1, or whatever _cmp returned.
                case OP_CMP3: L_OP_CMP3: {
                    SAVEIP();
                    SQInteger r;
                    SQObjectPtr x = R[IB], y = R[IC];
                    if (!ObjCmp(x, y, r)) THROW();
                    R = _stack.data() + _stackbase;
                    R[IA] = r;
                    NEXTD();
                }
                case OP_NEG: L_OP_NEG: {
                    SAVEIP();
                    SQObjectPtr t, x = R[IB];
                    if (!NEG_OP(t, x)) THROW();
                    R = _stack.data() + _stackbase;
                    R[IA] = std::move(t);
                    NEXTD();
                }
                // IsFalse decides truth, so this never fails.
                case OP_NOT: L_OP_NOT: R[IA] = SQObjectPtr(IsFalse(R[IB])); NEXT();
                case OP_BNOT: L_OP_BNOT:
                    if (R[IB]._type == OT_INTEGER) { R[IA] = ~_integer(R[IB]); NEXT(); }
                    SAVEIP();
                    Raise_Error("attempt to perform a bitwise op on a %s", SQSharedState::GetTypeName(R[IB]));
                    THROW();
                case OP_TYPEOF: L_OP_TYPEOF: {
                    SAVEIP();
                    SQObjectPtr t, x = R[IB];
                    if (!TypeOf(x, t)) THROW();
                    R = _stack.data() + _stackbase;
                    R[IA] = std::move(t);
                    NEXTD();
                }
                // Only a class may stand on the right. Any left side that is not an instance gives
                // false.
                case OP_INSTANCEOF: L_OP_INSTANCEOF: {
                    if (R[IC]._type != OT_CLASS) {
                        SAVEIP();
                        Raise_Error("cannot apply instanceof between a %s and a %s", SQSharedState::GetTypeName(R[IC]), SQSharedState::GetTypeName(R[IB]));
                        THROW();
                    }
                    R[IA] = SQObjectPtr(R[IB]._type == OT_INSTANCE && _instance(R[IB])->InstanceOf(_class(R[IC])));
                    NEXT();
                }
                // A table is tested by its own keys only, with no delegates. Other containers go
                // through Get with GET_FLAG_RAW, which skips delegates and metamethods, and raise
                // nothing.
                case OP_IN: L_OP_IN: {
                    if (R[IC]._type == OT_TABLE) {
                        const SQTable::Node* n = _table(R[IC])->FindNode(R[IB]);
                        // `if (k in t) t[k]...` is the common shape: start loading the value
                        if (n) SQTable::PrefetchValue(n->val);
                        R[IA] = SQObjectPtr(n != nullptr);
                        NEXT();
                    }
                    SAVEIP();
                    SQObjectPtr t;
                    bool b = Get(R[IC], R[IB], t, GET_FLAG_DO_NOT_RAISE_ERROR | GET_FLAG_RAW, DONT_FALL_BACK);
                    R = _stack.data() + _stackbase;
                    R[IA] = SQObjectPtr(b);
                    NEXTD();
                }
                // d is the expected number of slots, given as a size hint.
                case OP_NEWTABLE: L_OP_NEWTABLE: R[IA] = SQObjectPtr(SQTable::Create(_sharedstate, ID)); NEXT();
                case OP_NEWARRAY: L_OP_NEWARRAY: {
                    SQArray* a = SQArray::Create(_sharedstate, 0);
                    // The reader bounds d by the instruction count, so a damaged stream cannot
                    // reserve without limit.
                    a->_values.reserve((size_t)ID);
                    R[IA] = SQObjectPtr(a);
                    NEXT();
                }
                // only compiled code proves R[a] an array; a damaged stream can name anything
                case OP_APPEND: L_OP_APPEND:
                    if (__builtin_expect(R[IA]._type != OT_ARRAY, 0)) {
                        SAVEIP();
                        Raise_Error("cannot append to a %s", SQSharedState::GetTypeName(R[IA]));
                        THROW();
                    }
                    _array(R[IA])->_values.push_back(R[IB]);
                    NEXT();
                // Builds a closure for nested function d and shares this closure's root. Each
                // outer value either captures a register of this frame through a shared open
                // outer, or reuses one of this closure's own outers. Default values are read from
                // the registers the prototype names, as they stand when the closure is created.
                case OP_CLOSURE: L_OP_CLOSURE: {
                    SQFunctionProto* fp = _funcproto(cl->Proto()->_functions[(size_t)ID]);
                    SQClosure* nc = new SQClosure(_sharedstate, fp);
                    SQObjectPtr ncref(nc);
                    nc->_rootref = cl->_rootref;
                    nc->_outervalues.reserve(fp->_outervalues.size());
                    for (auto& ov : fp->_outervalues) {
                        if (ov.fromlocal) {
                            SQOuter* o = FindOuter(_stackbase + ov.index);
                            nc->_outervalues.push_back(SQObjectPtr(o));
                        } else {
                            nc->_outervalues.push_back(cl->_outervalues[(size_t)ov.index]);
                        }
                    }
                    // R is taken again before the default registers are read.
                    R = _stack.data() + _stackbase;
                    for (SQInteger r : fp->_defaultparams) nc->_defaultparams.push_back(R[r]);
                    R[IA] = std::move(ncref);
                    NEXTD();
                }
                // d's bit 1 means the base class is in R[b], and bit 2 means attributes are in
                // R[c]. A base class's _inherited metamethod runs with (new class, attributes)
                // before the class is stored.
                case OP_NEWCLASS: L_OP_NEWCLASS: {
                    SAVEIP();
                    SQClass* base = nullptr;
                    if (ID & 1) {
                        if (R[IB]._type != OT_CLASS) {
                            Raise_Error("trying to inherit from a %s", SQSharedState::GetTypeName(R[IB]));
                            THROW();
                        }
                        base = _class(R[IB]);
                    }
                    SQObjectPtr attrs;
                    if (ID & 2) attrs = R[IC];
                    SQClass* c = new SQClass(_sharedstate, base);
                    SQObjectPtr cref(c);
                    c->_attributes = attrs;
                    if (base && base->_metamethods[MT_INHERITED]._type != OT_NULL) {
                        SQObjectPtr mm = base->_metamethods[MT_INHERITED], t;
                        Push(cref);
                        Push(attrs);
                        if (!CallMetaMethod(mm, MT_INHERITED, 2, t)) THROW();
                    }
                    R = _stack.data() + _stackbase;
                    R[IA] = std::move(cref);
                    NEXTD();
                }
                case OP_GETBASE: L_OP_GETBASE: {
                    // Null when there is no base.
                    if (cl->_base && cl->_base->_base) R[IA] = SQObjectPtr(cl->_base->_base);
                    else R[IA].Null();
                    NEXT();
                }
                // R[b] receives the key, R[b + 1] the value and R[b + 2] the iterator state.
                // Arrays and tables step inline, and a suspended generator is entered as a frame.
                // Weak references, other types and finished containers go through FOREACH_OP, or
                // leave the loop.
                case OP_FOREACH: L_OP_FOREACH: {
                    const SQObjectPtr& c = R[IA];
                    if (c._type == OT_ARRAY) {
                        SQArray* arr = _array(c);
                        SQObjectPtr& it = R[IB + 2];
                        SQInteger idx = it._type == OT_INTEGER ? _integer(it) : 0;
                        // unsigned: an iterator below zero (written by damaged code) ends the loop too
                        if ((SQUnsignedInteger)idx >= (SQUnsignedInteger)arr->Size()) { ip += ID; NEXT(); }
                        const SQObjectPtr& val = arr->_values[(size_t)idx];
                        // Prefetching 8 elements ahead brings their objects into cache while the
                        // body runs.
                        if (idx + kForeachPrefetch < arr->Size()) {
                            const SQObjectPtr& ahead = arr->_values[(size_t)(idx + kForeachPrefetch)];
                            if (ahead._type & SQOBJECT_REF_COUNTED) sqPrefetch(ahead._unVal.pRefCounted);
                        }
                        if (val._type != OT_WEAKREF) {
                            R[IB] = idx;
                            R[IB + 1] = val;
                            it = idx + 1;
                            NEXT();
                        }
                    } else if (c._type == OT_GENERATOR && _generator(c)->_state == SQGenerator::eSuspended) {
                        // The step's index is set before the generator runs. What it yields
                        // lands in the value register and the body follows; when it returns
                        // instead, the return leaves the loop (see OP_RETURN).
                        SAVEIP();
                        // The generator's yield writes into R[b + 1], because that is the target
                        // given to EnterGenerator.
                        SQInteger idx = R[IB + 2]._type == OT_INTEGER ? _integer(R[IB + 2]) : 0;
                        R[IB] = idx;
                        R[IB + 2] = idx + 1;
                        if (!EnterGenerator(_generator(c), IB + 1, false)) THROW();
                        RELOAD();
                        NEXTD();
                    } else if (c._type == OT_TABLE) {
                        SQTable* t = _table(c);
                        SQObjectPtr& it = R[IB + 2];
                        SQInteger from = it._type == OT_INTEGER ? _integer(it) : 0;
                        SQInteger n = t->Next(from);
                        if (n < 0) { ip += ID; NEXT(); }
                        SQTable::Node& nd = t->_nodes[n];
                        // The keys and values of a big table lie all over the heap: ask for
                        // the objects a few slots ahead while the loop body runs.
                        t->PrefetchObjects(from + kForeachPrefetch, n + kForeachPrefetch + 1);
                        if (nd.val._type != OT_WEAKREF) {
                            R[IB] = nd.key;
                            R[IB + 1] = nd.val;
                            it = n + 1;
                            NEXT();
                        }
                    }
                    // Copies, because FOREACH_OP may run script code that overwrites these
                    // registers. The results are written back only after R is taken again.
                    SAVEIP();
                    int jump = 0;
                    SQObjectPtr cc = R[IA];
                    SQObjectPtr k, v, it = R[IB + 2];
                    if (!FOREACH_OP(cc, k, v, it, 0, jump)) THROW();
                    R = _stack.data() + _stackbase;
                    if (jump) { ip += ID; NEXTD(); }
                    R[IB] = std::move(k);
                    R[IB + 1] = std::move(v);
                    R[IB + 2] = std::move(it);
                    NEXTD();
                }
                // Only a generator's frame may yield. Open outers are closed first. The registers
                // move into the saved frame, and ip is kept as an offset into the code. The
                // frame's try blocks are saved as triples relative to the base, for EnterGenerator
                // to rebuild. keepgen holds the generator across LeaveFrame and the release of the
                // frame's reference.
                case OP_YIELD: L_OP_YIELD: {
                    SQGenerator* gen = ci->_generator;
                    if (!gen) { SAVEIP(); Raise_Error("yield outside a generator"); THROW(); }
                    SQObjectPtr ret;
                    if (IB != 0xFF) ret = R[IAC];
                    if (_openouters && _openouters->_idx >= _stackbase) CloseOuters(_stackbase);
                    SQFunctionProto* fp = cl->Proto();
                    // the saved frame's slots are null while the generator runs (a resume
                    // moves them out), so each register moves in with no release
                    if ((SQInteger)gen->_stack.size() != fp->_stacksize) gen->_stack.resize((size_t)fp->_stacksize);
                    SQObjectPtr* saved = gen->_stack.data();
                    for (SQInteger n = 0; n < fp->_stacksize; n++) saved[n] = std::move(R[n]);
                    gen->_ip = (ip - fp->_instructions.data());
                    gen->_state = SQGenerator::eSuspended;
                    // keep the frame's try blocks for the next resume
                    gen->_traps.clear();
                    for (SQInteger n = (SQInteger)_etraps.size() - ci->_etraps; n < (SQInteger)_etraps.size(); n++) {
                        const SQExceptionTrap& t = _etraps[(size_t)n];
                        gen->_traps.push_back(t._stacksize - _stackbase);
                        gen->_traps.push_back(t._ip - fp->_instructions.data());
                        gen->_traps.push_back(t._extarget);
                    }
                    bool root = ci->_root;
                    SQInteger target = ci->_target;
                    SQObjectPtr keepgen(gen);
                    if (_debughook) { SAVEIP(); CallDebugHook('r'); } // ...and each yield a return
                    LeaveFrame();
                    ReleaseGenerator(gen); // the frame's reference; keepgen still holds one
                    if (root) { outres = std::move(ret); return true; }
                    if (target != -1) _stack[(size_t)(_stackbase + target)] = std::move(ret);
                    RELOAD();
                    NEXTD();
                }
                // Only a suspended generator can be resumed. Its frame runs inside this loop, and
                // its yield lands in R[a].
                case OP_RESUME: L_OP_RESUME: {
                    SAVEIP();
                    if (R[IB]._type != OT_GENERATOR) {
                        Raise_Error("trying to resume a '%s',only genenerator can be resumed", SQSharedState::GetTypeName(R[IB]));
                        THROW();
                    }
                    // the generator runs on this loop's call stack: a thread can suspend inside it
                    SQGenerator* gen = _generator(R[IB]);
                    if (gen->_state != SQGenerator::eSuspended) {
                        Raise_Error(gen->_state == SQGenerator::eDead ? "resuming dead generator" : "resuming active generator");
                        THROW();
                    }
                    if (!EnterGenerator(gen, IA, false)) THROW();
                    RELOAD();
                    NEXTD();
                }
                // The handler is at ip + d. The trap saves the current base and top so that
                // unwinding can restore them, and the error goes to register a.
                case OP_PUSHTRAP: L_OP_PUSHTRAP: {
                    SQExceptionTrap t;
                    t._stackbase = _stackbase;
                    t._stacksize = _top;
                    t._ip = ip + ID;
                    t._extarget = IA;
                    _etraps.push_back(t);
                    ci->_etraps++;
                    NEXT();
                }
                case OP_POPTRAP: L_OP_POPTRAP:
                    // a frame pops only the traps it pushed (a damaged stream may ask for more)
                    if (__builtin_expect(ID > ci->_etraps, 0)) {
                        // The reader cannot know how many traps are open at each instruction, so
                        // the count is checked here as each one runs.
                        SAVEIP();
                        Raise_Error("invalid or damaged bytecode: %d traps popped where %lld were pushed", (int)ID, (long long)ci->_etraps);
                        THROW();
                    }
                    for (int32_t n = 0; n < ID; n++) { _etraps.pop_back(); ci->_etraps--; }
                    NEXT();
                // Any value, not only a string, can be thrown and caught.
                case OP_THROW: L_OP_THROW:
                    SAVEIP();
                    Raise_Error(R[IA]);
                    THROW();
                case OP_CLONE: L_OP_CLONE: {
                    SAVEIP();
                    // one instruction whose work (the copy, then freeing what the target
                    // held) grows with the object and answers no request: published as
                    // a native call is, so that a watchdog can name its line; made first,
                    // it is taken back after the objects below are let go
                    NativeCallPublication published(_nativecallslot, nullptr, cl, ip);
                    SQObjectPtr t, x = R[IB];
                    if (!Clone(x, t)) THROW();
                    R = _stack.data() + _stackbase;
                    R[IA] = std::move(t);
                    NEXTD();
                }
                // Closes outers on registers from a upward, so closures that captured them keep
                // their own copies.
                case OP_CLOSE: L_OP_CLOSE:
                    if (_openouters && _openouters->_idx >= _stackbase + IA) CloseOuters(_stackbase + IA);
                    NEXT();
                default:
                // Reached from the switch for any opcode without a handler, and through the
                // dispatch table for OP_INCL.
                L_OP_INCL: // refused by the reader, never written by the compiler
                    SAVEIP();
                    Raise_Error("internal error: bad opcode");
                    THROW();
                }
            }
            } catch (const std::bad_alloc&) {
                // An allocation failure in a fast path becomes a script error at the saved
                // instruction. Control then reaches the exception trap below.
                SAVEIP();
                Raise_NoMemory();
            } catch (const std::length_error&) {
                SAVEIP();
                Raise_NoMemory();
            }
#undef NEXT
#undef IOP
#undef IA
#undef IB
#undef IC
#undef ID
#undef IAC
#undef NEXTD
#undef RELOAD
#undef INTERRUPT_CHECK
#undef HINT
        }
    // First decides whether to report the error, then unwinds. Frames are popped until one has a
    // trap, which resumes at its handler with the error in its register, or until the entry's root
    // frame has been left, which returns false.
    exception_trap: {
            SQObjectPtr currerror = _lasterror;
            // Every entry from native code that the error leaves reports it once, unless
            // a trap inside the entry catches it. A resumed generator runs as part of the
            // entry that resumed it: its frames show in that entry's report.
            {
                // With no root frame found, the entry's own raiseerror decides.
                bool trapped = false, report = raiseerror;
                SQInteger entry = -1;
                for (SQCallInfo* c = ci; c && c >= _callsstack.data(); c--) {
                    if (c->_etraps > 0) trapped = true;
                    if (c->_root && !c->_generator) {
                        report = c->_raiseerror;
                        entry = c - _callsstack.data();
                        break;
                    }
                }
                // A trap anywhere below the root hides the error from the handler, unless all
                // exceptions are to be reported. _reportedroot keeps an entry that has already
                // reported this error from reporting it twice.
                if (report && (!trapped || _sharedstate->_notifyallexceptions) &&
                    !(_errorhandled && _reportedroot == entry)) {
                    CallErrorHandler(currerror);
                    _reportedroot = entry;
                }
            }
            bool caught = false;
            while (ci) {
                // The innermost trap belongs to the current frame. The frame's base and top are
                // restored, slots above the saved size are nulled, and outers on those slots are
                // closed first.
                if (ci->_etraps > 0) {
                    SQExceptionTrap t = _etraps.back();
                    _etraps.pop_back();
                    ci->_etraps--;
                    SQInteger last_top = _top;
                    if (_openouters && _openouters->_idx >= t._stacksize) CloseOuters(t._stacksize);
                    _stackbase = t._stackbase;
                    _top = t._stacksize;
                    for (SQInteger n = _top; n < last_top; n++) _stack[(size_t)n].Null();
                    ci->_ip = t._ip;
                    // The register is relative to the restored base, as OP_PUSHTRAP recorded it.
                    _stack[(size_t)(_stackbase + t._extarget)] = currerror;
                    caught = true;
                    break;
                }
                bool root = ci->_root;
                SQGenerator* gen = ci->_generator;
                if (gen) gen->_state = SQGenerator::eDead;
                if (_openouters && _openouters->_idx >= _stackbase) CloseOuters(_stackbase);
                if (_debughook && ci->_closure._type == OT_CLOSURE) CallDebugHook('r'); // left by the error
                LeaveFrame();
                if (gen) ReleaseGenerator(gen);
                if (root) break;
            }
            // Jumps back to the outer loop, which reloads the state of the frame that caught the
            // error.
            if (caught) { _lasterror = currerror; continue; }
            _lasterror = currerror;
            return false;
        }
    }
}
