// Instruction set of the register VM. R[x] = frame register x, K[x] = literal x.
//
// One row per opcode: its name, what each of the fields a, b, c and d holds, and
// what it does. The bytecode reader checks every field of a loaded function by
// the kind written here (the VM trusts them as it runs), and the VM's dispatch
// table follows the same rows: an opcode whose fields change meaning changes
// here and in its handler, nowhere else.
#pragma once

#include <cstdint>

// What an instruction field holds, as far as the reader checks it.
enum SQOperandKind : uint8_t {
    OPK_NONE,      // unused, a flag, a number, or a lookup's slot hint: any value
    OPK_REG,       // a register
    OPK_REG2,      // the registers x and x+1
    OPK_REG3,      // the registers x .. x+2
    OPK_REG_IF_D1, // a register, used only when d & 1
    OPK_REG_IF_D2, // a register, used only when d & 2
    OPK_BASE,      // the first register of a window another field sizes
    OPK_ARGC,      // c: the arguments after the function in R[b], 'this' first (c >= 1)
    OPK_RET,       // a: the low byte of a register whose high byte is c; none when b == 0xFF
    OPK_NREGS,     // d: the number of registers from R[a] (d >= 0)
    OPK_LITERAL,   // d: a literal's index
    OPK_FUNCTION,  // d: a nested function's index
    OPK_OUTER,     // d: an outer value's index
    OPK_CAPACITY,  // d: entries to make room for, at most the code's length
    OPK_JUMP,      // d: pc += d either way (a jump back looks for a stop request)
    OPK_TRY,       // d: where the catch starts: forward only
    OPK_TEST,      // d: a fused test's jump: forward only
    OPK_LOOPEND,   // d: where a foreach goes when it ends: forward only
    OPK_SLOTATTRS, // d: attributes in R[d & 0xff] when d & 0x100, static when d & 0x200
    OPK_REFUSED,   // no compiler writes this opcode: the reader refuses it
};

