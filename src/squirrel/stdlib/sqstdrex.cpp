// The library's regular-expression interface on ECMAScript regular expressions,
// matched by PCRE2 (JIT-compiled where the platform allows). The matcher keeps its
// backtracking state on the heap, never on the C stack, and its work is bounded: a
// match that needs too many steps, too much memory or too much time ends with an
// error text (sqstd_rex_getmatcherror) instead of a crash or a stall.
// No C++ exception leaves these functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <sqstdstring.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// Bounds of one match or search. Backtracking steps are counted per start
// position by the matcher; the deadline bounds the sum over all start positions.
constexpr uint32_t kMatchLimit = 10'000'000;
constexpr uint32_t kHeapLimitKib = 64 * 1024;        // interpreter frames
constexpr PCRE2_SIZE kJitStackStart = 32 * 1024;
constexpr PCRE2_SIZE kJitStackMax = 64u << 20;
constexpr std::chrono::milliseconds kTimeLimit{500};

const char* const kTooComplex =
    "the regular expression needs too many backtracking steps for this text (match abandoned)";
const char* const kTooLong = "the regular expression takes too long for this text (match abandoned after 0.5 s)";
const char* const kTooBig = "the regular expression needs too much memory for this text (match abandoned)";

// ECMAScript behaviour on PCRE2: \u and \x escapes as in ECMAScript, "$" only at
// the very end, an empty class matches nothing ("[^]" anything), a back-reference
// to a group that took no part matches the empty text, "." stops at \r and \n.
constexpr uint32_t kCompileOptions = PCRE2_ALT_BSUX | PCRE2_DOLLAR_ENDONLY | PCRE2_ALLOW_EMPTY_CLASS |
                                     PCRE2_MATCH_UNSET_BACKREF | PCRE2_NEVER_UTF | PCRE2_NEVER_UCP;

// A callout at the start of every pattern: run once per start position, it checks
// the deadline of the current call.
const char kStartCallout[] = "(?C)";
constexpr size_t kStartCalloutLen = sizeof(kStartCallout) - 1;

struct CodeDeleter {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
using CodePtr = std::unique_ptr<pcre2_code, CodeDeleter>;

struct MatchDataDeleter {
    void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};
using MatchDataPtr = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// The last compile error; stays valid until the next failed compile.
std::string& lastError()
{
    static std::string text;
    return text;
}

const SQChar* setError(const char* text)
{
    try {
        lastError() = text;
    } catch (...) {
        return "out of memory";
    }
    return lastError().c_str();
}

using Clock = std::chrono::steady_clock;

struct Deadline {
    Clock::time_point end;
    bool passed = false;
};

int checkDeadline(pcre2_callout_block*, void* data)
{
    auto* d = static_cast<Deadline*>(data);
    if (Clock::now() < d->end)
        return 0;
    d->passed = true;
    return PCRE2_ERROR_CALLOUT;
}

// One compile context, match context and JIT stack per thread, made on first use.
struct Matcher {
    pcre2_compile_context* compile = nullptr;
    pcre2_match_context* match = nullptr;
    pcre2_jit_stack* jitStack = nullptr;
    Deadline deadline;

    Matcher()
    {
        compile = pcre2_compile_context_create(nullptr);
        match = pcre2_match_context_create(nullptr);
        jitStack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
        if (compile)
            pcre2_set_newline(compile, PCRE2_NEWLINE_ANYCRLF);
        if (match) {
            pcre2_set_match_limit(match, kMatchLimit);
            pcre2_set_depth_limit(match, kMatchLimit);
            pcre2_set_heap_limit(match, kHeapLimitKib);
            pcre2_set_callout(match, checkDeadline, &deadline);
            if (jitStack)
                pcre2_jit_stack_assign(match, nullptr, jitStack);
        }
    }
    ~Matcher()
    {
        pcre2_jit_stack_free(jitStack);
        pcre2_match_context_free(match);
        pcre2_compile_context_free(compile);
    }
    bool ok() const { return compile && match; }
};

Matcher& matcher()
{
    thread_local Matcher m;
    return m;
}

// Compiles text (already carrying the start callout); error text in *error.
CodePtr compileCode(const std::string& text, uint32_t extraOptions, std::string* error)
{
    int code = 0;
    PCRE2_SIZE offset = 0;
    CodePtr re(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), kCompileOptions | extraOptions,
        &code, &offset, matcher().compile));
    if (!re) {
        if (error) {
            PCRE2_UCHAR buffer[256];
            if (pcre2_get_error_message(code, buffer, sizeof(buffer)) < 0)
                *error = "invalid pattern";
            else
                *error = reinterpret_cast<const char*>(buffer);
        }
        return nullptr;
    }
    // Without JIT (unsupported platform, pattern too large for it) the interpreter runs.
    pcre2_jit_compile(re.get(), PCRE2_JIT_COMPLETE);
    return re;
}

} // namespace

struct SQRex {
    std::string pattern;
    CodePtr search;  // the pattern, for searches
    CodePtr whole;   // the pattern anchored at both ends, for whole-text matches
    bool wholeTried = false;
    MatchDataPtr data;
    SQInteger subexpCount = 1;
    // Results of the last successful search: begin (NULL when the group took no
    // part) and length.
    std::vector<SQRexMatch> matches;
    // Why the last match or search was abandoned; NULL when it ran to its end.
    const char* matchError = nullptr;
};

