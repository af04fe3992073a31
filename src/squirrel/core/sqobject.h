// Internal object model of the Squirrel core: tagged values, reference-counted
// heap objects, the shared state and the VM (thread) structure.
#pragma once

#include <squirrel.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <unordered_map>
#include <limits>
#include <vector>

struct SQSharedState;
struct SQVM;
struct SQCollectable;

#define sq_raw(o) ((o)._type)
#define sq_israwtype(o, t) ((o)._type == (t))

// ---------------------------------------------------------------------------
// reference counting
struct SQRefCounted {
    SQUnsignedInteger _uiRef = 0;
    SQWeakRef* _weakref = nullptr;
    virtual ~SQRefCounted();
    // Called when the last reference goes away.
    virtual void Release() { delete this; }
    SQWeakRef* GetWeakRef(SQObjectType type);
};

// A cache hint. GCC drops a loop whose only effect is __builtin_prefetch, so on
// x86-64 the instruction is spelled out.
__attribute__((always_inline)) inline void sqPrefetch(const void* p) {
#if defined(__x86_64__)
    asm volatile("prefetcht0 %0" : : "m"(*(const char*)p));
#else
    __builtin_prefetch(p);
#endif
}

// An allocation failed: throws std::bad_alloc, which the VM's call boundaries
// (the dispatch loop, a native's call, the API's entries) turn into the
// "not enough memory" script error.
[[noreturn]] void sqNoMemory();

__attribute__((always_inline)) inline void sqAddRef(SQObjectType t, SQObjectValue v) {
    if (t & SQOBJECT_REF_COUNTED) v.pRefCounted->_uiRef++;
}
// Frees an object whose last reference went, without recursing on the C stack
// into what it held (see sqobject.cpp).
void sqFreeObject(SQRefCounted* o);
// Frees the objects whose release still waits, before their shared state goes.
void sqFreePending();
struct SQSharedState;
// Runs an object's release hook. While ss closes, a hook that throws costs
// nothing of the close: the failure is kept (the first one) for sq_close to
// pass on once everything is freed. Otherwise it is passed on at once.
void sqRunReleaseHook(SQSharedState* ss, SQRELEASEHOOK hook, SQUserPointer p, SQInteger size);
// How often this thread's list of frees that wait has had to grow: tests tell by it
// that the list grows by doubling.
size_t sqPendingFreeGrowths();
// The scratch pad as it is now, without asking for room: tests tell by it what
// a growth touched and that the memory goes back.
const char* sqScratchPadNow(HSQUIRRELVM v, size_t* size);
__attribute__((always_inline)) inline void sqRelease(SQObjectType t, SQObjectValue v) {
    if ((t & SQOBJECT_REF_COUNTED) && --v.pRefCounted->_uiRef == 0) sqFreeObject(v.pRefCounted);
}

// ---------------------------------------------------------------------------
// the C stack: every thread of a VM, and the compiler, run on the caller's
// C stack, whose size the caller chooses; recursion checks how much is left
extern __thread uintptr_t sqStackLowBound __attribute__((tls_model("initial-exec")));
bool sqStackLowSlow(uintptr_t sp, size_t margin);
// Bytes to keep free below a new level of script calls, and below a level of the
// compiler (which checks every level of nesting). The sanitizers' frames are larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kStackScale = 4;
#else
constexpr size_t kStackScale = 1;
#endif
constexpr size_t kCallStackMargin = (256u << 10) * kStackScale;
constexpr size_t kCompileStackMargin = (64u << 10) * kStackScale;
// Less than `margin` bytes (at most a quarter of the stack) are left below the caller.
__attribute__((always_inline)) inline bool sqStackLow(size_t margin) {
    uintptr_t sp;
#if defined(__x86_64__)
    asm volatile("mov %%rsp, %0" : "=r"(sp));
#else
    sp = (uintptr_t)__builtin_frame_address(0);
#endif
    return __builtin_expect(sp - margin < sqStackLowBound, 0) && sqStackLowSlow(sp, margin);
}

struct SQObjectPtr : public SQObject {
    SQObjectPtr() { _type = OT_NULL; _unVal.raw = 0; }
    SQObjectPtr(const SQObjectPtr& o) { _type = o._type; _unVal = o._unVal; sqAddRef(_type, _unVal); }
    SQObjectPtr(SQObjectPtr&& o) noexcept { _type = o._type; _unVal = o._unVal; o._type = OT_NULL; o._unVal.raw = 0; }
    SQObjectPtr(const SQObject& o) { _type = o._type; _unVal = o._unVal; sqAddRef(_type, _unVal); }
    SQObjectPtr(SQInteger i) { _type = OT_INTEGER; _unVal.nInteger = i; }
    SQObjectPtr(int i) { _type = OT_INTEGER; _unVal.nInteger = i; }
    SQObjectPtr(SQFloat f) { _type = OT_FLOAT; _unVal.raw = FloatBits(f); }
    explicit SQObjectPtr(bool b) { _type = OT_BOOL; _unVal.nInteger = b ? 1 : 0; }
    SQObjectPtr(SQUserPointer p) { _type = OT_USERPOINTER; _unVal.pUserPointer = p; }
#define SQOBJPTR_CTOR(T, OT, member) \
    SQObjectPtr(T* p) { _type = OT; _unVal.raw = 0; _unVal.member = p; sqAddRef(_type, _unVal); }
    SQOBJPTR_CTOR(SQTable, OT_TABLE, pTable)
    SQOBJPTR_CTOR(SQArray, OT_ARRAY, pArray)
    SQOBJPTR_CTOR(SQString, OT_STRING, pString)
    SQOBJPTR_CTOR(SQClosure, OT_CLOSURE, pClosure)
    SQOBJPTR_CTOR(SQNativeClosure, OT_NATIVECLOSURE, pNativeClosure)
    SQOBJPTR_CTOR(SQGenerator, OT_GENERATOR, pGenerator)
    SQOBJPTR_CTOR(SQUserData, OT_USERDATA, pUserData)
    SQOBJPTR_CTOR(SQFunctionProto, OT_FUNCPROTO, pFunctionProto)
    SQOBJPTR_CTOR(SQVM, OT_THREAD, pThread)
    SQOBJPTR_CTOR(SQClass, OT_CLASS, pClass)
    SQOBJPTR_CTOR(SQInstance, OT_INSTANCE, pInstance)
    SQOBJPTR_CTOR(SQWeakRef, OT_WEAKREF, pWeakRef)
    SQOBJPTR_CTOR(SQOuter, OT_OUTER, pOuter)
#undef SQOBJPTR_CTOR
    __attribute__((always_inline)) ~SQObjectPtr() { sqRelease(_type, _unVal); }
    __attribute__((always_inline)) SQObjectPtr& operator=(const SQObjectPtr& o) {
        SQObjectType t = _type; SQObjectValue v = _unVal;
        _type = o._type; _unVal = o._unVal; sqAddRef(_type, _unVal);
        sqRelease(t, v);
        return *this;
    }
    __attribute__((always_inline)) SQObjectPtr& operator=(SQObjectPtr&& o) noexcept {
        if (this != &o) {
            SQObjectType t = _type; SQObjectValue v = _unVal;
            _type = o._type; _unVal = o._unVal; o._type = OT_NULL; o._unVal.raw = 0;
            sqRelease(t, v);
        }
        return *this;
    }
    SQObjectPtr& operator=(const SQObject& o) { return *this = SQObjectPtr(o); }
    __attribute__((always_inline)) SQObjectPtr& operator=(SQInteger i) { sqRelease(_type, _unVal); _type = OT_INTEGER; _unVal.nInteger = i; return *this; }
    __attribute__((always_inline)) SQObjectPtr& operator=(SQFloat f) {
        SQObjectType t = _type; SQObjectValue v = _unVal;
        _type = OT_FLOAT; _unVal.raw = FloatBits(f);
        sqRelease(t, v);
        return *this;
    }
    // A float's value word: its bits with the upper half zeroed, written with one
    // store (a zeroing store then a 4-byte store stalls the next 8-byte read).
    static SQRawObjectVal FloatBits(SQFloat f) {
        uint32_t bits;
        static_assert(sizeof f == sizeof bits);
        memcpy(&bits, &f, sizeof bits);
        return (SQRawObjectVal)bits;
    }
    __attribute__((always_inline)) void Null() { SQObjectType t = _type; SQObjectValue v = _unVal; _type = OT_NULL; _unVal.raw = 0; sqRelease(t, v); }
};

