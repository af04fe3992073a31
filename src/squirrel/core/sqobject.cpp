// Heap objects: strings, tables, classes, instances, closures, the shared
// state and the cycle collector.
#include "sqobject.h"

#include <algorithm>
#include <new>
#include <sys/mman.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <pthread.h>
#endif

SQRefCounted::~SQRefCounted() {
    if (_weakref) {
        _weakref->_obj._type = OT_NULL;
        _weakref->_obj._unVal.raw = 0;
    }
}

SQWeakRef* SQRefCounted::GetWeakRef(SQObjectType type) {
    if (!_weakref) {
        _weakref = new SQWeakRef();
        _weakref->_obj._type = type;
        _weakref->_obj._unVal.raw = 0;
        _weakref->_obj._unVal.pRefCounted = this;
    }
    return _weakref;
}

SQWeakRef::~SQWeakRef() {
    if (_obj._type != OT_NULL) _obj._unVal.pRefCounted->_weakref = nullptr;
}

// ---------------------------------------------------------------------------
// The lowest address of this thread's stack (0: not checked); it starts at the
// top, so the first check on a thread looks the bounds up.
__thread uintptr_t sqStackLowBound = UINTPTR_MAX;
namespace {
__thread size_t tStackSize = 0; // 0: not known (yet)
__thread bool tStackKnown = false;
}

bool sqStackLowSlow(uintptr_t sp, size_t margin) {
    if (!tStackKnown) {
        tStackKnown = true;
        uintptr_t low = 0;
#if defined(__GLIBC__)
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* addr = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &addr, &size) == 0 && sp > (uintptr_t)addr && sp - (uintptr_t)addr <= size) {
                low = (uintptr_t)addr;
                tStackSize = size;
            }
            pthread_attr_destroy(&attr);
        }
#endif
        sqStackLowBound = low;
    }
    // not known, or running on another stack than the thread's own (a coroutine's, say)
    if (!tStackSize || sp < sqStackLowBound || sp - sqStackLowBound > tStackSize) return false;
    if (margin > tStackSize / 4) margin = tStackSize / 4;
    return sp - margin < sqStackLowBound;
}

// ---------------------------------------------------------------------------
namespace {
// eight bytes per step, then a full mix: table slots use the low bits
constexpr uint64_t kHashMul = 0x9E3779B97F4A7C15ULL;
inline uint64_t hashSeed(size_t len) { return 0x243F6A8885A308D3ULL ^ ((uint64_t)len * kHashMul); }
// the whole eight-byte words of s[0, n), n a multiple of 8
inline uint64_t hashWords(uint64_t h, const char* s, size_t n) {
    for (size_t i = 0; i < n; i += 8) {
        uint64_t w;
        memcpy(&w, s + i, 8);
        h = (h ^ w) * kHashMul;
        h ^= h >> 29;
    }
    return h;
}
// the last r (0-7) bytes, then the final mix
inline SQHash hashTail(uint64_t h, const char* s, size_t r) {
    // no variable-length copy: two overlapping reads (or first/middle/last byte)
    // cover every byte; the length is mixed in by the seed
    uint64_t w = 0;
    if (r >= 4) {
        uint32_t lo, hi;
        memcpy(&lo, s, 4);
        memcpy(&hi, s + r - 4, 4);
        w = ((uint64_t)hi << 32) | lo;
    } else if (r > 0) {
        w = (uint64_t)(unsigned char)s[0] | ((uint64_t)(unsigned char)s[r / 2] << 8) |
            ((uint64_t)(unsigned char)s[r - 1] << 16);
    }
    h = (h ^ w) * kHashMul;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}
}  // namespace

SQHash sqHashString(const char* s, size_t len) {
    const size_t whole = len & ~(size_t)7;
    return hashTail(hashWords(hashSeed(len), s, whole), s + whole, len - whole);
}

bool sqHashStringChecked(const char* s, size_t len, bool (*goOn)(void* ctx), void* ctx, SQHash& out) {
    const size_t whole = len & ~(size_t)7;
    uint64_t h = hashSeed(len);
    for (size_t at = 0; at < whole;) {
        const size_t n = std::min(kHashPiece, whole - at);
        h = hashWords(h, s + at, n);
        at += n;
        if (at < whole && !goOn(ctx)) return false;
    }
    out = hashTail(h, s + whole, len - whole);
    return true;
}

SQHash sqClassicHashString(const char* s, size_t len) {
    SQHash h = (SQHash)len;
    // from the last character backwards; long strings: every step-th character
    const size_t step = (len >> 5) + 1;
    for (size_t left = len; left >= step; left -= step) {
        // characters are signed, widened to 16 bits
        h ^= (h << 5) + (h >> 2) + (SQHash)(uint16_t)(int16_t)(signed char)s[left - 1];
    }
    return h;
}

SQString* SQString::Create(SQSharedState* ss, const char* s, SQInteger len) {
    if (!s) s = "";
    if (len < 0) len = (SQInteger)strlen(s);
    return ss->_stringtable.Add(ss, s, len);
}

void SQString::Release() {
    _ss->_stringtable.Remove(this);
    this->~SQString();
    free(this);
}

SQString* SQStringTable::Add(SQSharedState* ss, const char* s, SQInteger len) {
    return AddHashed(ss, s, len, sqHashString(s, (size_t)len));
}