namespace {

// The code for a whole-text match: the pattern as a group followed by the end of
// the text, anchored at the start. When that form does not compile (a pattern that
// ends inside a quoted sequence), the search code runs with anchoring options.
const pcre2_code* wholeCode(SQRex* exp, uint32_t* options)
{
    if (!exp->wholeTried) {
        exp->wholeTried = true;
        std::string text = kStartCallout;
        text += "(?:";
        text += exp->pattern;
        text += ")\\z";
        exp->whole = compileCode(text, PCRE2_ANCHORED, nullptr);
    }
    if (exp->whole) {
        *options = 0;
        return exp->whole.get();
    }
    *options = PCRE2_ANCHORED | PCRE2_ENDANCHORED;
    return exp->search.get();
}

// Runs one match over [begin, end); the match count (> 0) or 0 when nothing
// matched or the match was abandoned (exp->matchError says which).
int runMatch(SQRex* exp, const pcre2_code* code, uint32_t options, const SQChar* begin, const SQChar* end)
{
    Matcher& m = matcher();
    exp->matchError = nullptr;
    if (!m.ok() || !exp->data) {
        exp->matchError = kTooBig;
        return 0;
    }
    m.deadline.end = Clock::now() + kTimeLimit;
    m.deadline.passed = false;
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(begin), (PCRE2_SIZE)(end - begin), 0, options,
        exp->data.get(), m.match);
    if (rc > 0)
        return rc;
    switch (rc) {
    case PCRE2_ERROR_NOMATCH:
    case PCRE2_ERROR_PARTIAL:
        break;
    case PCRE2_ERROR_CALLOUT:
        exp->matchError = m.deadline.passed ? kTooLong : kTooComplex;
        break;
    case PCRE2_ERROR_MATCHLIMIT:
    case PCRE2_ERROR_DEPTHLIMIT:
        exp->matchError = kTooComplex;
        break;
    default: // heap or JIT stack limit, no memory, anything else
        exp->matchError = kTooBig;
        break;
    }
    return 0;
}

} // namespace

extern "C" {

SQRex* sqstd_rex_compile(const SQChar* pattern, const SQChar** error)
{
    const SQChar* err = nullptr;
    if (!pattern) {
        err = setError("invalid pattern");
    } else {
        try {
            auto exp = std::make_unique<SQRex>();
            exp->pattern = pattern;
            std::string text;
            if (!matcher().ok())
                throw std::bad_alloc();
            exp->search = compileCode(kStartCallout + exp->pattern, 0, &text);
            if (exp->search) {
                exp->data.reset(pcre2_match_data_create_from_pattern(exp->search.get(), nullptr));
                if (!exp->data)
                    throw std::bad_alloc();
                uint32_t groups = 0;
                pcre2_pattern_info(exp->search.get(), PCRE2_INFO_CAPTURECOUNT, &groups);
                exp->subexpCount = (SQInteger)groups + 1;
                return exp.release();
            }
            err = setError(text.c_str());
        } catch (const std::bad_alloc&) {
            err = setError("out of memory");
        } catch (...) {
            err = setError("invalid pattern");
        }
    }
    if (error)
        *error = err;
    return nullptr;
}

void sqstd_rex_free(SQRex* exp)
{
    delete exp;
}

SQBool sqstd_rex_match(SQRex* exp, const SQChar* text)
{
    if (!exp || !text)
        return SQFalse;
    uint32_t options = 0;
    const pcre2_code* code = nullptr;
    try {
        code = wholeCode(exp, &options);
    } catch (...) {
        exp->matchError = kTooBig;
        return SQFalse;
    }
    return runMatch(exp, code, options, text, text + strlen(text)) > 0 ? SQTrue : SQFalse;
}

SQBool sqstd_rex_searchrange(SQRex* exp, const SQChar* text_begin, const SQChar* text_end, const SQChar** out_begin,
    const SQChar** out_end)
{
    if (!exp || !text_begin || !text_end || text_end < text_begin)
        return SQFalse;
    const int rc = runMatch(exp, exp->search.get(), 0, text_begin, text_end);
    if (rc <= 0)
        return SQFalse;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(exp->data.get());
    const size_t count = (size_t)exp->subexpCount;
    try {
        std::vector<SQRexMatch> results(count);
        for (size_t i = 0; i < count; ++i) {
            // Groups past the match count, and unset ones, took no part.
            if (i < (size_t)rc && ov[2 * i] != PCRE2_UNSET) {
                results[i].begin = text_begin + ov[2 * i];
                results[i].len = (SQInteger)(ov[2 * i + 1] - ov[2 * i]);
            } else {
                results[i].begin = nullptr;
                results[i].len = -1;
            }
        }
        exp->matches.swap(results);
    } catch (...) {
        exp->matchError = kTooBig;
        return SQFalse;
    }
    if (out_begin)
        *out_begin = text_begin + ov[0];
    if (out_end)
        *out_end = text_begin + ov[1];
    return SQTrue;
}

SQBool sqstd_rex_search(SQRex* exp, const SQChar* text, const SQChar** out_begin, const SQChar** out_end)
{
    if (!text)
        return SQFalse;
    return sqstd_rex_searchrange(exp, text, text + strlen(text), out_begin, out_end);
}

SQInteger sqstd_rex_getsubexpcount(SQRex* exp)
{
    return exp ? exp->subexpCount : 0;
}

SQBool sqstd_rex_getsubexp(SQRex* exp, SQInteger n, SQRexMatch* subexp)
{
    if (!exp || !subexp || n < 0 || n >= (SQInteger)exp->matches.size())
        return SQFalse;
    *subexp = exp->matches[(size_t)n];
    return SQTrue;
}

const SQChar* sqstd_rex_getmatcherror(SQRex* exp)
{
    return exp ? exp->matchError : nullptr;
}

} // extern "C"
