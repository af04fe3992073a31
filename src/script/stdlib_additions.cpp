// The server's additions to the standard libraries: format-driven reads of
// files and streams, more maths over one 64-bit Mersenne Twister, blob
// _tostring, stream write, and base functions about the VM. (The string
// library's regexp class, with captureall, is the library's own.)
#include <sqstdblob.h>
#include <sqstdio.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "script/api_registrations.h"
#include "script/binding.h"
#include "script/registration.h"

namespace {

constexpr SQUnsignedInteger kFileTag = SQSTD_STREAM_TYPE_TAG | 0x00000001;
constexpr SQUnsignedInteger kBlobTag = SQSTD_STREAM_TYPE_TAG | 0x00000002;

// ---- Registration ------------------------------------------------------------------------
// Pushes the class kept in the registry under `key`.
bool pushRegistryClass(HSQUIRRELVM v, const char* key) {
  sq_pushregistrytable(v);
  sq_pushstring(v, key, -1);
  if (SQ_FAILED(sq_rawget(v, -2))) {
    sq_poptop(v);
    return false;
  }
  sq_remove(v, -2);
  return true;
}

// Floats from any number.
SQFloat floatOf(HSQUIRRELVM v, SQInteger idx) {
  SQFloat f = 0;
  sq_getfloat(v, idx, &f);
  return f;
}

// ---- Streams and files -------------------------------------------------------------------
SQStream* streamOf(HSQUIRRELVM v, SQUnsignedInteger tag) {
  SQUserPointer p = nullptr;
  if (SQ_FAILED(sq_getinstanceup(v, 1, &p, reinterpret_cast<SQUserPointer>(tag), SQFalse))) return nullptr;
  return static_cast<SQStream*>(p);
}

// A line or a whole-file read holds its text twice on its way into the VM: a
// file that never ends (/dev/zero) stops here, not when memory runs out.
constexpr size_t kMaxReadBytes = 64u << 20;
// How many bytes a read takes between two looks at the stop request.
constexpr size_t kStopCheckBytes = 64u << 10;

void pushText(HSQUIRRELVM v, const std::string& s) { sq_pushstring(v, s.data(), static_cast<SQInteger>(s.size())); }

// The outcome of a read: what it gives the script.
enum class ReadEnd { kDone, kStopped, kTooLong };

SQInteger failRead(HSQUIRRELVM v, ReadEnd end) {
  return end == ReadEnd::kStopped ? SQ_ERROR : sq_throwerror(v, sqbind::kNoMemory);
}

// Reads one line (at most `max` characters, kMaxReadBytes when that is more);
// *any: a character or a line break was read. Without its break, a line loses
// the CR of a CR LF end too (text files written on Windows); a CR elsewhere
// is kept.
ReadEnd readLine(HSQUIRRELVM v, SQStream& s, std::string& out, bool keepBreak, size_t max, bool* any) {
  *any = false;
  char c;
  SQInteger got;
  while (out.size() < max && (got = s.ReadFor(v, &c, 1)) == 1) {
    *any = true;
    if (c == '\n') {
      if (keepBreak) {
        out += c;
      } else if (!out.empty() && out.back() == '\r') {
        out.pop_back();
      }
      return ReadEnd::kDone;
    }
    out += c;
    if (out.size() % kStopCheckBytes == 0) {
      if (SQ_FAILED(sq_checkinterrupt(v))) return ReadEnd::kStopped;
      if (out.size() >= kMaxReadBytes) return ReadEnd::kTooLong;
    }
  }
  return got == SQSTD_READ_STOPPED ? ReadEnd::kStopped : ReadEnd::kDone;
}

// read(n) of any stream: up to n bytes (a file's at most kMaxReadBytes).
SQInteger readCount(HSQUIRRELVM v, SQStream& s, SQInteger n, bool nullWhenNone, size_t max) {
  if (n < 0) return sq_throwerror(v, "negative count");
  std::string out;
  char buf[8192];
  while (n > 0) {
    const SQInteger want = n < static_cast<SQInteger>(sizeof buf) ? n : static_cast<SQInteger>(sizeof buf);
    const SQInteger got = s.ReadFor(v, buf, want);
    if (got == SQSTD_READ_STOPPED) return SQ_ERROR;
    if (got <= 0) break;
    if (out.size() + static_cast<size_t>(got) > max) return failRead(v, ReadEnd::kTooLong);
    out.append(buf, static_cast<size_t>(got));
    n -= got;
    if (SQ_FAILED(sq_checkinterrupt(v))) return SQ_ERROR;
  }
  if (out.empty() && nullWhenNone) {
    sq_pushnull(v);
    return 1;
  }
  pushText(v, out);
  return 1;
}

// file.read([format]) for files; read(n) for other streams.
SQInteger streamRead(HSQUIRRELVM v) {
  const SQInteger nargs = sq_gettop(v) - 1;
  SQStream* file = streamOf(v, kFileTag);
  SQStream* stream = file ? file : streamOf(v, SQSTD_STREAM_TYPE_TAG);
  if (sq_gettype(v, 1) != OT_INSTANCE) return sq_throwerror(v, "the object is not a class instance");
  if (!stream) return sq_throwerror(v, "invalid type tag");
  if (!file) {
    if (nargs != 1) return sq_throwerror(v, "wrong number of parameters");
    if (sq_gettype(v, 2) != OT_INTEGER && sq_gettype(v, 2) != OT_FLOAT)
      return sq_throwerror(
          v, ("parameter 1 has an invalid type '" + sqbind::typeOf(v, 2) + "' ; expected: 'integer|float'").c_str());
    if (!stream->IsValid()) return sq_throwerror(v, "the stream is invalid");
    return readCount(v, *stream, sqbind::getInt64Arg(v, 2), false, SIZE_MAX);
  }
  if (nargs > 1) return sq_throwerror(v, "wrong number of parameters");
  if (!file->IsValid()) return sq_throwerror(v, "the stream is invalid");
  std::string format = "l";
  if (nargs == 1) {
    switch (sq_gettype(v, 2)) {
      case OT_STRING: {
        const SQChar* s = nullptr;
        sq_getstring(v, 2, &s);
        format = s;
        if (!format.empty() && format[0] == '*') format.erase(0, 1);
        break;
      }
      case OT_INTEGER: {
        SQInteger n = 0;
        sq_getinteger(v, 2, &n);
        if (n == 0) {
          if (file->EOS()) {
            sq_pushnull(v);
          } else {
            sq_pushstring(v, "", 0);
          }
          return 1;
        }
        return readCount(v, *file, n, true, kMaxReadBytes);
      }
      default: return sq_throwerror(v, "wrong parameter");
    }
  }
  if (format == "l" || format == "L") {
    std::string line;
    bool any = false;
    const ReadEnd end = readLine(v, *file, line, format == "L", kMaxReadBytes, &any);
    if (end != ReadEnd::kDone) return failRead(v, end);
    if (!any) {
      sq_pushnull(v);
      return 1;
    }
    pushText(v, line);
    return 1;
  }
  if (format == "a") return readCount(v, *file, INT64_MAX, false, kMaxReadBytes);
  return sq_throwerror(v, "invalid format");
}

// write(str): the whole string, NUL bytes included.
SQInteger streamWrite(HSQUIRRELVM v) {
  SQStream* stream = streamOf(v, SQSTD_STREAM_TYPE_TAG);
  if (!stream) return sq_throwerror(v, "invalid type tag");
  if (!stream->IsValid()) return sq_throwerror(v, "the stream is invalid");
  const SQChar* s = nullptr;
  SQInteger n = 0;
  sq_getstringandsize(v, 2, &s, &n);
  if (n > 0) stream->Write(const_cast<SQChar*>(s), n);
  return 0;
}

SQInteger blobToString(HSQUIRRELVM v) {
  if (!streamOf(v, kBlobTag)) return sq_throwerror(v, "invalid type tag");
  SQUserPointer data = nullptr;
  if (SQ_FAILED(sqstd_getblob(v, 1, &data))) return sq_throwerror(v, "the blob is invalid");
  const SQInteger size = sqstd_getblobsize(v, 1);
  if (size < 0 || (!data && size > 0)) return sq_throwerror(v, "the blob is invalid");
  sq_pushstring(v, static_cast<const SQChar*>(data), size);
  return 1;
}

// readline([file]): one line without its break, at most 8191 characters; from
// standard input when no file is given.
SQInteger readline(HSQUIRRELVM v) {
  constexpr size_t kMax = 8191;
  if (sq_gettop(v) > 2) return sq_throwerror(v, "wrong number of parameters");
  SQStream* file = sq_gettop(v) > 1 ? [&] {
    SQUserPointer p = nullptr;
    if (SQ_FAILED(sq_getinstanceup(v, 2, &p, reinterpret_cast<SQUserPointer>(kFileTag), SQFalse))) return (SQStream*)nullptr;
    return static_cast<SQStream*>(p);
  }() : nullptr;
  if (file && !file->IsValid()) return sq_throwerror(v, "the stream is invalid");
  if (!file) {
    // Standard input as a file object of its own, so that it waits as files do.
    if (SQ_FAILED(sqstd_createfile(v, reinterpret_cast<SQFILE>(stdin), SQFalse))) return SQ_ERROR;
    SQUserPointer p = nullptr;
    sq_getinstanceup(v, -1, &p, reinterpret_cast<SQUserPointer>(kFileTag), SQFalse);
    file = static_cast<SQStream*>(p);
    if (!file) return sq_throwerror(v, "the stream is invalid");
  }
  std::string line;
  bool any = false;
  const ReadEnd end = readLine(v, *file, line, false, kMax, &any);
  if (end != ReadEnd::kDone) return failRead(v, end);
  if (!any) {
    sq_pushnull(v);
    return 1;
  }
  pushText(v, line);
  return 1;
}

// ---- Maths ----------------------------------------------------------------------------------------
std::mt19937_64& engine() {
  static std::mt19937_64 e;  // default seed 5489
  return e;
}

// a <=> b by the VM's rules; false after the VM's comparison error.
bool compare(HSQUIRRELVM v, SQInteger a, SQInteger b, SQInteger* result) {
  sq_reseterror(v);
  sq_push(v, b);
  sq_push(v, a);
  *result = sq_cmp(v);
  sq_pop(v, 2);
  sq_getlasterror(v);
  const bool failed = sq_gettype(v, -1) != OT_NULL;
  sq_poptop(v);
  return !failed;
}

template <bool kMax>
SQInteger minMax(HSQUIRRELVM v) {
  const SQInteger top = sq_gettop(v);
  SQInteger r = 0;
  if (top == 2) {
    if (sq_gettype(v, 2) != OT_ARRAY) return sq_throwerror(v, "invalid type tag");
    if (sq_getsize(v, 2) == 0) return sq_throwerror(v, "empty array");
    sq_pushinteger(v, 0);
    sq_get(v, 2);  // best at top + 1
    // a _cmp metamethod may change the array: its length is read again at every step
    for (SQInteger i = 1; i < sq_getsize(v, 2); ++i) {
      sq_pushinteger(v, i);
      sq_get(v, 2);  // candidate at top + 2
      if (!compare(v, top + 2, top + 1, &r)) return SQ_ERROR;
      if (kMax ? r > 0 : r < 0) sq_remove(v, top + 1);
      else sq_poptop(v);
    }
    return 1;
  }
  SQInteger best = 2;
  for (SQInteger i = 3; i <= top; ++i) {
    if (!compare(v, i, best, &r)) return SQ_ERROR;
    if (kMax ? r >= 0 : r <= 0) best = i;
  }
  sq_push(v, best);
  return 1;
}

SQInteger mathSign(HSQUIRRELVM v) {
  if (sq_gettype(v, 2) == OT_INTEGER) {
    SQInteger i = 0;
    sq_getinteger(v, 2, &i);
    sq_pushinteger(v, (i > 0) - (i < 0));
    return 1;
  }
  SQFloat f = 0;
  sq_getfloat(v, 2, &f);
  if (std::isnan(f)) {
    sq_push(v, 2);
    return 1;
  }
  sq_pushinteger(v, std::signbit(f) ? -1 : 1);
  return 1;
}

SQInteger mathClamp(HSQUIRRELVM v) {
  if (sq_gettype(v, 2) == OT_INTEGER) {
    const SQInteger x = sqbind::getInt64Arg(v, 2), lo = sqbind::getInt64Arg(v, 3), hi = sqbind::getInt64Arg(v, 4);
    sq_pushinteger(v, x < lo ? lo : (x > hi ? hi : x));
    return 1;
  }
  const SQFloat x = floatOf(v, 2), lo = floatOf(v, 3), hi = floatOf(v, 4);
  sq_pushfloat(v, lo > x ? lo : (x > hi ? hi : x));
  return 1;
}

SQInteger mathLerp(HSQUIRRELVM v) {
  const float a = floatOf(v, 2), b = floatOf(v, 3), t = floatOf(v, 4);
  const float d = b - a;
  const float m = d * t;
  sq_pushfloat(v, m + a);
  return 1;
}

SQInteger mathRandom(HSQUIRRELVM v) {
  const SQInteger nargs = sq_gettop(v) - 1;
  if (nargs > 2) return sq_throwerror(v, "wrong number of parameters");
  if (nargs == 0) {
    const uint64_t x = engine()();
    sq_pushfloat(v, static_cast<SQFloat>(static_cast<double>(x >> 40) * (1.0 / 16777216.0)));
    return 1;
  }
  const SQInteger lo = sqbind::getInt64Arg(v, 2);
  if (nargs == 1) {
    engine()();
    sq_pushinteger(v, lo);
    return 1;
  }
  const SQInteger hi = sqbind::getInt64Arg(v, 3);
  if (hi < lo) return sq_throwerror(v, "invalid range");
  const uint64_t range = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) + 1;
  const uint64_t ulo = static_cast<uint64_t>(lo);
  if (range == 0) {
    sq_pushinteger(v, static_cast<SQInteger>(ulo + engine()()));
    return 1;
  }
  unsigned __int128 product = static_cast<unsigned __int128>(engine()()) * range;
  uint64_t low = static_cast<uint64_t>(product);
  if (low < range) {
    const uint64_t threshold = (0 - range) % range;
    while (low < threshold) {
      product = static_cast<unsigned __int128>(engine()()) * range;
      low = static_cast<uint64_t>(product);
    }
  }
  sq_pushinteger(v, static_cast<SQInteger>(ulo + static_cast<uint64_t>(product >> 64)));
  return 1;
}

