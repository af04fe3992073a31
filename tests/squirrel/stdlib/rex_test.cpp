// The regular-expression interface on ECMAScript patterns, without a VM.
#include <sqstdstring.h>

#include "../../support/thread_cpu_time.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct RexDeleter {
    void operator()(SQRex* r) const { sqstd_rex_free(r); }
};
using RexPtr = std::unique_ptr<SQRex, RexDeleter>;

RexPtr compile(const char* pattern)
{
    const SQChar* error = nullptr;
    RexPtr rex(sqstd_rex_compile(pattern, &error));
    EXPECT_TRUE(rex) << pattern << ": " << (error ? error : "");
    return rex;
}

struct MatchCase {
    const char* pattern;
    const char* subject;
    bool whole;         // sqstd_rex_match
    int begin, end;     // first search result, -1 when none
};

const MatchCase kMatchCases[] = {
    {"abc", "abc", true, 0, 3},
    {"abc", "abcd", false, 0, 3},
    {"abc", "xabc", false, 1, 4},
    {"a.c", "axc", true, 0, 3},
    {"a.c", "ac", false, -1, -1},
    {"ab*c", "ac", true, 0, 2},
    {"ab+c", "ac", false, -1, -1},
    {"ab?c", "abbc", false, -1, -1},
    {"a{3}", "aaa", true, 0, 3},
    {"a{2,3}", "aaaa", false, 0, 3},
    {"a{2,}", "aaaaa", true, 0, 5},
    {"[abc]+", "cabbage", false, 0, 5},
    {"[^0-9]+", "ab1", false, 0, 2},
    {"\\d+", "abc 123 def", false, 4, 7},
    {"\\w+", "under_score9", true, 0, 12},
    {"\\s*x\\s*", "  x  ", true, 0, 5},
    {"cat|dog", "hotdog", false, 3, 6},
    {"(ab)+", "ababab", true, 0, 6},
    {"(?:ab)+c", "xababc", false, 1, 6},
    {"^abc$", "abc", true, 0, 3},
    {"^b", "ab", false, -1, -1},
    {"a\\.b", "axb", false, -1, -1},
    {"\\bis\\b", "this is it", false, 5, 7},
    {"\\Bis", "this is it", false, 2, 4},
    {"a*", "bbb", false, 0, 0},
    {"$", "end", false, 3, 3},
    {".", "", false, -1, -1},
    {"(a)(?=b)", "aab", false, 1, 2},
    {"[\\d\\s]+", "1 2 3", true, 0, 5},
    {"colou?r", "color", true, 0, 5},
    {"\\u0041", "A", true, 0, 1},
    {"(\\w)\\1", "abccd", false, 2, 4},
    // ECMAScript priorities: the first alternative that matches wins, lazy stays lazy.
    {"[ab]|a*?.+?.+", "bcaac", true, 0, 1},
    {".{1,2}(c+c+)*", "acc", true, 0, 2},
    // ECMAScript details: a brace that starts no quantifier is a literal, "$" is
    // only the very end, "." stops at line breaks, "[^]" is any character and "[]"
    // none, a back-reference to a group that took no part matches the empty text.
    {"a{2", "a{2", true, 0, 3},
    {"a$", "a\n", false, -1, -1},
    {"a.b", "a\rb", false, -1, -1},
    {"a[^]b", "a\nb", true, 0, 3},
    {"a[]", "a", false, -1, -1},
    {"\\1(a)", "a", true, 0, 1},
    {"(?:(x)|y)\\1z", "yz", true, 0, 2},
    {"\\x41\\u0042", "AB", true, 0, 2},
    // The matcher's checkpoints go between items: quoted sequences, comments,
    // look-behinds, named and called groups keep their meaning.
    {"\\Qa+\\E+", "a+++", true, 0, 4},
    {"(?x) a + # comment", "aaa", true, 0, 3},
    {"a(?#note)*b", "aaab", true, 0, 4},
    {"(?<=a{2})b", "aab", false, 2, 3},
    {"(?<n>b)\\k<n>+", "abbb", false, 1, 4},
    {"(a|b(?1))c", "bbac", true, 0, 4},
    {"(?:a+|b)*?c", "abac", true, 0, 4},
    {"(\\w+)\\s(?:\\1\\s?){2}", "go go go", true, 0, 8},
};

} // namespace