// A string's block with its header set; the caller fills in the text.
static SQString* newString(SQSharedState* ss, SQInteger len, SQHash h) {
    void* mem = malloc(sizeof(SQString) + (size_t)len);
    if (!mem) sqNoMemory();
    SQString* t = new (mem) SQString();
    t->_ss = ss;
    t->_len = len;
    t->_hash = h;
    return t;
}

SQString* SQStringTable::AddHashed(SQSharedState* ss, const char* s, SQInteger len, SQHash h) {
    size_t mask = _slots.size() - 1;
    size_t i = (size_t)h & mask;
    for (;; i = (i + 1) & mask) {
        const Slot& sl = _slots[i];
        if (!sl.str) break;
        if (sl.hash == h && sl.str->_len == len && memcmp(sl.str->_val, s, (size_t)len) == 0) return sl.str;
    }
    // at most three quarters full: probe runs stay short, the slots stay dense
    // (grown before the string is made, so that neither failing leaks the other)
    if ((size_t)(_count + 1) * 4 > _slots.size() * 3) {
        Resize(_slots.size() * 2);
        mask = _slots.size() - 1;
        for (i = (size_t)h & mask; _slots[i].str; i = (i + 1) & mask) {}
    }
    SQString* t = newString(ss, len, h);
    memcpy(t->_val, s, (size_t)len);
    t->_val[len] = 0;
    _slots[i] = Slot{h, t};
    _count++;
    return t;
}

SQString* SQStringTable::AddChecked(SQSharedState* ss, const char* s, SQInteger len, SQHash h, bool (*goOn)(void* ctx), void* ctx) {
    size_t mask = _slots.size() - 1;
    for (size_t i = (size_t)h & mask; _slots[i].str; i = (i + 1) & mask) {
        const Slot& sl = _slots[i];
        if (sl.hash == h && sl.str->_len == len && memcmp(sl.str->_val, s, (size_t)len) == 0) return sl.str;
    }
    SQString* t = newString(ss, len, h);
    for (size_t at = 0; at < (size_t)len;) {
        const size_t n = std::min(kHashPiece, (size_t)len - at);
        memcpy(t->_val + at, s + at, n);
        at += n;
        if (at < (size_t)len && !goOn(ctx)) {
            t->~SQString();
            free(t);
            return nullptr;
        }
    }
    t->_val[len] = 0;
    // the stop request's hook may have made strings meanwhile: the slot is looked for afresh
    try {
        if ((size_t)(_count + 1) * 4 > _slots.size() * 3) Resize(_slots.size() * 2);
    } catch (...) {
        t->~SQString();
        free(t);
        throw;
    }
    mask = _slots.size() - 1;
    size_t i = (size_t)h & mask;
    for (; _slots[i].str; i = (i + 1) & mask) {}
    _slots[i] = Slot{h, t};
    _count++;
    return t;
}

void SQStringTable::Remove(SQString* s) {
    size_t mask = _slots.size() - 1;
    size_t i = (size_t)s->_hash & mask;
    while (_slots[i].str != s) {
        if (!_slots[i].str) return; // not interned
        i = (i + 1) & mask;
    }
    _count--;
    // backward-shift deletion: pull later members of the run into the hole
    size_t j = i;
    for (;;) {
        j = (j + 1) & mask;
        if (!_slots[j].str) break;
        size_t k = (size_t)_slots[j].hash & mask;
        bool homeInHoleToJ = i <= j ? (k > i && k <= j) : (k > i || k <= j);
        if (!homeInHoleToJ) {
            _slots[i] = _slots[j];
            i = j;
        }
    }
    _slots[i] = Slot{0, nullptr};
}

void SQStringTable::Resize(size_t n) {
    std::vector<Slot> ns(n, Slot{0, nullptr});
    size_t mask = n - 1;
    for (const Slot& sl : _slots) {
        if (!sl.str) continue;
        size_t i = (size_t)sl.hash & mask;
        while (ns[i].str) i = (i + 1) & mask;
        ns[i] = sl;
    }
    _slots.swap(ns);
}

// ---------------------------------------------------------------------------
SQCollectable::SQCollectable(SQSharedState* ss) : _sharedstate(ss) {
    if (ss) {
        _gcindex = (int32_t)ss->_gcobjects.size();
        ss->_gcobjects.push_back(this);
    }
}

SQCollectable::~SQCollectable() {
    if (_sharedstate) {
        auto& objs = _sharedstate->_gcobjects;
        if (_gcindex >= 0 && _gcindex < (SQInteger)objs.size() && objs[(size_t)_gcindex] == this) {
            SQCollectable* last = objs.back();
            objs[(size_t)_gcindex] = last;
            last->_gcindex = _gcindex;
            objs.pop_back();
        }
    }
}

