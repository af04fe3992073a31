// Closure serialization: a 0xFAFA tag followed by our own bytecode format.
// Streams of other formats (including other Squirrel builds' .cnut files) are
// refused with an error; every index read back is checked before it is used.
#include "sqobject.h"
#include "sqopcodes.h"

namespace {

constexpr uint32_t kHead = 0x53514952; // 'SQIR'
constexpr uint32_t kPart = 0x50415254; // 'PART'
constexpr uint32_t kTail = 0x5441494C; // 'TAIL'
constexpr uint32_t kVersion = 3;
constexpr int kMaxNesting = 1000;  // nested functions in one stream
constexpr SQInteger kMaxFrame = 1 << 16;  // registers of one function (parameters may pass 256)

struct Writer {
    SQVM* v;
    SQWRITEFUNC w;
    SQUserPointer up;
    bool ok = true;
    void Bytes(const void* p, SQInteger n) {
        if (ok && n > 0 && w(up, (SQUserPointer)p, n) != n) {
            ok = false;
            v->Raise_Error("io error");
        }
    }
    void U32(uint32_t x) { Bytes(&x, 4); }
    void I64(SQInteger x) { Bytes(&x, 8); }
    void Obj(const SQObjectPtr& o) {
        U32((uint32_t)o._type);
        switch (o._type) {
        case OT_NULL: break;
        case OT_INTEGER: case OT_BOOL: I64(_integer(o)); break;
        case OT_FLOAT: Bytes(&_float(o), 4); break;
        case OT_STRING: I64(_string(o)->_len); Bytes(_stringval(o), _string(o)->_len); break;
        default:
            if (ok) { ok = false; v->Raise_Error("cannot serialize a %s", sqTypeName(o)); }
        }
    }
    void Proto(SQFunctionProto* f) {
        U32(kPart);
        Obj(f->_sourcename);
        Obj(f->_name);
        I64(f->_nparameters);
        I64(f->_stacksize);
        I64(f->_varparams ? 1 : 0);
        I64(f->_bgenerator ? 1 : 0);
        I64((SQInteger)f->_literals.size());
        for (auto& o : f->_literals) Obj(o);
        I64((SQInteger)f->_parameters.size());
        for (auto& o : f->_parameters) Obj(o);
        I64((SQInteger)f->_outervalues.size());
        for (auto& o : f->_outervalues) { Obj(o.name); I64(o.fromlocal ? 1 : 0); I64(o.index); }
        I64((SQInteger)f->_localvarinfos.size());
        for (auto& l : f->_localvarinfos) { Obj(l.name); I64(l.pos); I64(l.start_op); I64(l.end_op); }
        I64((SQInteger)f->_lineinfos.size());
        for (auto& l : f->_lineinfos) { I64(l.line); I64(l.op); }
        I64((SQInteger)f->_defaultparams.size());
        for (SQInteger d : f->_defaultparams) I64(d);
        I64((SQInteger)f->_instructions.size());
        Bytes(f->_instructions.data(), (SQInteger)(f->_instructions.size() * sizeof(SQInstruction)));
        I64((SQInteger)f->_functions.size());
        for (auto& fn : f->_functions) Proto(_funcproto(fn));
    }
};

struct Reader {
    SQVM* v;
    SQREADFUNC r;
    SQUserPointer up;
    bool ok = true;
    void Fail(const char* msg) {
        if (ok) { ok = false; v->Raise_Error(msg); }
    }
    void Bytes(void* p, SQInteger n) {
        if (!ok || n <= 0) return;
        if (r(up, p, n) != n) Fail("io error");
    }
    uint32_t U32() { uint32_t x = 0; Bytes(&x, 4); return x; }
    SQInteger I64() { SQInteger x = 0; Bytes(&x, 8); return x; }
    SQInteger Count(SQInteger max) {
        SQInteger n = I64();
        if (ok && (n < 0 || n > max)) Fail("invalid bytecode stream");
        return ok ? n : 0;
    }
    SQObjectPtr Obj() {
        SQObjectPtr o;
        uint32_t t = U32();
        if (!ok) return o;
        switch ((SQObjectType)t) {
        case OT_NULL: break;
        case OT_INTEGER: o = I64(); break;
        case OT_BOOL: o = SQObjectPtr(I64() != 0); break;
        case OT_FLOAT: { SQFloat f = 0; Bytes(&f, 4); o = f; break; }
        case OT_STRING: {
            SQInteger len = Count(1 << 30);
            if (!ok) break;
            std::string s;
            for (SQInteger done = 0; ok && done < len;) {  // grows with the data, as above
                SQInteger step = len - done < 65536 ? len - done : 65536;
                s.resize((size_t)(done + step));
                Bytes(s.data() + done, step);
                done += step;
            }
            if (ok) o = SQObjectPtr(_ss(v)->Str(s.data(), len));
            break;
        }
        default: Fail("invalid bytecode stream");
        }
        return o;
    }
    bool Verify(SQFunctionProto* f, SQInteger parentstack) {
        SQInteger ninstr = (SQInteger)f->_instructions.size();
        SQInteger nlit = (SQInteger)f->_literals.size();
        if (ninstr == 0 || f->_instructions.back().op != OP_RETURN) return false;
        if (f->_nparameters < 1 || f->_nparameters > f->_stacksize) return false;
        for (SQInteger d : f->_defaultparams) if (d < 0 || d >= parentstack) return false;
        for (auto& o : f->_outervalues) {
            if (o.fromlocal && (o.index < 0 || o.index >= parentstack)) return false;
            if (!o.fromlocal && o.index < 0) return false;
            if (o.name._type != OT_STRING) return false;
        }
        for (auto& l : f->_localvarinfos) if (l.pos < 0 || l.pos >= f->_stacksize || l.name._type != OT_STRING) return false;
        for (auto& p : f->_parameters) if (p._type != OT_STRING) return false;
        if ((SQInteger)f->_parameters.size() != f->_nparameters) return false;
        for (SQInteger pc = 0; pc < ninstr; pc++) {
            const SQInstruction& i = f->_instructions[(size_t)pc];
            if (i.op >= OP_LAST) return false;
            switch (i.op) {
            case OP_LOAD: case OP_GETK: case OP_GETVAR: case OP_SETVAR: case OP_SETK: case OP_PREPCALLK:
                if (i.d < 0 || i.d >= nlit) return false;
                break;
            case OP_CLOSURE: if (i.d < 0 || i.d >= (SQInteger)f->_functions.size()) return false; break;
            case OP_GETOUTER: case OP_SETOUTER: if (i.d < 0 || i.d >= (SQInteger)f->_outervalues.size()) return false; break;
            case OP_JMP: case OP_JZ: case OP_JNZ: case OP_FOREACH: case OP_PUSHTRAP: {
                SQInteger t = pc + 1 + i.d;
                if (t < 0 || t >= ninstr) return false;
                break;
            }
            case OP_LOADNULLS: if (i.d < 0 || i.a + i.d > f->_stacksize) return false; break;
            case OP_NEWSLOTA: if (i.d & 0x100 && (i.d & 0xFF) >= f->_stacksize) return false; break;
            default: break;
            }
        }
        // registers are bytes: a frame of 256 slots keeps every register inside it
        return true;
    }
    SQFunctionProto* Proto(SQInteger parentstack, int depth = 0) {
        // Functions nest no deeper than the compiler lets them; a deeper
        // stream would only exhaust the native stack.
        if (depth > kMaxNesting || sqStackLow(kCompileStackMargin) || U32() != kPart) {
            Fail("invalid bytecode stream");
            return nullptr;
        }
        SQFunctionProto* f = new SQFunctionProto(_ss(v));
        SQObjectPtr keep(f);
        f->_sourcename = Obj();
        f->_name = Obj();
        f->_nparameters = Count(kMaxFrame);
        f->_stacksize = Count(kMaxFrame);
        f->_varparams = I64() != 0;
        f->_bgenerator = I64() != 0;
        SQInteger n = Count(1 << 24);
        for (SQInteger i = 0; ok && i < n; i++) f->_literals.push_back(Obj());
        n = Count(kMaxFrame);
        for (SQInteger i = 0; ok && i < n; i++) f->_parameters.push_back(Obj());
        n = Count(1 << 16);
        for (SQInteger i = 0; ok && i < n; i++) {
            SQOuterVarInfo o;
            o.name = Obj();
            o.fromlocal = I64() != 0;
            o.index = I64();
            f->_outervalues.push_back(o);
        }
        n = Count(1 << 20);
        for (SQInteger i = 0; ok && i < n; i++) {
            SQLocalVarInfo l;
            l.name = Obj();
            l.pos = I64();
            l.start_op = I64();
            l.end_op = I64();
            f->_localvarinfos.push_back(l);
        }
        n = Count(1 << 24);
        for (SQInteger i = 0; ok && i < n; i++) {
            SQLineInfo l;
            l.line = I64();
            l.op = I64();
            f->_lineinfos.push_back(l);
        }
        n = Count(255);
        for (SQInteger i = 0; ok && i < n; i++) f->_defaultparams.push_back(I64());
        n = Count(1 << 24);
        // Grow with what the stream really holds: a count that lies about its
        // length fails at the end of the data, not after a huge allocation.
        for (SQInteger done = 0; ok && done < n;) {
            SQInteger step = n - done < 4096 ? n - done : 4096;
            f->_instructions.resize((size_t)(done + step));
            Bytes(f->_instructions.data() + done, step * (SQInteger)sizeof(SQInstruction));
            done += step;
        }
        n = Count(1 << 16);
        // every register an instruction names (a byte) lies inside the frame
        if (f->_stacksize < 256) f->_stacksize = 256;
        for (SQInteger i = 0; ok && i < n; i++) {
            SQFunctionProto* c = Proto(f->_stacksize, depth + 1);
            if (c) f->_functions.push_back(SQObjectPtr(c));
        }
        if (!ok) return nullptr;
        if (!Verify(f, parentstack)) { Fail("invalid bytecode stream"); return nullptr; }
        f->_uiRef++;
        keep.Null();
        f->_uiRef--;
        return f;
    }
};

} // namespace

