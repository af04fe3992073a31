// Helpers shared by the standard library modules (not part of the public headers).
#pragma once

#include <squirrel.h>

#include <cstdarg>
#include <cstdint>

// Opens a method of a native class: `self` becomes the object behind `this`
// (stack index 1). Raises "invalid type tag" when `this` is not an instance of the
// class tagged `tag` (or a subclass), and invalidText when it holds no object or
// `valid` is false.
#define SQSTD_SETUP_SELF(v, T, tag, valid, invalidText)                                                  \
    T* self = nullptr;                                                                                 \
    if (SQ_FAILED(sq_getinstanceup(v, 1, (SQUserPointer*)&self, (SQUserPointer)(tag), SQFalse)))        \
        return sq_throwerror(v, "invalid type tag");                                                   \
    if (!self || !(valid))                                                                             \
        return sq_throwerror(v, invalidText);

namespace sqstd {

// The script error of an allocation that failed, as the VM raises it.
constexpr const SQChar* kNoMemory = "not enough memory";

// The start of a native class's constructor (and _cloned): `this` must be an
// instance of the class tagged `tag` (or of a class derived from it) that holds
// no object yet. Otherwise raises the script API's type error "wrong type
// (<className> expected, got <typeof this>)", or constructedText for an
// instance that has its object already, and gives SQ_ERROR.
SQRESULT claimInstance(HSQUIRRELVM v, SQUserPointer tag, const SQChar* className, const SQChar* constructedText);

// Creates a native closure for every entry (up to the null name) with its
// parameter check and its name (which reports of a native call show), and
// adds it as a slot of the table or class at -1.
void registerFunctions(HSQUIRRELVM v, const SQRegFunction* funcs);

// printf into the VM's scratchpad; gives the text (NUL-terminated) and its length,
// or nullptr when the format cannot be rendered.
SQChar* formatToScratchpad(HSQUIRRELVM v, const SQChar* fmt, va_list args, SQInteger* len);

// The bounds of one call of a regexp method: while it lives, every match and
// search of this thread shares one time bound, and v's stop request ends them.
class RexCall {
public:
    explicit RexCall(HSQUIRRELVM v);
    ~RexCall();
    RexCall(const RexCall&) = delete;
    RexCall& operator=(const RexCall&) = delete;

private:
    int64_t m_savedEnd;
    int64_t m_savedCpuEnd;
    HSQUIRRELVM m_savedVm;
    bool m_savedOpen;
};

// Makes the process's first JIT compile of a regular expression (once), while
// memory is plentiful: at that compile PCRE2 checks whether executable memory can
// be had, and keeps the answer for good. Makes the calling thread's JIT stack
// too, at every call (nothing once it is there).
void settleRexJit();

// The monotonic clock, in nanoseconds, that spaces the retries of a regexp's JIT
// compile that found no memory; nullptr for the steady clock. For a test that
// moves time instead of waiting; set while no regexp is in use.
using RexRetryClock = int64_t (*)();
void setRexRetryClock(RexRetryClock clock);

// The match error (sqstd_rex_getmatcherror) of a match that a stop request ended:
// the VM's error is already set, and the method fails with it.
extern const char* const kRexStopped;

} // namespace sqstd