// ---------------------------------------------------------------------------
// Freeing an object releases what it holds, which can free more: a list of a
// million tables, or a long chain of classes, would be freed a million calls
// deep. Frees nest on the C stack a few levels deep, as destructors do; the
// free at the deepest level works off the frees it causes in a loop instead,
// from a list. Each object's own frees are taken first and in the order it made
// them, which is the order the recursion would take: release hooks still run in
// that order.
namespace {
struct PendingFrees {
    SQRefCounted* inl[32];
    SQRefCounted** items; // inl, or a heap block while many wait
    size_t n;
    size_t cap;
    uint32_t depth; // frees nested inside frees on the C stack
    bool looping;   // the loop at the deepest level runs: frees wait in the list
    size_t grown;   // times the list has grown (read by tests)
};
// zero-initialised and trivial: reached without a guard
thread_local PendingFrees tPending __attribute__((tls_model("initial-exec")));
constexpr uint32_t kNestedFrees = 16;

bool pushPending(PendingFrees& p, SQRefCounted* o) {
    if (p.n == p.cap) {
        if (!p.items) {
            p.items = p.inl;
            p.cap = sizeof p.inl / sizeof p.inl[0];
        } else {
            const size_t cap = p.cap * 2;
            auto* block = static_cast<SQRefCounted**>(malloc(cap * sizeof(SQRefCounted*)));
            if (!block) return false;
            memcpy(block, p.items, p.n * sizeof(SQRefCounted*));
            if (p.items != p.inl) free(p.items);
            p.items = block;
            p.cap = cap;
            p.grown++;
        }
    }
    p.items[p.n++] = o;
    return true;
}

// Frees o, then everything that waits, newest object's frees first. The list
// holds a reference to each waiting object: one that something took up again
// while it waited (a string interned anew, say) lives on.
void freeInOrder(PendingFrees& p, SQRefCounted* o) {
    for (;;) {
        const size_t mark = p.n;
        o->Release();
        if (p.n > mark + 1) std::reverse(p.items + mark, p.items + p.n);
        do {
            if (p.n == 0) return;
            o = p.items[--p.n];
        } while (--o->_uiRef != 0);
    }
}

// A free at the deepest level that nests on the C stack.
__attribute__((noinline)) void freeDeep(SQRefCounted* o) {
    PendingFrees& p = tPending;
    if (p.looping) {
        // While it waits the list holds it: its weak reference reads null from
        // now on, as for any object freed, and to the collector it is held from
        // outside, so left alone.
        if (o->_weakref) {
            o->_weakref->_obj._type = OT_NULL;
            o->_weakref->_obj._unVal.raw = 0;
            o->_weakref = nullptr;
        }
        o->_uiRef = 1;
        if (pushPending(p, o)) return;
        // no memory for the list: free it here, on the C stack
        o->_uiRef = 0;
        o->Release();
        return;
    }
    p.looping = true;
    freeInOrder(p, o);
    p.looping = false;
    if (p.items != p.inl && p.items) {
        free(p.items);
        p.items = p.inl;
        p.cap = sizeof p.inl / sizeof p.inl[0];
    }
}
} // namespace

size_t sqPendingFreeGrowths() { return tPending.grown; }

void sqFreeObject(SQRefCounted* o) {
    PendingFrees& p = tPending;
    if (__builtin_expect(p.depth >= kNestedFrees, 0)) { freeDeep(o); return; }
    p.depth++;
    o->Release();
    p.depth--;
}

void sqRunReleaseHook(SQSharedState* ss, SQRELEASEHOOK hook, SQUserPointer p, SQInteger size) {
    if (!ss || !ss->_closing) {
        hook(p, size);
        return;
    }
    try {
        hook(p, size);
    } catch (...) { // taking the exception allocates nothing
        if (!ss->_closefailure) ss->_closefailure = std::current_exception();
    }
}

void sqFreePending() {
    PendingFrees& p = tPending;
    while (p.n) {
        SQRefCounted* o = p.items[--p.n];
        if (--o->_uiRef == 0) freeInOrder(p, o);
    }
}

bool SQDelegable::SetDelegate(SQTable* t) {
    // refuse delegate loops
    for (SQTable* d = t; d; d = d->_delegate)
        if (d == (SQTable*)(SQDelegable*)this) return false;
    if (t) t->_uiRef++;
    if (_delegate) sqRelease(OT_TABLE, SQObjectValue{.pTable = _delegate});
    _delegate = t;
    return true;
}
void SQDelegable::TraverseDelegate(SQGCVisitor& v) {
    if (_delegate) {
        SQObject o;
        o._type = OT_TABLE;
        o._unVal.raw = 0;
        o._unVal.pTable = _delegate;
        v.Visit(o);
    }
}
void SQDelegable::FinalizeDelegate() { SetDelegate(nullptr); }
SQDelegable::~SQDelegable() {
    if (_delegate) { SQTable* d = _delegate; _delegate = nullptr; sqRelease(OT_TABLE, SQObjectValue{.pTable = d}); }
}

// ---------------------------------------------------------------------------
SQTable::SQTable(SQSharedState* ss, SQInteger n) : SQDelegable(ss) {
    SQInteger cap = 4;
    while (cap < n * 2) cap *= 2;
    _nodes = AllocNodes(cap);
    _cap = cap;
}

SQTable::~SQTable() { FreeNodes(_nodes); }

void SQTable::Rehash(SQInteger newcap) {
    Node* old = _nodes;
    SQInteger oldcap = _cap;
    if (newcap <= 4 && old == _small) {
        // rehash in place through a temporary copy
        Node tmp[4];
        for (SQInteger i = 0; i < 4; i++) { tmp[i].key = std::move(_small[i].key); tmp[i].val = std::move(_small[i].val); }
        _cap = 4; _count = 0; _used = 0;
        for (SQInteger i = 0; i < 4; i++) {
            if (tmp[i].key._type == OT_NULL || tmp[i].key._type == TOMB) continue;
            SQInteger j = (SQInteger)(HashKey(tmp[i].key) & 3);
            while (_small[j].key._type != OT_NULL) j = (j + 1) & 3;
            _small[j].key = std::move(tmp[i].key);
            _small[j].val = std::move(tmp[i].val);
            _count++; _used++;
        }
        for (auto& t : tmp) if (t.key._type == TOMB) t.key._type = OT_NULL;
        return;
    }
    _nodes = AllocNodes(newcap);
    _cap = newcap;
    _count = 0;
    _used = 0;
    SQInteger mask = newcap - 1;
    for (SQInteger i = 0; i < oldcap; i++) {
        Node& n = old[i];
        if (n.key._type == OT_NULL || n.key._type == TOMB) continue;
        SQInteger j = (SQInteger)(HashKey(n.key) & (SQHash)mask);
        while (_nodes[j].key._type != OT_NULL) j = (j + 1) & mask;
        _nodes[j].key = std::move(n.key);
        _nodes[j].val = std::move(n.val);
        _count++;
        _used++;
    }
    for (SQInteger i = 0; i < oldcap; i++) if (old[i].key._type == TOMB) old[i].key._type = OT_NULL;
    if (old == _small) { for (auto& n : _small) { n.key.Null(); n.val.Null(); } }
    FreeNodes(old);
}

