// The public C API.
#include "sqobject.h"
#include "sqopcodes.h"

#include <algorithm>
#include <exception>
#include <new>

#include <cstdarg>

#ifdef __linux__
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

// Result that sq_suspendvm hands back when the suspend checks pass. It is kept apart from SQ_OK
// and SQ_ERROR so the caller can tell the cases apart.
#define SQ_SUSPEND_FLAG -666
// Modes passed as the last argument of SQVM::Execute. sq_wakeupvm picks one of the two resume
// modes according to its throwerror flag.
enum { ET_CALL = 0, ET_RESUME_GENERATOR = 1, ET_RESUME_VM = 2, ET_RESUME_THROW_VM = 3 };

// Declared ahead of _GETSAFE_OBJ, the macro that expands into calls to it.
static bool sq_aux_gettypedarg(HSQUIRRELVM v, SQInteger idx, SQObjectType type, SQObjectPtr** o);

// Stack slot for an API index; an index outside the stack reads as null instead of
// touching memory beyond it.
static SQObjectPtr& stack_get(HSQUIRRELVM v, SQInteger idx) {
    // Positive indices count from the frame base, starting at 1; negative ones count back from the
    // top. With _stackbase 10 and _top 15, idx 1 maps to slot 10 and idx -1 maps to slot 14.
    SQInteger abs = (idx >= 0) ? idx + v->_stackbase - 1 : v->_top + idx;
    // Index 0 never names a slot. Only absolute slots 0 through _top-1 are returned; anything else
    // falls through to the shared null below.
    if (abs < 0 || abs >= v->_top || idx == 0) {
        // One object per thread, so VMs used from different threads never share it. The reference
        // it yields stays meaningful only until the next out-of-range lookup on the same thread.
        static thread_local SQObjectPtr outside;
        // Reset on every miss, because callers get a writable reference and may have stored into
        // it the last time.
        outside.Null();
        return outside;
    }
    return v->GetAt(abs);
}

// Raises an error naming the type and returns SQ_ERROR, so callers can write `return
// sq_aux_invalidtype(...)` in one step.
static SQRESULT sq_aux_invalidtype(HSQUIRRELVM v, SQObjectType type) {
    v->Raise_Error("unexpected type %s", SQSharedState::GetTypeName(type));
    return SQ_ERROR;
}

// On a type mismatch, returns SQ_ERROR from the enclosing API function with the error already
// raised. o is left pointing at the slot either way.
#define _GETSAFE_OBJ(v, idx, type, o) \
    { if (!sq_aux_gettypedarg(v, idx, type, &o)) return SQ_ERROR; }
// Counts the slots in the current frame, not an index. sq_arrayappend asks for 2 because it needs
// the array and the value to append.
#define sq_aux_paramscheck(v, count) \
    { if (sq_gettop(v) < count) { v->Raise_Error("not enough params in the stack"); return SQ_ERROR; } }

