/* The blob library: a growable byte buffer usable as a stream. */
#ifndef _SQSTDBLOB_H_
#define _SQSTDBLOB_H_

#include <squirrel.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Pushes a new blob instance of the given size (zero-filled) and returns its buffer,
   or NULL (nothing pushed) on failure. */
SQUIRREL_API SQUserPointer sqstd_createblob(HSQUIRRELVM v, SQInteger size);
SQUIRREL_API SQRESULT sqstd_getblob(HSQUIRRELVM v, SQInteger idx, SQUserPointer* ptr);
/* Size in bytes of the blob at idx, or -1 when it is not a blob. */
SQUIRREL_API SQInteger sqstd_getblobsize(HSQUIRRELVM v, SQInteger idx);

SQUIRREL_API SQRESULT sqstd_register_bloblib(HSQUIRRELVM v);

#ifdef __cplusplus
} /*extern "C"*/
#endif

#endif /*_SQSTDBLOB_H_*/