TEST(SqstdRex, MatchAndSearchTable)
{
    for (const auto& c : kMatchCases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.subject);
        RexPtr rex = compile(c.pattern);
        ASSERT_TRUE(rex);
        EXPECT_EQ(sqstd_rex_match(rex.get(), c.subject), c.whole ? SQTrue : SQFalse);
        const SQChar* b = nullptr;
        const SQChar* e = nullptr;
        SQBool found = sqstd_rex_search(rex.get(), c.subject, &b, &e);
        if (c.begin < 0) {
            EXPECT_EQ(found, SQFalse);
        } else {
            ASSERT_EQ(found, SQTrue);
            EXPECT_EQ(b - c.subject, c.begin);
            EXPECT_EQ(e - c.subject, c.end);
        }
    }
}

TEST(SqstdRex, FailedCompilesGiveTheLibraryText)
{
    for (const char* bad : {"(unclosed", "[z-a]", "a**", "*a", "a)", "[abc", "a{3,1}", "\\", "(?<x", "+a"}) {
        SCOPED_TRACE(bad);
        const SQChar* error = nullptr;
        SQRex* rex = sqstd_rex_compile(bad, &error);
        EXPECT_EQ(rex, nullptr);
        ASSERT_NE(error, nullptr);
        EXPECT_GT(strlen(error), 0u);
        sqstd_rex_free(rex);
    }
    // A null error pointer is allowed.
    EXPECT_EQ(sqstd_rex_compile("(", nullptr), nullptr);
}

TEST(SqstdRex, SubexpressionsOfTheLastSearch)
{
    RexPtr rex = compile("(\\d+)-(\\d+)|(x)");
    ASSERT_TRUE(rex);
    EXPECT_EQ(sqstd_rex_getsubexpcount(rex.get()), 4);
    SQRexMatch m;
    EXPECT_EQ(sqstd_rex_getsubexp(rex.get(), 0, &m), SQFalse); // nothing searched yet
    const char* text = "range 10-20 done";
    const SQChar *b, *e;
    ASSERT_EQ(sqstd_rex_search(rex.get(), text, &b, &e), SQTrue);
    ASSERT_EQ(sqstd_rex_getsubexp(rex.get(), 0, &m), SQTrue);
    EXPECT_EQ(m.begin - text, 6);
    EXPECT_EQ(m.len, 5);
    ASSERT_EQ(sqstd_rex_getsubexp(rex.get(), 2, &m), SQTrue);
    EXPECT_EQ(m.begin - text, 9);
    EXPECT_EQ(m.len, 2);
    ASSERT_EQ(sqstd_rex_getsubexp(rex.get(), 3, &m), SQTrue);
    EXPECT_EQ(m.begin, nullptr); // took no part
    EXPECT_EQ(m.len, -1);
    EXPECT_EQ(sqstd_rex_getsubexp(rex.get(), 4, &m), SQFalse);
    EXPECT_EQ(sqstd_rex_getsubexp(rex.get(), -1, &m), SQFalse);

    // A failed search keeps the previous results.
    ASSERT_EQ(sqstd_rex_search(rex.get(), "none", &b, &e), SQFalse);
    ASSERT_EQ(sqstd_rex_getsubexp(rex.get(), 1, &m), SQTrue);
    EXPECT_EQ(m.begin - text, 6);

    RexPtr plain = compile("abc");
    EXPECT_EQ(sqstd_rex_getsubexpcount(plain.get()), 1);
}

