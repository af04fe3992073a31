/* The io library: files as streams, and loading/running scripts and bytecode files. */
#ifndef _SQSTDIO_H_
#define _SQSTDIO_H_

#include <squirrel.h>

#ifdef __cplusplus

#define SQSTD_STREAM_TYPE_TAG 0x80000000

/* The byte stream behind the `stream` class (files and blobs). */
struct SQStream {
    virtual ~SQStream() {}
    virtual SQInteger Read(void* buffer, SQInteger size) = 0;
    virtual SQInteger Write(void* buffer, SQInteger size) = 0;
    virtual SQInteger Flush() = 0;
    virtual SQInteger Tell() = 0;
    virtual SQInteger Len() = 0;
    virtual SQInteger Seek(SQInteger offset, SQInteger origin) = 0;
    virtual bool IsValid() = 0;
    virtual bool EOS() = 0;
    /* A read made for a script call: at most size bytes, fewer when no more are
       there without waiting again. A read that must wait for data (a pipe, a
       terminal) looks at v's stop request meanwhile (sq_checkinterrupt) and gives
       SQSTD_READ_STOPPED when one ended it, v's error set. */
    virtual SQInteger ReadFor(HSQUIRRELVM v, void* buffer, SQInteger size)
    {
        (void)v;
        return Read(buffer, size);
    }
};

#define SQSTD_READ_STOPPED (-2)

extern "C" {
#endif

#define SQ_SEEK_CUR 0
#define SQ_SEEK_END 1
#define SQ_SEEK_SET 2

SQUIRREL_API SQFILE sqstd_fopen(const SQChar* filename, const SQChar* mode);
SQUIRREL_API SQInteger sqstd_fread(SQUserPointer buffer, SQInteger size, SQInteger count, SQFILE file);
SQUIRREL_API SQInteger sqstd_fwrite(const SQUserPointer buffer, SQInteger size, SQInteger count, SQFILE file);
SQUIRREL_API SQInteger sqstd_fseek(SQFILE file, SQInteger offset, SQInteger origin);
SQUIRREL_API SQInteger sqstd_ftell(SQFILE file);
SQUIRREL_API SQInteger sqstd_fflush(SQFILE file);
SQUIRREL_API SQInteger sqstd_fclose(SQFILE file);
SQUIRREL_API SQInteger sqstd_feof(SQFILE file);

/* Pushes a `file` instance wrapping an open FILE*; with own set, closing or
   collecting the instance closes the file. */
SQUIRREL_API SQRESULT sqstd_createfile(HSQUIRRELVM v, SQFILE file, SQBool own);
SQUIRREL_API SQRESULT sqstd_getfile(HSQUIRRELVM v, SQInteger idx, SQFILE* file);

/* Compiles a source file (plain, UTF-8 BOM, UCS-2 LE/BE BOM) or loads a bytecode
   file and pushes the closure. */
SQUIRREL_API SQRESULT sqstd_loadfile(HSQUIRRELVM v, const SQChar* filename, SQBool printerror);
/* The same from a file already open (read from its start; left open),
   the errors naming sourcename: a text in memory compiles as its file would. */
SQUIRREL_API SQRESULT sqstd_loadfilehandle(HSQUIRRELVM v, SQFILE file, const SQChar* sourcename, SQBool printerror);
/* Loads the file and calls it with the value on top of the stack as `this`;
   with retval the result is pushed. */
SQUIRREL_API SQRESULT sqstd_dofile(HSQUIRRELVM v, const SQChar* filename, SQBool retval, SQBool printerror);
/* Writes the closure on top of the stack as bytecode. */
SQUIRREL_API SQRESULT sqstd_writeclosuretofile(HSQUIRRELVM v, const SQChar* filename);

SQUIRREL_API SQRESULT sqstd_register_iolib(HSQUIRRELVM v);

#ifdef __cplusplus
} /*extern "C"*/
#endif

#endif /*_SQSTDIO_H_*/