inline SQObjectPtr sqBool(bool b) { return SQObjectPtr(b); }

#define _table(o) ((o)._unVal.pTable)
#define _array(o) ((o)._unVal.pArray)
#define _string(o) ((o)._unVal.pString)
#define _closure(o) ((o)._unVal.pClosure)
#define _nativeclosure(o) ((o)._unVal.pNativeClosure)
#define _generator(o) ((o)._unVal.pGenerator)
#define _userdata(o) ((o)._unVal.pUserData)
#define _funcproto(o) ((o)._unVal.pFunctionProto)
#define _thread(o) ((o)._unVal.pThread)
#define _class(o) ((o)._unVal.pClass)
#define _instance(o) ((o)._unVal.pInstance)
#define _weakref(o) ((o)._unVal.pWeakRef)
#define _outer(o) ((o)._unVal.pOuter)
#define _refcounted(o) ((o)._unVal.pRefCounted)
#define _integer(o) ((o)._unVal.nInteger)
#define _float(o) ((o)._unVal.fFloat)
#define _userpointer(o) ((o)._unVal.pUserPointer)
#define _stringval(o) (_string(o)->_val)
#define tofloat(o) ((o)._type == OT_INTEGER ? (SQFloat)_integer(o) : _float(o))
#define tointeger(o) ((o)._type == OT_FLOAT ? (SQInteger)_float(o) : _integer(o))

// ---------------------------------------------------------------------------
// strings (interned, hash cached)
struct SQString : public SQRefCounted {
    SQSharedState* _ss;
    SQInteger _len;
    SQHash _hash;
    char _val[1];
    void Release() override;
    static SQString* Create(SQSharedState* ss, const char* s, SQInteger len = -1);
};

SQHash sqHashString(const char* s, size_t len);
// sqHashString in pieces of kHashPiece bytes; between two pieces `goOn()` may
// stop it (false, and then `out` is not set).
constexpr size_t kHashPiece = (size_t)1 << 24;
bool sqHashStringChecked(const char* s, size_t len, bool (*goOn)(void* ctx), void* ctx, SQHash& out);
// The classic Squirrel string hash (length seed, shift-add-xor from the last
// character backwards, every (len / 32 + 1)-th character): where the reference
// interpreter places a key.
SQHash sqClassicHashString(const char* s, size_t len);

// Open addressing with linear probing; each slot keeps the string's hash beside
// the pointer, so a probe touches a string only when the hashes agree.
struct SQStringTable {
    struct Slot {
        SQHash hash;
        SQString* str;
    };
    std::vector<Slot> _slots;
    SQInteger _count = 0;
    SQStringTable() { _slots.assign(512, Slot{0, nullptr}); }
    SQString* Add(SQSharedState* ss, const char* s, SQInteger len);
    // Add with the hash already computed (sqHashString of the same bytes).
    SQString* AddHashed(SQSharedState* ss, const char* s, SQInteger len, SQHash h);
    // AddHashed for a huge string: copied in pieces of kHashPiece bytes, between
    // which `goOn(ctx)` may stop it (nullptr).
    SQString* AddChecked(SQSharedState* ss, const char* s, SQInteger len, SQHash h, bool (*goOn)(void* ctx), void* ctx);
    void Remove(SQString* s);
    void Resize(size_t n);
};

// ---------------------------------------------------------------------------
// weak references
struct SQWeakRef : public SQRefCounted {
    SQObject _obj;
    ~SQWeakRef() override;
};
// What a stored value stands for: a weak reference reads as its object (null once collected).
inline SQObjectPtr sqRealValue(const SQObjectPtr& o) {
    return o._type == OT_WEAKREF ? SQObjectPtr(((SQWeakRef*)o._unVal.pRefCounted)->_obj) : o;
}

// ---------------------------------------------------------------------------
// collectable objects: linked into the shared state's chain for the cycle collector
struct SQGCVisitor {
    virtual void Visit(const SQObject& o) = 0;
    virtual ~SQGCVisitor() = default;
};

