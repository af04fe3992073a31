// The string library: format/printf, strip, split, escape, startswith, endswith
// and the `regexp` class.
#include <sqstdstring.h>

#include "sqstdinternal.h"

#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Longest flags+width+precision part of one specifier, and the digit limit of
// width and precision each (two digits).
constexpr SQInteger kMaxFormatLen = 20;
constexpr SQInteger kMaxWidthDigits = 2;

bool isFlag(SQChar c)
{
    return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0';
}

bool isDigit(SQChar c)
{
    return c >= '0' && c <= '9';
}

bool isSpace(SQChar c)
{
    return std::isspace((unsigned char)c) != 0;
}

// How much of a text a call goes through between two looks at the stop request.
constexpr SQInteger kStopCheckPiece = 1 << 20;

// Appends printf(spec, value) to out.
template <typename T>
void appendFormatted(std::string& out, const char* spec, T value)
{
    char small[128];
    int n = snprintf(small, sizeof small, spec, value);
    if (n < 0)
        return;
    if ((size_t)n < sizeof small) {
        out.append(small, (size_t)n);
        return;
    }
    std::string big((size_t)n + 1, '\0');
    snprintf(big.data(), big.size(), spec, value);
    out.append(big.data(), (size_t)n);
}

// One conversion's flags, width and precision (-1 when absent).
struct FormatSpec {
    bool left = false;  // '-'
    bool zero = false;  // '0'
    bool other = false; // '+', ' ' or '#': left to the C library
    int width = -1;
    int precision = -1;
};

// Appends sign and digits padded to the width the way printf pads numbers.
void appendNumber(std::string& out, const FormatSpec& f, bool negative, const char* digits, size_t n)
{
    const size_t len = n + (negative ? 1 : 0);
    const size_t pad = f.width > 0 && (size_t)f.width > len ? (size_t)f.width - len : 0;
    if (pad && !f.left && !f.zero)
        out.append(pad, ' ');
    if (negative)
        out += '-';
    if (pad && !f.left && f.zero)
        out.append(pad, '0');
    out.append(digits, n);
    if (pad && f.left)
        out.append(pad, ' ');
}

