// The `stream` class: the methods files and blobs share.
#include "sqstdstream.h"

#include "sqstdinternal.h"

#include <sqstdblob.h>

namespace {

constexpr SQUnsignedInteger kStreamTag = SQSTD_STREAM_TYPE_TAG;

// Each bound method below starts with this macro, which gives it the SQStream pointer `self` used
// in its body, checked against kStreamTag and against IsValid(), with "the stream is invalid" as
// the error text.
#define SETUP_STREAM(v) SQSTD_SETUP_SELF(v, SQStream, kStreamTag, self->IsValid(), "the stream is invalid")

SQInteger streamReadblob(HSQUIRRELVM v)
{
    SETUP_STREAM(v);
    SQInteger size = 0;
    sq_getinteger(v, 2, &size);
    SQInteger len = self->Len();
    // The request is capped at the stream's total length, not at what is left after the current
    // position: with Len() 10 and a request of 100, at most 10 bytes are asked for.
    if (size > len)
        size = len;
    // This catches a zero or negative count from the script as well as an empty stream.
    if (size <= 0)
        return sq_throwerror(v, "no data left to read");
    // Read into a buffer of our own: creating the blob runs VM code.
    void* data = std::malloc((size_t)size);
    if (!data)
        return sq_throwerror(v, sqstd::kNoMemory);
    // A short read is accepted, so the blob can be smaller than requested.
    SQInteger got = self->ReadFor(v, data, size);
    if (got <= 0) {
        std::free(data);
        // A stop request returns SQ_ERROR as is, without raising a new message; any other zero or
        // negative count becomes the "no data left" error.
        return got == SQSTD_READ_STOPPED ? SQ_ERROR : sq_throwerror(v, "no data left to read");
    }
    // The blob is sized to the bytes actually read, not to the requested size.
    SQUserPointer blobBuf = sqstd_createblob(v, got);
    if (blobBuf)
        std::memcpy(blobBuf, data, (size_t)got);
    std::free(data);
    if (!blobBuf)
        return sq_throwerror(v, "cannot create blob");
    return 1;
}

// Reads a whole T (a pipe may give it in pieces): true when all of it came;
// *stopped when a stop request ended the read.
template <typename T>
bool readValue(HSQUIRRELVM v, SQStream* self, T* out, bool* stopped)
{
    SQInteger got = 0;
    // Partial reads are added to `got` until sizeof(T) bytes are in; an 8-byte double can arrive
    // as 3 bytes and then 5.
    while (got < (SQInteger)sizeof(T)) {
        const SQInteger n = self->ReadFor(v, reinterpret_cast<char*>(out) + got, (SQInteger)sizeof(T) - got);
        // Bytes read before a failure stay in *out, but the caller pushes nothing when this
        // returns false.
        if (n <= 0) {
            *stopped = n == SQSTD_READ_STOPPED;
            return false;
        }
        got += n;
    }
    return true;
}

SQInteger streamReadn(HSQUIRRELVM v)
{
    SETUP_STREAM(v);
    SQInteger format = 0;
    sq_getinteger(v, 2, &format);
    bool ok = false;
    bool stopped = false;
    // The format is a character code. 'i' reads 4 bytes as SQInt32, 'w' reads an unsigned short,
    // and 'd' reads a double and converts it to SQFloat.
    switch (format) {
    case 'l': { SQInteger i; if ((ok = readValue(v, self, &i, &stopped))) sq_pushinteger(v, i); break; }
    case 'i': { SQInt32 i; if ((ok = readValue(v, self, &i, &stopped))) sq_pushinteger(v, i); break; }
    case 's': { short s; if ((ok = readValue(v, self, &s, &stopped))) sq_pushinteger(v, s); break; }
    case 'w': { unsigned short w; if ((ok = readValue(v, self, &w, &stopped))) sq_pushinteger(v, w); break; }
    case 'c': { signed char c; if ((ok = readValue(v, self, &c, &stopped))) sq_pushinteger(v, c); break; }
    case 'b': { unsigned char b; if ((ok = readValue(v, self, &b, &stopped))) sq_pushinteger(v, b); break; }
    case 'f': { float f; if ((ok = readValue(v, self, &f, &stopped))) sq_pushfloat(v, f); break; }
    case 'd': { double d; if ((ok = readValue(v, self, &d, &stopped))) sq_pushfloat(v, (SQFloat)d); break; }
    default: return sq_throwerror(v, "invalid format");
    }
    // A stop is tested before `ok`, so it is reported as a stop and not as an io error.
    if (stopped)
        return SQ_ERROR;
    if (!ok)
        return sq_throwerror(v, "io error");
    return 1;
}

SQInteger streamWriteblob(HSQUIRRELVM v)
{
    SETUP_STREAM(v);
    SQUserPointer data = nullptr;
    if (SQ_FAILED(sqstd_getblob(v, 2, &data)))
        return sq_throwerror(v, "invalid parameter");
    SQInteger size = sqstd_getblobsize(v, 2);
    // An empty blob skips Write and still reports 0. A short write throws instead of returning the
    // partial count.
    if (size > 0 && self->Write(data, size) != size)
        return sq_throwerror(v, "io error");
    sq_pushinteger(v, size);
    return 1;
}

template <typename T>
void writeValue(SQStream* self, T value)
{
    self->Write(&value, sizeof(T));
}

SQInteger streamWriten(HSQUIRRELVM v)
{
    SETUP_STREAM(v);
    SQInteger format = 0;
    sq_getinteger(v, 3, &format);
    SQInteger i = 0;
    SQFloat f = 0;
    // The format is argument 3 and the value is argument 2, the reverse of the order in readn.
    switch (format) {
    case 'l': sq_getinteger(v, 2, &i); writeValue<SQInteger>(self, i); break;
    // Narrowing casts keep only the low bytes; with 'b', 300 is written as 44. Write's result is
    // not checked here.
    case 'i': sq_getinteger(v, 2, &i); writeValue<SQInt32>(self, (SQInt32)i); break;
    case 's': sq_getinteger(v, 2, &i); writeValue<short>(self, (short)i); break;
    case 'w': sq_getinteger(v, 2, &i); writeValue<unsigned short>(self, (unsigned short)i); break;
    case 'c': sq_getinteger(v, 2, &i); writeValue<signed char>(self, (signed char)i); break;
    case 'b': sq_getinteger(v, 2, &i); writeValue<unsigned char>(self, (unsigned char)i); break;
    case 'f': sq_getfloat(v, 2, &f); writeValue<float>(self, f); break;
    case 'd': sq_getfloat(v, 2, &f); writeValue<double>(self, f); break;
    default: return sq_throwerror(v, "invalid format");
    }
    // Returning 0 leaves nothing on the stack, so the script gets null.
    return 0;
}

SQInteger streamSeek(HSQUIRRELVM v)
{
    SETUP_STREAM(v);
    SQInteger offset = 0;
    SQInteger origin = SQ_SEEK_SET;
    sq_getinteger(v, 2, &offset);
    // Without an origin argument the offset counts from the start ('b'); 'c' counts from the
    // current position and 'e' from the end.
    if (sq_gettop(v) > 2) {
        SQInteger t = 0;
        sq_getinteger(v, 3, &t);
        switch (t) {
        case 'b': origin = SQ_SEEK_SET; break;
        case 'c': origin = SQ_SEEK_CUR; break;
        case 'e': origin = SQ_SEEK_END; break;
        default: return sq_throwerror(v, "invalid origin");
        }
    }
    // Seek's own status is passed to the script; a Blob gives 0 on success and -1 for a target
    // outside 0..Len().
    sq_pushinteger(v, self->Seek(offset, origin));
    return 1;
}

SQInteger streamTell(HSQUIRRELVM v)
{
    SETUP_STREAM(v);
    sq_pushinteger(v, self->Tell());
    return 1;
}

SQInteger streamLen(HSQUIRRELVM v)
{
    SETUP_STREAM(v);
    sq_pushinteger(v, self->Len());
    return 1;
}

SQInteger streamFlush(HSQUIRRELVM v)
{
    SETUP_STREAM(v);
    // A Flush() result of 0 becomes 1 for the script; any other result becomes null.
    if (!self->Flush())
        sq_pushinteger(v, 1);
    else
        sq_pushnull(v);
    return 1;
}

SQInteger streamEos(HSQUIRRELVM v)
{
    SETUP_STREAM(v);
    if (self->EOS())
        sq_pushinteger(v, 1);
    else
        sq_pushnull(v);
    return 1;
}

SQInteger streamCloned(HSQUIRRELVM v)
{
    return sq_throwerror(v, "this object cannot be cloned");
}

// A negative parameter count means "at least", so writeblob and seek take extra arguments. Every
// mask starts with 'x', meaning an instance must be `this`.
const SQRegFunction kStreamMethods[] = {
    {"readblob", streamReadblob, 2, "xn"},
    {"readn", streamReadn, 2, "xn"},
    {"writeblob", streamWriteblob, -2, "xx"},
    {"writen", streamWriten, 3, "xnn"},
    {"seek", streamSeek, -2, "xnn"},
    {"tell", streamTell, 1, "x"},
    {"len", streamLen, 1, "x"},
    {"eos", streamEos, 1, "x"},
    {"flush", streamFlush, 1, "x"},
    {"_cloned", streamCloned, 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Creates the `stream` base class once per VM (registry "std_stream", root "stream").
void initStreamClass(HSQUIRRELVM v)
{
    sq_pushregistrytable(v);
    sq_pushstring(v, "std_stream", -1);
    // On failure sq_get has already popped the key, leaving only the registry, so the key is
    // pushed again before the class is created.
    if (SQ_FAILED(sq_get(v, -2))) {
        sq_pushstring(v, "std_stream", -1);
        sq_newclass(v, SQFalse);
        sq_settypetag(v, -1, (SQUserPointer)kStreamTag);
        sqstd::registerFunctions(v, kStreamMethods);
        sq_newslot(v, -3, SQFalse);
        sq_pushroottable(v);
        sq_pushstring(v, "stream", -1);
        sq_pushstring(v, "std_stream", -1);
        // Index -4 is the registry, so the root's `stream` slot gets the same class object just
        // stored.
        sq_get(v, -4);
        sq_newslot(v, -3, SQFalse);
        sq_pop(v, 1);
    } else {
        // The class already exists; only the looked-up value is dropped.
        sq_pop(v, 1);
    }
    sq_pop(v, 1);
}

} // namespace

namespace sqstd {

SQRESULT declareStream(HSQUIRRELVM v, const SQChar* name, SQUserPointer typetag, const SQChar* regName,
    const SQRegFunction* methods, const SQRegFunction* globals)
{
    // Callers must push the destination table before calling.
    if (sq_gettype(v, -1) != OT_TABLE)
        return sq_throwerror(v, "table expected");
    SQInteger top = sq_gettop(v);
    initStreamClass(v);
    sq_pushregistrytable(v);
    sq_pushstring(v, regName, -1);
    sq_pushstring(v, "std_stream", -1);
    // The shared base is looked up after initStreamClass, so it exists unless creation failed.
    if (SQ_FAILED(sq_get(v, -3))) {
        sq_settop(v, top);
        return SQ_ERROR;
    }
    // SQTrue makes the base class on the stack the parent of the new class, consuming it.
    sq_newclass(v, SQTrue);
    sq_settypetag(v, -1, typetag);
    registerFunctions(v, methods);
    sq_newslot(v, -3, SQFalse);
    sq_pop(v, 1);

    // The globals go into the caller's table, which is on top again after the registry was popped.
    registerFunctions(v, globals);
    sq_pushstring(v, name, -1);
    sq_pushregistrytable(v);
    sq_pushstring(v, regName, -1);
    // The key is replaced by the derived class just stored, and sq_remove drops the registry,
    // leaving table, name and class for sq_newslot.
    sq_get(v, -2);
    sq_remove(v, -2);
    sq_newslot(v, -3, SQFalse);
    // The stack is restored to the caller's height on success as well.
    sq_settop(v, top);
    return SQ_OK;
}

} // namespace sqstd