SQInteger mathRandomseed(HSQUIRRELVM v) {
  engine().seed(static_cast<uint64_t>(sqbind::getInt64Arg(v, 2)));
  return 0;
}

SQInteger mathRound(HSQUIRRELVM v) {
  const SQInteger nargs = sq_gettop(v) - 1;
  if (nargs > 2) return sq_throwerror(v, "wrong number of parameters");
  const float x = floatOf(v, 2);
  SQInteger digits = 0;
  if (nargs == 2) sq_getinteger(v, 3, &digits);
  const float p = powf(10.0f, static_cast<float>(digits));
  const float scaled = x * p + 0.5f;
  sq_pushfloat(v, floorf(scaled) / p);
  return 1;
}

// ---- Base ---------------------------------------------------------------------------------------------
SQInteger baseGetstacktop(HSQUIRRELVM v) {
  sq_pushinteger(v, sq_gettop(v));
  return 1;
}

SQInteger baseGetdefaultdelegate(HSQUIRRELVM v) {
  const SQChar* name = nullptr;
  sq_getstring(v, 2, &name);
  static const struct {
    const char* name;
    SQObjectType type;
  } kTypes[] = {{"number", OT_INTEGER}, {"string", OT_STRING},     {"array", OT_ARRAY},
                {"table", OT_TABLE},    {"class", OT_CLASS},       {"instance", OT_INSTANCE},
                {"weakref", OT_WEAKREF}, {"function", OT_CLOSURE}, {"generator", OT_GENERATOR},
                {"thread", OT_THREAD}};
  for (const auto& t : kTypes) {
    if (std::strcmp(t.name, name) == 0) {
      if (SQ_FAILED(sq_getdefaultdelegate(v, t.type))) return SQ_ERROR;
      return 1;
    }
  }
  sq_pushnull(v);
  return 1;
}

}  // namespace