TEST(SqstdRex, SearchRangeTreatsItsBeginAsTheTextStart)
{
    RexPtr rex = compile("^\\w+");
    const char* text = "first word";
    const SQChar *b, *e;
    ASSERT_EQ(sqstd_rex_searchrange(rex.get(), text + 6, text + 10, &b, &e), SQTrue);
    EXPECT_EQ(b - text, 6);
    EXPECT_EQ(e - text, 10);
    // The range end bounds the search.
    RexPtr word = compile("word");
    EXPECT_EQ(sqstd_rex_searchrange(word.get(), text, text + 8, &b, &e), SQFalse);
    EXPECT_EQ(sqstd_rex_searchrange(word.get(), text + 5, text + 4, &b, &e), SQFalse);
    EXPECT_EQ(sqstd_rex_searchrange(nullptr, text, text + 4, &b, &e), SQFalse);
    EXPECT_EQ(sqstd_rex_match(nullptr, text), SQFalse);
}

TEST(SqstdRex, LongTextsNeverExhaustTheStack)
{
    const std::string text(300000, 'a');
    for (const char* pattern : {"a+", "(a|b)*c?", "((a|b)|c)*x?", "[a-z]+$", "(?:a(?=a))*"}) {
        SCOPED_TRACE(pattern);
        RexPtr rex = compile(pattern);
        const SQChar *b, *e;
        ASSERT_EQ(sqstd_rex_search(rex.get(), text.c_str(), &b, &e), SQTrue);
        EXPECT_EQ(b, text.c_str());
        EXPECT_GE(e - b, (std::ptrdiff_t)text.size() - 1);
    }
    RexPtr backref = compile("(a)\\1+");
    const std::string medium(50000, 'a');
    const SQChar *b, *e;
    ASSERT_EQ(sqstd_rex_search(backref.get(), medium.c_str(), &b, &e), SQTrue);
    EXPECT_EQ(e - b, (std::ptrdiff_t)medium.size());
    EXPECT_EQ(sqstd_rex_match(backref.get(), medium.c_str()), SQTrue);
    ASSERT_EQ(sqstd_rex_search(backref.get(), text.c_str(), &b, &e), SQTrue);
    EXPECT_EQ(e - b, (std::ptrdiff_t)text.size());
}

// A match whose thread waits for the processor far longer than it works is not
// abandoned: the bound is the thread's work, not the machine's load. The match
// runs at the lowest priority on one processor beside a thread that never
// yields, so it waits for most of its wall-clock time.
TEST(SqstdRex, ABusyMachineDoesNotAbandonAShortMatch)
{
    cpu_set_t here;
    CPU_ZERO(&here);
    ASSERT_EQ(sched_getaffinity(0, sizeof here, &here), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &here))
        ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);

    std::atomic<bool> done{false};
    std::thread busy([&] {
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        while (!done.load(std::memory_order_relaxed)) {
        }
    });
    const std::string text(80000, 'a');
    SQBool found = SQFalse;
    const SQChar* error = nullptr;
    double wallSeconds = 0;
    std::thread matching([&] {
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
        RexPtr rex = compile("(a|b)*c?");
        const SQChar *b, *e;
        const auto t0 = std::chrono::steady_clock::now();
        found = sqstd_rex_search(rex.get(), text.c_str(), &b, &e);
        wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        error = sqstd_rex_getmatcherror(rex.get());
    });
    matching.join();
    done = true;
    busy.join();
    EXPECT_EQ(found, SQTrue) << (error ? error : "") << " after " << wallSeconds << " s";
}

const std::string kTooManySteps =
    "the regular expression needs too many backtracking steps for this text (match abandoned)";
const std::string kTooLong = "the regular expression takes too long for this text (match abandoned after 0.5 s)";
// Far above the 0.5 s bound, far below what an unbounded match takes.
constexpr double kGenerousSeconds = 3.0;
using testsupport::threadCpuSeconds; // the bound counts the thread's own work

struct Runaway {
    const char* pattern;
    std::string subject;
    bool whole;
    const std::string& error; // the bound it hits
};

