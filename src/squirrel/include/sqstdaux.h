/* Auxiliary functions of the standard library: the call-stack report and the
   error handlers that print it. */
#ifndef _SQSTD_AUXLIB_H_
#define _SQSTD_AUXLIB_H_

#include <squirrel.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Installs the compiler error handler and the runtime error handler that print
   the error, the call stack and the locals through the VM's error function. */
SQUIRREL_API void sqstd_seterrorhandlers(HSQUIRRELVM v);
/* Prints the call stack and the locals of up to ten frames through the error function. */
SQUIRREL_API void sqstd_printcallstack(HSQUIRRELVM v);
/* sq_throwerror with a printf-style message. */
SQUIRREL_API SQRESULT sqstd_throwerrorf(HSQUIRRELVM v, const SQChar* err, ...);

#ifdef __cplusplus
} /*extern "C"*/
#endif

#endif /*_SQSTD_AUXLIB_H_*/