bool sqWriteClosure(SQVM* v, const SQObjectPtr& closure, SQWRITEFUNC w, SQUserPointer up) {
    SQClosure* c = _closure(closure);
    if (!c->Proto()->_outervalues.empty()) {
        v->Raise_Error("a closure with free variables bound cannot be serialized");
        return false;
    }
    Writer wr{v, w, up};
    unsigned short tag = SQ_BYTECODE_STREAM_TAG;
    wr.Bytes(&tag, 2);
    wr.U32(kHead);
    wr.U32(kVersion);
    wr.U32(sizeof(SQChar));
    wr.U32(sizeof(SQInteger));
    wr.U32(sizeof(SQFloat));
    wr.Proto(c->Proto());
    // The closure's default parameter values were evaluated when it was created,
    // in a frame that is gone after a read: they travel with the stream.
    wr.I64((SQInteger)c->_defaultparams.size());
    for (auto& d : c->_defaultparams) wr.Obj(d);
    wr.U32(kTail);
    return wr.ok;
}

bool sqReadClosure(SQVM* v, SQREADFUNC r, SQUserPointer up, SQObjectPtr& out) {
    Reader rd{v, r, up};
    unsigned short tag = 0;
    rd.Bytes(&tag, 2);
    if (!rd.ok) return false;
    if (tag != SQ_BYTECODE_STREAM_TAG) { v->Raise_Error("invalid stream"); return false; }
    if (rd.U32() != kHead || rd.U32() != kVersion) { rd.Fail("invalid bytecode stream"); return false; }
    if (rd.U32() != sizeof(SQChar) || rd.U32() != sizeof(SQInteger) || rd.U32() != sizeof(SQFloat)) {
        rd.Fail("invalid bytecode stream");
        return false;
    }
    SQFunctionProto* f = rd.Proto(256);
    if (!f) return false;
    SQObjectPtr keep(f);
    SQInteger ndef = rd.Count(255);
    if (rd.ok && ndef != (SQInteger)f->_defaultparams.size()) rd.Fail("invalid bytecode stream");
    std::vector<SQObjectPtr> defaults;
    for (SQInteger i = 0; rd.ok && i < ndef; i++) defaults.push_back(rd.Obj());
    if (!rd.ok) return false;
    if (rd.U32() != kTail) { rd.Fail("invalid bytecode stream"); return false; }
    if (!f->_outervalues.empty()) { v->Raise_Error("invalid bytecode stream"); return false; }
    SQClosure* c = new SQClosure(_ss(v), f);
    c->_defaultparams = std::move(defaults);
    c->SetRoot(v->_roottable);
    out = SQObjectPtr(c);
    return true;
}
