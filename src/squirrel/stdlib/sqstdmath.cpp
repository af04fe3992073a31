// The math library: the C maths functions on the VM's 32-bit floats.
#include <sqstdmath.h>

#include "sqstdinternal.h"

#include <cmath>
#include <cstdint>

namespace {

// rand() follows the classic 15-bit linear congruential generator so that
// RAND_MAX is 32767 on every platform.
constexpr SQInteger kRandMax = 32767;
// The rand generator's state, shared by every VM in the process. It starts at 1 until srand
// replaces it.
uint32_t g_randState = 1;

// Reads argument idx as a float; f stays 0 when the read fails.
SQFloat arg(HSQUIRRELVM v, SQInteger idx)
{
    SQFloat f = 0;
    sq_getfloat(v, idx, &f);
    return f;
}

// Wraps a float function as a native closure: argument 2 (index 1 is `this`) goes in, one float is
// pushed, and returning 1 tells the VM a result is on the stack.
template <SQFloat (*F)(SQFloat)>
SQInteger unary(HSQUIRRELVM v)
{
    sq_pushfloat(v, F(arg(v, 2)));
    return 1;
}

template <SQFloat (*F)(SQFloat, SQFloat)>
SQInteger binary(HSQUIRRELVM v)
{
    sq_pushfloat(v, F(arg(v, 2), arg(v, 3)));
    return 1;
}

SQFloat fSqrt(SQFloat x) { return std::sqrt(x); }
SQFloat fSin(SQFloat x) { return std::sin(x); }
SQFloat fCos(SQFloat x) { return std::cos(x); }
SQFloat fAsin(SQFloat x) { return std::asin(x); }
SQFloat fAcos(SQFloat x) { return std::acos(x); }
SQFloat fLog(SQFloat x) { return std::log(x); }
SQFloat fLog10(SQFloat x) { return std::log10(x); }
SQFloat fTan(SQFloat x) { return std::tan(x); }
SQFloat fAtan(SQFloat x) { return std::atan(x); }
SQFloat fFloor(SQFloat x) { return std::floor(x); }
SQFloat fCeil(SQFloat x) { return std::ceil(x); }
SQFloat fExp(SQFloat x) { return std::exp(x); }
SQFloat fFabs(SQFloat x) { return std::fabs(x); }
SQFloat fAtan2(SQFloat y, SQFloat x) { return std::atan2(y, x); }
SQFloat fPow(SQFloat x, SQFloat y) { return std::pow(x, y); }

SQInteger mathSrand(HSQUIRRELVM v)
{
    SQInteger seed = 0;
    if (SQ_FAILED(sq_getinteger(v, 2, &seed)))
        return sq_throwerror(v, "invalid param");
    sqstd_srand(seed);
    return 0;
}

SQInteger mathRand(HSQUIRRELVM v)
{
    // One linear congruential step, taken modulo 2^32 by unsigned wraparound. Bits 16 to 30 become
    // the result, in 0..32767. From state 1: 1 * 214013 + 2531011 = 2745024, >> 16 = 41, & 32767 =
    // 41.
    g_randState = g_randState * 214013u + 2531011u;
    sq_pushinteger(v, (SQInteger)((g_randState >> 16) & (uint32_t)kRandMax));
    return 1;
}

SQInteger mathAbs(HSQUIRRELVM v)
{
    SQInteger n = 0;
    sq_getinteger(v, 2, &n);
    // Full 64-bit magnitude; the most negative value wraps to itself.
    sq_pushinteger(v, n < 0 ? (SQInteger)(0 - (SQUnsignedInteger)n) : n);
    return 1;
}

// nparamscheck counts `this`, so 2 means one argument. "." accepts any `this` and "n" accepts an
// integer or a float. rand has no mask and takes no argument.
const SQRegFunction kMathFuncs[] = {
    {"sqrt", unary<fSqrt>, 2, ".n"},
    {"sin", unary<fSin>, 2, ".n"},
    {"cos", unary<fCos>, 2, ".n"},
    {"asin", unary<fAsin>, 2, ".n"},
    {"acos", unary<fAcos>, 2, ".n"},
    {"log", unary<fLog>, 2, ".n"},
    {"log10", unary<fLog10>, 2, ".n"},
    {"tan", unary<fTan>, 2, ".n"},
    {"atan", unary<fAtan>, 2, ".n"},
    {"atan2", binary<fAtan2>, 3, ".nn"},
    {"pow", binary<fPow>, 3, ".nn"},
    {"floor", unary<fFloor>, 2, ".n"},
    {"ceil", unary<fCeil>, 2, ".n"},
    {"exp", unary<fExp>, 2, ".n"},
    {"srand", mathSrand, 2, ".n"},
    {"rand", mathRand, 1, nullptr},
    {"fabs", unary<fFabs>, 2, ".n"},
    {"abs", mathAbs, 2, ".n"},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

extern "C" void sqstd_srand(SQInteger seed)
{
    // Only the low 32 bits of the seed are kept, so seeds 1 and 2^32 + 1 give the same sequence.
    g_randState = (uint32_t)seed;
}

extern "C" SQRESULT sqstd_register_mathlib(HSQUIRRELVM v)
{
    sqstd::registerFunctions(v, kMathFuncs);
    // registerFunctions leaves the target at -1, so these constants go into the same table or
    // class as the functions.
    sq_pushstring(v, "RAND_MAX", -1);
    sq_pushinteger(v, kRandMax);
    sq_newslot(v, -3, SQFalse);
    sq_pushstring(v, "PI", -1);
    sq_pushfloat(v, (SQFloat)3.14159265358979323846);
    sq_newslot(v, -3, SQFalse);
    return SQ_OK;
}
