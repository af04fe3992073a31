// The regexp matcher over a 1 MiB subject: PCRE2 (the string library's matcher)
// beside the std::regex matcher it replaced. Each case is a search or a
// whole-text match (or, on a short text, many of them with one compiled regexp,
// where the cost of each call shows); each side's time is the median over the rounds. Cases the
// old matcher cannot finish in reasonable time (runaway backtracking) run on the
// new matcher only and show the time it takes to give up with its error.
//
//   regexp_bench [rounds=7] [pcre2|std]
// Pin it for stable figures: taskset -c 2 build/bench/regexp/regexp_bench
#include <sqstdstring.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "std_regex_baseline.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Case {
    const char* name;
    const char* pattern;
    const std::string* subject;
    bool whole;
    bool oldToo; // the std::regex matcher finishes it
    int calls = 1; // matches or searches with the one compiled regexp
};

// 1 MiB of words and numbers, ending in the needle the searches look for.
std::string wordsText()
{
    static const char* const words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
    std::string s;
    unsigned n = 0;
    while (s.size() < (1u << 20) - 64) {
        s += words[n % 8];
        s += (n % 5 == 0) ? " 12 " : " ";
        ++n;
    }
    s += "needle 2026-12-14 walking";
    s.resize(1u << 20, ' ');
    return s;
}

struct Result {
    bool found = false;
    long end = -1;
    const char* error = nullptr;
};

// One matcher's calls.
struct Engine {
    void* (*compile)(const SQChar*, const SQChar**);
    void (*free)(void*);
    SQBool (*match)(void*, const SQChar*);
    SQBool (*search)(void*, const SQChar*, const SQChar**, const SQChar**);
    const SQChar* (*error)(void*);
};

const Engine kPcre2{
    [](const SQChar* p, const SQChar** e) -> void* { return sqstd_rex_compile(p, e); },
    [](void* r) { sqstd_rex_free(static_cast<SQRex*>(r)); },
    [](void* r, const SQChar* t) { return sqstd_rex_match(static_cast<SQRex*>(r), t); },
    [](void* r, const SQChar* t, const SQChar** b, const SQChar** e) {
        return sqstd_rex_search(static_cast<SQRex*>(r), t, b, e);
    },
    [](void* r) { return sqstd_rex_getmatcherror(static_cast<SQRex*>(r)); },
};

const Engine kStdRegex{
    [](const SQChar* p, const SQChar** e) -> void* { return stdregex_baseline::stdregex_compile(p, e); },
    [](void* r) { stdregex_baseline::stdregex_free(static_cast<StdRex*>(r)); },
    [](void* r, const SQChar* t) { return stdregex_baseline::stdregex_match(static_cast<StdRex*>(r), t); },
    [](void* r, const SQChar* t, const SQChar** b, const SQChar** e) {
        return stdregex_baseline::stdregex_search(static_cast<StdRex*>(r), t, b, e);
    },
    [](void*) -> const SQChar* { return nullptr; },
};

Result run(const Engine& engine, const Case& c)
{
    const SQChar* error = nullptr;
    void* rex = engine.compile(c.pattern, &error);
    Result r;
    if (!rex) {
        r.error = error;
        return r;
    }
    const SQChar *b = nullptr, *e = nullptr;
    for (int i = 0; i < c.calls; ++i)
        r.found = c.whole ? engine.match(rex, c.subject->c_str()) : engine.search(rex, c.subject->c_str(), &b, &e);
    if (r.found && !c.whole)
        r.end = e - c.subject->c_str();
    r.error = engine.error(rex);
    engine.free(rex);
    return r;
}

template <typename F>
double medianMs(int rounds, F run, Result* last)
{
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        *last = run();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = std::clamp(argc > 1 ? std::atoi(argv[1]) : 7, 1, 101);
    const char* only = argc > 2 ? argv[2] : nullptr;
    const bool doNew = !only || !strcmp(only, "pcre2");
    const bool doOld = !only || !strcmp(only, "std");

    const std::string words = wordsText();
    const std::string as(1u << 20, 'a');
    const std::string asc = as + "c!";
    const std::string address = "to: someone@example.com";
    const std::string letters = [] {
        std::string s;
        while (s.size() < (1u << 20))
            s += "abcdefghij klmnopqrstu vwxyz ";
        s.resize(1u << 20);
        return s;
    }();

    // Blocks that each cost many steps, at every start position: the time limit ends it.
    std::string blocks;
    while (blocks.size() < (1u << 20))
        blocks += std::string(22, 'a') + "c";

    const Case cases[] = {
        {"literal search", "needle", &words, false, true},
        {"class search", "\\d{4}-\\d\\d-\\d\\d", &words, false, true},
        {"alternation search", "needle|haystack|straw", &words, false, true},
        {"word-boundary search", "\\b[a-z]+ing\\b", &words, false, true},
        {"capture search", "(\\w+) (\\d+)-(\\d+)", &words, false, true},
        {"no-match search", "x[0-9]y", &words, false, true},
        {"whole match [a-z ]*", "[a-z ]*", &letters, true, true},
        {"whole match (a|b)*", "(a|b)*", &as, true, true},
        {"search .*", ".*", &words, false, true},
        {"100k short searches", "(\\w+)@(\\w+)\\.com", &address, false, true, 100000},
        {"100k short whole matches", "to: (\\w+)@(\\w+)\\.com", &address, true, true, 100000},
        {"runaway (a|aa)*c whole", "(a|aa)*c", &asc, true, false},
        {"runaway (a|aa)*c\\d search", "(a|aa)*c\\d", &asc, false, false},
        {"runaway blocks search", "(a|aa)*c\\d", &blocks, false, false},
    };

    std::printf("regexp_bench: 1 MiB subjects (or 100k calls on a short one), median of %d rounds, milliseconds\n", rounds);
    std::printf("%-28s %12s %12s  %s\n", "case", "std::regex", "pcre2", "pcre2 result");
    for (const Case& c : cases) {
        Result rn, ro;
        const double tn = doNew ? medianMs(rounds, [&] { return run(kPcre2, c); }, &rn) : -1;
        const double to = doOld && c.oldToo ? medianMs(rounds, [&] { return run(kStdRegex, c); }, &ro) : -1;
        char oldText[32] = "-";
        if (to >= 0)
            std::snprintf(oldText, sizeof(oldText), "%.3f", to);
        char newText[32] = "-";
        if (tn >= 0)
            std::snprintf(newText, sizeof(newText), "%.3f", tn);
        std::printf("%-28s %12s %12s  %s", c.name, oldText, newText,
            rn.error ? rn.error : (rn.found ? "match" : "no match"));
        if (rn.end >= 0)
            std::printf(" (end %ld)", rn.end);
        if (to >= 0 && doNew && !rn.error && (ro.found != rn.found || ro.end != rn.end))
            std::printf("  [std::regex differs: %s end %ld]", ro.found ? "match" : "no match", ro.end);
        std::printf("\n");
    }
    return 0;
}