void SQTable::NewSlot(const SQObject& key, const SQObjectPtr& val) {
    Node* n = FindNode(key);
    if (n) { n->val = val; return; }
    // linear probing stays short below half load; tombstones count as used
    if ((_used + 1) * 4 > _cap * 3) {
        SQInteger nc = 4;
        while (nc * 3 < (_count + 1) * 5) nc *= 2;
        Rehash(nc);
    }
    SQInteger mask = _cap - 1;
    SQInteger i = (SQInteger)(HashKey(key) & (SQHash)mask);
    SQInteger tomb = -1;
    while (_nodes[i].key._type != OT_NULL) {
        if (_nodes[i].key._type == TOMB && tomb < 0) tomb = i;
        i = (i + 1) & mask;
    }
    if (tomb >= 0) i = tomb; else _used++;
    _nodes[i].key = SQObjectPtr(key);
    _nodes[i].val = val;
    _count++;
}

bool SQTable::Take(const SQObject& key, SQObjectPtr& out) {
    Node* n = FindNode(key);
    if (!n) return false;
    out = std::move(n->val);
    n->key.Null();
    n->key._type = TOMB;
    _count--;
    return true;
}

void SQTable::Clear() {
    Node* old = _nodes;
    SQInteger oldcap = _cap;
    for (SQInteger i = 0; i < oldcap; i++) if (old[i].key._type == TOMB) old[i].key._type = OT_NULL;
    if (old == _small) {
        for (auto& n : _small) { n.key.Null(); n.val.Null(); }
    } else {
        for (auto& n : _small) { n.key.Null(); n.val.Null(); }
    }
    _nodes = _small;
    _cap = 4;
    _count = 0;
    _used = 0;
    if (old != _small) {
        // release the old slots after the table is consistent: destructors may re-enter
        FreeNodes(old);
    }
}

// A clone keeps the slot layout: a derived class's member table starts as a clone
// of its base's, so a member keeps its slot and lookups remembered at a call site
// stay valid across the class hierarchy.
SQTable* SQTable::Clone() {
    SQTable* t = Create(_sharedstate, 0);
    if (_cap != t->_cap) {
        t->FreeNodes(t->_nodes);
        t->_nodes = t->AllocNodes(_cap);
        t->_cap = _cap;
    }
    for (uint32_t i = 0; i < _cap; i++) {
        t->_nodes[i].key = _nodes[i].key;
        t->_nodes[i].val = _nodes[i].val;
    }
    t->_count = _count;
    t->_used = _used;
    t->SetDelegate(_delegate);
    return t;
}

void SQTable::Traverse(SQGCVisitor& v) {
    TraverseDelegate(v);
    for (SQInteger i = 0; i < _cap; i++) {
        if (_nodes[i].key._type == OT_NULL || _nodes[i].key._type == TOMB) continue;
        v.Visit(_nodes[i].key);
        v.Visit(_nodes[i].val);
    }
}

void SQTable::Finalize() {
    FinalizeDelegate();
    Clear();
}

// ---------------------------------------------------------------------------
SQInteger SQFunctionProto::GetLine(SQInteger pc) const {
    SQInteger line = _lineinfos.empty() ? 0 : _lineinfos[0].line;
    for (const auto& li : _lineinfos) {
        if (li.op > pc) break;
        line = li.line;
    }
    return line;
}

const char* SQFunctionProto::GetLocal(SQVM* v, SQUnsignedInteger stackbase, SQUnsignedInteger nseq, SQUnsignedInteger nop) {
    // live locals, latest declared first
    std::vector<const SQLocalVarInfo*> live;
    for (const auto& lv : _localvarinfos)
        if ((SQUnsignedInteger)lv.start_op <= nop && (SQUnsignedInteger)lv.end_op >= nop) live.push_back(&lv);
    std::stable_sort(live.begin(), live.end(), [](const SQLocalVarInfo* a, const SQLocalVarInfo* b) {
        if (a->start_op != b->start_op) return a->start_op > b->start_op;
        return a->pos > b->pos;
    });
    if (nseq >= live.size()) return nullptr;
    const SQLocalVarInfo* lv = live[(size_t)nseq];
    v->Push(v->_stack[(size_t)(stackbase + (SQUnsignedInteger)lv->pos)]);
    return _stringval(lv->name);
}

// ---------------------------------------------------------------------------
SQClosure::~SQClosure() {
    if (_env) sqRelease(OT_WEAKREF, SQObjectValue{.pWeakRef = _env});
    if (_base) sqRelease(OT_CLASS, SQObjectValue{.pClass = _base});
}