// Decimal digits of v at the end of buf; returns where they start.
char* unsignedDigits(char* end, unsigned long long v)
{
    do {
        *--end = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    return end;
}

// %d and %i with only '-', '0' and a width.
void appendInteger(std::string& out, const FormatSpec& f, SQInteger i)
{
    char buf[24];
    char* end = buf + sizeof buf;
    const bool negative = i < 0;
    const unsigned long long magnitude = negative ? 0ULL - (unsigned long long)i : (unsigned long long)i;
    char* begin = unsignedDigits(end, magnitude);
    appendNumber(out, f, negative, begin, (size_t)(end - begin));
}

// %f with at most nine decimals, written without the C library when the result is
// exact: a single-precision value times a power of ten up to 1e9 needs at most 45
// significant bits, so the product is exact in a double and rounding it to an
// integer (ties to even, as printf does) gives printf's digits. Returns false when
// the value does not qualify.
bool appendFixed(std::string& out, const FormatSpec& f, SQFloat value)
{
    if constexpr (sizeof(SQFloat) != sizeof(float)) {
        return false;
    } else {
        static const double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
        const int precision = f.precision < 0 ? 6 : f.precision;
        if (precision > 9 || !std::isfinite(value))
            return false;
        const double scaled = std::nearbyint(std::fabs((double)value) * kPowers[precision]);
        if (scaled >= 9007199254740992.0) // 2^53
            return false;
        char buf[40];
        char* end = buf + sizeof buf;
        char* begin = unsignedDigits(end, (unsigned long long)scaled);
        while (end - begin < precision + 1)
            *--begin = '0';
        if (precision > 0) {
            // open a gap for the decimal point before the last `precision` digits
            char* point = end - precision;
            memmove(begin - 1, begin, (size_t)(point - begin));
            --begin;
            point[-1] = '.';
        }
        appendNumber(out, f, std::signbit(value), begin, (size_t)(end - begin));
        return true;
    }
}

// Appends len bytes in pieces, looking at the stop request between them, so
// that a huge text is no longer than a piece between two looks.
bool appendChecked(HSQUIRRELVM v, std::string& out, const SQChar* s, size_t len)
{
    out.reserve(out.size() + len);
    while (len > 0) {
        const size_t piece = len < (size_t)kStopCheckPiece ? len : (size_t)kStopCheckPiece;
        out.append(s, piece);
        s += piece;
        len -= piece;
        if (len > 0 && SQ_FAILED(sq_checkinterrupt(v)))
            return false;
    }
    return true;
}

// The length of s up to its first NUL or size, looked through in pieces.
bool textLength(HSQUIRRELVM v, const SQChar* s, size_t size, size_t* len)
{
    for (size_t at = 0; at < size; at += (size_t)kStopCheckPiece) {
        const size_t piece = size - at < (size_t)kStopCheckPiece ? size - at : (size_t)kStopCheckPiece;
        if (const void* nul = memchr(s + at, 0, piece)) {
            *len = (size_t)((const SQChar*)nul - s);
            return true;
        }
        if (SQ_FAILED(sq_checkinterrupt(v)))
            return false;
    }
    *len = size;
    return true;
}

// The formatting core: fills out, or raises the script error and returns SQ_ERROR.
SQRESULT formatInto(HSQUIRRELVM v, SQInteger fmtIdx, std::string& out)
{
    const SQChar* format = nullptr;
    SQRESULT res = sq_getstring(v, fmtIdx, &format);
    if (SQ_FAILED(res))
        return res;
    const SQInteger size = sq_getsize(v, fmtIdx);
    const SQInteger top = sq_gettop(v);
    SQInteger nparam = fmtIdx + 1;
    SQInteger n = 0;
    auto at = [&](SQInteger i) -> SQChar { return i < size ? format[i] : '\0'; };
    while (n < size) {
        if (format[n] != '%') {
            const void* pct = memchr(format + n, '%', (size_t)(size - n));
            const SQInteger stop = pct ? (SQInteger)((const SQChar*)pct - format) : size;
            if (!appendChecked(v, out, format + n, (size_t)(stop - n)))
                return SQ_ERROR;
            n = stop;
            continue;
        }
        if (at(n + 1) == '%') {
            out += '%';
            n += 2;
            continue;
        }
        ++n;
        if (nparam > top)
            return sq_throwerror(v, "not enough parameters for the given format string");
        const SQInteger start = n;
        FormatSpec f;
        for (; isFlag(at(n)); ++n) {
            if (at(n) == '-')
                f.left = true;
            else if (at(n) == '0')
                f.zero = true;
            else
                f.other = true;
        }
        SQInteger digits = 0;
        for (; isDigit(at(n)); ++n) {
            if (++digits > kMaxWidthDigits)
                return sq_throwerror(v, "width format too long");
            f.width = (f.width < 0 ? 0 : f.width * 10) + (at(n) - '0');
        }
        if (at(n) == '.') {
            ++n;
            digits = 0;
            f.precision = 0;
            for (; isDigit(at(n)); ++n) {
                if (++digits > kMaxWidthDigits)
                    return sq_throwerror(v, "precision format too long");
                f.precision = f.precision * 10 + (at(n) - '0');
            }
        }
        if (n - start > kMaxFormatLen)
            return sq_throwerror(v, "format too long");
        // "%" + flags/width/precision + "ll" + conversion + NUL
        char spec[kMaxFormatLen + 5];
        spec[0] = '%';
        memcpy(spec + 1, format + start, (size_t)(n - start));
        char* tail = spec + 1 + (n - start);
        const SQChar conv = at(n);
        switch (conv) {
        case 's': {
            const SQChar* s = nullptr;
            if (SQ_FAILED(sq_getstring(v, nparam, &s)))
                return sq_throwerror(v, "string expected for the specified format");
            if (!f.other && !f.zero && f.precision < 0) {
                // like printf, the text ends at its first NUL
                size_t len = 0;
                if (!textLength(v, s, (size_t)sq_getsize(v, nparam), &len))
                    return SQ_ERROR;
                const size_t pad = f.width > 0 && (size_t)f.width > len ? (size_t)f.width - len : 0;
                if (pad && !f.left)
                    out.append(pad, ' ');
                if (!appendChecked(v, out, s, len))
                    return SQ_ERROR;
                if (pad && f.left)
                    out.append(pad, ' ');
                break;
            }
            tail[0] = 's';
            tail[1] = '\0';
            appendFormatted(out, spec, s);
            break;
        }
        case 'i': case 'd': case 'o': case 'u': case 'x': case 'X': case 'c': {
            SQInteger i = 0;
            if (SQ_FAILED(sq_getinteger(v, nparam, &i)))
                return sq_throwerror(v, "integer expected for the specified format");
            if ((conv == 'd' || conv == 'i') && !f.other && f.precision < 0) {
                appendInteger(out, f, i);
            } else if (conv == 'c') {
                tail[0] = 'c';
                tail[1] = '\0';
                appendFormatted(out, spec, (int)i);
            } else {
                tail[0] = 'l';
                tail[1] = 'l';
                tail[2] = conv;
                tail[3] = '\0';
                appendFormatted(out, spec, (long long)i);
            }
            break;
        }
        case 'f': case 'g': case 'G': case 'e': case 'E': {
            SQFloat fl = 0;
            if (SQ_FAILED(sq_getfloat(v, nparam, &fl)))
                return sq_throwerror(v, "float expected for the specified format");
            if (conv == 'f' && !f.other && appendFixed(out, f, fl))
                break;
            tail[0] = conv;
            tail[1] = '\0';
            appendFormatted(out, spec, (double)fl);
            break;
        }
        default:
            return sq_throwerror(v, "invalid format");
        }
        ++n;
        ++nparam;
    }
    return SQ_OK;
}

// A per-thread buffer: formatting allocates nothing once it has grown.
std::string& formatBuffer()
{
    thread_local std::string buffer;
    buffer.clear();
    return buffer;
}

SQInteger strFormat(HSQUIRRELVM v)
{
    try {
        std::string& out = formatBuffer();
        if (SQ_FAILED(formatInto(v, 2, out)) || SQ_FAILED(sq_pushstringchecked(v, out.data(), (SQInteger)out.size())))
            return SQ_ERROR;
        return 1;
    } catch (...) {
        return sq_throwerror(v, sqstd::kNoMemory);
    }
}

SQInteger strPrintf(HSQUIRRELVM v)
{
    SQChar* dest = nullptr;
    SQInteger length = 0;
    if (SQ_FAILED(sqstd_format(v, 2, &length, &dest)))
        return SQ_ERROR;
    SQPRINTFUNCTION pf = sq_getprintfunc(v);
    if (pf)
        pf(v, "%s", dest);
    return 0;
}

// Pushes the string at 2 without leading and/or trailing white space.
SQInteger stripRange(HSQUIRRELVM v, bool left, bool right)
{
    const SQChar* str = nullptr;
    sq_getstring(v, 2, &str);
    const SQChar* begin = str;
    const SQChar* end = str + sq_getsize(v, 2);
    // the white space is looked through in pieces too
    if (left)
        while (begin < end && isSpace(*begin))
            if ((++begin - str) % kStopCheckPiece == 0 && SQ_FAILED(sq_checkinterrupt(v)))
                return SQ_ERROR;
    if (right)
        while (end > begin && isSpace(end[-1]))
            if ((--end - str) % kStopCheckPiece == 0 && SQ_FAILED(sq_checkinterrupt(v)))
                return SQ_ERROR;
    return SQ_SUCCEEDED(sq_pushstringchecked(v, begin, end - begin)) ? 1 : SQ_ERROR;
}

SQInteger strStrip(HSQUIRRELVM v) { return stripRange(v, true, true); }
SQInteger strLstrip(HSQUIRRELVM v) { return stripRange(v, true, false); }
SQInteger strRstrip(HSQUIRRELVM v) { return stripRange(v, false, true); }

SQInteger strSplit(HSQUIRRELVM v)
{
    const SQChar* str = nullptr;
    const SQChar* seps = nullptr;
    SQInteger sepCount = 0;
    SQBool skipEmpty = SQFalse;
    sq_getstring(v, 2, &str);
    sq_getstringandsize(v, 3, &seps, &sepCount);
    if (sepCount == 0)
        return sq_throwerror(v, "empty separators string");
    if (sq_gettop(v) > 3)
        sq_getbool(v, 4, &skipEmpty);
    sq_newarray(v, 0);
    // the stop request is looked at every kStopCheckPiece bytes looked through and
    // every kStopCheckPieces pieces made; a huge piece is made in pieces itself
    constexpr SQInteger kStopCheckPieces = 1 << 12;
    SQInteger pieces = 0;
    auto add = [&](const SQChar* from, const SQChar* to) {
        if (++pieces % kStopCheckPieces == 0 && SQ_FAILED(sq_checkinterrupt(v)))
            return false;
        if (SQ_FAILED(sq_pushstringchecked(v, from, to - from)))
            return false;
        sq_arrayappend(v, -2);
        return true;
    };
    // Walks the text, calling piece(from, to) for every piece of the result.
    auto walk = [&](auto&& piece) {
        const SQChar* from = str;
        const SQChar* at = str;
        for (; *at != '\0'; ++at) {
            if ((at - str) % kStopCheckPiece == kStopCheckPiece - 1 && SQ_FAILED(sq_checkinterrupt(v)))
                return false;
            if (!memchr(seps, *at, (size_t)sepCount))
                continue;
            if ((!skipEmpty || at != from) && !piece(from, at))
                return false;
            from = at + 1;
        }
        // A trailing empty piece is never added.
        return at == from || piece(from, at);
    };
    // The pieces are counted first: an array grown by doubling would copy
    // millions of elements in one step that no stop request can cut short.
    SQInteger count = 0;
    if (!walk([&](const SQChar*, const SQChar*) { return ++count, true; }) || SQ_FAILED(sq_arrayreserve(v, -1, count)))
        return SQ_ERROR;
    return walk(add) ? 1 : SQ_ERROR;
}

SQInteger strEscape(HSQUIRRELVM v)
{
    const SQChar* str = nullptr;
    sq_getstring(v, 2, &str);
    SQInteger size = sq_getsize(v, 2);
    std::string out;
    out.reserve((size_t)size);
    bool escaped = false;
    for (SQInteger i = 0; i < size; ++i) {
        if (i % kStopCheckPiece == kStopCheckPiece - 1 && SQ_FAILED(sq_checkinterrupt(v)))
            return SQ_ERROR;
        const unsigned char c = (unsigned char)str[i];
        SQChar esc = 0;
        switch (c) {
        case '\\': esc = '\\'; break;
        case '"': esc = '"'; break;
        case '\'': esc = '\''; break;
        case 0: esc = '0'; break;
        default: break;
        }
        if (esc) {
            out += '\\';
            out += esc;
            escaped = true;
        } else if (std::isprint(c)) {
            out += (char)c;
        } else {
            // Control characters and bytes above 0x7F as \xHH.
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", (unsigned)c);
            out += hex;
            escaped = true;
        }
    }
    if (escaped) {
        if (SQ_FAILED(sq_pushstringchecked(v, out.data(), (SQInteger)out.size())))
            return SQ_ERROR;
    } else
        sq_push(v, 2);
    return 1;
}

// startswith (atEnd false) and endswith (atEnd true).
template <bool AtEnd>
SQInteger strAffix(HSQUIRRELVM v)
{
    const SQChar* str = nullptr;
    const SQChar* cmp = nullptr;
    sq_getstring(v, 2, &str);
    sq_getstring(v, 3, &cmp);
    const SQInteger len = sq_getsize(v, 2);
    const SQInteger cmpLen = sq_getsize(v, 3);
    const SQChar* at = AtEnd ? str + len - cmpLen : str;
    sq_pushbool(v, cmpLen <= len && memcmp(at, cmp, (size_t)cmpLen) == 0 ? SQTrue : SQFalse);
    return 1;
}

template <SQInteger (*F)(HSQUIRRELVM)>
SQInteger guarded(HSQUIRRELVM v)
{
    try {
        return F(v);
    } catch (...) {
        return sq_throwerror(v, sqstd::kNoMemory);
    }
}

const SQRegFunction kStringFuncs[] = {
    {"format", strFormat, -2, ".s"},
    {"printf", strPrintf, -2, ".s"},
    {"strip", strStrip, 2, ".s"},
    {"lstrip", strLstrip, 2, ".s"},
    {"rstrip", strRstrip, 2, ".s"},
    {"split", strSplit, -3, ".ssb"},
    {"escape", guarded<strEscape>, 2, ".s"},
    {"startswith", strAffix<false>, 3, ".ss"},
    {"endswith", strAffix<true>, 3, ".ss"},
    {nullptr, nullptr, 0, nullptr},
};

// ---- regexp class ----

// Its address is the type tag of the regexp class.
const int kRexTypeTag = 0;

#define SETUP_REX(v) SQSTD_SETUP_SELF(v, SQRex, &kRexTypeTag, true, "invalid regexp object")

SQInteger rexReleaseHook(SQUserPointer p, SQInteger)
{
    sqstd_rex_free(static_cast<SQRex*>(p));
    return 1;
}

SQInteger rexConstructor(HSQUIRRELVM v)
{
    if (SQ_FAILED(sqstd::claimInstance(v, (SQUserPointer)&kRexTypeTag, "regexp", "invalid regexp object")))
        return SQ_ERROR;
    const SQChar* pattern = nullptr;
    const SQChar* error = nullptr;
    sq_getstring(v, 2, &pattern);
    SQRex* rex = sqstd_rex_compile(pattern, &error);
    if (!rex)
        return sq_throwerror(v, error ? error : "invalid pattern");
    if (SQ_FAILED(sq_setinstanceup(v, 1, rex))) {
        sqstd_rex_free(rex);
        return sq_throwerror(v, "invalid regexp object");
    }
    sq_setreleasehook(v, 1, rexReleaseHook);
    return 0;
}

// Pushes {begin, end} as offsets into str.
void pushMatch(HSQUIRRELVM v, const SQChar* str, const SQChar* begin, const SQChar* end)
{
    sq_newtable(v);
    sq_pushstring(v, "begin", -1);
    sq_pushinteger(v, begin - str);
    sq_rawset(v, -3);
    sq_pushstring(v, "end", -1);
    sq_pushinteger(v, end - str);
    sq_rawset(v, -3);
}

// Fails the call with the reason the matcher gave up; after a stop request the
// VM's error is already set.
SQInteger raiseMatchError(HSQUIRRELVM v, const SQChar* error)
{
    return error == sqstd::kRexStopped ? SQ_ERROR : sq_throwerror(v, error);
}

// Searches str from the optional start argument (index 3): 1 when found, 0 when
// the start lies outside the text or nothing matches, the raised error when the
// matcher gave up. The text is never read past its end.
SQInteger searchFrom(HSQUIRRELVM v, SQRex* self, const SQChar** str, const SQChar** begin, const SQChar** end)
{
    sq_getstring(v, 2, str);
    SQInteger start = 0;
    if (sq_gettop(v) > 2)
        sq_getinteger(v, 3, &start);
    const SQInteger len = (SQInteger)strlen(*str);
    if (start < 0 || start > len)
        return 0;
    if (sqstd_rex_searchrange(self, *str + start, *str + len, begin, end))
        return 1;
    const SQChar* error = sqstd_rex_getmatcherror(self);
    return error ? raiseMatchError(v, error) : 0;
}

SQInteger rexSearch(HSQUIRRELVM v)
{
    SETUP_REX(v);
    sqstd::RexCall call(v);
    const SQChar *str, *begin, *end;
    const SQInteger found = searchFrom(v, self, &str, &begin, &end);
    if (found <= 0)
        return found;
    pushMatch(v, str, begin, end);
    return 1;
}

// Appends one entry per sub-expression of the last search to the array on top:
// {begin, end} as offsets into str, null for a group that took no part.
void appendCaptures(HSQUIRRELVM v, SQRex* self, const SQChar* str)
{
    const SQInteger count = sqstd_rex_getsubexpcount(self);
    for (SQInteger i = 0; i < count; ++i) {
        SQRexMatch match;
        if (sqstd_rex_getsubexp(self, i, &match) && match.begin)
            pushMatch(v, str, match.begin, match.begin + match.len);
        else
            sq_pushnull(v);
        sq_arrayappend(v, -2);
    }
}

SQInteger rexCapture(HSQUIRRELVM v)
{
    SETUP_REX(v);
    sqstd::RexCall call(v);
    const SQChar *str, *begin, *end;
    const SQInteger found = searchFrom(v, self, &str, &begin, &end);
    if (found <= 0)
        return found;
    sq_newarray(v, 0);
    appendCaptures(v, self, str);
    return 1;
}

// Every match, as one flat array of the entries capture gives for each: the next
// search starts at the end of the previous match, one character later after an
// empty match, and never past the end of the text. The time bound holds for all
// the searches together.
SQInteger rexCaptureAll(HSQUIRRELVM v)
{
    SETUP_REX(v);
    sqstd::RexCall call(v);
    const SQChar *str, *begin, *end;
    const SQInteger found = searchFrom(v, self, &str, &begin, &end);
    if (found <= 0)
        return found;
    const SQChar* const textEnd = str + strlen(str);
    sq_newarray(v, 0);
    for (;;) {
        appendCaptures(v, self, str);
        const SQChar* next = begin == end ? end + 1 : end;
        if (next > textEnd)
            break;
        if (!sqstd_rex_searchrange(self, next, textEnd, &begin, &end)) {
            const SQChar* error = sqstd_rex_getmatcherror(self);
            if (error)
                return raiseMatchError(v, error);
            break;
        }
    }
    return 1;
}

SQInteger rexMatch(HSQUIRRELVM v)
{
    SETUP_REX(v);
    sqstd::RexCall call(v);
    const SQChar* str = nullptr;
    sq_getstring(v, 2, &str);
    const SQBool matched = sqstd_rex_match(self, str);
    const SQChar* error = matched ? nullptr : sqstd_rex_getmatcherror(self);
    if (error)
        return raiseMatchError(v, error); // the matcher gave up
    sq_pushbool(v, matched);
    return 1;
}

SQInteger rexSubexpcount(HSQUIRRELVM v)
{
    SETUP_REX(v);
    sq_pushinteger(v, sqstd_rex_getsubexpcount(self));
    return 1;
}

SQInteger rexTypeof(HSQUIRRELVM v)
{
    sq_pushstring(v, "regexp", -1);
    return 1;
}

const SQRegFunction kRexMethods[] = {
    {"constructor", rexConstructor, 2, ".s"},
    {"search", rexSearch, -2, "xsn"},
    {"match", rexMatch, 2, "xs"},
    {"capture", rexCapture, -2, "xsn"},
    {"captureall", rexCaptureAll, -2, "xsn"},
    {"subexpcount", rexSubexpcount, 1, "x"},
    {"_typeof", rexTypeof, 1, "x"},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

extern "C" {

SQRESULT sqstd_format(HSQUIRRELVM v, SQInteger nformatstringidx, SQInteger* outlen, SQChar** output)
{
    try {
        std::string& out = formatBuffer();
        SQRESULT res = formatInto(v, nformatstringidx, out);
        if (SQ_FAILED(res))
            return res;
        SQChar* dest = sq_getscratchpad(v, (SQInteger)out.size() + 1);
        if (!dest)
            return sq_throwerror(v, sqstd::kNoMemory);
        memcpy(dest, out.data(), out.size());
        dest[out.size()] = '\0';
        *outlen = (SQInteger)out.size();
        *output = dest;
        return SQ_OK;
    } catch (...) {
        return sq_throwerror(v, sqstd::kNoMemory);
    }
}

void sqstd_pushstringf(HSQUIRRELVM v, const SQChar* s, ...)
{
    va_list args;
    va_start(args, s);
    SQInteger len = 0;
    SQChar* text = sqstd::formatToScratchpad(v, s, args, &len);
    va_end(args);
    if (text)
        sq_pushstring(v, text, len);
    else
        sq_pushnull(v);
}

SQRESULT sqstd_register_stringlib(HSQUIRRELVM v)
{
    sqstd::settleRexJit();
    sq_pushstring(v, "regexp", -1);
    sq_newclass(v, SQFalse);
    sq_settypetag(v, -1, (SQUserPointer)&kRexTypeTag);
    sqstd::registerFunctions(v, kRexMethods);
    sq_newslot(v, -3, SQFalse);
    sqstd::registerFunctions(v, kStringFuncs);
    return 1;
}

} // extern "C"