static bool sq_aux_gettypedarg(HSQUIRRELVM v, SQInteger idx, SQObjectType type, SQObjectPtr** o) {
    *o = &stack_get(v, idx);
    // *o has already been set, so on a mismatch the caller still holds the slot it asked about.
    if ((*o)->_type != type) {
        // The got-type name is cut to 50 characters by the format.
        v->Raise_Error("wrong argument type, expected '%s' got '%.50s'", SQSharedState::GetTypeName(type), SQSharedState::GetTypeName((*o)->_type));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// VM
HSQUIRRELVM sq_open(SQInteger initialstacksize) {
    // The shared state comes first: the VM constructor and everything it creates refer to it.
    SQSharedState* ss = new SQSharedState();
    ss->Init();
    SQVM* v = new SQVM(ss);
    // _root_vm holds the reference that keeps the main VM alive, and sq_close reads it back. It is
    // set before Init, so the VM is already anchored while it builds its own tables.
    ss->_root_vm = SQObjectPtr(v);
    // A null friend VM marks this as the root VM rather than a thread.
    v->Init(nullptr, initialstacksize);
    // Default delegates are installed only once a working VM exists to build them with.
    sqInitDefaultDelegates(v);
    return v;
}

HSQUIRRELVM sq_newthread(HSQUIRRELVM friendvm, SQInteger initialstacksize) {
    // A thread shares the friend's shared state, and with it the registry, the strings and the
    // garbage collector.
    SQSharedState* ss = _ss(friendvm);
    SQVM* v = new SQVM(ss);
    v->Init(friendvm, initialstacksize);
    // The pushed slot is the reference that holds the new thread. The caller pops it, or stores
    // it, once it is no longer needed on the stack.
    friendvm->Push(SQObjectPtr(v));
    return v;
}

SQInteger sq_getvmstate(HSQUIRRELVM v) {
    // Checked first: a suspended VM still has frames on its call stack and would otherwise read as
    // running.
    if (v->_suspended) return SQ_VMSTATE_SUSPENDED;
    return v->_callsstack.empty() ? SQ_VMSTATE_IDLE : SQ_VMSTATE_RUNNING;
}

// Only a closure, a native closure or null is accepted. Any other type leaves both the handler and
// the stack untouched and reports nothing.
void sq_seterrorhandler(HSQUIRRELVM v) {
    SQObjectPtr o = stack_get(v, -1);
    if (o._type == OT_CLOSURE || o._type == OT_NATIVECLOSURE || o._type == OT_NULL) {
        v->_errorhandler = o;
        v->Pop();
    }
}

void sq_geterrorhandler(HSQUIRRELVM v) { v->Push(v->_errorhandler); }
// Gives the number of allocated stack slots, which is not the frame size that sq_gettop returns.
SQInteger sq_getstacksize(HSQUIRRELVM v) { return (SQInteger)v->_stack.size(); }

// A closure with no bound environment counts as alive. A bound one is alive while its weak
// reference still points at an object. A non-closure gives SQFalse.
SQBool sq_isclosureenvalive(HSQUIRRELVM v, SQInteger idx) {
    SQObjectPtr& o = stack_get(v, idx);
    SQWeakRef* env = nullptr;
    if (o._type == OT_CLOSURE) env = _closure(o)->_env;
    else if (o._type == OT_NATIVECLOSURE) env = _nativeclosure(o)->_env;
    else return SQFalse;
    if (!env) return SQTrue;
    // The weak reference outlives its target; once the target is freed, its _obj reads as null.
    return env->_obj._type != OT_NULL ? SQTrue : SQFalse;
}

// The native hook and the closure hook exclude each other: setting one clears the other.
// _debughook is the single flag the VM tests.
void sq_setnativedebughook(HSQUIRRELVM v, SQDEBUGHOOK hook) {
    v->_debughook_native = hook;
    v->_debughook_closure.Null();
    v->_debughook = hook != nullptr;
}

// Pushing null and calling this turns the hook off. Any type other than closure, native closure or
// null is ignored and stays on the stack.
void sq_setdebughook(HSQUIRRELVM v) {
    SQObjectPtr o = stack_get(v, -1);
    if (o._type == OT_CLOSURE || o._type == OT_NATIVECLOSURE || o._type == OT_NULL) {
        v->_debughook_closure = o;
        v->_debughook_native = nullptr;
        v->_debughook = o._type != OT_NULL;
        v->Pop();
    }
}

// Marks the shared state as shutting down. sq_close calls it first, so code that runs during
// teardown can see it.
void sq_beginclose(HSQUIRRELVM v) { _ss(v)->_closing = true; }

// A release hook that throws stops nothing of the close: every other hook runs
// and everything is freed, and then the first failure is passed on.
void sq_close(HSQUIRRELVM v) {
    // _root_vm is read here, because the handle passed in may be any thread of the state.
    SQSharedState* ss = _ss(v);
    SQVM* root = _thread(ss->_root_vm);
    sq_beginclose(v);
    // The root VM's own release hook runs before any object is finalized, so it still sees a
    // complete state. Its size argument is 0.
    if (root->_releasehook) sqRunReleaseHook(ss, root->_releasehook, root->_foreignptr, 0);
    // Finalizes the collectable objects. Exceptions thrown by release hooks are gathered into
    // _closefailure rather than stopping the close.
    ss->FinalizeAll();
    // The shared hook runs after the objects are finalized and before the state itself goes.
    if (ss->_releasehook) sqRunReleaseHook(ss, ss->_releasehook, ss->_foreignptr, 0);
    // Dropping each root held by the shared state lets the objects it kept alive be released
    // before the state is deleted.
    ss->_root_vm.Null();
    ss->_registry.Null();
    ss->_consts.Null();
    ss->_metamethodsmap.Null();
    ss->_metamethods.clear();
    ss->_table_default_delegate.Null();
    ss->_array_default_delegate.Null();
    ss->_string_default_delegate.Null();
    ss->_number_default_delegate.Null();
    ss->_generator_default_delegate.Null();
    ss->_closure_default_delegate.Null();
    ss->_thread_default_delegate.Null();
    ss->_class_default_delegate.Null();
    ss->_instance_default_delegate.Null();
    ss->_weakref_default_delegate.Null();
    ss->_constructoridx.Null();
    ss->_this_string.Null();
    ss->_vargv_string.Null();
    ss->_nomemory.Null();
    // anything still alive is only referenced from outside handles: unlink it
    for (SQCollectable* c : ss->_gcobjects) {
        c->_sharedstate = nullptr;
        c->_gcindex = -1;
    }
    ss->_gcobjects.clear();
    // closed from a release hook: what waits to be freed goes before its state
    sqFreePending();
    // Copied out before the delete, because _closefailure is a member of the state being freed.
    const std::exception_ptr failure = ss->_closefailure;
    delete ss;
    // Rethrown only after all memory is released, so a failing hook leaks nothing.
    if (failure) std::rethrow_exception(failure);
}

SQInteger sq_getversion(void) { return SQUIRREL_VERSION_NUMBER; }

SQRESULT sq_compile(HSQUIRRELVM v, SQLEXREADFUNC read, SQUserPointer p, const SQChar* sourcename, SQBool raiseerror) {
    SQObjectPtr o;
    // sqCompile leaves a function prototype in o and, as raiseerror asks, reports its own errors.
    // Debug info is included only if sq_enabledebuginfo turned it on.
    if (!sqCompile(v, read, p, sourcename, o, raiseerror != 0, _ss(v)->_debuginfo)) return SQ_ERROR;
    // A failed allocation while wrapping the prototype becomes the VM's out-of-memory error, so no
    // C++ exception crosses the C API.
    try {
        SQObjectPtr c(new SQClosure(_ss(v), _funcproto(o)));
        // Global lookups of the new closure go to this VM's current root table. sq_setclosureroot
        // can change that later.
        _closure(c)->SetRoot(v->_roottable);
        v->Push(c);
    } catch (const std::exception&) {
        v->Raise_NoMemory();
        return SQ_ERROR;
    }
    return SQ_OK;
}

namespace {
// buf is the source, ptr the next byte to read, and size the total byte count. The buffer need not
// be zero-terminated.
struct BufState { const char* buf; SQInteger ptr; SQInteger size; };
SQInteger buf_lexfeed(SQUserPointer file) {
    BufState* b = (BufState*)file;
    // Bytes are widened through unsigned char so values of 128 and up don't turn negative. Once
    // all size bytes are read, it returns 0 on every call.
    if (b->size != b->ptr) return (unsigned char)b->buf[b->ptr++];
    return 0;
}
}

SQRESULT sq_compilebuffer(HSQUIRRELVM v, const SQChar* s, SQInteger size, const SQChar* sourcename, SQBool raiseerror) {
    // Lives on this stack frame, which is enough because sq_compile reads the whole buffer before
    // returning.
    BufState buf{s, 0, size};
    return sq_compile(v, buf_lexfeed, &buf, sourcename, raiseerror);
}

void sq_enabledebuginfo(HSQUIRRELVM v, SQBool enable) { _ss(v)->_debuginfo = enable != 0; }
void sq_notifyallexceptions(HSQUIRRELVM v, SQBool enable) { _ss(v)->_notifyallexceptions = enable != 0; }

// Only types with a reference count are tracked; any other handle is ignored.
void sq_addref(HSQUIRRELVM v, HSQOBJECT* po) {
    if (!ISREFCOUNTED(po->_type)) return;
    // The entry first: without room for it, no reference is taken (one taken
    // before would never be given back).
    auto [it, fresh] = _ss(v)->_refs.try_emplace(po->_unVal.pRefCounted, *po, 0);
    // One VM reference per object, whatever the API count: sq_addref called twice gives one
    // sqAddRef and a count of 2.
    if (fresh) sqAddRef(po->_type, po->_unVal);
    it->second.second++;
}

// Reports the API count kept in _refs, not the VM's internal count; sq_getvmrefcount gives that
// one.
SQUnsignedInteger sq_getrefcount(HSQUIRRELVM v, HSQOBJECT* po) {
    if (!ISREFCOUNTED(po->_type)) return 0;
    auto& refs = _ss(v)->_refs;
    auto it = refs.find(po->_unVal.pRefCounted);
    return it == refs.end() ? 0 : it->second.second;
}

// Returns SQTrue when no API reference remains: the object is untracked, of a type without a
// reference count, or its count just reached 0.
SQBool sq_release(HSQUIRRELVM v, HSQOBJECT* po) {
    if (!ISREFCOUNTED(po->_type)) return SQTrue;
    auto& refs = _ss(v)->_refs;
    auto it = refs.find(po->_unVal.pRefCounted);
    if (it == refs.end()) return SQTrue;
    // After two sq_addref calls, the first release leaves 1 and returns SQFalse. The second
    // reaches 0.
    if (--it->second.second == 0) {
        // The handle is copied out before erase destroys the map entry that holds it.
        SQObject o = it->second.first;
        refs.erase(it);
        // The single VM reference taken by sq_addref is dropped last, after the map no longer
        // refers to the object.
        sqRelease(o._type, o._unVal);
        return SQTrue;
    }
    return SQFalse;
}

SQUnsignedInteger sq_getvmrefcount(HSQUIRRELVM v, const HSQOBJECT* po) {
    (void)v;
    if (!ISREFCOUNTED(po->_type)) return 0;
    // Raw internal count, which includes the reference held by sq_addref and every stack slot or
    // container holding the object.
    return po->_unVal.pRefCounted->_uiRef;
}

// Each objto* accessor returns a zero value (null, 0, SQFalse) when the type doesn't match, so a
// stored zero can't be told apart from a wrong type.
const SQChar* sq_objtostring(const HSQOBJECT* o) {
    if (o->_type == OT_STRING) return _stringval(*o);
    return nullptr;
}
SQInteger sq_objtointeger(const HSQOBJECT* o) {
    // Integers and floats both pass the SQOBJECT_NUMERIC bit test. A float is converted by
    // tointeger.
    if (o->_type & SQOBJECT_NUMERIC) return tointeger(*o);
    return 0;
}
SQFloat sq_objtofloat(const HSQOBJECT* o) {
    if (o->_type & SQOBJECT_NUMERIC) return tofloat(*o);
    return 0;
}
SQBool sq_objtobool(const HSQOBJECT* o) {
    // A bool is stored in the integer field of the union.
    if (o->_type == OT_BOOL) return o->_unVal.nInteger ? SQTrue : SQFalse;
    return SQFalse;
}
SQUserPointer sq_objtouserpointer(const HSQOBJECT* o) {
    if (o->_type == OT_USERPOINTER) return o->_unVal.pUserPointer;
    return nullptr;
}

void sq_pushnull(HSQUIRRELVM v) { v->PushNull(); }
void sq_pushstring(HSQUIRRELVM v, const SQChar* s, SQInteger len) {
    // A null pointer pushes null instead of a string.
    if (s) v->Push(SQObjectPtr(_ss(v)->Str(s, len)));
    else v->PushNull();
}
void sq_pushinteger(HSQUIRRELVM v, SQInteger n) { v->Push(SQObjectPtr(n)); }
void sq_pushbool(HSQUIRRELVM v, SQBool b) { v->Push(SQObjectPtr(b != 0)); }
void sq_pushfloat(HSQUIRRELVM v, SQFloat n) { v->Push(SQObjectPtr(n)); }
void sq_pushuserpointer(HSQUIRRELVM v, SQUserPointer p) { v->Push(SQObjectPtr(p)); }
void sq_pushthread(HSQUIRRELVM v, HSQUIRRELVM thread) { v->Push(SQObjectPtr(thread)); }

SQUserPointer sq_newuserdata(HSQUIRRELVM v, SQUnsignedInteger size) {
    // The returned pointer points into the userdata object, so it is usable only while that object
    // is referenced.
    SQUserData* ud = SQUserData::Create(_ss(v), (SQInteger)size);
    v->Push(SQObjectPtr(ud));
    return (SQUserPointer)ud->_val;
}

void sq_newtable(HSQUIRRELVM v) { v->Push(SQObjectPtr(SQTable::Create(_ss(v), 0))); }
void sq_newtableex(HSQUIRRELVM v, SQInteger initialcapacity) { v->Push(SQObjectPtr(SQTable::Create(_ss(v), initialcapacity))); }
// A negative size is clamped to an empty array.
void sq_newarray(HSQUIRRELVM v, SQInteger size) { v->Push(SQObjectPtr(SQArray::Create(_ss(v), size < 0 ? 0 : size))); }

SQRESULT sq_newclass(HSQUIRRELVM v, SQBool hasbase) {
    SQClass* baseclass = nullptr;
    if (hasbase) {
        // The base must sit on top of the stack when hasbase is set; it is read before the new
        // class is built.
        SQObjectPtr& base = stack_get(v, -1);
        if (base._type != OT_CLASS) { v->Raise_Error("invalid base type"); return SQ_ERROR; }
        baseclass = _class(base);
    }
    SQClass* newclass = new SQClass(_ss(v), baseclass);
    SQObjectPtr c(newclass);
    // The base is popped only after the new class holds it through the constructor. Net effect:
    // the base slot is replaced by the class, or the class is simply pushed.
    if (baseclass) v->Pop();
    v->Push(c);
    return SQ_OK;
}

// Reads the class at -2 and the instance at -1, and pops neither.
SQBool sq_instanceof(HSQUIRRELVM v) {
    SQObjectPtr& inst = stack_get(v, -1);
    SQObjectPtr& cl = stack_get(v, -2);
    if (inst._type != OT_INSTANCE || cl._type != OT_CLASS) { v->Raise_Error("invalid param type"); return SQ_ERROR; }
    return _instance(inst)->InstanceOf(_class(cl)) ? SQTrue : SQFalse;
}

SQRESULT sq_arrayappend(HSQUIRRELVM v, SQInteger idx) {
    sq_aux_paramscheck(v, 2);
    SQObjectPtr* arr;
    _GETSAFE_OBJ(v, idx, OT_ARRAY, arr);
    // The value on top is appended and then popped, leaving the array where it was.
    _array(*arr)->_values.push_back(v->GetUp(-1));
    v->Pop();
    return SQ_OK;
}

// With pushval the removed element replaces nothing: it is pushed as a new slot. Without it, the
// value is dropped.
SQRESULT sq_arraypop(HSQUIRRELVM v, SQInteger idx, SQBool pushval) {
    sq_aux_paramscheck(v, 1);
    SQObjectPtr* arr;
    _GETSAFE_OBJ(v, idx, OT_ARRAY, arr);
    if (_array(*arr)->Size() > 0) {
        SQObjectPtr last = _array(*arr)->_values.back();
        _array(*arr)->_values.pop_back();
        if (pushval) v->Push(last);
        return SQ_OK;
    }
    v->Raise_Error("empty array");
    return SQ_ERROR;
}

SQRESULT sq_arrayresize(HSQUIRRELVM v, SQInteger idx, SQInteger newsize) {
    sq_aux_paramscheck(v, 1);
    SQObjectPtr* arr;
    _GETSAFE_OBJ(v, idx, OT_ARRAY, arr);
    if (newsize >= 0) {
        // Growing fills the new elements with default-constructed SQObjectPtr values. Shrinking
        // drops the tail.
        _array(*arr)->_values.resize((size_t)newsize);
        return SQ_OK;
    }
    v->Raise_Error("negative size");
    return SQ_ERROR;
}

// The only array call here that skips sq_aux_paramscheck; the typed lookup on idx still rejects an
// empty frame.
SQRESULT sq_arrayreserve(HSQUIRRELVM v, SQInteger idx, SQInteger capacity) {
    SQObjectPtr* arr;
    _GETSAFE_OBJ(v, idx, OT_ARRAY, arr);
    if (capacity < 0) { v->Raise_Error("negative size"); return SQ_ERROR; }
    try {
        _array(*arr)->_values.reserve((size_t)capacity);
    } catch (const std::exception&) {
        // bad_alloc, or length_error: more than a vector can hold
        v->Raise_NoMemory();
        return SQ_ERROR;
    }
    return SQ_OK;
}

SQRESULT sq_arrayreverse(HSQUIRRELVM v, SQInteger idx) {
    sq_aux_paramscheck(v, 1);
    SQObjectPtr* o;
    _GETSAFE_OBJ(v, idx, OT_ARRAY, o);
    auto& vals = _array(*o)->_values;
    // Reverses in place; nothing is pushed or popped.
    std::reverse(vals.begin(), vals.end());
    return SQ_OK;
}

SQRESULT sq_arrayremove(HSQUIRRELVM v, SQInteger idx, SQInteger itemidx) {
    sq_aux_paramscheck(v, 1);
    SQObjectPtr* arr;
    _GETSAFE_OBJ(v, idx, OT_ARRAY, arr);
    auto& vals = _array(*arr)->_values;
    // Valid positions are 0 through size-1. An error leaves the array unchanged.
    if (itemidx < 0 || itemidx >= (SQInteger)vals.size()) { v->Raise_Error("index out of range"); return SQ_ERROR; }
    vals.erase(vals.begin() + itemidx);
    return SQ_OK;
}

SQRESULT sq_arrayinsert(HSQUIRRELVM v, SQInteger idx, SQInteger destpos) {
    sq_aux_paramscheck(v, 1);
    SQObjectPtr* arr;
    _GETSAFE_OBJ(v, idx, OT_ARRAY, arr);
    auto& vals = _array(*arr)->_values;
    // destpos may equal the size, which appends. The value is popped even when the position is
    // rejected.
    if (destpos < 0 || destpos > (SQInteger)vals.size()) { v->Pop(); v->Raise_Error("index out of range"); return SQ_ERROR; }
    // GetUp(-1) is read before the pop, and insert copies it.
    vals.insert(vals.begin() + destpos, v->GetUp(-1));
    v->Pop();
    return SQ_OK;
}

void sq_newclosure(HSQUIRRELVM v, SQFUNCTION func, SQUnsignedInteger nfreevars) {
    SQNativeClosure* nc = new SQNativeClosure(_ss(v), func);
    // Held by an SQObjectPtr right away, so the new closure has an owner while the free variables
    // are gathered.
    SQObjectPtr ncr(nc);
    nc->_outervalues.resize((size_t)nfreevars);
    // Takes the top value first, so pushing a, b, c fills [c, b, a] before the reverse below.
    for (SQUnsignedInteger i = 0; i < nfreevars; i++) nc->_outervalues[(size_t)i] = v->Top(), v->Pop();
    // keep the order the values were pushed in
    std::reverse(nc->_outervalues.begin(), nc->_outervalues.end());
    v->Push(ncr);
}

// For a script closure nparams is the prototype's parameter count. For a native it is the
// _nparamscheck set by sq_setparamscheck. Either out pointer may be null.
SQRESULT sq_getclosureinfo(HSQUIRRELVM v, SQInteger idx, SQInteger* nparams, SQInteger* nfreevars) {
    SQObjectPtr& o = stack_get(v, idx);
    if (o._type == OT_CLOSURE) {
        SQFunctionProto* proto = _closure(o)->Proto();
        if (nparams) *nparams = proto->_nparameters;
        if (nfreevars) *nfreevars = (SQInteger)_closure(o)->_outervalues.size();
        return SQ_OK;
    }
    if (o._type == OT_NATIVECLOSURE) {
        if (nparams) *nparams = _nativeclosure(o)->_nparamscheck;
        if (nfreevars) *nfreevars = (SQInteger)_nativeclosure(o)->_outervalues.size();
        return SQ_OK;
    }
    v->Raise_Error("the object is not a closure");
    return SQ_ERROR;
}

SQRESULT sq_setnativeclosurename(HSQUIRRELVM v, SQInteger idx, const SQChar* name) {
    SQObjectPtr& o = stack_get(v, idx);
    if (o._type == OT_NATIVECLOSURE) {
        // The name is interned as a string object owned by the shared state.
        _nativeclosure(o)->_name = SQObjectPtr(_ss(v)->Str(name));
        return SQ_OK;
    }
    v->Raise_Error("the object is not a nativeclosure");
    return SQ_ERROR;
}

// Turns a typemask into one entry per parameter. Letters joined by '|' share one bit mask, '.'
// accepts any type (-1), and spaces are skipped. For example, "t|a s" gives [TABLE|ARRAY, STRING].
bool sqCompileTypemask(std::vector<SQInteger>& res, const char* typemask) {
    SQInteger i = 0, mask = 0;
    SQInteger len = (SQInteger)strlen(typemask);
    while (i < len) {
        switch (typemask[i]) {
        case 'o': mask |= _RT_NULL; break;
        case 'i': mask |= _RT_INTEGER; break;
        case 'f': mask |= _RT_FLOAT; break;
        case 'n': mask |= (_RT_FLOAT | _RT_INTEGER); break;
        case 's': mask |= _RT_STRING; break;
        case 't': mask |= _RT_TABLE; break;
        case 'a': mask |= _RT_ARRAY; break;
        case 'u': mask |= _RT_USERDATA; break;
        case 'c': mask |= (_RT_CLOSURE | _RT_NATIVECLOSURE); break;
        case 'b': mask |= _RT_BOOL; break;
        case 'g': mask |= _RT_GENERATOR; break;
        case 'p': mask |= _RT_USERPOINTER; break;
        case 'v': mask |= _RT_THREAD; break;
        case 'x': mask |= _RT_INSTANCE; break;
        case 'y': mask |= _RT_CLASS; break;
        case 'r': mask |= _RT_WEAKREF; break;
        // A '.' discards any bits gathered so far and closes the parameter with -1.
        case '.': res.push_back(-1); i++; mask = 0; continue; // any type
        case ' ': i++; continue;
        default: return false;
        }
        i++;
        // A '|' keeps the mask open for the next letter. A '|' at the end of the string makes the
        // mask invalid.
        if (typemask[i] == '|') { i++; if (typemask[i] == 0) return false; continue; }
        // Any letter not followed by '|' closes its parameter.
        res.push_back(mask);
        mask = 0;
    }
    return true;
}

// Works on the native closure on top of the stack, which is left in place.
SQRESULT sq_setparamscheck(HSQUIRRELVM v, SQInteger nparamscheck, const SQChar* typemask) {
    SQObjectPtr& o = stack_get(v, -1);
    if (o._type != OT_NATIVECLOSURE) { v->Raise_Error("native closure expected"); return SQ_ERROR; }
    SQNativeClosure* nc = _nativeclosure(o);
    nc->_nparamscheck = nparamscheck;
    if (typemask) {
        std::vector<SQInteger> res;
        if (!sqCompileTypemask(res, typemask)) { v->Raise_Error("invalid typemask"); return SQ_ERROR; }
        // Replaced only on success, so a rejected mask leaves the previous type checks intact.
        nc->_typecheck = res;
    } else {
        nc->_typecheck.clear();
    }
    // SQ_MATCHTYPEMASKSTRING takes the count from the compiled mask: "tn" yields 2.
    if (nparamscheck == SQ_MATCHTYPEMASKSTRING) nc->_nparamscheck = (SQInteger)nc->_typecheck.size();
    return SQ_OK;
}

SQRESULT sq_bindenv(HSQUIRRELVM v, SQInteger idx) {
    SQObjectPtr& o = stack_get(v, idx);
    if (o._type != OT_NATIVECLOSURE && o._type != OT_CLOSURE) { v->Raise_Error("the target is not a closure"); return SQ_ERROR; }
    // The environment is taken from the top, and idx names the closure, which stays in its slot.
    SQObjectPtr& env = stack_get(v, -1);
    if (!(env._type == OT_TABLE || env._type == OT_ARRAY || env._type == OT_CLASS || env._type == OT_INSTANCE)) {
        v->Raise_Error("invalid environment");
        return SQ_ERROR;
    }
    // The environment is held only through a weak reference; sq_isclosureenvalive tells whether
    // its target still exists.
    SQWeakRef* w = env._unVal.pRefCounted->GetWeakRef(env._type);
    SQObjectPtr ret;
    if (o._type == OT_CLOSURE) {
        // A clone carries the environment, so the original closure, and anything else holding it,
        // keeps its own.
        SQClosure* c = _closure(o)->Clone();
        c->SetEnv(w);
        ret = SQObjectPtr(c);
    } else {
        SQNativeClosure* c = _nativeclosure(o)->Clone();
        c->SetEnv(w);
        ret = SQObjectPtr(c);
    }
    // The environment slot on top is replaced by the bound clone.
    v->Pop();
    v->Push(ret);
    return SQ_OK;
}

SQRESULT sq_getclosurename(HSQUIRRELVM v, SQInteger idx) {
    SQObjectPtr& o = stack_get(v, idx);
    // A native's name is whatever sq_setnativeclosurename stored. A script closure's name comes
    // from its prototype.
    if (o._type == OT_NATIVECLOSURE) { v->Push(_nativeclosure(o)->_name); return SQ_OK; }
    if (o._type == OT_CLOSURE) { v->Push(_closure(o)->Proto()->_name); return SQ_OK; }
    v->Raise_Error("the target is not a closure");
    return SQ_ERROR;
}

SQRESULT sq_setclosureroot(HSQUIRRELVM v, SQInteger idx) {
    SQObjectPtr& c = stack_get(v, idx);
    // The root is copied by value and popped only on success. A non-table leaves it on the stack.
    SQObjectPtr o = stack_get(v, -1);
    if (c._type != OT_CLOSURE) { v->Raise_Error("closure expected"); return SQ_ERROR; }
    if (o._type == OT_TABLE) {
        _closure(c)->SetRoot(o);
        v->Pop();
        return SQ_OK;
    }
    v->Raise_Error("invalid type");
    return SQ_ERROR;
}

SQRESULT sq_getclosureroot(HSQUIRRELVM v, SQInteger idx) {
    SQObjectPtr& c = stack_get(v, idx);
    if (c._type != OT_CLOSURE) { v->Raise_Error("closure expected"); return SQ_ERROR; }
    // Root() is wrapped in a fresh SQObjectPtr for the push.
    v->Push(SQObjectPtr(_closure(c)->Root()));
    return SQ_OK;
}

SQRESULT sq_clear(HSQUIRRELVM v, SQInteger idx) {
    SQObjectPtr& o = stack_get(v, idx);
    switch (o._type) {
    // Clears in place. Other references to the same table or array see it emptied.
    case OT_TABLE: _table(o)->Clear(); break;
    case OT_ARRAY: _array(o)->_values.clear(); break;
    default: v->Raise_Error("clear only works on table and array"); return SQ_ERROR;
    }
    return SQ_OK;
}

void sq_pushroottable(HSQUIRRELVM v) { v->Push(v->_roottable); }
void sq_pushregistrytable(HSQUIRRELVM v) { v->Push(_ss(v)->_registry); }
void sq_pushconsttable(HSQUIRRELVM v) { v->Push(_ss(v)->_consts); }

// Null is accepted here and clears the VM's root table; the const table accepts only a table.
SQRESULT sq_setroottable(HSQUIRRELVM v) {
    SQObjectPtr o = stack_get(v, -1);
    if (o._type == OT_TABLE || o._type == OT_NULL) {
        v->_roottable = o;
        v->Pop();
        return SQ_OK;
    }
    v->Raise_Error("invalid type");
    return SQ_ERROR;
}

SQRESULT sq_setconsttable(HSQUIRRELVM v) {
    SQObjectPtr o = stack_get(v, -1);
    if (o._type == OT_TABLE) {
        _ss(v)->_consts = o;
        v->Pop();
        return SQ_OK;
    }
    v->Raise_Error("invalid type, expected table");
    return SQ_ERROR;
}

// The plain set/get pairs act on this VM only; the shared ones act on the state all its threads
// share.
void sq_setforeignptr(HSQUIRRELVM v, SQUserPointer p) { v->_foreignptr = p; }
SQUserPointer sq_getforeignptr(HSQUIRRELVM v) { return v->_foreignptr; }
void sq_setsharedforeignptr(HSQUIRRELVM v, SQUserPointer p) { _ss(v)->_foreignptr = p; }
SQUserPointer sq_getsharedforeignptr(HSQUIRRELVM v) { return _ss(v)->_foreignptr; }
void sq_setvmreleasehook(HSQUIRRELVM v, SQRELEASEHOOK hook) { v->_releasehook = hook; }
SQRELEASEHOOK sq_getvmreleasehook(HSQUIRRELVM v) { return v->_releasehook; }
void sq_setsharedreleasehook(HSQUIRRELVM v, SQRELEASEHOOK hook) { _ss(v)->_releasehook = hook; }
SQRELEASEHOOK sq_getsharedreleasehook(HSQUIRRELVM v) { return _ss(v)->_releasehook; }

// Copied before the push, so the new slot doesn't depend on the source slot staying where it is.
void sq_push(HSQUIRRELVM v, SQInteger idx) { SQObjectPtr o = stack_get(v, idx); v->Push(o); }
// An index outside the stack reads as OT_NULL rather than failing.
SQObjectType sq_gettype(HSQUIRRELVM v, SQInteger idx) { return stack_get(v, idx)._type; }

SQRESULT sq_typeof(HSQUIRRELVM v, SQInteger idx) {
    SQObjectPtr o = stack_get(v, idx);
    SQObjectPtr res;
    // TypeOf and ToString may run a metamethod; on failure nothing is pushed and the VM's error
    // stands.
    if (!v->TypeOf(o, res)) return SQ_ERROR;
    v->Push(res);
    return SQ_OK;
}

SQRESULT sq_tostring(HSQUIRRELVM v, SQInteger idx) {
    SQObjectPtr o = stack_get(v, idx);
    SQObjectPtr res;
    if (!v->ToString(o, res)) return SQ_ERROR;
    v->Push(res);
    return SQ_OK;
}

void sq_tobool(HSQUIRRELVM v, SQInteger idx, SQBool* b) {
    SQObjectPtr& o = stack_get(v, idx);
    *b = v->IsFalse(o) ? SQFalse : SQTrue;
}

SQRESULT sq_getinteger(HSQUIRRELVM v, SQInteger idx, SQInteger* i) {
    SQObjectPtr& o = stack_get(v, idx);
    // Floats are truncated by tointeger. A bool reads as 0 or 1, and any other type fails without
    // raising an error.
    if (o._type & SQOBJECT_NUMERIC) { *i = tointeger(o); return SQ_OK; }
    if (o._type == OT_BOOL) { *i = _integer(o) ? 1 : 0; return SQ_OK; }
    return SQ_ERROR;
}

SQRESULT sq_getfloat(HSQUIRRELVM v, SQInteger idx, SQFloat* f) {
    SQObjectPtr& o = stack_get(v, idx);
    // Unlike sq_getinteger, a bool is rejected here.
    if (o._type & SQOBJECT_NUMERIC) { *f = tofloat(o); return SQ_OK; }
    return SQ_ERROR;
}

SQRESULT sq_getbool(HSQUIRRELVM v, SQInteger idx, SQBool* b) {
    SQObjectPtr& o = stack_get(v, idx);
    if (o._type == OT_BOOL) { *b = _integer(o) ? SQTrue : SQFalse; return SQ_OK; }
    return SQ_ERROR;
}

SQRESULT sq_getstringandsize(HSQUIRRELVM v, SQInteger idx, const SQChar** c, SQInteger* size) {
    SQObjectPtr* o = nullptr;
    _GETSAFE_OBJ(v, idx, OT_STRING, o);
    *c = _stringval(*o);
    *size = _string(*o)->_len;
    return SQ_OK;
}

SQRESULT sq_getstring(HSQUIRRELVM v, SQInteger idx, const SQChar** c) {
    SQObjectPtr* o = nullptr;
    _GETSAFE_OBJ(v, idx, OT_STRING, o);
    *c = _stringval(*o);
    return SQ_OK;
}

SQRESULT sq_getthread(HSQUIRRELVM v, SQInteger idx, HSQUIRRELVM* thread) {
    SQObjectPtr* o = nullptr;
    _GETSAFE_OBJ(v, idx, OT_THREAD, o);
    *thread = _thread(*o);
    return SQ_OK;
}

SQRESULT sq_clone(HSQUIRRELVM v, SQInteger idx) {
    SQObjectPtr o = stack_get(v, idx);
    // Reserves the result slot before Clone runs; on failure it is popped so the frame returns to
    // its former size.
    v->PushNull();
    SQObjectPtr res;
    if (!v->Clone(o, res)) { v->Pop(); return SQ_ERROR; }
    // The clone replaces the placeholder; the source at idx is left as it was.
    v->Top() = res;
    return SQ_OK;
}

SQInteger sq_getsize(HSQUIRRELVM v, SQInteger idx) {
    SQObjectPtr& o = stack_get(v, idx);
    switch (o._type) {
    case OT_STRING: return _string(o)->_len;
    // A table reports its used slots, not its capacity.
    case OT_TABLE: return _table(o)->CountUsed();
    case OT_ARRAY: return _array(o)->Size();
    case OT_USERDATA: return _userdata(o)->_size;
    // An instance reports the userdata size set on its class by sq_setclassudsize.
    case OT_INSTANCE: return _instance(o)->_class->_udsize;
    case OT_CLASS: return _class(o)->_udsize;
    default: return sq_aux_invalidtype(v, o._type);
    }
}

SQHash sq_gethash(HSQUIRRELVM v, SQInteger idx) {
    SQObjectPtr& o = stack_get(v, idx);
    // Hashes the value itself; no metamethod runs.
    return SQTable::PlainHash(o);
}

SQRESULT sq_getuserdata(HSQUIRRELVM v, SQInteger idx, SQUserPointer* p, SQUserPointer* typetag) {
    SQObjectPtr* o = nullptr;
    _GETSAFE_OBJ(v, idx, OT_USERDATA, o);
    *p = (SQUserPointer)_userdata(*o)->_val;
    // The type tag is optional; pass null to skip it.
    if (typetag) *typetag = _userdata(*o)->_typetag;
    return SQ_OK;
}

SQRESULT sq_settypetag(HSQUIRRELVM v, SQInteger idx, SQUserPointer typetag) {
    SQObjectPtr& o = stack_get(v, idx);
    switch (o._type) {
    case OT_USERDATA: _userdata(o)->_typetag = typetag; break;
    case OT_CLASS: _class(o)->_typetag = typetag; break;
    default: v->Raise_Error("invalid object type"); return SQ_ERROR;
    }
    return SQ_OK;
}

// Needs no VM and raises nothing; sq_gettypetag wraps it with an error message. An instance
// reports its class's tag.
SQRESULT sq_getobjtypetag(const HSQOBJECT* o, SQUserPointer* typetag) {
    switch (o->_type) {
    case OT_INSTANCE: *typetag = o->_unVal.pInstance->_class->_typetag; break;
    case OT_USERDATA: *typetag = o->_unVal.pUserData->_typetag; break;
    case OT_CLASS: *typetag = o->_unVal.pClass->_typetag; break;
    default: return SQ_ERROR;
    }
    return SQ_OK;
}

SQRESULT sq_gettypetag(HSQUIRRELVM v, SQInteger idx, SQUserPointer* typetag) {
    SQObjectPtr& o = stack_get(v, idx);
    if (SQ_FAILED(sq_getobjtypetag(&o, typetag))) { v->Raise_Error("invalid object type"); return SQ_ERROR; }
    return SQ_OK;
}

SQRESULT sq_getuserpointer(HSQUIRRELVM v, SQInteger idx, SQUserPointer* p) {
    SQObjectPtr* o = nullptr;
    _GETSAFE_OBJ(v, idx, OT_USERPOINTER, o);
    *p = _userpointer(*o);
    return SQ_OK;
}

SQRESULT sq_setinstanceup(HSQUIRRELVM v, SQInteger idx, SQUserPointer p) {
    SQObjectPtr& o = stack_get(v, idx);
    if (o._type != OT_INSTANCE) { v->Raise_Error("the object is not a class instance"); return SQ_ERROR; }
    _instance(o)->_userpointer = p;
    return SQ_OK;
}

SQRESULT sq_setclassudsize(HSQUIRRELVM v, SQInteger idx, SQInteger udsize) {
    SQObjectPtr& o = stack_get(v, idx);
    if (o._type != OT_CLASS) { v->Raise_Error("the object is not a class"); return SQ_ERROR; }
    // A locked class refuses the size change.
    if (_class(o)->_locked) { v->Raise_Error("the class is locked"); return SQ_ERROR; }
    _class(o)->_udsize = udsize;
    return SQ_OK;
}

SQRESULT sq_getinstanceup(HSQUIRRELVM v, SQInteger idx, SQUserPointer* p, SQUserPointer typetag, SQBool throwerror) {
    SQObjectPtr& o = stack_get(v, idx);
    if (o._type != OT_INSTANCE) {
        if (throwerror) v->Raise_Error("the object is not a class instance");
        return SQ_ERROR;
    }
    *p = _instance(o)->_userpointer;
    if (typetag != nullptr) {
        SQClass* cl = _instance(o)->_class;
        // Walks up the base chain. An instance of C whose base B carries the tag matches at B,
        // after C's own tag fails.
        do {
            if (cl->_typetag == typetag) return SQ_OK;
            cl = cl->_base;
        } while (cl != nullptr);
        if (throwerror) v->Raise_Error("invalid type tag");
        return SQ_ERROR;
    }
    return SQ_OK;
}

// The number of slots in the current frame, which is the largest valid positive index.
SQInteger sq_gettop(HSQUIRRELVM v) { return v->_top - v->_stackbase; }

void sq_settop(HSQUIRRELVM v, SQInteger newtop) {
    SQInteger top = sq_gettop(v);
    // Pops when shrinking and pads with nulls when growing: from 3 to 5 pushes two nulls.
    if (top > newtop) sq_pop(v, top - newtop);
    else while (top++ < newtop) sq_pushnull(v);
}

void sq_pop(HSQUIRRELVM v, SQInteger nelemstopop) {
    // Clamped to the frame, so popping more than the frame holds empties it and goes no further.
    if (nelemstopop > sq_gettop(v)) nelemstopop = sq_gettop(v);
    if (nelemstopop > 0) v->Pop(nelemstopop);
}
void sq_poptop(HSQUIRRELVM v) { if (sq_gettop(v) > 0) v->Pop(); }
void sq_remove(HSQUIRRELVM v, SQInteger idx) {
    // The same index mapping as stack_get, but limited to the current frame. An out-of-frame index
    // does nothing.
    SQInteger abs = (idx >= 0) ? idx + v->_stackbase - 1 : v->_top + idx;
    if (idx == 0 || abs < v->_stackbase || abs >= v->_top) return;
    v->Remove(idx);
}

SQInteger sq_cmp(HSQUIRRELVM v) {
    SQInteger res = 0;
    // Compares the top against the slot below. ObjCmp's success flag is ignored, and res starts at
    // 0.
    v->ObjCmp(stack_get(v, -1), stack_get(v, -2), res);
    return res;
}

SQRESULT sq_newslot(HSQUIRRELVM v, SQInteger idx, SQBool bstatic) {
    // Needs the target plus a key and a value; the key sits at -2 and the value at -1.
    sq_aux_paramscheck(v, 3);
    SQObjectPtr self = stack_get(v, idx);
    if (self._type == OT_TABLE || self._type == OT_CLASS) {
        SQObjectPtr key = v->GetUp(-2);
        // A null key is rejected before anything is popped, so the key and the value stay.
        if (key._type == OT_NULL) { v->Raise_Error("null is not a valid key"); return SQ_ERROR; }
        SQObjectPtr val = v->GetUp(-1);
        bool ok = v->NewSlot(self, key, val, bstatic != 0);
        // Key and value are popped whether NewSlot succeeds or not.
        v->Pop(2);
        return ok ? SQ_OK : SQ_ERROR;
    }
    v->Raise_Error("invalid type");
    return SQ_ERROR;
}

SQRESULT sq_deleteslot(HSQUIRRELVM v, SQInteger idx, SQBool pushval) {
    sq_aux_paramscheck(v, 2);
    SQObjectPtr* self;
    _GETSAFE_OBJ(v, idx, OT_TABLE, self);
    // The table is copied, because DeleteSlot can run code that moves the stack and its slots.
    SQObjectPtr s = *self;
    SQObjectPtr key = v->GetUp(-1);
    if (key._type == OT_NULL) { v->Raise_Error("null is not a valid key"); return SQ_ERROR; }
    SQObjectPtr res;
    if (!v->DeleteSlot(s, key, res)) { v->Pop(); return SQ_ERROR; }
    // With pushval the removed value overwrites the key slot; otherwise the key is popped. Either
    // way the frame ends one slot shorter than a push.
    if (pushval) v->GetUp(-1) = res;
    else v->Pop();
    return SQ_OK;
}

SQRESULT sq_set(HSQUIRRELVM v, SQInteger idx) {
    SQObjectPtr self = stack_get(v, idx);
    SQObjectPtr key = v->GetUp(-2), val = v->GetUp(-1);
    // Passes 666 as the final argument of v->Set, as sq_rawset's array case does.
    if (v->Set(self, key, val, 666)) { v->Pop(2); return SQ_OK; }
    return SQ_ERROR; // key and value stay for the caller to inspect
}

// A failed raw set leaves the key and the value on the stack, as a failed set does.
SQRESULT sq_rawset(HSQUIRRELVM v, SQInteger idx) {
    SQObjectPtr self = stack_get(v, idx);
    SQObjectPtr key = v->GetUp(-2), val = v->GetUp(-1);
    // Key and value are popped when the set succeeds, and when it cannot be tried (a
    // null key, a type without slots); a missing member or index leaves them.
    if (key._type == OT_NULL) { v->Pop(2); v->Raise_Error("null key"); return SQ_ERROR; }
    switch (self._type) {
    case OT_TABLE: _table(self)->NewSlot(key, val); break;
    case OT_CLASS: _class(self)->NewSlot(_ss(v), key, val, false); break;
    case OT_INSTANCE:
        // An instance accepts only keys that are already members. A miss raises an index error on
        // the key.
        if (!_instance(self)->Set(key, val)) { v->Raise_IdxError(key); return SQ_ERROR; }
        break;
    case OT_ARRAY:
        // Arrays go through the VM's general set, which checks the index type and range.
        if (!v->Set(self, key, val, 666)) return SQ_ERROR;
        break;
    default:
        v->Pop(2);
        v->Raise_Error("rawset works only on array/table/class and instance");
        return SQ_ERROR;
    }
    v->Pop(2);
    return SQ_OK;
}

SQRESULT sq_newmember(HSQUIRRELVM v, SQInteger idx, SQBool bstatic) {
    SQObjectPtr self = stack_get(v, idx);
    if (self._type != OT_CLASS) { v->Raise_Error("new member only works with classes"); return SQ_ERROR; }
    // Three slots are read: key at -3, value at -2, attributes at -1.
    SQObjectPtr key = v->GetUp(-3), val = v->GetUp(-2), attrs = v->GetUp(-1);
    if (key._type == OT_NULL) { v->Raise_Error("null key"); return SQ_ERROR; }
    // The final flag is the only thing that separates this from sq_rawnewmember.
    bool ok = v->NewSlotA(self, key, val, attrs, bstatic != 0, false);
    // All three are popped whatever NewSlotA returns.
    v->Pop(3);
    return ok ? SQ_OK : SQ_ERROR;
}

SQRESULT sq_rawnewmember(HSQUIRRELVM v, SQInteger idx, SQBool bstatic) {
    SQObjectPtr self = stack_get(v, idx);
    if (self._type != OT_CLASS) { v->Raise_Error("new member only works with classes"); return SQ_ERROR; }
    SQObjectPtr key = v->GetUp(-3), val = v->GetUp(-2), attrs = v->GetUp(-1);
    if (key._type == OT_NULL) { v->Raise_Error("null key"); return SQ_ERROR; }
    bool ok = v->NewSlotA(self, key, val, attrs, bstatic != 0, true);
    v->Pop(3);
    return ok ? SQ_OK : SQ_ERROR;
}

SQRESULT sq_setdelegate(HSQUIRRELVM v, SQInteger idx) {
    SQObjectPtr self = stack_get(v, idx);
    SQObjectPtr mt = v->GetUp(-1);
    switch (self._type) {
    case OT_TABLE:
        if (mt._type == OT_TABLE) {
            // Only the table path checks for a delegate cycle; the table and its delegate are left
            // as they were.
            if (!_table(self)->SetDelegate(_table(mt))) { v->Raise_Error("delegate cycle"); return SQ_ERROR; }
        } else if (mt._type == OT_NULL) {
            _table(self)->SetDelegate(nullptr);
        } else return sq_aux_invalidtype(v, mt._type);
        break;
    case OT_USERDATA:
        if (mt._type == OT_TABLE) _userdata(self)->SetDelegate(_table(mt));
        else if (mt._type == OT_NULL) _userdata(self)->SetDelegate(nullptr);
        else return sq_aux_invalidtype(v, mt._type);
        break;
    default: return sq_aux_invalidtype(v, self._type);
    }
    // The delegate slot is popped only on success.
    v->Pop();
    return SQ_OK;
}

SQRESULT sq_rawdeleteslot(HSQUIRRELVM v, SQInteger idx, SQBool pushval) {
    sq_aux_paramscheck(v, 2);
    SQObjectPtr* self;
    _GETSAFE_OBJ(v, idx, OT_TABLE, self);
    SQObjectPtr key = v->GetUp(-1);
    SQObjectPtr t;
    // Direct table access, with no metamethods. A missing key is not an error: t stays null.
    if (_table(*self)->Get(key, t)) _table(*self)->Remove(key);
    // With pushval the old value, or null, replaces the key slot.
    if (pushval) v->GetUp(-1) = t;
    else v->Pop();
    return SQ_OK;
}

SQRESULT sq_getdelegate(HSQUIRRELVM v, SQInteger idx) {
    SQObjectPtr& self = stack_get(v, idx);
    switch (self._type) {
    case OT_TABLE: case OT_USERDATA: {
        // Tables and userdata are both read through the SQDelegable layout to reach _delegate.
        SQTable* d = ((SQDelegable*)self._unVal.pRefCounted)->_delegate;
        if (!d) { v->PushNull(); break; }
        v->Push(SQObjectPtr(d));
        break;
    }
    default: v->Raise_Error("wrong type"); return SQ_ERROR;
    }
    return SQ_OK;
}

SQRESULT sq_get(HSQUIRRELVM v, SQInteger idx) {
    SQObjectPtr self = stack_get(v, idx);
    SQObjectPtr& obj = v->GetUp(-1);
    // The key is copied out before the lookup, since the slot reference may not outlive calls into
    // the VM.
    SQObjectPtr key = obj, res;
    // On success the result replaces the key in place, so the frame size doesn't change. On
    // failure the key is popped.
    if (v->Get(self, key, res, 0, 666)) { v->GetUp(-1) = res; return SQ_OK; }
    v->Pop();
    return SQ_ERROR;
}

SQRESULT sq_rawget(HSQUIRRELVM v, SQInteger idx) {
    SQObjectPtr self = stack_get(v, idx);
    SQObjectPtr key = v->GetUp(-1), res;
    bool found = false;
    switch (self._type) {
    case OT_TABLE: found = _table(self)->Get(key, res); break;
    case OT_CLASS: found = _class(self)->Get(key, res); break;
    case OT_INSTANCE: found = _instance(self)->Get(key, res); break;
    case OT_ARRAY:
        if (!(key._type & SQOBJECT_NUMERIC)) {
            v->Pop();
            v->Raise_Error("invalid index type for an array");
            return SQ_ERROR;
        }
        // Numeric keys are turned into an integer index, so 2.7 reads element 2.
        found = _array(self)->Get(tointeger(key), res);
        break;
    default:
        v->Pop();
        v->Raise_Error("rawget works only on array/table/instance and class");
        return SQ_ERROR;
    }
    if (!found) {
        v->Pop();
        v->Raise_Error("the index doesn't exist");
        return SQ_ERROR;
    }
    // a slot holding a weak reference reads as the object it refers to
    v->GetUp(-1) = sqRealValue(res);
    return SQ_OK;
}

SQRESULT sq_getstackobj(HSQUIRRELVM v, SQInteger idx, HSQOBJECT* po) {
    *po = stack_get(v, idx);
    return SQ_OK;
}

// Level 0 is the innermost call. idx counts free variables first, then the locals live at the
// frame's current instruction. It returns the name and pushes the value, or returns nullptr
// without pushing.
const SQChar* sq_getlocal(HSQUIRRELVM v, SQUnsignedInteger level, SQUnsignedInteger idx) {
    SQUnsignedInteger cstksize = (SQUnsignedInteger)v->_callsstack.size();
    SQUnsignedInteger lvl = (cstksize - level) - 1;
    if (level >= cstksize) return nullptr;
    SQInteger stackbase = v->_stackbase;
    for (SQUnsignedInteger i = 0; i < level; i++) {
        SQCallInfo& cii = v->_callsstack[(size_t)(cstksize - i - 1)];
        stackbase -= (stackbase - cii._prevstkbase);
        stackbase = cii._prevstkbase;
    }
    // Frames are indexed from the outermost, so the innermost is at cstksize-1.
    SQCallInfo& ci = v->_callsstack[(size_t)lvl];
    // Only a script closure has named locals; native frames give nullptr.
    if (ci._closure._type != OT_CLOSURE) return nullptr;
    SQClosure* c = _closure(ci._closure);
    SQFunctionProto* func = c->Proto();
    // a closure's free variables come first, then the frame's live locals
    const SQUnsignedInteger nouters = (SQUnsignedInteger)func->_outervalues.size();
    if (idx < nouters) {
        v->Push(*_outer(c->_outervalues[(size_t)idx])->_valptr);
        return _stringval(func->_outervalues[(size_t)idx].name);
    }
    // With 2 free variables, idx 3 asks for the second live local.
    idx -= nouters;
    // _ip points past the current instruction, hence the -1.
    SQUnsignedInteger pc = (SQUnsignedInteger)(ci._ip - func->_instructions.data() - 1);
    return func->GetLocal(v, (SQUnsignedInteger)stackbase, idx, pc);
}

void sq_pushobject(HSQUIRRELVM v, HSQOBJECT obj) { v->Push(SQObjectPtr(obj)); }
// Resets the handle without releasing anything it referred to.
void sq_resetobject(HSQOBJECT* po) { po->_unVal.raw = 0; po->_type = OT_NULL; }

SQRESULT sq_throwerror(HSQUIRRELVM v, const SQChar* err) {
    // a null text raises a null error (a clean miss for _get/_set)
    if (err) v->_lasterror = SQObjectPtr(_ss(v)->Str(err));
    else v->_lasterror.Null();
    // Marks the error as not yet handled, so it is reported once the native's SQ_ERROR return is
    // seen. Returning SQ_ERROR lets a native write `return sq_throwerror(v, ...)`.
    v->_errorhandled = false;
    return SQ_ERROR;
}

// Throws whatever is on top, of any type, and pops it.
SQRESULT sq_throwobject(HSQUIRRELVM v) {
    v->_lasterror = v->GetUp(-1);
    v->_errorhandled = false;
    v->Pop();
    return SQ_ERROR;
}

void sq_reseterror(HSQUIRRELVM v) { v->_lasterror.Null(); }
void sq_getlasterror(HSQUIRRELVM v) { v->Push(v->_lasterror); }

SQRESULT sq_reservestack(HSQUIRRELVM v, SQInteger nsize) {
    // Grows only when the request exceeds the allocated slots, to exactly _top + nsize.
    if (v->_top + nsize > (SQInteger)v->_stack.size()) v->GrowStack(v->_top + nsize);
    return SQ_OK;
}

SQRESULT sq_resume(HSQUIRRELVM v, SQBool retval, SQBool raiseerror) {
    (void)raiseerror;
    // The generator must be on top. It stays there after the call; raiseerror is not used.
    if (v->GetUp(-1)._type == OT_GENERATOR) {
        // A result slot is pushed above the generator before resuming, so the generator is at -2.
        v->PushNull();
        SQObjectPtr gen = v->GetUp(-2), res;
        if (!v->Resume(_generator(gen), res)) { v->Pop(); return SQ_ERROR; }
        v->Top() = res;
        // retval false discards the yielded value and leaves only the generator.
        if (!retval) v->Pop();
        return SQ_OK;
    }
    v->Raise_Error("only generators can be resumed");
    return SQ_ERROR;
}

namespace {
// Call for what is not a script function (whose Execute raises the error itself):
// memory running out outside a script frame (a class's instance, a native's frame,
// a _call's arguments) is the script error too.
__attribute__((noinline)) bool callGuarded(SQVM* v, const SQObjectPtr& clo, SQInteger params, SQObjectPtr& res, bool raiseerror) {
    // The top is recorded so that, on an exception, anything pushed during the call is popped
    // again.
    const SQInteger top = v->_top;
    try {
        return v->Call(clo, params, v->_top - params, res, raiseerror);
    } catch (const std::exception&) {
        // Out-of-memory reaches the script as its own error instead of unwinding through C
        // callers.
        v->Raise_NoMemory();
        while (v->_top > top) v->Pop();
        return false;
    }
}
} // namespace

SQRESULT sq_call(HSQUIRRELVM v, SQInteger params, SQBool retval, SQBool raiseerror) {
    SQObjectPtr res;
    // The callee sits just below its params arguments; params counts the this-argument too.
    SQObjectPtr clo = v->GetUp(-(params + 1));
    // Script closures go straight to Call; every other callee, such as a native closure or a
    // class, takes the guarded path.
    const bool ok = clo._type == OT_CLOSURE ? v->Call(clo, params, v->_top - params, res, raiseerror != 0)
                                            : callGuarded(v, clo, params, res, raiseerror != 0);
    if (ok) {
        // A call that suspended the VM leaves its arguments, since the frame is still in use.
        if (!v->_suspended) v->Pop(params); // the closure stays, as documented
        if (retval) v->Push(res);
        return SQ_OK;
    }
    // On failure the arguments are popped and the callee stays.
    v->Pop(params);
    return SQ_ERROR;
}

SQRESULT sq_tailcall(HSQUIRRELVM v, SQInteger nparams) {
    // Calls the function and leaves its result on the stack; the native returns 1.
    SQRESULT r = sq_call(v, nparams, SQTrue, SQTrue);
    // Any success becomes 1, so a native can return this directly and report one result on the
    // stack.
    return SQ_SUCCEEDED(r) ? 1 : r;
}

SQRESULT sq_suspendvm(HSQUIRRELVM v) {
    if (v->_suspended) { v->Raise_Error("cannot suspend an already suspended vm"); return SQ_ERROR; }
    // only a native called straight from the outermost script frame of this VM can suspend it
    if (v->_nnativecalls != 2) { v->Raise_Error("cannot suspend through native calls/metamethods"); return SQ_ERROR; }
    return SQ_SUSPEND_FLAG;
}

SQRESULT sq_wakeupvm(HSQUIRRELVM v, SQBool wakeupret, SQBool retval, SQBool raiseerror, SQBool throwerror) {
    SQObjectPtr ret;
    // Resuming is only valid for a VM that sq_suspendvm has left suspended.
    if (!v->_suspended) { v->Raise_Error("cannot resume a vm that is not running any code"); return SQ_ERROR; }
    // The frame slot waiting for the suspending native's result, relative to the stack base; -1
    // means none.
    SQInteger target = v->_suspended_target;
    if (wakeupret) {
        // With wakeupret the value on top becomes that result and is popped. Without it the slot
        // is set to null.
        if (target != -1) v->GetAt(v->_stackbase + target) = v->GetUp(-1);
        v->Pop();
    } else if (target != -1) {
        v->GetAt(v->_stackbase + target).Null();
    }
    SQObjectPtr dummy;
    // There is no callee to pass: Execute continues the suspended frames in resume mode.
    // throwerror makes the resumption start by raising.
    if (!v->Execute(dummy, -1, -1, ret, raiseerror != 0, throwerror ? ET_RESUME_THROW_VM : ET_RESUME_VM)) return SQ_ERROR;
    if (retval) v->Push(ret);
    return SQ_OK;
}

// Types other than userdata, instance or class are ignored without an error.
void sq_setreleasehook(HSQUIRRELVM v, SQInteger idx, SQRELEASEHOOK hook) {
    SQObjectPtr& ud = stack_get(v, idx);
    switch (ud._type) {
    case OT_USERDATA: _userdata(ud)->_hook = hook; break;
    case OT_INSTANCE: _instance(ud)->_hook = hook; break;
    case OT_CLASS: _class(ud)->_hook = hook; break;
    default: return;
    }
}

// Gives null both for a type without a hook and for an object with no hook set.
SQRELEASEHOOK sq_getreleasehook(HSQUIRRELVM v, SQInteger idx) {
    SQObjectPtr& ud = stack_get(v, idx);
    switch (ud._type) {
    case OT_USERDATA: return _userdata(ud)->_hook;
    case OT_INSTANCE: return _instance(ud)->_hook;
    case OT_CLASS: return _class(ud)->_hook;
    default: return nullptr;
    }
}

void sq_setcompilererrorhandler(HSQUIRRELVM v, SQCOMPILERERROR f) { _ss(v)->_compilererrorhandler = f; }

void sq_setinterrupthook(HSQUIRRELVM v, const SQInt32* request, SQINTERRUPTHOOK hook) {
    // A null request pointer is redirected to this zero, so reading the request never dereferences
    // null.
    static const SQInt32 none = 0;
    _ss(v)->_interruptrequest = request ? request : &none;
    _ss(v)->_interrupthook = hook;
    // threads made from now on copy it from the shared state
    v->_interruptrequest = _ss(v)->_interruptrequest;
    if (_ss(v)->_root_vm._type == OT_THREAD) _thread(_ss(v)->_root_vm)->_interruptrequest = _ss(v)->_interruptrequest;
}

namespace {
SQStackInfos scriptStackInfos(const SQFunctionProto* func, const SQInstruction* ip) {
    // A missing name or source name gives nullptr. The line comes from the instruction just before
    // ip.
    return {func->_name._type == OT_STRING ? _stringval(func->_name) : nullptr,
            func->_sourcename._type == OT_STRING ? _stringval(func->_sourcename) : nullptr,
            func->GetLine(ip - func->_instructions.data() - 1)};
}

SQStackInfos nativeStackInfos(const SQNativeClosure* native) {
    // Natives have no source line: the source reads "NATIVE" and the line is -1.
    return {native->_name._type == OT_STRING ? _stringval(native->_name) : "unknown", "NATIVE", -1};
}

// ip: past the instruction, as a caller's ip is; only a clone publishes one
SQStackInfos instructionStackInfos(const SQInstruction* ip) {
    // Reads the opcode of the instruction before ip. A clone is named; anything else reads as
    // "unknown".
    return {ip[-1].op == OP_CLONE ? "clone" : "unknown", "INSTRUCTION", -1};
}
} // namespace

void sq_setnativecallslot(HSQUIRRELVM v, SQNativeCallSlot* slot) {
    // A null slot falls back to the state's own slot, so every VM always has one to publish into.
    _ss(v)->_nativecallslot = slot ? slot : &_ss(v)->_ownnativecallslot;
    // threads made from now on copy it from the shared state
    v->_nativecallslot = _ss(v)->_nativecallslot;
    if (_ss(v)->_root_vm._type == OT_THREAD) _thread(_ss(v)->_root_vm)->_nativecallslot = _ss(v)->_nativecallslot;
}

namespace {
// A full memory barrier on every thread of the process that runs now (one that
// does not passes one as it is switched in): the returning native's half of the
// handshake, so that its own path needs none. False where the system has none.
bool barrierOnEveryThread() {
#ifdef __linux__
    // Worked out once, on the first call. Private expedited is used if it can be registered, then
    // the global command; 0 means no barrier is available.
    static const int command = [] {
        const long supported = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
        if (supported < 0) return 0;
        if ((supported & MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) &&
            syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0)
            return (int)MEMBARRIER_CMD_PRIVATE_EXPEDITED;
        return (supported & MEMBARRIER_CMD_GLOBAL) ? (int)MEMBARRIER_CMD_GLOBAL : 0;
    }();
    // A failing call counts as no barrier, so the reader gives up instead of reading without one.
    return command != 0 && syscall(__NR_membarrier, command, 0, 0) == 0;
#else
    return false;
#endif
}
} // namespace

SQBool sq_readnativecall(SQNativeCallSlot* slot, SQNATIVECALLREADER reader, void* user) {
    // counted in before the load: the call found cannot return until counted out
    // (see NativeCallPublication)
    __atomic_fetch_add(&slot->readers, 1, __ATOMIC_SEQ_CST);
    struct CountOut {
        SQNativeCallSlot* slot;
        // Counts out on every return path, including the early ones.
        ~CountOut() { __atomic_fetch_sub(&slot->readers, 1, __ATOMIC_RELEASE); }
    } countOut{slot};
    // Without the barrier nothing is read and SQFalse is returned.
    if (!barrierOnEveryThread()) return SQFalse;
    const auto* call = static_cast<const SQNativeCallRecord*>(__atomic_load_n(&slot->current, __ATOMIC_ACQUIRE));
    // No native call in progress: nothing is reported.
    if (!call) return SQFalse;
    // A record with no native closure stands for an instruction, named by its opcode.
    const SQStackInfos native = call->native ? nativeStackInfos(call->native) : instructionStackInfos(call->ip);
    // natives between: the script line that led here is an outer call's
    const SQNativeCallRecord* called = call;
    while (called && !called->caller) called = called->outer;
    // If no outer record has a script caller, the reader gets null for the caller. The strings
    // handed to it are read from the records during this call.
    if (called) {
        const SQStackInfos caller = scriptStackInfos(called->caller->Proto(), called->ip);
        reader(user, &native, &caller);
    } else {
        reader(user, &native, nullptr);
    }
    return SQTrue;
}

// SQ_OK when no interrupt is pending, or when the interrupt handler lets execution go on.
SQRESULT sq_checkinterrupt(HSQUIRRELVM v) { return !v->InterruptRequested() || v->Interrupt() ? SQ_OK : SQ_ERROR; }

SQRESULT sq_pushstringchecked(HSQUIRRELVM v, const SQChar* s, SQInteger len) {
    // Null pushes null and counts as success.
    if (!s) { v->PushNull(); return SQ_OK; }
    // A negative length means a zero-terminated string.
    if (len < 0) len = (SQInteger)strlen(s);
    SQString* str = v->NewStringChecked(s, len);
    // The checked constructor gives null on failure, in which case nothing is pushed.
    if (!str) return SQ_ERROR;
    v->Push(SQObjectPtr(str));
    return SQ_OK;
}

SQRESULT sq_writeclosure(HSQUIRRELVM v, SQWRITEFUNC w, SQUserPointer up) {
    // The closure on top is written out and stays on the stack.
    SQObjectPtr o = v->GetUp(-1);
    if (o._type != OT_CLOSURE) { v->Raise_Error("closure expected"); return SQ_ERROR; }
    return sqWriteClosure(v, o, w, up) ? SQ_OK : SQ_ERROR;
}

SQRESULT sq_readclosure(HSQUIRRELVM v, SQREADFUNC r, SQUserPointer up) {
    SQObjectPtr closure;
    // Nothing is pushed unless the whole closure was read.
    if (!sqReadClosure(v, r, up, closure)) return SQ_ERROR;
    v->Push(closure);
    return SQ_OK;
}

SQChar* sq_getscratchpad(HSQUIRRELVM v, SQInteger minsize) {
    // Modules are C: no exception may unwind through them. NULL is the answer
    // they can test, and the pad they had stays as it was.
    try {
        // The pad is shared by the whole state, so a later call may replace the buffer returned
        // here.
        return _ss(v)->GetScratchPad(minsize);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

SQRESULT sq_resurrectunreachable(HSQUIRRELVM v) {
    _ss(v)->ResurrectUnreachable(v);
    return SQ_OK;
}

// Returns whatever the shared state's collector reports.
SQInteger sq_collectgarbage(HSQUIRRELVM v) { return _ss(v)->CollectGarbage(v); }

SQRESULT sq_getcallee(HSQUIRRELVM v) {
    // The frame below the innermost one: for a native calling this, that is the closure that
    // called it.
    if (v->_callsstack.size() > 1) {
        v->Push(v->_callsstack[v->_callsstack.size() - 2]._closure);
        return SQ_OK;
    }
    v->Raise_Error("no closure in the calls stack");
    return SQ_ERROR;
}

const SQChar* sq_getfreevariable(HSQUIRRELVM v, SQInteger idx, SQUnsignedInteger nval) {
    SQObjectPtr& self = stack_get(v, idx);
    switch (self._type) {
    case OT_CLOSURE: {
        SQClosure* clo = _closure(self);
        SQFunctionProto* fp = clo->Proto();
        // Free variables are reached through each outer's value pointer, so the live value is
        // read.
        if (fp->_outervalues.size() > nval) {
            v->Push(*_outer(clo->_outervalues[(size_t)nval])->_valptr);
            return _stringval(fp->_outervalues[(size_t)nval].name);
        }
        break;
    }
    case OT_NATIVECLOSURE: {
        SQNativeClosure* clo = _nativeclosure(self);
        if (clo->_outervalues.size() > nval) {
            v->Push(clo->_outervalues[(size_t)nval]);
            // Native free variables have no names; all share this fixed label.
            return "@NATIVE";
        }
        break;
    }
    default: break;
    }
    // An out-of-range nval or a non-closure gives nullptr and pushes nothing.
    return nullptr;
}

SQRESULT sq_setfreevariable(HSQUIRRELVM v, SQInteger idx, SQUnsignedInteger nval) {
    SQObjectPtr& self = stack_get(v, idx);
    switch (self._type) {
    case OT_CLOSURE: {
        SQFunctionProto* fp = _closure(self)->Proto();
        // Writes through the outer's value pointer, so the variable every sharer sees changes.
        if (fp->_outervalues.size() > nval) *_outer(_closure(self)->_outervalues[(size_t)nval])->_valptr = stack_get(v, -1);
        else { v->Raise_Error("invalid free var index"); return SQ_ERROR; }
        break;
    }
    case OT_NATIVECLOSURE:
        if (_nativeclosure(self)->_outervalues.size() > nval) _nativeclosure(self)->_outervalues[(size_t)nval] = stack_get(v, -1);
        else { v->Raise_Error("invalid free var index"); return SQ_ERROR; }
        break;
    default: return sq_aux_invalidtype(v, self._type);
    }
    // The new value on top is popped only on success.
    v->Pop();
    return SQ_OK;
}

SQRESULT sq_setattributes(HSQUIRRELVM v, SQInteger idx) {
    SQObjectPtr* o = nullptr;
    _GETSAFE_OBJ(v, idx, OT_CLASS, o);
    SQObjectPtr& key = stack_get(v, -2);
    SQObjectPtr& val = stack_get(v, -1);
    SQObjectPtr attrs;
    // A null key selects the class's own attributes rather than a member's.
    if (key._type == OT_NULL) {
        attrs = _class(*o)->_attributes;
        _class(*o)->_attributes = val;
        // Key and value are popped and the previous attributes are pushed in their place.
        v->Pop(2);
        v->Push(attrs);
        return SQ_OK;
    }
    if (_class(*o)->GetAttributes(key, attrs)) {
        _class(*o)->SetAttributes(key, val);
        v->Pop(2);
        v->Push(attrs);
        return SQ_OK;
    }
    // An unknown member leaves key and value on the stack.
    v->Raise_Error("wrong index");
    return SQ_ERROR;
}

SQRESULT sq_getattributes(HSQUIRRELVM v, SQInteger idx) {
    SQObjectPtr* o = nullptr;
    _GETSAFE_OBJ(v, idx, OT_CLASS, o);
    // A null key reads the class attributes; the key is replaced by the result.
    SQObjectPtr& key = stack_get(v, -1);
    SQObjectPtr attrs;
    if (key._type == OT_NULL) {
        attrs = _class(*o)->_attributes;
        v->Pop();
        v->Push(attrs);
        return SQ_OK;
    }
    if (_class(*o)->GetAttributes(key, attrs)) {
        v->Pop();
        v->Push(attrs);
        return SQ_OK;
    }
    v->Raise_Error("wrong index");
    return SQ_ERROR;
}

SQRESULT sq_getmemberhandle(HSQUIRRELVM v, SQInteger idx, HSQMEMBERHANDLE* handle) {
    SQObjectPtr* o = nullptr;
    _GETSAFE_OBJ(v, idx, OT_CLASS, o);
    SQObjectPtr& key = stack_get(v, -1);
    // Looks the key up in the class's member table, with no metamethods and no base walk.
    SQTable::Node* n = _class(*o)->_members->FindNode(key);
    if (n) {
        // A field is stored per instance; anything else, such as a method, counts as static in the
        // handle.
        handle->_static = _isfield(n->val) ? SQFalse : SQTrue;
        handle->_index = _member_idx(n->val);
        // The key is popped only when the member is found.
        v->Pop();
        return SQ_OK;
    }
    v->Raise_Error("wrong index");
    return SQ_ERROR;
}

// Resolves a handle to a pointer into the object's storage. Static members live in the class's
// method list. Non-static members live in the instance's values, or in the class defaults when
// self is a class.
static SQRESULT _getmemberbyhandle(HSQUIRRELVM v, SQObjectPtr& self, const HSQMEMBERHANDLE* handle, SQObjectPtr*& val) {
    switch (self._type) {
    case OT_INSTANCE: {
        SQInstance* i = _instance(self);
        if (handle->_static) {
            SQClass* c = i->_class;
            // Each index is bounds-checked against the storage it names, so a handle from another
            // class can't read past it.
            if ((size_t)handle->_index >= c->_methods.size()) break;
            val = &c->_methods[(size_t)handle->_index].val;
        } else {
            if (handle->_index >= i->_nvalues) break;
            val = &i->_values[handle->_index];
        }
        return SQ_OK;
    }
    case OT_CLASS: {
        SQClass* c = _class(self);
        if (handle->_static) {
            if ((size_t)handle->_index >= c->_methods.size()) break;
            val = &c->_methods[(size_t)handle->_index].val;
        } else {
            if ((size_t)handle->_index >= c->_defaultvalues.size()) break;
            val = &c->_defaultvalues[(size_t)handle->_index].val;
        }
        return SQ_OK;
    }
    default:
        v->Raise_Error("wrong type(expected class or instance)");
        return SQ_ERROR;
    }
    // Reached by break whenever the index is out of range.
    v->Raise_Error("wrong index");
    return SQ_ERROR;
}

SQRESULT sq_getbyhandle(HSQUIRRELVM v, SQInteger idx, const HSQMEMBERHANDLE* handle) {
    SQObjectPtr& self = stack_get(v, idx);
    SQObjectPtr* val = nullptr;
    if (SQ_FAILED(_getmemberbyhandle(v, self, handle, val))) return SQ_ERROR;
    v->Push(*val);
    return SQ_OK;
}

SQRESULT sq_setbyhandle(HSQUIRRELVM v, SQInteger idx, const HSQMEMBERHANDLE* handle) {
    SQObjectPtr& self = stack_get(v, idx);
    SQObjectPtr& newval = stack_get(v, -1);
    SQObjectPtr* val = nullptr;
    if (SQ_FAILED(_getmemberbyhandle(v, self, handle, val))) return SQ_ERROR;
    *val = newval;
    v->Pop();
    return SQ_OK;
}

SQRESULT sq_getbase(HSQUIRRELVM v, SQInteger idx) {
    SQObjectPtr* o = nullptr;
    _GETSAFE_OBJ(v, idx, OT_CLASS, o);
    // A class without a base pushes null.
    if (_class(*o)->_base) v->Push(SQObjectPtr(_class(*o)->_base));
    else v->PushNull();
    return SQ_OK;
}

SQRESULT sq_getclass(HSQUIRRELVM v, SQInteger idx) {
    SQObjectPtr* o = nullptr;
    _GETSAFE_OBJ(v, idx, OT_INSTANCE, o);
    v->Push(SQObjectPtr(_instance(*o)->_class));
    return SQ_OK;
}

SQRESULT sq_createinstance(HSQUIRRELVM v, SQInteger idx) {
    SQObjectPtr* o = nullptr;
    _GETSAFE_OBJ(v, idx, OT_CLASS, o);
    // The instance is created directly, without running any constructor.
    v->Push(SQObjectPtr(_class(*o)->CreateInstance()));
    return SQ_OK;
}

void sq_weakref(HSQUIRRELVM v, SQInteger idx) {
    SQObjectPtr o = stack_get(v, idx);
    // Reference-counted values yield a weak reference; plain values such as numbers are pushed as
    // they are.
    if (ISREFCOUNTED(o._type)) {
        v->Push(SQObjectPtr(o._unVal.pRefCounted->GetWeakRef(o._type)));
        return;
    }
    v->Push(o);
}

SQRESULT sq_getweakrefval(HSQUIRRELVM v, SQInteger idx) {
    SQObjectPtr& o = stack_get(v, idx);
    if (o._type != OT_WEAKREF) { v->Raise_Error("the object must be a weakref"); return SQ_ERROR; }
    // A target that has been freed reads as null.
    v->Push(SQObjectPtr(_weakref(o)->_obj));
    return SQ_OK;
}

SQRESULT sq_getdefaultdelegate(HSQUIRRELVM v, SQObjectType t) {
    SQSharedState* ss = _ss(v);
    switch (t) {
    case OT_TABLE: v->Push(ss->_table_default_delegate); break;
    case OT_ARRAY: v->Push(ss->_array_default_delegate); break;
    case OT_STRING: v->Push(ss->_string_default_delegate); break;
    // Integers, floats and bools share one delegate, and so do both closure kinds.
    case OT_INTEGER: case OT_FLOAT: case OT_BOOL: v->Push(ss->_number_default_delegate); break;
    case OT_GENERATOR: v->Push(ss->_generator_default_delegate); break;
    case OT_CLOSURE: case OT_NATIVECLOSURE: v->Push(ss->_closure_default_delegate); break;
    case OT_THREAD: v->Push(ss->_thread_default_delegate); break;
    case OT_CLASS: v->Push(ss->_class_default_delegate); break;
    case OT_INSTANCE: v->Push(ss->_instance_default_delegate); break;
    case OT_WEAKREF: v->Push(ss->_weakref_default_delegate); break;
    default: v->Raise_Error("the type doesn't have a default delegate"); return SQ_ERROR;
    }
    return SQ_OK;
}

SQRESULT sq_next(HSQUIRRELVM v, SQInteger idx) {
    // The slot on top holds the iteration position; the first call gets whatever the caller pushed
    // there.
    SQObjectPtr o = stack_get(v, idx), refpos = stack_get(v, -1), realkey, val;
    if (o._type == OT_GENERATOR) { v->Raise_Error("cannot iterate a generator"); return SQ_ERROR; }
    int jump = 0;
    // jump is set when iteration is over, which is reported as SQ_ERROR with no error raised.
    if (!v->FOREACH_OP(o, realkey, val, refpos, 0, jump)) return SQ_ERROR;
    if (jump) return SQ_ERROR;
    // The new position overwrites the old in place, and key and value are pushed above it. Each
    // call adds two slots, which the caller pops before the next call.
    v->GetUp(-1) = refpos;
    v->Push(realkey);
    v->Push(val);
    return SQ_OK;
}

// Reads a slot of src and pushes it onto dest.
void sq_move(HSQUIRRELVM dest, HSQUIRRELVM src, SQInteger idx) { dest->Push(stack_get(src, idx)); }

void sq_setprintfunc(HSQUIRRELVM v, SQPRINTFUNCTION printfunc, SQPRINTFUNCTION errfunc) {
    _ss(v)->_printfunc = printfunc;
    _ss(v)->_errorfunc = errfunc;
}
SQPRINTFUNCTION sq_getprintfunc(HSQUIRRELVM v) { return _ss(v)->_printfunc; }
SQPRINTFUNCTION sq_geterrorfunc(HSQUIRRELVM v) { return _ss(v)->_errorfunc; }

void* sq_malloc(SQUnsignedInteger size) { return malloc((size_t)size); }
// oldsize is ignored; the C library tracks sizes itself.
void* sq_realloc(void* p, SQUnsignedInteger oldsize, SQUnsignedInteger newsize) { (void)oldsize; return realloc(p, (size_t)newsize); }
void sq_free(void* p, SQUnsignedInteger size) { (void)size; free(p); }

// ---------------------------------------------------------------------------
// debug
SQRESULT sq_stackinfos(HSQUIRRELVM v, SQInteger level, SQStackInfos* si) {
    // Level 0 is the innermost frame.
    SQInteger cssize = (SQInteger)v->_callsstack.size();
    if (level < 0 || cssize <= level) return SQ_ERROR;
    SQCallInfo& ci = v->_callsstack[(size_t)(cssize - level - 1)];
    switch (ci._closure._type) {
    case OT_CLOSURE: *si = scriptStackInfos(_closure(ci._closure)->Proto(), ci._ip); break;
    case OT_NATIVECLOSURE: *si = nativeStackInfos(_nativeclosure(ci._closure)); break;
    // A frame whose closure is neither kind leaves *si untouched and still returns SQ_OK.
    default: break;
    }
    return SQ_OK;
}

SQRESULT sq_getfunctioninfo(HSQUIRRELVM v, SQInteger level, SQFunctionInfo* fi) {
    SQInteger cssize = (SQInteger)v->_callsstack.size();
    if (level < 0 || cssize <= level) { v->Raise_Error("the level is out of range"); return SQ_ERROR; }
    SQCallInfo& ci = v->_callsstack[(size_t)(cssize - level - 1)];
    if (ci._closure._type != OT_CLOSURE) { v->Raise_Error("the function is not a closure"); return SQ_ERROR; }
    SQFunctionProto* func = _closure(ci._closure)->Proto();
    fi->funcid = func;
    fi->name = func->_name._type == OT_STRING ? _stringval(func->_name) : "unknown";
    fi->source = func->_sourcename._type == OT_STRING ? _stringval(func->_sourcename) : "unknown";
    // Gives the first recorded line, or 0 when no line information was kept.
    fi->line = func->_lineinfos.empty() ? 0 : func->_lineinfos[0].line;
    return SQ_OK;
}