// The collector's fields are kept narrow: every table, array, closure and
// instance carries them, and small objects are what scripts churn.
struct SQCollectable : public SQRefCounted {
    SQSharedState* _sharedstate = nullptr;
    int32_t _gcindex = -1;  // position in the shared state's object list
    int32_t _gcrefs : 31 = 0; // references from outside the heap, while collecting
    uint32_t _gcmark : 1 = 0;
    explicit SQCollectable(SQSharedState* ss);
    ~SQCollectable() override;
    virtual void Traverse(SQGCVisitor& v) = 0;
    // Drop every reference this object holds (breaks cycles).
    virtual void Finalize() = 0;
    virtual SQObjectType GetType() = 0;
};

struct SQDelegable : public SQCollectable {
    SQTable* _delegate = nullptr;
    explicit SQDelegable(SQSharedState* ss) : SQCollectable(ss) {}
    bool SetDelegate(SQTable* t);
    void TraverseDelegate(SQGCVisitor& v);
    void FinalizeDelegate();
    ~SQDelegable() override;
};

// ---------------------------------------------------------------------------
// tables: open addressing with linear probing; iteration order is slot order
struct SQTable : public SQDelegable {
    struct Node {
        SQObjectPtr key;
        SQObjectPtr val;
    };
    static constexpr SQObjectType TOMB = (SQObjectType)0;
    // the probe state comes first, next to the object header, so a lookup in a
    // small table touches as few cache lines as possible
    Node* _nodes = nullptr;
    uint32_t _cap = 0;
    uint32_t _count = 0;
    uint32_t _used = 0; // live + tombstones
    Node _small[4]; // small tables keep their slots inline: no second allocation
    Node* AllocNodes(SQInteger cap) { return cap <= 4 ? _small : new Node[(size_t)cap]; }
    void FreeNodes(Node* n) { if (n != _small) delete[] n; }
    SQTable(SQSharedState* ss, SQInteger ninitialsize);
    ~SQTable() override;
    static SQTable* Create(SQSharedState* ss, SQInteger n = 0) { return new SQTable(ss, n); }
    static inline SQHash HashKey(const SQObject& k) {
        switch (k._type) {
        case OT_STRING: return k._unVal.pString->_hash;
        case OT_INTEGER: return Mix((uint64_t)k._unVal.nInteger);
        default: return Mix((uint64_t)k._unVal.raw ^ (uint64_t)k._type);
        }
    }
    // The hash sq_gethash reports (an integer is its own hash); slots use HashKey.
    static inline SQHash PlainHash(const SQObject& k) {
        switch (k._type) {
        case OT_STRING: return k._unVal.pString->_hash;
        case OT_INTEGER: return (SQHash)k._unVal.nInteger;
        default: return (SQHash)(k._unVal.raw >> 3) ^ (SQHash)k._type;
        }
    }
    // Slots come from the low bits, so keys are mixed first: runs of consecutive
    // integers (or of objects allocated one after another, or floats whose low
    // bits are zero) would otherwise fill runs of adjacent slots, and a missing
    // key's probe would walk the whole run.
    static inline SQHash Mix(uint64_t x) {
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        return (SQHash)x;
    }
    // Starts loading the whole of a small table (its header and inline slots span
    // several cache lines) so a lookup waits for one miss instead of a chain.
    void PrefetchSelf() const {
        const char* p = (const char*)this;
        sqPrefetch(p + 64); sqPrefetch(p + 128); sqPrefetch(p + sizeof(SQTable) - 1);
    }
    // A lookup that first tries the slot where an instruction last found its key:
    // a key sits in one slot only, so a match there is the answer for any table.
    template <typename Hint>
    inline Node* FindNodeHinted(const SQObject& key, Hint& hint) const {
        if (hint < _cap) {
            Node& n = _nodes[hint];
            if (n.key._type == key._type && n.key._unVal.raw == key._unVal.raw) return &n;
        }
        Node* n = FindNode(key);
        if (n && (size_t)(n - _nodes) <= (size_t)std::numeric_limits<Hint>::max()) hint = (Hint)(n - _nodes);
        return n;
    }
    inline Node* FindNode(const SQObject& key) const {
        // null is never a key: it would match the first empty slot
        if (!_cap || key._type == OT_NULL) return nullptr;
        SQInteger mask = _cap - 1;
        SQInteger i = (SQInteger)(HashKey(key) & (SQHash)mask);
        for (;;) {
            Node& n = _nodes[i];
            if (n.key._type == key._type && n.key._unVal.raw == key._unVal.raw) return &n;
            if (n.key._type == OT_NULL) return nullptr;
            i = (i + 1) & mask;
        }
    }
    bool Get(const SQObject& key, SQObjectPtr& val) const {
        Node* n = FindNode(key);
        if (!n) return false;
        val = n->val;
        return true;
    }
    bool Set(const SQObject& key, const SQObjectPtr& val) {
        Node* n = FindNode(key);
        if (!n) return false;
        n->val = val;
        return true;
    }
    void NewSlot(const SQObject& key, const SQObjectPtr& val);
    bool Remove(const SQObject& key) { SQObjectPtr dropped; return Take(key, dropped); }
    // Removes the key and hands its value out.
    bool Take(const SQObject& key, SQObjectPtr& out);
    void Rehash(SQInteger newcap);
    void Clear();
    // Iteration: returns the next used slot index >= idx, or -1.
    // The first used slot at index >= idx, or -1 (also for idx below zero).
    SQInteger Next(SQInteger idx) const {
        for (; (SQUnsignedInteger)idx < _cap; idx++) {
            SQObjectType t = _nodes[idx].key._type;
            if (t != OT_NULL && t != TOMB) return idx;
        }
        return -1;
    }
    // Starts loading a value the script is about to use: the object, and the
    // whole of it when it is a (small) table.
    static void PrefetchValue(const SQObject& v) {
        if (v._type & SQOBJECT_REF_COUNTED) sqPrefetch(v._unVal.pRefCounted);
        if (v._type == OT_TABLE) v._unVal.pTable->PrefetchSelf();
    }
    // Starts loading the keys and values of slots [from, to) into the cache.
    void PrefetchObjects(SQInteger from, SQInteger to) const {
        if (to > _cap) to = _cap;
        for (; from < to; from++) {
            const Node& nd = _nodes[from];
            if (nd.key._type & SQOBJECT_REF_COUNTED) sqPrefetch(nd.key._unVal.pRefCounted);
            PrefetchValue(nd.val);
        }
    }
    SQInteger CountUsed() const { return _count; }
    SQTable* Clone();
    void Traverse(SQGCVisitor& v) override;
    void Finalize() override;
    SQObjectType GetType() override { return OT_TABLE; }
};

