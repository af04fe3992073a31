// Closure serialization: a 0xFAFA tag followed by our own bytecode format.
// Streams of other formats (including other Squirrel builds' .cnut files) are
// refused with an error; every index read back is checked before it is used.
#include "sqobject.h"
#include "sqopcodes.h"

#include <array>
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

// An opcode's fields as the reader checks them, made from the opcode rows: the
// fields a, b and c that name one register each are compared with the frame
// together (a field that is something else is masked to register 0, always
// inside); then one more check, d's kind, or every field by its kind when a, b
// or c needs more than that comparison.
constexpr auto kEveryField = SQOperandKind(0xFF);

struct Shape {
    uint8_t plainA, plainB, plainC;
    SQOperandKind check;
};

constexpr std::array<Shape, OP_LAST> kShapes = [] {
    std::array<Shape, OP_LAST> shapes{};
    const auto plain = [](SQOperandKind k) { return k == OPK_REG ? uint8_t(0xFF) : uint8_t(0); };
    const auto other = [](SQOperandKind k) { return k != OPK_REG && k != OPK_NONE; };
    for (size_t op = 0; op < OP_LAST; op++) {
        const SQOperands& k = kOperands[op];
        const bool every = other(k.a) || other(k.b) || other(k.c);
        shapes[op] = {plain(k.a), plain(k.b), plain(k.c), every ? kEveryField : k.d};
    }
    return shapes;
}();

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
        const Limits lim{stack, ninstr, (long long)f->_literals.size(), (long long)f->_functions.size(),
                         (long long)f->_outervalues.size()};
        for (long long pc = 0; pc < ninstr; pc++) {
            const SQInstruction& i = f->_instructions[(size_t)pc];
            if (i.op >= OP_LAST) return Damaged("unknown opcode %d at instruction %lld", (int)i.op, pc);
            // the plain registers together, then one check by the opcode's shape
            const Shape& sh = kShapes[i.op];
            const bool outside = ((i.a & sh.plainA) >= stack) | ((i.b & sh.plainB) >= stack) | ((i.c & sh.plainC) >= stack);
            if ((outside || !Fits<false>(sh.check, i.d, i, pc, lim)) && !Explained(i, pc, lim)) return false;
        }
        return true;
    }
    // What the fields of a function's instructions may name.
    struct Limits {
        long long stack, ninstr, nlit, nfunc, nouter;
    };
    // Every field of instruction `i` by its kind. The loop checks quietly (Fits
    // stays inline there); an instruction that fails is checked again here to
    // name what is wrong.
    __attribute__((noinline, cold)) bool Explained(const SQInstruction& i, long long pc, const Limits& lim) {
        return Fields<true>(i, pc, lim);
    }
    template <bool Explain>
    __attribute__((noinline)) bool Fields(const SQInstruction& i, long long pc, const Limits& lim) {
        const SQOperands& k = kOperands[i.op];
        return Fits<Explain>(k.a, i.a, i, pc, lim) && Fits<Explain>(k.b, i.b, i, pc, lim) &&
               Fits<Explain>(k.c, i.c, i, pc, lim) && Fits<Explain>(k.d, i.d, i, pc, lim);
    }
    // One field `x` of instruction `i`, of the kind its opcode's row gives it.
    template <bool Explain>
    __attribute__((always_inline)) bool Fits(SQOperandKind kind, long long x, const SQInstruction& i, long long pc, const Limits& lim) {
        // the registers first .. first + n - 1
        const auto regs = [&](long long first, long long n) {
            if (first + n <= lim.stack) return true;
            if constexpr (Explain) Damaged("register %lld out of the stack size %lld at instruction %lld", first + n - 1, lim.stack, pc);
            return false;
        };
        const auto index = [&](const char* what, long long n) {
            if (x >= 0 && x < n) return true;
            if constexpr (Explain) Damaged("%s %lld out of %lld at instruction %lld", what, x, n, pc);
            return false;
        };
        const auto jump = [&] {
            const long long to = pc + 1 + x;
            if (to >= 0 && to < lim.ninstr) return true;
            if constexpr (Explain) Damaged("jump to instruction %lld of %lld at instruction %lld", to, lim.ninstr, pc);
            return false;
        };
        // Only plain jumps and jumps on a register's truth look for a stop request
        // when they go back: every other jump goes forward, as the compiler
        // writes them, so damaged code cannot loop past Ctrl+C.
        const auto forward = [&](const char* what) {
            if (x < 0) {
                if constexpr (Explain) Damaged("%s jumping back at instruction %lld", what, pc);
                return false;
            }
            return jump();
        };
        if (kind == kEveryField) return Fields<Explain>(i, pc, lim);
        switch (kind) {
        case OPK_NONE: case OPK_BASE: return true;
        case OPK_REG: return regs(x, 1);
        case OPK_REG2: return regs(x, 2);
        case OPK_REG3: return regs(x, 3);
        case OPK_REG_IF_D1: return !(i.d & 1) || regs(x, 1);
        case OPK_REG_IF_D2: return !(i.d & 2) || regs(x, 1);
        case OPK_ARGC:
            if (x >= 1) return regs(i.b, x + 1);
            if constexpr (Explain) Damaged("a call without 'this' at instruction %lld", pc);
            return false;
        case OPK_RET: return i.b == 0xFF || regs(x | (i.c << 8), 1);
        case OPK_NREGS:
            if (x >= 0) return regs(i.a, x);
            if constexpr (Explain) Damaged("%lld registers at instruction %lld", x, pc);
            return false;
        case OPK_LITERAL: return index("literal", lim.nlit);
        case OPK_FUNCTION: return index("function", lim.nfunc);
        case OPK_OUTER: return index("outer value", lim.nouter);
        // a container made ready for more entries than the code could add
        case OPK_CAPACITY:
            if (x >= 0 && x <= lim.ninstr) return true;
            if constexpr (Explain) Damaged("capacity %lld at instruction %lld", x, pc);
            return false;
        case OPK_JUMP: return jump();
        case OPK_TRY: return forward("a try");
        case OPK_TEST: return forward("a compare");
        case OPK_LOOPEND: return forward("a foreach");
        case OPK_SLOTATTRS: return !(x & 0x100) || regs(x & 0xFF, 1);
        case OPK_REFUSED: break;
        }
        if constexpr (Explain) Damaged("unknown opcode %d at instruction %lld", (int)i.op, pc);
        return false;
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