void SQClosure::SetEnv(SQWeakRef* w) {
    if (w) w->_uiRef++;
    if (_env) sqRelease(OT_WEAKREF, SQObjectValue{.pWeakRef = _env});
    _env = w;
}

SQClosure* SQClosure::Clone() {
    SQClosure* c = new SQClosure(_sharedstate, Proto());
    c->_outervalues = _outervalues;
    c->_defaultparams = _defaultparams;
    c->SetEnv(_env);
    c->_rootref = _rootref;
    if (_base) { c->_base = _base; _base->_uiRef++; }
    return c;
}

void SQClosure::Traverse(SQGCVisitor& v) {
    for (auto& o : _outervalues) v.Visit(o);
    for (auto& o : _defaultparams) v.Visit(o);
    v.Visit(_rootref);
    if (_base) { SQObject o; o._type = OT_CLASS; o._unVal.raw = 0; o._unVal.pClass = _base; v.Visit(o); }
}

void SQClosure::Finalize() {
    std::vector<SQObjectPtr> a, b;
    a.swap(_outervalues);
    b.swap(_defaultparams);
    _rootref.Null();
    if (_base) { SQClass* c = _base; _base = nullptr; sqRelease(OT_CLASS, SQObjectValue{.pClass = c}); }
}

SQNativeClosure::~SQNativeClosure() {
    if (_env) sqRelease(OT_WEAKREF, SQObjectValue{.pWeakRef = _env});
}

void SQNativeClosure::SetEnv(SQWeakRef* w) {
    if (w) w->_uiRef++;
    if (_env) sqRelease(OT_WEAKREF, SQObjectValue{.pWeakRef = _env});
    _env = w;
}

SQNativeClosure* SQNativeClosure::Clone() {
    SQNativeClosure* c = new SQNativeClosure(_sharedstate, _function);
    c->_outervalues = _outervalues;
    c->_nparamscheck = _nparamscheck;
    c->_typecheck = _typecheck;
    c->_name = _name;
    c->SetEnv(_env);
    return c;
}

// ---------------------------------------------------------------------------
// Through operator new (not malloc) like the VM's other objects: the one
// allocation function a test program can make fail.
SQUserData* SQUserData::Create(SQSharedState* ss, SQInteger size) {
    void* mem = ::operator new(sizeof(SQUserData) + (size_t)size, std::nothrow);
    if (!mem) sqNoMemory();
    try {
        return new (mem) SQUserData(ss, size);
    } catch (...) {
        ::operator delete(mem);
        throw;
    }
}

void SQUserData::Release() {
    if (_hook) {
        SQRELEASEHOOK h = _hook;
        _hook = nullptr;
        sqRunReleaseHook(_sharedstate, h, (SQUserPointer)_val, _size);
    }
    this->~SQUserData();
    ::operator delete(static_cast<void*>(this));
}

// ---------------------------------------------------------------------------
// ---------------------------------------------------------------------------
void SQMemberOrder::Reset(size_t n) {
    _nodes.assign(n, Node{SQObject{OT_NULL, {}}, -1});
    _firstfree = (int32_t)n - 1;
    _used = 0;
}

SQHash SQMemberOrder::Hash(const SQObject& k) {
    switch (k._type) {
    case OT_STRING: return sqClassicHashString(k._unVal.pString->_val, (size_t)k._unVal.pString->_len);
    case OT_INTEGER: case OT_BOOL: return (SQHash)k._unVal.nInteger;
    case OT_FLOAT: {
        // the integer part (the cast is defined only inside the integer range)
        const SQFloat f = k._unVal.fFloat;
        return f >= -9.2e18f && f <= 9.2e18f ? (SQHash)(SQInteger)f : (SQHash)k._unVal.raw;
    }
    default: return (SQHash)(k._unVal.raw >> 3);
    }
}

void SQMemberOrder::Add(const SQObject& key) {
    // the key that takes the last free node doubles the nodes: they are made
    // before anything changes, so running out of memory leaves the order as it was
    std::vector<Node> fresh;
    if ((size_t)_used + 1 == _nodes.size()) fresh.assign(_nodes.size() * 2, Node{SQObject{OT_NULL, {}}, -1});
    Place(key);
    if (fresh.empty()) return;
    // no free node left (so every node is used): refill twice as many in node order
    std::vector<Node> old;
    old.swap(_nodes);
    _nodes.swap(fresh);
    _firstfree = (int32_t)_nodes.size() - 1;
    _used = 0;
    for (const Node& n : old) {
        if (n.key._type != OT_NULL) Place(n.key);
    }
}

void SQMemberOrder::Place(const SQObject& key) {
    _used++;
    const int32_t mask = (int32_t)_nodes.size() - 1;
    int32_t mp = (int32_t)(Hash(key) & (SQHash)mask);
    if (_nodes[(size_t)mp].key._type != OT_NULL) {
        const int32_t f = _firstfree;
        int32_t owner;
        if (mp > f && (owner = (int32_t)(Hash(_nodes[(size_t)mp].key) & (SQHash)mask)) != mp) {
            // the node at the main position is a guest of another chain: it moves
            // to the free node and the new key takes its place
            while (_nodes[(size_t)owner].next != mp) owner = _nodes[(size_t)owner].next;
            _nodes[(size_t)owner].next = f;
            _nodes[(size_t)f] = _nodes[(size_t)mp];
            _nodes[(size_t)mp].next = -1;
        } else {
            // the new key goes to the free node, chained behind the main position
            _nodes[(size_t)f].next = _nodes[(size_t)mp].next;
            _nodes[(size_t)mp].next = f;
            mp = f;
        }
    }
    _nodes[(size_t)mp].key = key;
    for (;;) {
        const Node& ff = _nodes[(size_t)_firstfree];
        if (ff.key._type == OT_NULL && ff.next < 0) return;
        if (_firstfree == 0) return;
        --_firstfree;
    }
}

