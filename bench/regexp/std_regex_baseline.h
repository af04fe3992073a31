// The std::regex matcher of the string library before PCRE2 (baseline for
// regexp_bench); the calls of the sqstd_rex_* interface that the bench uses.
#pragma once
#include <sqstdstring.h>

struct StdRex;

namespace stdregex_baseline {
StdRex* stdregex_compile(const SQChar* pattern, const SQChar** error);
void stdregex_free(StdRex* exp);
SQBool stdregex_match(StdRex* exp, const SQChar* text);
SQBool stdregex_searchrange(StdRex* exp, const SQChar* text_begin, const SQChar* text_end, const SQChar** out_begin,
    const SQChar** out_end);
SQBool stdregex_search(StdRex* exp, const SQChar* text, const SQChar** out_begin, const SQChar** out_end);
} // namespace stdregex_baseline
