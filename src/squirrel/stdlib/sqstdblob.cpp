// The blob library: the `blob` stream class and the byte-cast helpers.
#include <sqstdblob.h>

#include "sqstdinternal.h"
#include "sqstdstream.h"

#include <cstdint>
#include <cstring>
#include <new>

using sqstd::Blob;

namespace {

// Every instance check in this file compares against this tag, so only instances of the registered
// blob class are accepted.
constexpr SQUnsignedInteger kBlobTag = SQSTD_BLOB_TYPE_TAG;

#define SETUP_BLOB(v) SQSTD_SETUP_SELF(v, Blob, kBlobTag, self->IsValid(), "the blob is invalid")

// Frees the Blob when its instance is released; it is attached only by attachBlob.
SQInteger blobReleaseHook(SQUserPointer p, SQInteger)
{
    delete static_cast<Blob*>(p);
    return 1;
}

// Attaches a new blob of `size` bytes to the instance at index 1.
SQRESULT attachBlob(HSQUIRRELVM v, Blob* blob)
{
    // attachBlob takes ownership: on each failure path the blob is deleted here, and a null from a
    // failed nothrow new lands in the first branch.
    if (!blob || !blob->IsValid()) {
        delete blob;
        return sq_throwerror(v, "cannot create blob");
    }
    if (SQ_FAILED(sq_setinstanceup(v, 1, blob))) {
        delete blob;
        return sq_throwerror(v, "cannot create blob");
    }
    // The hook is set only after the pointer is stored, so a blob that was never attached is not
    // freed twice.
    sq_setreleasehook(v, 1, blobReleaseHook);
    return 0;
}

SQInteger blobConstructor(HSQUIRRELVM v)
{
    // claimInstance rejects a second constructor call on an instance that already holds a blob.
    if (SQ_FAILED(sqstd::claimInstance(v, (SQUserPointer)kBlobTag, "blob", "the blob is already constructed")))
        return SQ_ERROR;
    SQInteger size = 0;
    // The size argument is optional; without it the blob starts with zero bytes.
    if (sq_gettop(v) == 2)
        sq_getinteger(v, 2, &size);
    if (size < 0)
        return sq_throwerror(v, "cannot create blob with negative size");
    return attachBlob(v, new (std::nothrow) Blob(size));
}

SQInteger blobResize(HSQUIRRELVM v)
{
    SETUP_BLOB(v);
    SQInteger size = 0;
    sq_getinteger(v, 2, &size);
    if (!self->Resize(size))
        return sq_throwerror(v, "resize failed");
    return 0;
}

// Reverses the four bytes, for example 0x11223344 becomes 0x44332211.
uint32_t swapDword(uint32_t n)
{
    return ((n & 0xFF000000u) >> 24) | ((n & 0x00FF0000u) >> 8) | ((n & 0x0000FF00u) << 8) | ((n & 0x000000FFu) << 24);
}

uint16_t swapWord(uint16_t n)
{
    return (uint16_t)(((n >> 8) & 0x00FF) | ((n << 8) & 0xFF00));
}

// Swaps the byte order of every whole T-sized unit of the blob.
template <typename T, T (*Swap)(T)>
SQInteger blobSwapUnits(HSQUIRRELVM v)
{
    SETUP_BLOB(v);
    // Trailing bytes that do not fill a whole unit stay as they are: swap4 on a 7-byte blob swaps
    // bytes 0 to 3 only.
    SQInteger count = self->Len() / (SQInteger)sizeof(T);
    unsigned char* buf = self->GetBuf();
    for (SQInteger i = 0; i < count; ++i) {
        T t;
        // Copying through memcpy avoids unaligned loads and stores on the raw byte buffer.
        std::memcpy(&t, buf + i * sizeof(T), sizeof(T));
        t = Swap(t);
        std::memcpy(buf + i * sizeof(T), &t, sizeof(T));
    }
    return 0;
}

SQInteger blobSet(HSQUIRRELVM v)
{
    SETUP_BLOB(v);
    SQInteger idx = 0;
    SQInteger val = 0;
    sq_getinteger(v, 2, &idx);
    sq_getinteger(v, 3, &val);
    if (idx < 0 || idx >= self->Len())
        return sq_throwerror(v, "index out of range");
    // Only the low 8 bits are stored, so setting 300 keeps 44; the assigned value is pushed back
    // as the result.
    self->GetBuf()[idx] = (unsigned char)val;
    sq_push(v, 3);
    return 1;
}

SQInteger blobGet(HSQUIRRELVM v)
{
    SETUP_BLOB(v);
    if ((sq_gettype(v, 2) & SQOBJECT_NUMERIC) == 0) {
        // A null error is a clean miss: the VM reports the missing index.
        sq_pushnull(v);
        return sq_throwobject(v);
    }
    SQInteger idx = 0;
    sq_getinteger(v, 2, &idx);
    if (idx < 0 || idx >= self->Len())
        return sq_throwerror(v, "index out of range");
    // Bytes are read as unsigned char, so the result is always 0 to 255.
    sq_pushinteger(v, self->GetBuf()[idx]);
    return 1;
}

SQInteger blobNexti(HSQUIRRELVM v)
{
    SETUP_BLOB(v);
    // A null key starts iteration at index 0.
    if (sq_gettype(v, 2) == OT_NULL) {
        sq_pushinteger(v, 0);
        return 1;
    }
    SQInteger idx = 0;
    if (SQ_SUCCEEDED(sq_getinteger(v, 2, &idx))) {
        // Returning null after index Len()-1 ends a foreach loop over the blob.
        if (idx + 1 < self->Len())
            sq_pushinteger(v, idx + 1);
        else
            sq_pushnull(v);
        return 1;
    }
    return sq_throwerror(v, "internal error (_nexti) wrong argument type");
}

SQInteger blobTypeof(HSQUIRRELVM v)
{
    sq_pushstring(v, "blob", -1);
    return 1;
}

// Runs on the fresh copy of an instance: index 1 is the new instance and index 2 the blob being
// cloned.
SQInteger blobCloned(HSQUIRRELVM v)
{
    if (SQ_FAILED(sqstd::claimInstance(v, (SQUserPointer)kBlobTag, "blob", "the blob is already constructed")))
        return SQ_ERROR;
    Blob* other = nullptr;
    if (SQ_FAILED(sq_getinstanceup(v, 2, (SQUserPointer*)&other, (SQUserPointer)kBlobTag, SQFalse)) || !other)
        return SQ_ERROR;
    Blob* copy = new (std::nothrow) Blob(other->Len());
    // The copy is skipped when allocation failed or the source is empty; attachBlob then deals
    // with a null or invalid copy.
    if (copy && copy->IsValid() && other->Len() > 0)
        std::memcpy(copy->GetBuf(), other->GetBuf(), (size_t)other->Len());
    return attachBlob(v, copy);
}

// In each entry the count includes `this`, and -1 marks a variable count; in the type masks x is
// an instance, n a number and . any value, so the constructor's size is optional.
const SQRegFunction kBlobMethods[] = {
    {"constructor", blobConstructor, -1, "xn"},
    {"resize", blobResize, 2, "xn"},
    {"swap2", blobSwapUnits<uint16_t, swapWord>, 1, "x"},
    {"swap4", blobSwapUnits<uint32_t, swapDword>, 1, "x"},
    {"_set", blobSet, 3, "xnn"},
    {"_get", blobGet, 2, "x."},
    {"_typeof", blobTypeof, 1, "x"},
    {"_nexti", blobNexti, 2, "x"},
    {"_cloned", blobCloned, 2, "xx"},
    {nullptr, nullptr, 0, nullptr},
};

SQInteger globalCasti2f(HSQUIRRELVM v)
{
    SQInteger i = 0;
    sq_getinteger(v, 2, &i);
    // Only the low 32 bits of the integer are reinterpreted as a single-precision float.
    uint32_t bits = (uint32_t)i;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    sq_pushfloat(v, f);
    return 1;
}

SQInteger globalCastf2i(HSQUIRRELVM v)
{
    SQFloat f = 0;
    sq_getfloat(v, 2, &f);
    uint32_t bits;
    // The first four bytes of f are reinterpreted as an unsigned 32-bit integer.
    std::memcpy(&bits, &f, sizeof bits);
    sq_pushinteger(v, (SQInteger)bits);
    return 1;
}

SQInteger globalSwap2(HSQUIRRELVM v)
{
    SQInteger i = 0;
    sq_getinteger(v, 2, &i);
    // For example swap2(0x1234) gives 0x3412; bits above the low 16 are dropped first.
    sq_pushinteger(v, (SQInteger)swapWord((uint16_t)i)); // zero-extended
    return 1;
}

SQInteger globalSwap4(HSQUIRRELVM v)
{
    SQInteger i = 0;
    sq_getinteger(v, 2, &i);
    sq_pushinteger(v, (SQInteger)swapDword((uint32_t)i)); // zero-extended
    return 1;
}

SQInteger globalSwapfloat(HSQUIRRELVM v)
{
    SQFloat f = 0;
    sq_getfloat(v, 2, &f);
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    // The float's bit pattern is byte-swapped as a 32-bit word, not its numeric value.
    bits = swapDword(bits);
    std::memcpy(&f, &bits, sizeof f);
    sq_pushfloat(v, f);
    return 1;
}

const SQRegFunction kBlobGlobals[] = {
    {"casti2f", globalCasti2f, 2, ".n"},
    {"castf2i", globalCastf2i, 2, ".n"},
    {"swap2", globalSwap2, 2, ".n"},
    {"swap4", globalSwap4, 2, ".n"},
    {"swapfloat", globalSwapfloat, 2, ".n"},
    {nullptr, nullptr, 0, nullptr},
};

Blob* blobAt(HSQUIRRELVM v, SQInteger idx)
{
    Blob* blob = nullptr;
    // Passing SQTrue makes sq_getinstanceup raise the error itself when the value is not a blob
    // instance.
    if (SQ_FAILED(sq_getinstanceup(v, idx, (SQUserPointer*)&blob, (SQUserPointer)kBlobTag, SQTrue)))
        return nullptr;
    // A blob-class instance whose constructor has not attached a buffer yet holds a null pointer.
    if (!blob) {
        sq_throwerror(v, "the blob is invalid");
        return nullptr;
    }
    return blob;
}

} // namespace