SQClass::SQClass(SQSharedState* ss, SQClass* base) : SQCollectable(ss) {
    _base = base;
    _members = nullptr;
    if (base) {
        base->_uiRef++;
        _defaultvalues = base->_defaultvalues;
        _methods = base->_methods;
        for (int i = 0; i < MT_LAST; i++) _metamethods[i] = base->_metamethods[i];
        _members = base->_members->Clone();
        _order = base->_order;
        _constructoridx = base->_constructoridx;
        _udsize = base->_udsize;
        _typetag = nullptr;
    } else {
        _members = SQTable::Create(ss, 0);
    }
    _members->_uiRef++;
    // the member index table is internal: keep it off the collector chain walk results
}

SQClass::~SQClass() {
    // a class's own release hook: told the type tag when the class itself goes
    if (_hook) {
        SQRELEASEHOOK h = _hook;
        _hook = nullptr;
        sqRunReleaseHook(_sharedstate, h, _typetag, 0);
    }
    if (_members) sqRelease(OT_TABLE, SQObjectValue{.pTable = _members});
    if (_base) sqRelease(OT_CLASS, SQObjectValue{.pClass = _base});
}

bool SQClass::NewSlot(SQSharedState* ss, const SQObjectPtr& key, const SQObjectPtr& val, bool bstatic) {
    bool belongs_to_static_table = val._type == OT_CLOSURE || val._type == OT_NATIVECLOSURE || bstatic;
    // instances hold a slot for every field: once there are some, only methods (and
    // statics) may come; instances see them through the class
    if (_locked && !belongs_to_static_table) return false;
    SQObjectPtr temp;
    SQTable::Node* n = _members->FindNode(key);
    if (n && _isfield(n->val)) { // existing field
        _defaultvalues[_member_idx(n->val)].val = val;
        return true;
    }
    if (belongs_to_static_table) {
        SQInteger mmidx;
        SQObjectPtr v = val;
        if ((val._type == OT_CLOSURE || val._type == OT_NATIVECLOSURE) && (mmidx = ss->GetMetaMethodIdxByName(key)) != -1) {
            _metamethods[mmidx] = val;
        } else {
            if (val._type == OT_CLOSURE && !_closure(val)->_base) {
                _closure(v)->_base = this;
                _uiRef++;
            }
            if (!n) {
                AddMember(_methods, key, v, MEMBER_TYPE_METHOD, true);
            } else {
                _methods[_member_idx(n->val)].val = v;
            }
            if (key._type == OT_STRING && _ss_ctor_equal(ss, key)) _constructoridx = _member_idx(_members->FindNode(key)->val);
        }
        return true;
    }
    // a method of that name becomes a field
    AddMember(_defaultvalues, key, val, MEMBER_TYPE_FIELD, !n);
    return true;
}

void SQClass::AddMember(std::vector<SQClassMember>& list, const SQObjectPtr& key, const SQObjectPtr& val, SQInteger kind, bool newkey) {
    // room first, the key's records after: running out of memory midway leaves
    // the class as it was
    if (list.size() == list.capacity()) list.reserve(list.size() < 4 ? 4 : list.size() * 2);
    _members->NewSlot(key, SQObjectPtr((SQInteger)(list.size() | kind)));
    if (newkey) try {
        _order.Add(key);
    } catch (...) {
        _members->Remove(key);
        throw;
    }
    list.push_back(SQClassMember{val, SQObjectPtr()});
}

bool SQClass::SetAttributes(const SQObjectPtr& key, const SQObjectPtr& val) {
    SQTable::Node* n = _members->FindNode(key);
    if (!n) return false;
    if (_isfield(n->val)) _defaultvalues[_member_idx(n->val)].attrs = val;
    else _methods[_member_idx(n->val)].attrs = val;
    return true;
}

bool SQClass::GetAttributes(const SQObjectPtr& key, SQObjectPtr& outval) {
    SQTable::Node* n = _members->FindNode(key);
    if (!n) return false;
    outval = _isfield(n->val) ? _defaultvalues[_member_idx(n->val)].attrs : _methods[_member_idx(n->val)].attrs;
    return true;
}

SQInstance* SQClass::CreateInstance() {
    _locked = true;
    return new SQInstance(_sharedstate, this, (SQInteger)_defaultvalues.size());
}

void SQClass::Traverse(SQGCVisitor& v) {
    if (_base) { SQObject o; o._type = OT_CLASS; o._unVal.raw = 0; o._unVal.pClass = _base; v.Visit(o); }
    _members->Traverse(v);
    for (auto& m : _defaultvalues) { v.Visit(m.val); v.Visit(m.attrs); }
    for (auto& m : _methods) { v.Visit(m.val); v.Visit(m.attrs); }
    for (auto& m : _metamethods) v.Visit(m);
    v.Visit(_attributes);
}

void SQClass::Finalize() {
    _attributes.Null();
    std::vector<SQClassMember> a, b;
    a.swap(_defaultvalues);
    b.swap(_methods);
    for (auto& m : _metamethods) m.Null();
    _members->Clear();
    _order.Clear();
    if (_base) { SQClass* c = _base; _base = nullptr; sqRelease(OT_CLASS, SQObjectValue{.pClass = c}); }
}

