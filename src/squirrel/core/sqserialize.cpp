// Closure serialization: a 0xFAFA tag followed by our own bytecode format.
// Streams of other formats (including other Squirrel builds' .cnut files) are
// refused with an error; every index read back is checked before it is used.
#include "sqobject.h"
#include "sqopcodes.h"

#include <cstdarg>
#include <cstdio>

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

// What a function's default values and outer values name in the function
// that creates it.
struct Enclosing {
    SQInteger stacksize;
    SQInteger nouters;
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
        if (ok && (n < 0 || n > max)) Damaged("count %lld out of 0 to %lld", (long long)n, (long long)max);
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
        default: Damaged("unknown value type %u", t);
        }
        return o;
    }
    // Refuses the stream, naming what is wrong; always false.
    __attribute__((format(printf, 2, 3))) bool Damaged(const char* fmt, ...) {
        char what[256];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(what, sizeof what, fmt, ap);
        va_end(ap);
        if (ok) { ok = false; v->Raise_Error("invalid or damaged bytecode: %s", what); }
        return false;
    }
    // The VM trusts a function it runs: every register an instruction names (as
    // its opcode uses it) lies inside the frame, every index inside the table it
    // reads, every jump inside the code. Checked once here, not on every step.
    bool Verify(SQFunctionProto* f, const Enclosing& up) {
        const long long ninstr = (long long)f->_instructions.size();
        const long long nlit = (long long)f->_literals.size();
        const long long nfunc = (long long)f->_functions.size();
        const long long nouter = (long long)f->_outervalues.size();
        const long long stack = f->_stacksize;
        if (ninstr == 0 || f->_instructions.back().op != OP_RETURN) return Damaged("the code does not end in a return");
        if (f->_nparameters < 1 || f->_nparameters > stack)
            return Damaged("%lld parameters in a stack size of %lld", (long long)f->_nparameters, stack);
        if ((SQInteger)f->_parameters.size() != f->_nparameters)
            return Damaged("%zu parameter names for %lld parameters", f->_parameters.size(), (long long)f->_nparameters);
        for (auto& p : f->_parameters) if (p._type != OT_STRING) return Damaged("a parameter name is not a string");
        for (const SQObjectPtr* o : {&f->_name, &f->_sourcename})
            if (o->_type != OT_STRING && o->_type != OT_NULL) return Damaged("the function's name or source is not a string");
        if ((SQInteger)f->_defaultparams.size() >= f->_nparameters)
            return Damaged("%zu default values for %lld parameters", f->_defaultparams.size(), (long long)f->_nparameters);
        for (SQInteger d : f->_defaultparams)
            if (d < 0 || d >= up.stacksize)
                return Damaged("default value register %lld out of the enclosing stack size %lld", (long long)d, (long long)up.stacksize);
        for (auto& o : f->_outervalues) {
            if (o.name._type != OT_STRING) return Damaged("an outer value's name is not a string");
            if (o.fromlocal && (o.index < 0 || o.index >= up.stacksize))
                return Damaged("outer value register %lld out of the enclosing stack size %lld", (long long)o.index, (long long)up.stacksize);
            if (!o.fromlocal && (o.index < 0 || o.index >= up.nouters))
                return Damaged("outer value %lld out of the enclosing function's %lld", (long long)o.index, (long long)up.nouters);
        }
        for (auto& l : f->_localvarinfos) {
            if (l.name._type != OT_STRING) return Damaged("a local variable's name is not a string");
            if (l.pos < 0 || l.pos >= stack)
                return Damaged("local variable register %lld out of the stack size %lld", (long long)l.pos, stack);
            if (l.start_op < 0 || l.start_op > ninstr || l.end_op < l.start_op - 1 || l.end_op > ninstr)
                return Damaged("local variable live from instruction %lld to %lld of %lld", (long long)l.start_op, (long long)l.end_op, ninstr);
        }
        for (auto& l : f->_lineinfos)
            if (l.line < 0 || l.op < 0 || l.op > ninstr)
                return Damaged("line %lld at instruction %lld of %lld", (long long)l.line, (long long)l.op, ninstr);
        for (long long pc = 0; pc < ninstr; pc++) {
            const SQInstruction& i = f->_instructions[(size_t)pc];
            // the registers first .. first + n - 1
            const auto regs = [&](long long first, long long n) {
                return first + n <= stack || Damaged("register %lld out of the stack size %lld at instruction %lld", first + n - 1, stack, pc);
            };
            const auto reg = [&](long long r) { return regs(r, 1); };
            const auto index = [&](const char* what, long long n) {
                return (i.d >= 0 && i.d < n) || Damaged("%s %d out of %lld at instruction %lld", what, (int)i.d, n, pc);
            };
            const auto jump = [&] {
                const long long to = pc + 1 + i.d;
                return (to >= 0 && to < ninstr) || Damaged("jump to instruction %lld of %lld at instruction %lld", to, ninstr, pc);
            };
            // Only plain jumps and jumps on a register's truth look for a stop
            // request when they go back: every other jump goes forward, as the
            // compiler writes them, so damaged code cannot loop past Ctrl+C.
            const auto forward = [&](const char* what) {
                return i.d >= 0 || Damaged("%s jumping back at instruction %lld", what, pc);
            };
            // a container made ready for more entries than the code could add
            const auto capacity = [&] {
                return (i.d >= 0 && i.d <= ninstr) || Damaged("capacity %d at instruction %lld", (int)i.d, pc);
            };
            bool good = true;
            switch (i.op) {
            case OP_LOAD: good = reg(i.a) && index("literal", nlit); break;
            case OP_LOADINT: case OP_LOADFLOAT: case OP_LOADBOOL: case OP_LOADROOT: case OP_GETBASE: case OP_THROW:
                good = reg(i.a);
                break;
            case OP_LOADNULLS: good = (i.d >= 0 || Damaged("%d registers at instruction %lld", (int)i.d, pc)) && regs(i.a, i.d); break;
            case OP_MOVE: case OP_NEG: case OP_NOT: case OP_BNOT: case OP_TYPEOF: case OP_APPEND: case OP_RESUME:
            case OP_CLONE: case OP_ADDI: case OP_MULI: case OP_DIVI: case OP_MODI:
                good = reg(i.a) && reg(i.b);
                break;
            case OP_GET: case OP_SET: case OP_NEWSLOT: case OP_DELETE: case OP_ADD: case OP_SUB: case OP_MUL: case OP_DIV:
            case OP_MOD: case OP_BAND: case OP_BOR: case OP_BXOR: case OP_SHL: case OP_SHR: case OP_USHR: case OP_EQ:
            case OP_NE: case OP_LT: case OP_LE: case OP_GT: case OP_GE: case OP_CMP3: case OP_INSTANCEOF: case OP_IN:
                good = reg(i.a) && reg(i.b) && reg(i.c);
                break;
            // the byte that is no register keeps a lookup's slot hint
            case OP_GETK: good = reg(i.a) && reg(i.b) && index("literal", nlit); break;
            case OP_GETVAR: good = reg(i.a) && index("literal", nlit); break;
            case OP_SETVAR: good = reg(i.b) && index("literal", nlit); break;
            case OP_SETK: good = reg(i.a) && reg(i.c) && index("literal", nlit); break;
            case OP_NEWSLOTA: good = reg(i.a) && reg(i.b) && reg(i.c) && (!(i.d & 0x100) || reg(i.d & 0xFF)); break;
            case OP_GETOUTER: good = reg(i.a) && index("outer value", nouter); break;
            case OP_SETOUTER: good = reg(i.b) && index("outer value", nouter); break;
            // the function in R[b], its arguments ('this' first) in the c registers after it
            case OP_CALL: case OP_TAILCALL:
                good = reg(i.a) && (i.c >= 1 || Damaged("a call without 'this' at instruction %lld", pc)) && regs(i.b, i.c + 1);
                break;
            case OP_PREPCALL: good = regs(i.a, 2) && reg(i.b) && reg(i.c); break;
            case OP_PREPCALLK: good = regs(i.a, 2) && reg(i.b) && index("literal", nlit); break;
            // a returned register past 255 keeps its high byte in c
            case OP_RETURN: case OP_YIELD: good = i.b == 0xFF || reg(i.a | (i.c << 8)); break;
            case OP_JMP: good = jump(); break;
            case OP_JZ: case OP_JNZ: good = reg(i.a) && jump(); break;
            case OP_PUSHTRAP: good = reg(i.a) && forward("a try") && jump(); break;
            case OP_JLT: case OP_JLE: case OP_JGT: case OP_JGE: case OP_JEQ: case OP_JNE:
                good = reg(i.a) && reg(i.b) && forward("a compare") && jump();
                break;
            case OP_NEWTABLE: case OP_NEWARRAY: good = reg(i.a) && capacity(); break;
            case OP_CLOSURE: good = reg(i.a) && index("function", nfunc); break;
            case OP_NEWCLASS: good = reg(i.a) && (!(i.d & 1) || reg(i.b)) && (!(i.d & 2) || reg(i.c)); break;
            // key, value and iterator in R[b], R[b+1], R[b+2]
            case OP_FOREACH: good = reg(i.a) && regs(i.b, 3) && forward("a foreach") && jump(); break;
            case OP_POPTRAP: case OP_CLOSE: case OP_LINE: break; // no register read or written
            default: good = Damaged("unknown opcode %d at instruction %lld", (int)i.op, pc); break;
            }
            if (!good) return false;
        }
        return true;
    }
    SQFunctionProto* Proto(const Enclosing& up, int depth = 0) {
        // Functions nest no deeper than the compiler lets them; a deeper
        // stream would only exhaust the native stack.
        if (depth > kMaxNesting || sqStackLow(kCompileStackMargin)) {
            Fail("invalid bytecode stream");
            return nullptr;
        }
        if (U32() != kPart) {
            Damaged("no function where one should start");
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
        const Enclosing here{f->_stacksize, (SQInteger)f->_outervalues.size()};
        for (SQInteger i = 0; ok && i < n; i++) {
            SQFunctionProto* c = Proto(here, depth + 1);
            if (c) f->_functions.push_back(SQObjectPtr(c));
        }
        if (!ok) return nullptr;
        if (!Verify(f, up)) return nullptr;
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
    // The top function's default values travel in the stream: the registers its
    // record names belonged to the frame that wrote it.
    SQFunctionProto* f = rd.Proto(Enclosing{kMaxFrame, 0});
    if (!f) return false;
    SQObjectPtr keep(f);
    SQInteger ndef = rd.Count(255);
    if (rd.ok && ndef != (SQInteger)f->_defaultparams.size())
        rd.Damaged("%lld default values for a function of %zu", (long long)ndef, f->_defaultparams.size());
    std::vector<SQObjectPtr> defaults;
    for (SQInteger i = 0; rd.ok && i < ndef; i++) defaults.push_back(rd.Obj());
    if (!rd.ok) return false;
    if (rd.U32() != kTail) { rd.Damaged("no end where the stream should end"); return false; }
    if (!f->_outervalues.empty()) { rd.Damaged("the top function has outer values"); return false; }
    SQClosure* c = new SQClosure(_ss(v), f);
    c->_defaultparams = std::move(defaults);
    c->SetRoot(v->_roottable);
    out = SQObjectPtr(c);
    return true;
}