// ---------------------------------------------------------------------------
struct SQArray : public SQCollectable {
    std::vector<SQObjectPtr> _values;
    SQArray(SQSharedState* ss, SQInteger n) : SQCollectable(ss) { _values.resize((size_t)n); }
    static SQArray* Create(SQSharedState* ss, SQInteger n) { return new SQArray(ss, n); }
    SQInteger Size() const { return (SQInteger)_values.size(); }
    bool Get(SQInteger i, SQObjectPtr& out) const {
        if (i < 0 || i >= (SQInteger)_values.size()) return false;
        out = _values[(size_t)i];
        return true;
    }
    bool Set(SQInteger i, const SQObjectPtr& v) {
        if (i < 0 || i >= (SQInteger)_values.size()) return false;
        _values[(size_t)i] = v;
        return true;
    }
    SQArray* Clone() { SQArray* a = Create(_sharedstate, 0); a->_values = _values; return a; }
    void Traverse(SQGCVisitor& v) override { for (auto& o : _values) v.Visit(o); }
    void Finalize() override { std::vector<SQObjectPtr> tmp; tmp.swap(_values); }
    SQObjectType GetType() override { return OT_ARRAY; }
};

// ---------------------------------------------------------------------------
// compiled code
struct SQInstruction {
    uint8_t op;
    uint8_t a;
    uint8_t b;
    uint8_t c;
    int32_t d;
};
// The interpreter reads an instruction as one little-endian 64-bit word.
static_assert(sizeof(SQInstruction) == 8 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

struct SQOuterVarInfo {
    SQObjectPtr name;
    bool fromlocal; // true: register of the enclosing frame; false: outer of the enclosing closure
    SQInteger index;
};

struct SQLocalVarInfo {
    SQObjectPtr name;
    SQInteger pos;
    SQInteger start_op;
    SQInteger end_op;
};

struct SQLineInfo {
    SQInteger line;
    SQInteger op;
};

struct SQFunctionProto : public SQRefCounted {
    SQSharedState* _ss;
    SQObjectPtr _name;
    SQObjectPtr _sourcename;
    std::vector<SQInstruction> _instructions;
    std::vector<SQObjectPtr> _literals;
    std::vector<SQObjectPtr> _functions; // nested protos
    std::vector<SQOuterVarInfo> _outervalues;
    std::vector<SQLocalVarInfo> _localvarinfos;
    std::vector<SQLineInfo> _lineinfos;
    std::vector<SQInteger> _defaultparams; // registers holding default values at closure time
    std::vector<SQObjectPtr> _parameters;  // names, including 'this'
    SQInteger _nparameters = 0;              // including 'this' (and 'vargv' when varparams)
    SQInteger _stacksize = 0;
    bool _varparams = false;
    bool _bgenerator = false;
    SQInteger _lineinfo_first = 0;
    explicit SQFunctionProto(SQSharedState* ss) : _ss(ss) {}
    SQInteger GetLine(SQInteger pc) const;
    const char* GetLocal(SQVM* v, SQUnsignedInteger stackbase, SQUnsignedInteger nseq, SQUnsignedInteger nop);
};

// ---------------------------------------------------------------------------
struct SQOuter : public SQCollectable {
    SQObjectPtr* _valptr;  // points into a stack while open, at _value once closed
    SQInteger _idx;        // absolute stack index while open
    SQObjectPtr _value;
    SQOuter* _next = nullptr; // open-outer list of the owning VM
    explicit SQOuter(SQSharedState* ss, SQObjectPtr* p, SQInteger idx) : SQCollectable(ss), _valptr(p), _idx(idx) {}
    void Traverse(SQGCVisitor& v) override { v.Visit(_value); }
    void Finalize() override { _value.Null(); }
    SQObjectType GetType() override { return OT_OUTER; }
};

struct SQClosure : public SQCollectable {
    SQObjectPtr _function; // SQFunctionProto
    std::vector<SQObjectPtr> _outervalues;
    std::vector<SQObjectPtr> _defaultparams;
    SQWeakRef* _env = nullptr;
    SQObjectPtr _rootref; // a weak reference to the root table: the closure does not keep it alive
    SQClass* _base = nullptr;
    SQClosure(SQSharedState* ss, SQFunctionProto* f) : SQCollectable(ss), _function(f) {}
    // The root table, or null once it is gone.
    const SQObject& Root() const {
        static const SQObject none{};
        return _rootref._type == OT_WEAKREF ? _weakref(_rootref)->_obj : none;
    }
    void SetRoot(const SQObjectPtr& table) {
        _rootref = SQObjectPtr(table._unVal.pRefCounted->GetWeakRef(OT_TABLE));
    }
    ~SQClosure() override;
    SQFunctionProto* Proto() const { return _funcproto(_function); }
    SQClosure* Clone();
    void SetEnv(SQWeakRef* w);
    void Traverse(SQGCVisitor& v) override;
    void Finalize() override;
    SQObjectType GetType() override { return OT_CLOSURE; }
};

struct SQNativeClosure : public SQCollectable {
    SQFUNCTION _function;
    std::vector<SQObjectPtr> _outervalues;
    SQInteger _nparamscheck = 0;
    std::vector<SQInteger> _typecheck;
    SQObjectPtr _name;
    SQWeakRef* _env = nullptr;
    SQNativeClosure(SQSharedState* ss, SQFUNCTION f) : SQCollectable(ss), _function(f) {}
    ~SQNativeClosure() override;
    SQNativeClosure* Clone();
    void SetEnv(SQWeakRef* w);
    void Traverse(SQGCVisitor& v) override { for (auto& o : _outervalues) v.Visit(o); }
    void Finalize() override { std::vector<SQObjectPtr> t; t.swap(_outervalues); _name.Null(); }
    SQObjectType GetType() override { return OT_NATIVECLOSURE; }
};

struct SQGenerator : public SQCollectable {
    enum State { eRunning, eSuspended, eDead };
    SQObjectPtr _gclosure;
    std::vector<SQObjectPtr> _stack;
    SQInteger _ip = 0;
    std::vector<SQInteger> _traps; // saved trap records (flattened)
    State _state = eSuspended;
    SQGenerator(SQSharedState* ss, SQClosure* c) : SQCollectable(ss), _gclosure(c) {}
    void Traverse(SQGCVisitor& v) override { v.Visit(_gclosure); for (auto& o : _stack) v.Visit(o); }
    void Finalize() override { _gclosure.Null(); std::vector<SQObjectPtr> t; t.swap(_stack); _state = eDead; }
    SQObjectType GetType() override { return OT_GENERATOR; }
};

struct SQUserData : public SQDelegable {
    SQInteger _size;
    SQRELEASEHOOK _hook = nullptr;
    SQUserPointer _typetag = nullptr;
    alignas(16) char _val[1];
    SQUserData(SQSharedState* ss, SQInteger size) : SQDelegable(ss), _size(size) {}
    static SQUserData* Create(SQSharedState* ss, SQInteger size);
    void Release() override;
    void Traverse(SQGCVisitor& v) override { TraverseDelegate(v); }
    void Finalize() override { FinalizeDelegate(); }
    SQObjectType GetType() override { return OT_USERDATA; }
};

// ---------------------------------------------------------------------------
// classes
enum SQMetaMethod {
    MT_ADD, MT_SUB, MT_MUL, MT_DIV, MT_UNM, MT_MODULO, MT_SET, MT_GET, MT_TYPEOF, MT_NEXTI,
    MT_CMP, MT_CALL, MT_CLONED, MT_NEWSLOT, MT_DELSLOT, MT_TOSTRING, MT_NEWMEMBER, MT_INHERITED,
    MT_LAST
};

struct SQClassMember {
    SQObjectPtr val;
    SQObjectPtr attrs;
};

// member index encoding inside SQClass::_members
#define MEMBER_TYPE_METHOD 0x01000000
#define MEMBER_TYPE_FIELD 0x02000000
#define _ismethod(o) (_integer(o) & MEMBER_TYPE_METHOD)
#define _isfield(o) (_integer(o) & MEMBER_TYPE_FIELD)
#define _member_idx(o) (_integer(o) & 0x00FFFFFF)

// The order foreach visits a class's members in. Lookups go through the class's
// member table; this records where each key would sit in the reference
// interpreter's chained member table (main position hash & (size - 1); a
// colliding key in the free node found by a cursor moving down from the end, a
// guest of another chain at the main position moved away to it; the nodes
// doubled and refilled in node order when none is free), so a script that lists
// a class's members, or an instance's through its class, sees the reference's
// order. Members are only ever added, and the keys are borrowed from the member
// table, which holds every key the class has.
struct SQMemberOrder {
    struct Node {
        SQObject key;
        int32_t next; // next node on the chain, -1 at its end
    };
    std::vector<Node> _nodes;
    int32_t _firstfree = 0;
    int32_t _used = 0;
    SQMemberOrder() { Reset(4); }
    // Records a key the class did not have.
    void Add(const SQObject& key);
    void Clear() { Reset(4); }
    // The first used node at index >= idx, or -1 (also for idx below zero).
    SQInteger Next(SQInteger idx) const {
        for (; (SQUnsignedInteger)idx < _nodes.size(); idx++)
            if (_nodes[(size_t)idx].key._type != OT_NULL) return idx;
        return -1;
    }
private:
    void Reset(size_t n);
    // Puts a key in a free node; the caller makes sure one is left after it.
    void Place(const SQObject& key);
    static SQHash Hash(const SQObject& k);
};

struct SQClass : public SQCollectable {
    SQClass* _base = nullptr;
    SQTable* _members;
    SQMemberOrder _order; // the keys of _members in iteration order
    std::vector<SQClassMember> _defaultvalues;
    std::vector<SQClassMember> _methods;
    SQObjectPtr _metamethods[MT_LAST];
    SQObjectPtr _attributes;
    SQUserPointer _typetag = nullptr;
    SQRELEASEHOOK _hook = nullptr;
    bool _locked = false;
    SQInteger _constructoridx = -1;
    SQInteger _udsize = 0;
    SQClass(SQSharedState* ss, SQClass* base);
    ~SQClass() override;
    bool NewSlot(SQSharedState* ss, const SQObjectPtr& key, const SQObjectPtr& val, bool bstatic);
    // A member's record in list (_methods or _defaultvalues), its index in the
    // member table, and (a key the class did not have) its place in the order.
    void AddMember(std::vector<SQClassMember>& list, const SQObjectPtr& key, const SQObjectPtr& val, SQInteger kind, bool newkey);
    bool Get(const SQObjectPtr& key, SQObjectPtr& val) {
        SQTable::Node* n = _members->FindNode(key);
        if (!n) return false;
        const SQObjectPtr& idx = n->val;
        val = _isfield(idx) ? _defaultvalues[_member_idx(idx)].val : _methods[_member_idx(idx)].val;
        return true;
    }
    bool GetConstructor(SQObjectPtr& ctor) {
        if (_constructoridx != -1) { ctor = _methods[_constructoridx].val; return true; }
        return false;
    }
    bool SetAttributes(const SQObjectPtr& key, const SQObjectPtr& val);
    bool GetAttributes(const SQObjectPtr& key, SQObjectPtr& outval);
    SQInstance* CreateInstance();
    void Traverse(SQGCVisitor& v) override;
    void Finalize() override;
    SQObjectType GetType() override { return OT_CLASS; }
};

struct SQInstance : public SQDelegable {
    SQClass* _class;
    SQUserPointer _userpointer = nullptr;
    SQRELEASEHOOK _hook = nullptr;
    SQInteger _nvalues;
    SQObjectPtr* _values;
    SQInstance(SQSharedState* ss, SQClass* c, SQInteger nvalues);
    ~SQInstance() override;
    bool Get(const SQObjectPtr& key, SQObjectPtr& val) {
        SQTable::Node* n = _class->_members->FindNode(key);
        if (!n) return false;
        const SQObjectPtr& idx = n->val;
        val = _isfield(idx) ? _values[_member_idx(idx)] : _class->_methods[_member_idx(idx)].val;
        return true;
    }
    bool Set(const SQObjectPtr& key, const SQObjectPtr& val) {
        SQTable::Node* n = _class->_members->FindNode(key);
        if (n && _isfield(n->val)) { _values[_member_idx(n->val)] = val; return true; }
        return false;
    }
    bool InstanceOf(SQClass* trg) const;
    bool GetMetaMethod(SQMetaMethod mm, SQObjectPtr& res) {
        if (_class->_metamethods[mm]._type != OT_NULL) { res = _class->_metamethods[mm]; return true; }
        return false;
    }
    SQInstance* Clone(SQSharedState* ss);
    void Release() override;
    void Traverse(SQGCVisitor& v) override;
    void Finalize() override;
    SQObjectType GetType() override { return OT_INSTANCE; }
};

// ---------------------------------------------------------------------------
// the VM
struct SQExceptionTrap {
    SQInteger _stackbase;
    SQInteger _stacksize; // top at trap time
    const SQInstruction* _ip;
    SQInteger _extarget;
};

struct SQCallInfo {
    const SQInstruction* _ip;
    SQObjectPtr* _literals;
    SQObjectPtr _closure;
    SQGenerator* _generator;
    SQInteger _etraps;
    SQInteger _prevstkbase;
    SQInteger _prevtop;
    SQInteger _target;
    SQInteger _ncalls;
    bool _root;
    bool _raiseerror = false; // root frames: whether their entry reports errors that leave it
};

// Frames of a VM. Records above the live count are kept for reuse, so entering a
// frame neither allocates nor clears a record (every field is set on entry).
struct SQCallStack {
    SQCallInfo* _v = nullptr;
    size_t _n = 0, _cap = 0;
    SQCallStack() = default;
    SQCallStack(const SQCallStack&) = delete;
    SQCallStack& operator=(const SQCallStack&) = delete;
    ~SQCallStack() { clear(); delete[] _v; }
    size_t size() const { return _n; }
    bool empty() const { return _n == 0; }
    SQCallInfo& back() { return _v[_n - 1]; }
    SQCallInfo& operator[](size_t i) { return _v[i]; }
    SQCallInfo* data() { return _v; }
    SQCallInfo& emplace_back() {
        if (__builtin_expect(_n == _cap, 0)) grow();
        return _v[_n++];
    }
    void grow() {
        size_t nc = _cap ? _cap * 2 : 16;
        SQCallInfo* nv = new SQCallInfo[nc];
        for (size_t i = 0; i < _n; i++) nv[i] = std::move(_v[i]);
        delete[] _v;
        _v = nv;
        _cap = nc;
    }
    void pop_back() { _v[--_n]._closure.Null(); }
    void clear() { while (_n) pop_back(); }
    void reserve(size_t n) { while (_cap < n) grow(); }
    SQCallInfo* begin() { return _v; }
    SQCallInfo* end() { return _v + _n; }
};

struct SQSharedState {
    SQStringTable _stringtable;
    // every collectable object; removal swaps the last one into the hole, so
    // creating and freeing objects touches no other object's memory
    std::vector<SQCollectable*> _gcobjects;
    SQObjectPtr _registry;
    SQObjectPtr _consts;
    SQObjectPtr _metamethodsmap;
    std::vector<SQObjectPtr> _metamethods;
    SQObjectPtr _table_default_delegate;
    SQObjectPtr _array_default_delegate;
    SQObjectPtr _string_default_delegate;
    SQObjectPtr _number_default_delegate;
    SQObjectPtr _generator_default_delegate;
    SQObjectPtr _closure_default_delegate;
    SQObjectPtr _thread_default_delegate;
    SQObjectPtr _class_default_delegate;
    SQObjectPtr _instance_default_delegate;
    SQObjectPtr _weakref_default_delegate;
    SQObjectPtr _constructoridx;
    SQObjectPtr _this_string;
    SQObjectPtr _vargv_string;
    SQObjectPtr _root_vm;
    // the error of a failed allocation, made up front: raising it allocates nothing
    SQObjectPtr _nomemory;
    std::unordered_map<SQRefCounted*, std::pair<SQObject, SQUnsignedInteger>> _refs;
    SQPRINTFUNCTION _printfunc = nullptr;
    SQPRINTFUNCTION _errorfunc = nullptr;
    SQCOMPILERERROR _compilererrorhandler = nullptr;
    bool _debuginfo = false;
    bool _notifyallexceptions = false;
    bool _closing = false;
    // the first release hook that threw during the close (sqRunReleaseHook)
    std::exception_ptr _closefailure;
    SQUserPointer _foreignptr = nullptr;
    SQRELEASEHOOK _releasehook = nullptr;
    // script code entered from native code, nested, in every thread together:
    // they all run on one C stack
    SQInteger _scriptentries = 0;
    // Scratch space for joining and formatting texts (see ResizeScratchPad).
    char* _scratchpad = nullptr;
    size_t _scratchsize = 0;
    // small requests in a row since the last large one (see ResizeScratchPad)
    unsigned _scratchsmall = 0;
    // sq_setinterrupthook: never null (a zero that nobody sets when no hook is set)
    const SQInt32* _interruptrequest;
    SQINTERRUPTHOOK _interrupthook = nullptr;
    // sq_setnativecallslot: never null (the state's own when none is set)
    SQNativeCallSlot* _nativecallslot;
    SQNativeCallSlot _ownnativecallslot{};
    SQSharedState();
    void Init();
    ~SQSharedState();
    SQString* Str(const char* s, SQInteger len = -1) { return SQString::Create(this, s, len); }
    // Room for size bytes and a NUL; growing keeps what it held.
    char* GetScratchPad(SQInteger size) {
        const size_t need = (size_t)(size < 0 ? 0 : size) + 1;
        if (__builtin_expect(need <= _scratchsize && _scratchsize <= kScratchKept, 1)) return _scratchpad;
        return ResizeScratchPad(need);
    }
    char* ResizeScratchPad(size_t need);
    // a scratch pad this small is never given back
    static constexpr size_t kScratchKept = (size_t)64 << 10;
    SQInteger CollectGarbage(SQVM* vm);
    // Finds the unreachable objects like CollectGarbage but keeps them alive and
    // pushes an array of them on vm (null when there are none), to debug cycles.
    void ResurrectUnreachable(SQVM* vm);
    std::vector<SQObjectPtr> FindUnreachable();
    void FinalizeAll();
    static const char* GetTypeName(SQObjectType t);
    static const char* GetTypeName(const SQObjectPtr& o) { return GetTypeName(o._type); }
    SQInteger GetMetaMethodIdxByName(const SQObjectPtr& name);
};

// A native call as published in a SQNativeCallSlot for sq_readnativecall; it
// lives on the C stack of the call. Its native, and the function that called it,
// stay alive while the call runs.
struct SQNativeCallRecord {
    const SQNativeClosure* native;     // null: the caller's instruction at ip runs long
    const SQClosure* caller;           // null: a native or the host called it
    const SQInstruction* ip;           // the caller's
    const SQNativeCallRecord* outer;   // the native call this one runs in
};

struct SQVM : public SQCollectable {
    std::vector<SQObjectPtr> _stack;
    SQInteger _top = 0;
    SQInteger _stackbase = 0;
    SQCallStack _callsstack;
    SQCallInfo* ci = nullptr;
    std::vector<SQExceptionTrap> _etraps;
    SQOuter* _openouters = nullptr;
    SQObjectPtr _roottable;
    SQObjectPtr _lasterror;
    SQObjectPtr _errorhandler;
    SQObjectPtr _debughook_closure;
    SQDEBUGHOOK _debughook_native = nullptr;
    bool _debughook = false;
    SQObjectPtr temp_reg;
    SQInteger _nnativecalls = 0;
    // frames the error handler may take beyond the limits, to report a stack overflow
    SQInteger _callreserve = 0;
    // the shared state's, kept here so that the checks load one pointer less
    const SQInt32* _interruptrequest = nullptr;
    // the shared state's too
    SQNativeCallSlot* _nativecallslot = nullptr;
    SQInteger _nmetamethodscall = 0;
    bool _suspended = false;
    bool _suspended_root = false;
    SQInteger _suspended_target = -1;
    bool _errorhandled = false;
    SQInteger _reportedroot = -1; // frame of the entry that reported the error last
    SQUserPointer _foreignptr = nullptr;
    SQRELEASEHOOK _releasehook = nullptr;

    explicit SQVM(SQSharedState* ss);
    ~SQVM() override;
    bool Init(SQVM* friendvm, SQInteger stacksize);
    void Traverse(SQGCVisitor& v) override;
    void Finalize() override;
    SQObjectType GetType() override { return OT_THREAD; }

    // stack
    void Push(const SQObjectPtr& o) {
        if (_top >= (SQInteger)_stack.size()) return PushGrowing(o);
        _stack[(size_t)_top++] = o;
    }
    // `o` may be a slot of the stack, which growing moves: taken by value first
    __attribute__((cold, noinline)) void PushGrowing(SQObjectPtr o);
    void PushNull() { if (_top >= (SQInteger)_stack.size()) GrowStack(_top + 1); _stack[(size_t)_top++].Null(); }
    void Pop() { _stack[(size_t)--_top].Null(); }
    void Pop(SQInteger n) { for (SQInteger i = 0; i < n; i++) _stack[(size_t)--_top].Null(); }
    void Remove(SQInteger n);
    SQObjectPtr& Top() { return _stack[(size_t)_top - 1]; }
    SQObjectPtr& PopGet() { return _stack[(size_t)--_top]; }
    SQObjectPtr& GetUp(SQInteger n) { return _stack[(size_t)(_top + n)]; }
    SQObjectPtr& GetAt(SQInteger n) { return _stack[(size_t)n]; }
    void GrowStack(SQInteger needed);
    __attribute__((cold, noinline)) bool GrowFrame(SQInteger newtop);
    bool EnterFrame(SQInteger newbase, SQInteger newtop, bool tailcall);
    void LeaveFrame();
    void ReleaseFrameGenerators();
    void ReleaseGenerator(SQGenerator* gen);
    void RelocateOuters();
    void CloseOuters(SQInteger fromidx);
    SQOuter* FindOuter(SQInteger idx);

    // execution
    bool Call(const SQObjectPtr& closure, SQInteger nparams, SQInteger stackbase, SQObjectPtr& outres, bool raiseerror);
    bool Execute(const SQObjectPtr& closure, SQInteger nargs, SQInteger stackbase, SQObjectPtr& outres, bool raiseerror, int et);
    bool CallNative(SQNativeClosure* nclosure, SQInteger nargs, SQInteger newbase, SQObjectPtr& retval, SQInteger target, bool& suspend, bool& tailcall);
    bool StartCall(SQClosure* closure, SQInteger target, SQInteger nargs, SQInteger stackbase, bool tailcall);
    // StartCall for an entry from native code, where memory running out is the script error.
    __attribute__((noinline)) bool StartRootCall(SQClosure* closure, SQInteger nargs, SQInteger stackbase);
    bool CreateClassInstance(SQClass* theclass, SQObjectPtr& inst, SQObjectPtr& constructor);
    bool CallMetaMethod(SQObjectPtr& closure, SQMetaMethod mm, SQInteger nparams, SQObjectPtr& outres);
    bool GetDelegateMetaMethod(const SQObjectPtr& o, SQMetaMethod mm, SQObjectPtr& closure);
    int CallFallbackMetaMethod(SQObjectPtr& closure, SQMetaMethod mm, SQInteger nparams, SQObjectPtr& dest);
    bool Resume(SQGenerator* gen, SQObjectPtr& dest);
    // Room for one more level of Execute: within the nesting limits of this
    // thread and of the VM, with enough of the C stack left.
    bool CanNestNative() const;
    // Native calls nested this deep in a thread check the nesting limit and the C stack.
    static constexpr SQInteger kNativesUnchecked = 4;
    __attribute__((cold, noinline)) bool NativeNestingTooDeep();
    // Pushes the frame of a suspended generator; what it yields or returns goes to
    // register 'target' of the calling frame (-1: none).
    bool EnterGenerator(SQGenerator* gen, SQInteger target, bool root);
    bool Yield(SQGenerator* gen, SQObjectPtr* dest);
    __attribute__((cold)) void CallErrorHandler(SQObjectPtr& error);
    __attribute__((cold)) void CallDebugHook(SQInteger type, SQInteger forcedline = 0);

    // object operations
    bool Get(const SQObjectPtr& self, const SQObjectPtr& key, SQObjectPtr& dest, unsigned flags, SQInteger selfidx);
    bool Set(const SQObjectPtr& self, const SQObjectPtr& key, const SQObjectPtr& val, SQInteger selfidx);
    bool NewSlot(const SQObjectPtr& self, const SQObjectPtr& key, const SQObjectPtr& val, bool bstatic);
    bool NewSlotA(const SQObjectPtr& self, const SQObjectPtr& key, const SQObjectPtr& val, const SQObjectPtr& attrs, bool bstatic, bool raw);
    bool DeleteSlot(const SQObjectPtr& self, const SQObjectPtr& key, SQObjectPtr& res);
    bool Clone(const SQObjectPtr& self, SQObjectPtr& target);
    bool ObjCmp(const SQObjectPtr& o1, const SQObjectPtr& o2, SQInteger& res);
    bool CMP_OP(int op, const SQObjectPtr& o1, const SQObjectPtr& o2, SQObjectPtr& res);
    bool ArithMetaMethod(int op, const SQObjectPtr& o1, const SQObjectPtr& o2, SQObjectPtr& dest);
    bool ARITH_OP(int op, SQObjectPtr& trg, const SQObjectPtr& o1, const SQObjectPtr& o2);
    bool BW_OP(int op, SQObjectPtr& trg, const SQObjectPtr& o1, const SQObjectPtr& o2);
    bool NEG_OP(SQObjectPtr& trg, const SQObjectPtr& o1);
    bool StringCat(const SQObjectPtr& str, const SQObjectPtr& obj, SQObjectPtr& dest);
    // A string from s: a huge one is hashed and copied in pieces, between which a
    // stop request may end the work (nullptr, the error raised).
    SQString* NewStringChecked(const char* s, SQInteger len);
    // Between two pieces of long work: false when a stop request raised an error.
    static bool GoesOn(void* vm) { return !((SQVM*)vm)->InterruptRequested() || ((SQVM*)vm)->Interrupt(); }
    // A request of sq_setinterrupthook is pending: one relaxed load.
    bool InterruptRequested() const { return __atomic_load_n(_interruptrequest, __ATOMIC_RELAXED) != 0; }
    // Hands a pending request to the hook; false when it made an error of it.
    __attribute__((cold, noinline)) bool Interrupt();
    // Set by the dispatch loop when the next instruction looks the string being
    // built up in a table: the table's slots and mask, so the slot can start
    // loading while the string is interned (only an address: never read).
    const void* _keyslots = nullptr;
    SQHash _keymask = 0;
    bool ToString(const SQObjectPtr& o, SQObjectPtr& res);
    SQString* PrintObjVal(const SQObjectPtr& o);
    bool TypeOf(const SQObjectPtr& obj1, SQObjectPtr& dest);
    bool IsEqual(const SQObjectPtr& o1, const SQObjectPtr& o2);
    bool IsFalse(const SQObjectPtr& o) const {
        return ((o._type & SQOBJECT_CANBEFALSE) && ((o._type == OT_FLOAT && _float(o) == 0.0f) || _integer(o) == 0));
    }
    bool FOREACH_OP(SQObjectPtr& o1, SQObjectPtr& o2, SQObjectPtr& o3, SQObjectPtr& o4, SQInteger exitpos, int& jump);
    SQInteger Next(const SQObjectPtr& refpos, SQObjectPtr& outkey, SQObjectPtr& outval); // for tables/arrays/strings etc
    bool GetTypeDelegate(const SQObjectPtr& self, const SQObjectPtr& key, SQObjectPtr& dest);
    bool InvokeDefaultDelegate(const SQObjectPtr& self, const SQObjectPtr& key, SQObjectPtr& dest);
    bool FallBackGet(const SQObjectPtr& self, const SQObjectPtr& key, SQObjectPtr& dest, int& result);
    bool FallBackSet(const SQObjectPtr& self, const SQObjectPtr& key, const SQObjectPtr& val, int& result);
    bool DelegateGet(SQTable* first, const SQObjectPtr& key, SQObjectPtr& dest);
    bool DelegateSet(SQTable* first, const SQObjectPtr& key, const SQObjectPtr& val);

    // errors
    __attribute__((cold)) void Raise_Error(const char* fmt, ...);
    __attribute__((cold)) void Raise_Error(const SQObjectPtr& desc);
    __attribute__((cold)) void Raise_NoMemory();
    __attribute__((cold)) void Raise_IdxError(const SQObjectPtr& o);
    __attribute__((cold)) void Raise_CompareError(const SQObjectPtr& o1, const SQObjectPtr& o2);
    __attribute__((cold)) void Raise_ParamTypeError(SQInteger nparam, SQInteger typemask, SQInteger type);

    SQInteger _state() const { return _suspended ? SQ_VMSTATE_SUSPENDED : (!_callsstack.empty() ? SQ_VMSTATE_RUNNING : SQ_VMSTATE_IDLE); }
};

#define _ss(vm) ((vm)->_sharedstate)
#define GET_FLAG_RAW 0x00000001
#define GET_FLAG_DO_NOT_RAISE_ERROR 0x00000002
#define GET_FLAG_NO_DEFAULT_DELEGATE 0x00000004

// helpers shared between modules
bool _ss_ctor_equal(SQSharedState* ss, const SQObjectPtr& key);
SQString* sqPrintNumber(SQSharedState* ss, const SQObject& o);
void sqFormatKeyForError(const SQObjectPtr& o, char* buf, size_t n);
const char* sqTypeName(const SQObjectPtr& o);
bool sqCompile(SQVM* v, SQLEXREADFUNC rg, SQUserPointer up, const char* sourcename, SQObjectPtr& out, bool raiseerror, bool lineinfo);
void sqRegisterBaseLib(SQVM* v);
void sqInitDefaultDelegates(SQVM* v);
bool sqCompileTypemask(std::vector<SQInteger>& res, const char* typemask);
inline SQInteger sqTypeToMask(SQObjectType t) { return (SQInteger)_RAW_TYPE(t); }
bool sqWriteClosure(SQVM* v, const SQObjectPtr& closure, SQWRITEFUNC w, SQUserPointer up);
bool sqReadClosure(SQVM* v, SQREADFUNC r, SQUserPointer up, SQObjectPtr& out);
