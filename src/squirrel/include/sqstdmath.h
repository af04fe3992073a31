/* The math library. */
#ifndef _SQSTD_MATH_H_
#define _SQSTD_MATH_H_

#include <squirrel.h>

#ifdef __cplusplus
extern "C" {
#endif

SQUIRREL_API SQRESULT sqstd_register_mathlib(HSQUIRRELVM v);
/* Seeds the generator behind the script function rand() (one per process, seed 1
   until then), as the script function srand does. */
SQUIRREL_API void sqstd_srand(SQInteger seed);

#ifdef __cplusplus
} /*extern "C"*/
#endif

#endif /*_SQSTD_MATH_H_*/