SQInstance::SQInstance(SQSharedState* ss, SQClass* c, SQInteger nvalues) : SQDelegable(ss), _nvalues(nvalues) {
    this->_class = nullptr;
    if (c->_udsize && !(_userpointer = calloc(1, (size_t)c->_udsize))) sqNoMemory();
    try {
        _values = new SQObjectPtr[(size_t)(nvalues ? nvalues : 1)];
    } catch (...) {
        free(_userpointer);
        throw;
    }
    for (SQInteger i = 0; i < nvalues; i++) _values[i] = c->_defaultvalues[(size_t)i].val;
    // last: a constructor that throws leaves no reference behind
    this->_class = c;
    c->_uiRef++;
}

SQInstance::~SQInstance() {
    delete[] _values;
    if (_class) sqRelease(OT_CLASS, SQObjectValue{.pClass = _class});
}

void SQInstance::Release() {
    _uiRef++; // keep alive while the hook runs
    if (_hook) {
        SQRELEASEHOOK h = _hook;
        _hook = nullptr;
        sqRunReleaseHook(_sharedstate, h, _userpointer, _class ? _class->_udsize : 0);
    }
    if (_class && _class->_udsize && _userpointer) { free(_userpointer); _userpointer = nullptr; }
    _uiRef--;
    delete this;
}

bool SQInstance::InstanceOf(SQClass* trg) const {
    for (SQClass* c = _class; c; c = c->_base) if (c == trg) return true;
    return false;
}

SQInstance* SQInstance::Clone(SQSharedState* ss) {
    SQInstance* n = new SQInstance(ss, _class, _nvalues);
    for (SQInteger i = 0; i < _nvalues; i++) n->_values[i] = _values[i];
    return n;
}

void SQInstance::Traverse(SQGCVisitor& v) {
    if (_class) { SQObject o; o._type = OT_CLASS; o._unVal.raw = 0; o._unVal.pClass = _class; v.Visit(o); }
    for (SQInteger i = 0; i < _nvalues; i++) v.Visit(_values[i]);
}

void SQInstance::Finalize() {
    for (SQInteger i = 0; i < _nvalues; i++) _values[i].Null();
}

// ---------------------------------------------------------------------------
static const char* const kMetaMethodNames[MT_LAST] = {
    "_add", "_sub", "_mul", "_div", "_unm", "_modulo", "_set", "_get", "_typeof", "_nexti",
    "_cmp", "_call", "_cloned", "_newslot", "_delslot", "_tostring", "_newmember", "_inherited"};

void sqNoMemory() { throw std::bad_alloc(); }

bool _ss_ctor_equal(SQSharedState* ss, const SQObjectPtr& key) {
    return _string(key) == _string(ss->_constructoridx);
}

namespace {
const SQInt32 kNoInterruptRequest = 0;
}

SQSharedState::SQSharedState() : _interruptrequest(&kNoInterruptRequest), _nativecallslot(&_ownnativecallslot) {}

void SQSharedState::Init() {
    _metamethodsmap = SQObjectPtr(SQTable::Create(this, MT_LAST));
    for (int i = 0; i < MT_LAST; i++) {
        SQObjectPtr s(Str(kMetaMethodNames[i]));
        _metamethods.push_back(s);
        _table(_metamethodsmap)->NewSlot(s, SQObjectPtr((SQInteger)i));
    }
    _constructoridx = SQObjectPtr(Str("constructor"));
    _this_string = SQObjectPtr(Str("this"));
    _vargv_string = SQObjectPtr(Str("vargv"));
    _nomemory = SQObjectPtr(Str("not enough memory"));
    _registry = SQObjectPtr(SQTable::Create(this));
    _consts = SQObjectPtr(SQTable::Create(this));
}

SQInteger SQSharedState::GetMetaMethodIdxByName(const SQObjectPtr& name) {
    if (name._type != OT_STRING) return -1;
    SQObjectPtr r;
    if (_table(_metamethodsmap)->Get(name, r)) return _integer(r);
    return -1;
}

SQSharedState::~SQSharedState() {
    if (_scratchpad) munmap(_scratchpad, _scratchsize);
}

namespace {
size_t pageSize() {
    static const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    return page;
}
} // namespace

char* SQSharedState::ResizeScratchPad(size_t need) {
    const size_t page = pageSize();
    if (need > _scratchsize) {
        // Grown with its contents, as module code writes, grows and writes on:
        // the kernel moves the pages themselves (no byte is copied, nothing is
        // filled), and moving even a GiB costs about as much as handing back
        // two pieces, so no stop look is due here. A failed move leaves the
        // old pad as it was.
        _scratchsmall = 0;
        if (need > std::numeric_limits<size_t>::max() / 3) sqNoMemory();
        const size_t size = (need + need / 2 + page - 1) & ~(page - 1);
        void* p = _scratchpad ? mremap(_scratchpad, _scratchsize, size, MREMAP_MAYMOVE)
                              : mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) sqNoMemory();
        _scratchpad = (char*)p;
        _scratchsize = size;
        return _scratchpad;
    }
    // Memory grown for a huge text goes back once the requests have stayed
    // small for a while (a large join now and then between small ones keeps
    // its pad): half of it at a time, and no more than a piece.
    if (need > _scratchsize / 8) {
        _scratchsmall = 0;
    } else if (++_scratchsmall >= 4 && _scratchsize > kScratchKept) {
        _scratchsmall = 0;
        const size_t give = std::min(_scratchsize / 2, kHashPiece) & ~(page - 1);
        munmap(_scratchpad + (_scratchsize - give), give);
        _scratchsize -= give;
    }
    return _scratchpad;
}

