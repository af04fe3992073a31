// The regular-expression matcher the string library used before PCRE2, kept as
// the baseline of regexp_bench: std::regex (ECMAScript), run on a thread with a
// stack sized for the text and pattern, or its non-recursive mode for texts too
// long for any stack.
#include "std_regex_baseline.h"

#include <cstring>

#include <pthread.h>

#include <memory>
#include <new>
#include <regex>
#include <string>
#include <vector>

struct StdRex {
    // The ECMAScript matcher. It backtracks recursively: its stack use grows with
    // the text and the pattern, so long texts are matched on a thread of their own.
    std::regex re;
    // For texts too long even for that: the non-recursive matcher (no back-references,
    // and it may prefer a longer alternative than ECMAScript would). Compiled on first use.
    std::unique_ptr<std::regex> flat;
    bool flatUnavailable = false;
    std::string pattern;
    SQInteger subexpCount = 1;
    // Results of the last successful search: begin (NULL when the group took no
    // part) and length.
    std::vector<SQRexMatch> matches;
};

namespace {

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

// Stack the recursive matcher may need: a generous bound per character of text
// and NFA state (estimated from the pattern length).
constexpr size_t kStackPerStatePerChar = 256;
constexpr size_t kInlineStack = 256 * 1024;       // used on the caller's stack
constexpr size_t kMaxThreadStack = 512u << 20;    // largest stack given to a matcher thread
constexpr size_t kThreadStackBase = 1u << 20;

template <typename F>
struct MatcherThread {
    F* fn;
    bool result = false;
    static void* run(void* self)
    {
        auto* call = static_cast<MatcherThread*>(self);
        try {
            call->result = (*call->fn)(false);
        } catch (...) {
            call->result = false;
        }
        return nullptr;
    }
};

const std::regex* flatMatcher(StdRex* exp)
{
    if (!exp->flat && !exp->flatUnavailable) {
        try {
            exp->flat = std::make_unique<std::regex>(exp->pattern, std::regex::ECMAScript | std::regex_constants::__polynomial);
        } catch (...) {
            exp->flatUnavailable = true; // back-references
        }
    }
    return exp->flat.get();
}

// Runs fn(useFlat), which may throw, where it cannot exhaust a stack; false on any
// failure. fn(false) uses the recursive matcher, fn(true) the non-recursive one.
template <typename F>
bool runMatcher(StdRex* exp, size_t textLen, F fn)
{
    const size_t perChar = kStackPerStatePerChar * (exp->pattern.size() + 4);
    const size_t need = textLen * perChar;
    if (need <= kInlineStack) {
        try {
            return fn(false);
        } catch (...) {
            return false;
        }
    }
    if (textLen < (kMaxThreadStack - kThreadStackBase) / perChar) {
        MatcherThread<F> call{&fn};
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) == 0) {
            bool ok = pthread_attr_setstacksize(&attr, kThreadStackBase + need) == 0;
            pthread_t thread;
            ok = ok && pthread_create(&thread, &attr, &MatcherThread<F>::run, &call) == 0;
            pthread_attr_destroy(&attr);
            if (ok) {
                pthread_join(thread, nullptr);
                return call.result;
            }
        }
    }
    // Too long for any stack we hand out: the non-recursive matcher, or no match.
    if (!flatMatcher(exp))
        return false;
    try {
        return fn(true);
    } catch (...) {
        return false;
    }
}

} // namespace

namespace stdregex_baseline {

StdRex* stdregex_compile(const SQChar* pattern, const SQChar** error)
{
    const SQChar* err = nullptr;
    if (!pattern) {
        err = setError("invalid pattern");
    } else {
        try {
            auto* exp = new StdRex();
            try {
                exp->pattern = pattern;
                exp->re.assign(pattern, std::regex::ECMAScript);
                exp->subexpCount = (SQInteger)exp->re.mark_count() + 1;
                return exp;
            } catch (...) {
                delete exp;
                throw;
            }
        } catch (const std::regex_error& e) {
            err = setError(e.what());
        } catch (const std::bad_alloc&) {
            err = setError("out of memory");
        } catch (const std::exception& e) {
            err = setError(e.what());
        } catch (...) {
            err = setError("invalid pattern");
        }
    }
    if (error)
        *error = err;
    return nullptr;
}

void stdregex_free(StdRex* exp)
{
    delete exp;
}

SQBool stdregex_match(StdRex* exp, const SQChar* text)
{
    if (!exp || !text)
        return SQFalse;
    const size_t len = strlen(text);
    return runMatcher(exp, len, [&](bool flat) { return std::regex_match(text, text + len, flat ? *exp->flat : exp->re); })
        ? SQTrue
        : SQFalse;
}

SQBool stdregex_searchrange(StdRex* exp, const SQChar* text_begin, const SQChar* text_end, const SQChar** out_begin,
    const SQChar** out_end)
{
    if (!exp || !text_begin || !text_end || text_end < text_begin)
        return SQFalse;
    std::cmatch m;
    const size_t len = (size_t)(text_end - text_begin);
    if (!runMatcher(exp, len, [&](bool flat) { return std::regex_search(text_begin, text_end, m, flat ? *exp->flat : exp->re); }))
        return SQFalse;
    try {
        std::vector<SQRexMatch> results(m.size());
        for (size_t i = 0; i < m.size(); ++i) {
            if (m[i].matched) {
                results[i].begin = m[i].first;
                results[i].len = (SQInteger)(m[i].second - m[i].first);
            } else {
                results[i].begin = nullptr;
                results[i].len = -1;
            }
        }
        exp->matches.swap(results);
    } catch (...) {
        return SQFalse;
    }
    if (out_begin)
        *out_begin = m[0].first;
    if (out_end)
        *out_end = m[0].second;
    return SQTrue;
}

SQBool stdregex_search(StdRex* exp, const SQChar* text, const SQChar** out_begin, const SQChar** out_end)
{
    if (!text)
        return SQFalse;
    return stdregex_searchrange(exp, text, text + strlen(text), out_begin, out_end);
}

} // namespace stdregex_baseline