// Runs every case: no match, the error of its bound, within kGenerousSeconds.
void expectAbandoned(const std::vector<Runaway>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " over " + std::to_string(c.subject.size()));
        RexPtr rex = compile(c.pattern);
        const SQChar *b, *e;
        const double t0 = threadCpuSeconds();
        const SQBool found = c.whole ? sqstd_rex_match(rex.get(), c.subject.c_str())
                                     : sqstd_rex_search(rex.get(), c.subject.c_str(), &b, &e);
        const double seconds = threadCpuSeconds() - t0;
        EXPECT_EQ(found, SQFalse);
        const SQChar* error = sqstd_rex_getmatcherror(rex.get());
        EXPECT_EQ(error ? error : "(none)", c.error);
        EXPECT_LT(seconds, kGenerousSeconds);
        // A call that runs to its end clears the error.
        sqstd_rex_match(rex.get(), "x");
        EXPECT_EQ(sqstd_rex_getmatcherror(rex.get()), nullptr);
    }
}

// Subjects that exhaust a recursive matcher's stack match; patterns with runaway
// backtracking end with the error of the bound they hit instead of running on:
// the step bound ends a runaway at one start position long before the time
// bound would, the time bound ends one that spreads over all of them. The error
// is cleared by the next call that runs to its end.
TEST(SqstdRex, RunawayMatchesEndWithAnError)
{
    const SQChar *b, *e;
    RexPtr any = compile(".*");
    const std::string x50k(50000, 'x');
    ASSERT_EQ(sqstd_rex_search(any.get(), x50k.c_str(), &b, &e), SQTrue);
    EXPECT_EQ(e - b, 50000);
    RexPtr ab = compile("(a|b)*");
    EXPECT_EQ(sqstd_rex_match(ab.get(), std::string(20000, 'a').c_str()), SQTrue);
    EXPECT_EQ(sqstd_rex_getmatcherror(ab.get()), nullptr);

    const std::string mib(1u << 20, 'a');
    // Blocks that each cost a fair number of steps, at every start position.
    std::string blocks;
    while (blocks.size() < mib.size())
        blocks += std::string(22, 'a') + "c";
    expectAbandoned({
        {"(a|aa)*c", std::string(60, 'a') + "c!", true, kTooManySteps},
        {"(a|aa)*c", mib + "c!", true, kTooManySteps},
        {"(a|aa)*c\\d", mib + "c", false, kTooManySteps},
        {"(x+x+)+y", "y" + std::string(1u << 20, 'x'), false, kTooManySteps},
        {"(a|aa)*c\\d", blocks, false, kTooLong},
    });
    // Without the character the pattern needs, the matcher knows at once: no error.
    RexPtr needsC = compile("(a|aa)*c");
    EXPECT_EQ(sqstd_rex_match(needsC.get(), std::string(60, 'a').c_str()), SQFalse);
    EXPECT_EQ(sqstd_rex_getmatcherror(needsC.get()), nullptr);
}

// Patterns where one step costs a pass over the text (a back-reference, a
// look-ahead, a repeat that gives nothing back), at a single start position:
// few steps, but their time grows with the square of the text. The time bound
// still ends each.
TEST(SqstdRex, OneStartPositionIsBoundedInTime)
{
    const std::string a(256 * 1024, 'a');
    std::string ab;
    while (ab.size() < a.size())
        ab += "ab";
    expectAbandoned({
        {"^(.*)\\1$", a + "b", true, kTooLong},
        {"^(?:(?=[^z]*$)a)*$", a, true, kTooLong},
        {"^.*[a-y]*x", "x" + a, false, kTooLong},
        {"^(?:[a-y]*x|a)*$", a, true, kTooLong},
        {"^(?:(?>[a-y]*)x|a)*$", a, true, kTooLong},
        {"^(?:(?:ab)*+c|ab)*$", ab, true, kTooLong},
        {"^(?:(a)\\1*+b|a)*$", a, true, kTooLong},
    });
}
