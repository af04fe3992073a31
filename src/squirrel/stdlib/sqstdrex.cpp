// The library's regular-expression interface on ECMAScript regular expressions
// (std::regex). No C++ exception leaves these functions.
#include <sqstdstring.h>

#include <pthread.h>

#include <new>
#include <regex>
#include <string>
#include <vector>

struct SQRex {
    std::regex re;
    // Patterns with back-references need the recursive matcher, whose stack use
    // grows with the text; every other pattern uses the non-recursive one.
    bool recursive = false;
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

// The recursive matcher runs on the calling thread only for short texts; longer
// ones get a thread with a stack sized for them, and texts beyond kMaxRecursiveText
// do not match at all rather than risk the stack.
constexpr size_t kInlineRecursiveText = 1000;
constexpr size_t kMaxRecursiveText = 128 * 1024;
constexpr size_t kStackPerChar = 4096;

template <typename F>
struct DeepCall {
    F* fn;
    bool result = false;
    static void* run(void* self)
    {
        auto* call = static_cast<DeepCall*>(self);
        try {
            call->result = (*call->fn)();
        } catch (...) {
            call->result = false;
        }
        return nullptr;
    }
};

// Runs fn() (which may throw) and gives its result, false on any failure.
template <typename F>
bool runMatcher(const SQRex* exp, size_t textLen, F fn)
{
    if (!exp->recursive || textLen <= kInlineRecursiveText) {
        try {
            return fn();
        } catch (...) {
            return false;
        }
    }
    if (textLen > kMaxRecursiveText)
        return false;
    DeepCall<F> call{&fn};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    bool ok = pthread_attr_setstacksize(&attr, 1024 * 1024 + textLen * kStackPerChar) == 0;
    pthread_t thread;
    ok = ok && pthread_create(&thread, &attr, &DeepCall<F>::run, &call) == 0;
    pthread_attr_destroy(&attr);
    if (!ok)
        return false;
    pthread_join(thread, nullptr);
    return call.result;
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
            auto* exp = new SQRex();
            try {
                try {
                    exp->re.assign(pattern, std::regex::ECMAScript | std::regex_constants::__polynomial);
                } catch (const std::regex_error& e) {
                    // The non-recursive matcher refuses back-references only.
                    if (e.code() != std::regex_constants::error_complexity)
                        throw;
                    exp->re.assign(pattern, std::regex::ECMAScript);
                    exp->recursive = true;
                }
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

void sqstd_rex_free(SQRex* exp)
{
    delete exp;
}

SQBool sqstd_rex_match(SQRex* exp, const SQChar* text)
{
    if (!exp || !text)
        return SQFalse;
    const size_t len = strlen(text);
    return runMatcher(exp, len, [&] { return std::regex_match(text, text + len, exp->re); }) ? SQTrue : SQFalse;
}

SQBool sqstd_rex_searchrange(SQRex* exp, const SQChar* text_begin, const SQChar* text_end, const SQChar** out_begin,
    const SQChar** out_end)
{
    if (!exp || !text_begin || !text_end || text_end < text_begin)
        return SQFalse;
    std::cmatch m;
    const size_t len = (size_t)(text_end - text_begin);
    if (!runMatcher(exp, len, [&] { return std::regex_search(text_begin, text_end, m, exp->re); }))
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

} // extern "C"
