// Instruction set of the register VM. R[x] = frame register x, K[x] = literal x.
#pragma once

enum SQOpcode : unsigned char {
    OP_LOAD,        // R[a] = K[d]
    OP_LOADINT,     // R[a] = d
    OP_LOADFLOAT,   // R[a] = bits(d)
    OP_LOADNULLS,   // R[a..a+d-1] = null
    OP_LOADBOOL,    // R[a] = (d != 0)
    OP_LOADROOT,    // R[a] = root table
    OP_MOVE,        // R[a] = R[b]
    OP_GET,         // R[a] = R[b][R[c]]
    OP_GETK,        // R[a] = R[b][K[d]]
    OP_GETVAR,      // R[a] = this[K[d]], falling back to the root table
    OP_SETVAR,      // this[K[d]] = R[b], falling back to the root table
    OP_SET,         // R[a][R[b]] = R[c]
    OP_SETK,        // R[a][K[d]] = R[c]
    OP_NEWSLOT,     // R[a][R[b]] <- R[c]
    OP_NEWSLOTA,    // class member: R[a][R[b]] <- R[c], attrs R[d&0xff] when d&0x100, static when d&0x200
    OP_DELETE,      // R[a] = delete R[b][R[c]]
    OP_GETOUTER,    // R[a] = outer[d]
    OP_SETOUTER,    // outer[d] = R[b]
    OP_CALL,        // R[a] = R[b](R[b+1] .. R[b+c])   (c counts 'this')
    OP_TAILCALL,    // return R[b](...)
    OP_PREPCALL,    // R[a] = R[b][R[c]]; R[a+1] = R[b]
    OP_PREPCALLK,   // R[a] = R[b][K[d]]; R[a+1] = R[b]
    OP_RETURN,      // return R[a + 256*c]   (b == 0xFF: return null)
    OP_JMP,         // pc += d
    OP_JZ,          // if !R[a] pc += d
    OP_JNZ,         // if R[a] pc += d
    OP_ADD, OP_SUB, OP_MUL, OP_DIV, OP_MOD, // R[a] = R[b] op R[c]
    OP_ADDI,        // R[a] = R[b] + d
    OP_BAND, OP_BOR, OP_BXOR, OP_SHL, OP_SHR, OP_USHR,
    OP_EQ, OP_NE, OP_LT, OP_LE, OP_GT, OP_GE, OP_CMP3,
    OP_JLT, OP_JLE, OP_JGT, OP_JGE, // if !(R[a] op R[b]) pc += d   (fused loop tests)
    OP_NEG, OP_NOT, OP_BNOT, OP_TYPEOF,
    OP_INSTANCEOF,  // R[a] = R[b] instanceof R[c]
    OP_IN,          // R[a] = R[b] in R[c]
    OP_NEWTABLE,    // R[a] = {}
    OP_NEWARRAY,    // R[a] = array(capacity d)
    OP_APPEND,      // R[a].append(R[b])
    OP_CLOSURE,     // R[a] = closure(functions[d])
    OP_NEWCLASS,    // R[a] = class (base R[b] when d & 1, attrs R[c] when d & 2)
    OP_GETBASE,     // R[a] = base class of the running method
    OP_FOREACH,     // container R[a]; key R[b], val R[b+1], iter R[b+2]; at end pc += d
    OP_YIELD,       // yield R[a + 256*c]   (b == 0xFF: yield null)
    OP_RESUME,      // R[a] = resume R[b]
    OP_PUSHTRAP,    // catch at pc + d, exception into R[a]
    OP_POPTRAP,     // pop d traps
    OP_THROW,       // throw R[a]
    OP_CLONE,       // R[a] = clone R[b]
    OP_CLOSE,       // close outers at or above R[a]
    OP_INCL,        // local increment: R[a] = R[a] + d; (result register b when c != 0)
    OP_JEQ,         // if !(R[a] == R[b]) pc += d   (fused equality tests)
    OP_JNE,         // if !(R[a] != R[b]) pc += d
    OP_LINE,        // a statement of line d starts (emitted with debug info only)
    OP_MULI,        // R[a] = R[b] * d
    OP_DIVI,        // R[a] = R[b] / d   (d > 0)
    OP_MODI,        // R[a] = R[b] % d   (d > 0)
    OP_LAST
};