// X(name, a, b, c, d), kinds without their OPK_ prefix.
#define SQ_OPCODES(X) \
    X(LOAD,       REG,  NONE, NONE, LITERAL)     /* R[a] = K[d] */ \
    X(LOADINT,    REG,  NONE, NONE, NONE)        /* R[a] = d */ \
    X(LOADFLOAT,  REG,  NONE, NONE, NONE)        /* R[a] = the float whose bits are d */ \
    X(LOADNULLS,  BASE, NONE, NONE, NREGS)       /* R[a .. a+d-1] = null */ \
    X(LOADBOOL,   REG,  NONE, NONE, NONE)        /* R[a] = (d != 0) */ \
    X(LOADROOT,   REG,  NONE, NONE, NONE)        /* R[a] = root table */ \
    X(MOVE,       REG,  REG,  NONE, NONE)        /* R[a] = R[b] */ \
    X(GET,        REG,  REG,  REG,  NONE)        /* R[a] = R[b][R[c]] */ \
    X(GETK,       REG,  REG,  NONE, LITERAL)     /* R[a] = R[b][K[d]]; c: slot hint */ \
    X(GETVAR,     REG,  NONE, NONE, LITERAL)     /* R[a] = this[K[d]], then the root table; b, c: slot hint */ \
    X(SETVAR,     NONE, REG,  NONE, LITERAL)     /* this[K[d]] = R[b], then the root table; c: slot hint */ \
    X(SET,        REG,  REG,  REG,  NONE)        /* R[a][R[b]] = R[c] */ \
    X(SETK,       REG,  NONE, REG,  LITERAL)     /* R[a][K[d]] = R[c]; b: slot hint */ \
    X(NEWSLOT,    REG,  REG,  REG,  NONE)        /* R[a][R[b]] <- R[c] */ \
    X(NEWSLOTA,   REG,  REG,  REG,  SLOTATTRS)   /* class member: R[a][R[b]] <- R[c] */ \
    X(DELETE,     REG,  REG,  REG,  NONE)        /* R[a] = delete R[b][R[c]] */ \
    X(GETOUTER,   REG,  NONE, NONE, OUTER)       /* R[a] = outer[d] */ \
    X(SETOUTER,   NONE, REG,  NONE, OUTER)       /* outer[d] = R[b] */ \
    X(CALL,       REG,  BASE, ARGC, NONE)        /* R[a] = R[b](R[b+1] .. R[b+c]) */ \
    X(TAILCALL,   REG,  BASE, ARGC, NONE)        /* return R[b](R[b+1] .. R[b+c]) */ \
    X(PREPCALL,   REG2, REG,  REG,  NONE)        /* R[a] = R[b][R[c]]; R[a+1] = R[b] */ \
    X(PREPCALLK,  REG2, REG,  NONE, LITERAL)     /* R[a] = R[b][K[d]]; R[a+1] = R[b]; c: slot hint */ \
    X(RETURN,     RET,  NONE, NONE, NONE)        /* return R[a + 256*c] (b == 0xFF: return null) */ \
    X(JMP,        NONE, NONE, NONE, JUMP)        /* pc += d */ \
    X(JZ,         REG,  NONE, NONE, JUMP)        /* if !R[a] pc += d */ \
    X(JNZ,        REG,  NONE, NONE, JUMP)        /* if R[a] pc += d */ \
    X(ADD,        REG,  REG,  REG,  NONE)        /* R[a] = R[b] + R[c] */ \
    X(SUB,        REG,  REG,  REG,  NONE)        /* R[a] = R[b] - R[c] */ \
    X(MUL,        REG,  REG,  REG,  NONE)        /* R[a] = R[b] * R[c] */ \
    X(DIV,        REG,  REG,  REG,  NONE)        /* R[a] = R[b] / R[c] */ \
    X(MOD,        REG,  REG,  REG,  NONE)        /* R[a] = R[b] % R[c] */ \
    X(ADDI,       REG,  REG,  NONE, NONE)        /* R[a] = R[b] + d (c: written as a subtraction of -d) */ \
    X(BAND,       REG,  REG,  REG,  NONE)        /* R[a] = R[b] & R[c] */ \
    X(BOR,        REG,  REG,  REG,  NONE)        /* R[a] = R[b] | R[c] */ \
    X(BXOR,       REG,  REG,  REG,  NONE)        /* R[a] = R[b] ^ R[c] */ \
    X(SHL,        REG,  REG,  REG,  NONE)        /* R[a] = R[b] << R[c] */ \
    X(SHR,        REG,  REG,  REG,  NONE)        /* R[a] = R[b] >> R[c] */ \
    X(USHR,       REG,  REG,  REG,  NONE)        /* R[a] = R[b] >>> R[c] */ \
    X(EQ,         REG,  REG,  REG,  NONE)        /* R[a] = R[b] == R[c] */ \
    X(NE,         REG,  REG,  REG,  NONE)        /* R[a] = R[b] != R[c] */ \
    X(LT,         REG,  REG,  REG,  NONE)        /* R[a] = R[b] < R[c] */ \
    X(LE,         REG,  REG,  REG,  NONE)        /* R[a] = R[b] <= R[c] */ \
    X(GT,         REG,  REG,  REG,  NONE)        /* R[a] = R[b] > R[c] */ \
    X(GE,         REG,  REG,  REG,  NONE)        /* R[a] = R[b] >= R[c] */ \
    X(CMP3,       REG,  REG,  REG,  NONE)        /* R[a] = R[b] <=> R[c] */ \
    X(JLT,        REG,  REG,  NONE, TEST)        /* if !(R[a] < R[b]) pc += d (fused loop tests) */ \
    X(JLE,        REG,  REG,  NONE, TEST)        /* if !(R[a] <= R[b]) pc += d */ \
    X(JGT,        REG,  REG,  NONE, TEST)        /* if !(R[a] > R[b]) pc += d */ \
    X(JGE,        REG,  REG,  NONE, TEST)        /* if !(R[a] >= R[b]) pc += d */ \
    X(NEG,        REG,  REG,  NONE, NONE)        /* R[a] = -R[b] */ \
    X(NOT,        REG,  REG,  NONE, NONE)        /* R[a] = !R[b] */ \
    X(BNOT,       REG,  REG,  NONE, NONE)        /* R[a] = ~R[b] */ \
    X(TYPEOF,     REG,  REG,  NONE, NONE)        /* R[a] = typeof R[b] */ \
    X(INSTANCEOF, REG,  REG,  REG,  NONE)        /* R[a] = R[b] instanceof R[c] */ \
    X(IN,         REG,  REG,  REG,  NONE)        /* R[a] = R[b] in R[c] */ \
    X(NEWTABLE,   REG,  NONE, NONE, CAPACITY)    /* R[a] = {} */ \
    X(NEWARRAY,   REG,  NONE, NONE, CAPACITY)    /* R[a] = array(capacity d) */ \
    X(APPEND,     REG,  REG,  NONE, NONE)        /* R[a].append(R[b]) */ \
    X(CLOSURE,    REG,  NONE, NONE, FUNCTION)    /* R[a] = closure(functions[d]) */ \
    X(NEWCLASS,   REG,  REG_IF_D1, REG_IF_D2, NONE) /* R[a] = class (base R[b] when d & 1, attrs R[c] when d & 2) */ \
    X(GETBASE,    REG,  NONE, NONE, NONE)        /* R[a] = base class of the running method */ \
    X(FOREACH,    REG,  REG3, NONE, LOOPEND)     /* container R[a]; key R[b], val R[b+1], iter R[b+2]; at end pc += d */ \
    X(YIELD,      RET,  NONE, NONE, NONE)        /* yield R[a + 256*c] (b == 0xFF: yield null) */ \
    X(RESUME,     REG,  REG,  NONE, NONE)        /* R[a] = resume R[b] */ \
    X(PUSHTRAP,   REG,  NONE, NONE, TRY)         /* catch at pc + d, exception into R[a] */ \
    X(POPTRAP,    NONE, NONE, NONE, NONE)        /* pop d traps (counted against the frame's when run) */ \
    X(THROW,      REG,  NONE, NONE, NONE)        /* throw R[a] */ \
    X(CLONE,      REG,  REG,  NONE, NONE)        /* R[a] = clone R[b] */ \
    X(CLOSE,      NONE, NONE, NONE, NONE)        /* close outers at or above R[a] (a bound, never read) */ \
    X(INCL,       REFUSED, REFUSED, REFUSED, REFUSED) /* unused: a slot kept for the opcodes' numbers */ \
    X(JEQ,        REG,  REG,  NONE, TEST)        /* if !(R[a] == R[b]) pc += d (fused equality tests) */ \
    X(JNE,        REG,  REG,  NONE, TEST)        /* if !(R[a] != R[b]) pc += d */ \
    X(LINE,       NONE, NONE, NONE, NONE)        /* a statement of line d starts (with debug info only) */ \
    X(MULI,       REG,  REG,  NONE, NONE)        /* R[a] = R[b] * d */ \
    X(DIVI,       REG,  REG,  NONE, NONE)        /* R[a] = R[b] / d (the compiler keeps d > 0) */ \
    X(MODI,       REG,  REG,  NONE, NONE)        /* R[a] = R[b] % d (the compiler keeps d > 0) */

enum SQOpcode : unsigned char {
#define SQ_OPCODE_ENUM(name, a, b, c, d) OP_##name,
    SQ_OPCODES(SQ_OPCODE_ENUM)
#undef SQ_OPCODE_ENUM
    OP_LAST
};

struct SQOperands {
    SQOperandKind a, b, c, d;
};

inline constexpr SQOperands kOperands[OP_LAST] = {
#define SQ_OPCODE_OPERANDS(name, a, b, c, d) {OPK_##a, OPK_##b, OPK_##c, OPK_##d},
    SQ_OPCODES(SQ_OPCODE_OPERANDS)
#undef SQ_OPCODE_OPERANDS
};
