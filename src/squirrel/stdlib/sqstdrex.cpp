// The library's regular-expression interface on ECMAScript regular expressions
// (std::regex). No C++ exception leaves these functions.
#include <sqstdstring.h>

#include <new>
#include <regex>
#include <string>
#include <vector>

struct SQRex {
    std::regex re;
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

void sqstd_rex_free(SQRex* exp)
{
    delete exp;
}

SQBool sqstd_rex_match(SQRex* exp, const SQChar* text)
{
    if (!exp || !text)
        return SQFalse;
    try {
        return std::regex_match(text, text + strlen(text), exp->re) ? SQTrue : SQFalse;
    } catch (...) {
        return SQFalse;
    }
}

SQBool sqstd_rex_searchrange(SQRex* exp, const SQChar* text_begin, const SQChar* text_end, const SQChar** out_begin,
    const SQChar** out_end)
{
    if (!exp || !text_begin || !text_end || text_end < text_begin)
        return SQFalse;
    try {
        std::cmatch m;
        if (!std::regex_search(text_begin, text_end, m, exp->re))
            return SQFalse;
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
        if (out_begin)
            *out_begin = m[0].first;
        if (out_end)
            *out_end = m[0].second;
        return SQTrue;
    } catch (...) {
        return SQFalse;
    }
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
