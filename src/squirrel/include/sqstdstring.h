/* The string library: format, strip, split, escape, startswith, endswith and the
   regexp class. Regular expressions use the ECMAScript grammar. */
#ifndef _SQSTD_STRING_H_
#define _SQSTD_STRING_H_

#include <squirrel.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned int SQRexBool;
typedef struct SQRex SQRex;

typedef struct {
    const SQChar* begin;
    SQInteger len;
} SQRexMatch;

/* Compiles a pattern; on failure returns NULL and sets *error (when error is not
   NULL) to a text that stays valid until the next failed compile. */
SQUIRREL_API SQRex* sqstd_rex_compile(const SQChar* pattern, const SQChar** error);
SQUIRREL_API void sqstd_rex_free(SQRex* exp);
/* SQTrue when the whole text matches. */
SQUIRREL_API SQBool sqstd_rex_match(SQRex* exp, const SQChar* text);
/* First match in the NUL-terminated text; stores the sub-expressions. */
SQUIRREL_API SQBool sqstd_rex_search(SQRex* exp, const SQChar* text, const SQChar** out_begin, const SQChar** out_end);
/* First match in [text_begin, text_end); text_begin counts as the start of the text. */
SQUIRREL_API SQBool sqstd_rex_searchrange(SQRex* exp, const SQChar* text_begin, const SQChar* text_end, const SQChar** out_begin, const SQChar** out_end);
/* Number of capture groups plus one. */
SQUIRREL_API SQInteger sqstd_rex_getsubexpcount(SQRex* exp);
/* Sub-expression n of the last successful search: begin NULL and len -1 when the
   group took no part. SQFalse when n is out of range. */
SQUIRREL_API SQBool sqstd_rex_getsubexp(SQRex* exp, SQInteger n, SQRexMatch* subexp);
/* Why the last match or search returned SQFalse without a verdict (the matcher
   gave up: too many steps, too much time or memory); NULL when it ran to its end. */
SQUIRREL_API const SQChar* sqstd_rex_getmatcherror(SQRex* exp);

/* Formats like the script function `format` with the format string at
   nformatstringidx and the arguments after it; the result lives in the scratchpad. */
SQUIRREL_API SQRESULT sqstd_format(HSQUIRRELVM v, SQInteger nformatstringidx, SQInteger* outlen, SQChar** output);
/* Pushes a printf-formatted string. */
SQUIRREL_API void sqstd_pushstringf(HSQUIRRELVM v, const SQChar* s, ...);

SQUIRREL_API SQRESULT sqstd_register_stringlib(HSQUIRRELVM v);

#ifdef __cplusplus
} /*extern "C"*/
#endif

#endif /*_SQSTD_STRING_H_*/