// The stream methods go on the shared stream class before the io and blob
// libraries derive their classes from it: a scratch registration of the blob
// library makes that class first.
void registerStreamAdditions(HSQUIRRELVM v) {
  const SQInteger top = sq_gettop(v);
  sq_newtable(v);
  sqstd_register_bloblib(v);
  sq_settop(v, top);
  if (pushRegistryClass(v, "std_stream")) {
    registerTableFunction(v, "read", streamRead, 0, "x");
    registerTableFunction(v, "write", streamWrite, 2, "xs");
  }
  sq_settop(v, top);
}

void registerStdlibAdditions(HSQUIRRELVM v) {
  const SQInteger top = sq_gettop(v);
  sq_pushroottable(v);
  registerTableFunction(v, "readline", readline, -1, ".x");
  registerTableFunction(v, "min", minMax<false>, -2, ".n|a");
  registerTableFunction(v, "max", minMax<true>, -2, ".n|a");
  registerTableFunction(v, "sign", mathSign, 2, ".n");
  registerTableFunction(v, "clamp", mathClamp, 4, ".nnn");
  registerTableFunction(v, "lerp", mathLerp, 4, ".nnn");
  registerTableFunction(v, "random", mathRandom, -1, ".nn");
  registerTableFunction(v, "randomseed", mathRandomseed, 2, ".n");
  registerTableFunction(v, "round", mathRound, -2, ".fi");
  registerTableFunction(v, "getstacktop", baseGetstacktop, 1, nullptr);
  registerTableFunction(v, "getdefaultdelegate", baseGetdefaultdelegate, 2, ".s");
  sq_poptop(v);
  if (pushRegistryClass(v, "std_blob")) registerTableFunction(v, "_tostring", blobToString, 1, "x");
  sq_settop(v, top);
}