const char* sqScratchPadNow(HSQUIRRELVM v, size_t* size) {
    *size = _ss(v)->_scratchsize;
    return _ss(v)->_scratchpad;
}

// Frees everything: clears every collectable object so all cycles break,
// which runs every release hook. It asks for no memory: a VM is closed too
// when memory ran out.
void SQSharedState::FinalizeAll() {
    _closing = true;
    // Each object is held in place while all are cleared, so none is freed and
    // none moves in the list; objects a release hook makes meanwhile come after
    // these and are left alone.
    const size_t n = _gcobjects.size();
    for (size_t i = 0; i < n; i++) _gcobjects[i]->_uiRef++;
    for (size_t i = 0; i < n; i++) _gcobjects[i]->Finalize();
    {
        // handles still held through sq_addref are given up: the VM is going away
        // (the map is taken whole: a copy would need memory)
        std::unordered_map<SQRefCounted*, std::pair<SQObject, SQUnsignedInteger>> refs;
        refs.swap(_refs);
        for (auto& r : refs) sqRelease(r.second.first._type, r.second.first._unVal);
    }
    // Let go in list order. A freed object's place takes the last one, so the
    // list is walked from its end, reversed first: the objects before the one
    // let go are all still held and stay where they are.
    std::reverse(_gcobjects.begin(), _gcobjects.begin() + (ptrdiff_t)n);
    for (size_t i = 0; i < n; i++) _gcobjects[i]->_gcindex = (int32_t)i;
    for (size_t i = n; i-- > 0;) {
        SQCollectable* c = _gcobjects[i];
        if (--c->_uiRef == 0) sqFreeObject(c);
    }
}

// Cycle collection by trial deletion: references from collectable objects are
// subtracted from each object's count; whatever still has a count is held from
// outside (the C stack, API handles, the VM roots) and everything reachable from
// those survives. The rest is garbage kept alive only by cycles.
namespace {
struct SubtractVisitor : SQGCVisitor {
    void Visit(const SQObject& o) override {
        if (!(o._type & SQOBJECT_REF_COUNTED)) return;
        switch (o._type) {
        case OT_STRING: case OT_FUNCPROTO: case OT_WEAKREF: return;
        default: break;
        }
        ((SQCollectable*)o._unVal.pRefCounted)->_gcrefs--;
    }
};
struct MarkVisitor : SQGCVisitor {
    std::vector<SQCollectable*>* stack;
    void Visit(const SQObject& o) override {
        if (!(o._type & SQOBJECT_REF_COUNTED)) return;
        switch (o._type) {
        case OT_STRING: case OT_FUNCPROTO: case OT_WEAKREF: return;
        default: break;
        }
        SQCollectable* c = (SQCollectable*)o._unVal.pRefCounted;
        if (!c->_gcmark) { c->_gcmark = true; stack->push_back(c); }
    }
};
}

// Marks every collectable reachable from outside the heap and hands out the rest.
std::vector<SQObjectPtr> SQSharedState::FindUnreachable() {
    // a count past the field's range still reads as "referenced from outside"
    for (SQCollectable* c : _gcobjects) { c->_gcrefs = (int32_t)std::min<SQUnsignedInteger>(c->_uiRef, 0x3FFFFFFF); c->_gcmark = false; }
    SubtractVisitor sub;
    for (SQCollectable* c : _gcobjects) c->Traverse(sub);
    // class member index tables are owned internally
    std::vector<SQCollectable*> stack;
    MarkVisitor mark;
    mark.stack = &stack;
    for (SQCollectable* c : _gcobjects)
        if (c->_gcrefs > 0 && !c->_gcmark) { c->_gcmark = true; stack.push_back(c); }
    while (!stack.empty()) {
        SQCollectable* c = stack.back();
        stack.pop_back();
        c->Traverse(mark);
    }
    std::vector<SQObjectPtr> garbage;
    for (SQCollectable* c : _gcobjects) {
        if (!c->_gcmark) {
            SQObject o;
            o._type = c->GetType();
            o._unVal.raw = 0;
            o._unVal.pRefCounted = c;
            garbage.push_back(SQObjectPtr(o));
        }
    }
    return garbage;
}

static bool isScriptVisible(SQObjectType t) {
    return t == OT_TABLE || t == OT_ARRAY || t == OT_INSTANCE || t == OT_CLOSURE || t == OT_CLASS ||
           t == OT_GENERATOR || t == OT_NATIVECLOSURE || t == OT_USERDATA;
}

SQInteger SQSharedState::CollectGarbage(SQVM* vm) {
    (void)vm;
    std::vector<SQObjectPtr> garbage = FindUnreachable();
    SQInteger n = 0;
    for (auto& g : garbage) {
        if (isScriptVisible(g._type) || g._type == OT_OUTER) n++;
        ((SQCollectable*)g._unVal.pRefCounted)->Finalize();
    }
    garbage.clear();
    return n;
}

void SQSharedState::ResurrectUnreachable(SQVM* vm) {
    std::vector<SQObjectPtr> garbage = FindUnreachable();
    SQArray* found = nullptr;
    for (const SQObjectPtr& g : garbage) {
        if (!isScriptVisible(g._type)) continue;
        if (!found) found = SQArray::Create(this, 0);
        found->_values.push_back(g);
    }
    if (found) vm->Push(SQObjectPtr(found));
    else vm->PushNull();
}