extern "C" {

SQRESULT sqstd_getblob(HSQUIRRELVM v, SQInteger idx, SQUserPointer* ptr)
{
    Blob* blob = blobAt(v, idx);
    // On failure *ptr is left unchanged and an error is already set on the VM.
    if (!blob)
        return SQ_ERROR;
    *ptr = blob->GetBuf();
    return SQ_OK;
}

SQInteger sqstd_getblobsize(HSQUIRRELVM v, SQInteger idx)
{
    Blob* blob = blobAt(v, idx);
    // -1 signals failure, with the error already set by blobAt.
    return blob ? blob->Len() : -1;
}

// Builds a blob by calling the class stored in the registry under "std_blob" with the root table
// as `this` and the size; on success the new instance stays on top of the stack and its buffer is
// returned.
SQUserPointer sqstd_createblob(HSQUIRRELVM v, SQInteger size)
{
    SQInteger top = sq_gettop(v);
    sq_pushregistrytable(v);
    sq_pushstring(v, "std_blob", -1);
    if (SQ_SUCCEEDED(sq_get(v, -2))) {
        sq_remove(v, -2);
        sq_pushroottable(v);
        sq_pushinteger(v, size);
        Blob* blob = nullptr;
        if (SQ_SUCCEEDED(sq_call(v, 2, SQTrue, SQFalse))
            && SQ_SUCCEEDED(sq_getinstanceup(v, -1, (SQUserPointer*)&blob, (SQUserPointer)kBlobTag, SQFalse))
            && blob) {
            // This removes the class, leaving only the new instance above the caller's original
            // top.
            sq_remove(v, -2);
            return blob->GetBuf();
        }
    }
    // Any failure restores the stack to its height on entry and returns null.
    sq_settop(v, top);
    return nullptr;
}

SQRESULT sqstd_register_bloblib(HSQUIRRELVM v)
{
    return sqstd::declareStream(v, "blob", (SQUserPointer)kBlobTag, "std_blob", kBlobMethods, kBlobGlobals);
}

} // extern "C"
