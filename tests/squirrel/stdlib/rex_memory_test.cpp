// Memory running out in the regular expressions, beside our own bounds: memory
// that runs out is the VM's "not enough memory" wherever it runs out, while a
// match that outgrows our 64 MiB of interpreter frames or JIT stack keeps the
// text of that bound (a limit, not a shortage). The regexp class raises these
// texts to scripts as they are.
#include <sqstdstring.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "../../support/failing_allocations.h"
#include "address_space.h"
#include "jit_only_text.h"
#include "squirrel/stdlib/sqstdinternal.h"

namespace {

namespace fa = failing_allocations;

const std::string kNoMemory = "not enough memory";
const std::string kTooBig = "the regular expression needs too much memory for this text (match abandoned)";
const std::string kSucceeded = "(succeeded)";

enum class Act { Compile, Search, Match };

// The clock of the JIT retries, moved by the test instead of waited for.
constexpr int64_t kMs = 1'000'000; // in its nanoseconds
int64_t g_now = 0;
int64_t testNow() { return g_now; }
struct TestClock {
    TestClock() { sqstd::setRexRetryClock(testNow); }
    ~TestClock() { sqstd::setRexRetryClock(nullptr); }
};

struct ShortageCase {
    const char* where;
    Act act;
    std::string pattern; // compiled with memory to spare unless the act compiles it
    std::string subject; // for a compile, searched with the regexp it made
    bool firstInThread;  // the act is its thread's first use of a regular expression
    const std::string& enough; // how the act ends when no allocation fails
};

struct RexDeleter {
    void operator()(SQRex* r) const { sqstd_rex_free(r); }
};
using RexPtr = std::unique_ptr<SQRex, RexDeleter>;

// Searches or matches subject with rex; what that ended with.
const char* use(Act act, SQRex* rex, const std::string& subject)
{
    const SQChar *b, *e;
    if (act == Act::Search ? sqstd_rex_search(rex, subject.c_str(), &b, &e) : sqstd_rex_match(rex, subject.c_str()))
        return kSucceeded.c_str();
    const SQChar* error = sqstd_rex_getmatcherror(rex);
    return error ? error : "(no match)";
}

// Compiles the pattern (into *made), or searches or matches with rex; what that
// ended with. Allocates nothing of its own: the chosen allocation is the act's.
const char* perform(const ShortageCase& c, SQRex* rex, RexPtr* made)
{
    if (c.act != Act::Compile)
        return use(c.act, rex, c.subject);
    const SQChar* error = nullptr;
    made->reset(sqstd_rex_compile(c.pattern.c_str(), &error));
    return *made ? kSucceeded.c_str() : error;
}

// How memory runs out for one run of an act: the k-th way of a series, from the
// shortest of memory to the way that no longer reaches the act.
struct Shortage {
    const char* name;
    void (*arm)(long k);
    long most; // ways in the series
};

const Shortage kShortages[] = {
    {"allocation k fails", [](long k) { fa::failAfter(k); }, 1000},
    // every retry meets the same shortage: nothing does without
    {"every allocation above 2^k bytes fails", [](long k) { fa::failAbove(size_t(1) << k); }, 40},
};

struct Step {
    bool failed = false; // an allocation of the act failed
    std::string text;
    // After a failure, with memory to spare, in the same thread: a search with the
    // regexp a compile made, or the act once more when it was the thread's first.
    std::string again;
};

// The act with memory running out the k-th way, in a thread of its own when it
// is to be the thread's first.
Step runStep(const ShortageCase& c, const Shortage& shortage, long k, SQRex* rex)
{
    Step step;
    const auto body = [&] {
        RexPtr made;
        shortage.arm(k);
        const char* text = perform(c, rex, &made);
        fa::disarm();
        step.failed = fa::failed();
        step.text = text ? text : "(null)";
        if (step.failed && made) {
            step.again = use(Act::Search, made.get(), c.subject);
        } else if (step.failed && c.firstInThread) {
            text = perform(c, rex, &made);
            step.again = text ? text : "(null)";
        }
    };
    if (c.firstInThread)
        std::thread(body).join();
    else
        body();
    return step;
}

} // namespace

// Memory runs out in each allocation of an act in turn, and for every allocation
// above a size: the act ends in "not enough memory" (or succeeds where PCRE2 or
// the sort does without, as without a JIT compile), a thread whose
// regular-expression contexts could not be made has them at its next use, and a
// regexp whose compile succeeded all the same works. With memory to spare, the
// act succeeds, or ends at our bound with its own text.
TEST(SqstdRexMemory, RunningOutIsNotEnoughMemoryAndOurBoundsKeepTheirText)
{
    const std::string mib(1u << 20, 'a');
    const ShortageCase cases[] = {
        {"a thread's first search: its contexts, JIT stack and list of groups", Act::Search, "(\\w+)@(\\w+)",
            "to: me@host", true, kSucceeded},
        {"a thread's first compile: its contexts, the pattern's copies, PCRE2's code and the match data", Act::Compile,
            "(\\w+)@(\\w+)(?:\\.\\w+)*", "to: me@host.net", true, kSucceeded},
        // Nothing to repeat: PCRE2 compiles the pattern once, with room for our
        // copies of it but not for its code when big allocations fail.
        {"a compile of plain text: PCRE2's code", Act::Compile, std::string(200, 'p'), std::string(200, 'p'), false,
            kSucceeded},
        {"a first whole-text match: its code", Act::Match, "(\\w+)@(\\w+)", "me@host", false, kSucceeded},
        // A pattern that ends in a quoted sequence has no whole-text code: the
        // search code matches with anchoring options, which JIT does not take.
        {"the interpreter's frames, up to our heap bound", Act::Match, "(?:a|b)*c\\Qd", mib + "cd", false, kTooBig},
        {"a thread's JIT stack, up to our bound", Act::Search, "(a|b)*c", mib + mib + mib + mib + "c", true, kTooBig},
    };
    for (const ShortageCase& c : cases) {
        for (const Shortage& shortage : kShortages) {
            SCOPED_TRACE(std::string(c.where) + ", " + shortage.name);
            long k = 0;
            for (; k < shortage.most; ++k) {
                RexPtr rex;
                if (c.act != Act::Compile) {
                    const SQChar* error = nullptr;
                    rex.reset(sqstd_rex_compile(c.pattern.c_str(), &error));
                    ASSERT_TRUE(rex) << (error ? error : "");
                }
                const Step step = runStep(c, shortage, k, rex.get());
                if (!step.failed) {
                    EXPECT_EQ(step.text, c.enough);
                    break;
                }
                if (!(step.text == kSucceeded && c.enough == kSucceeded)) {
                    EXPECT_EQ(step.text, kNoMemory) << "k = " << k;
                }
                if (!step.again.empty()) {
                    EXPECT_EQ(step.again, c.enough) << "k = " << k << ", then with memory to spare";
                }
            }
            EXPECT_GT(k, 0) << "the act allocates nothing";
            EXPECT_LT(k, shortage.most);
        }
    }
}

// A whole-text match that found no memory for its code makes the code at the
// next match, not the search code's stand-in: that runs on PCRE2's interpreter,
// whose frames for this text pass our heap bound.
TEST(SqstdRexMemory, AWholeTextCodeWithoutMemoryIsMadeAtTheNextMatch)
{
    const std::string text = std::string(500000, 'a') + "cd";
    RexPtr rex(sqstd_rex_compile("(?:a|b)*cd", nullptr));
    ASSERT_TRUE(rex);
    fa::failAfter(0);
    EXPECT_EQ(sqstd_rex_match(rex.get(), text.c_str()), SQFalse);
    fa::disarm();
    ASSERT_TRUE(fa::failed());
    const SQChar* error = sqstd_rex_getmatcherror(rex.get());
    EXPECT_EQ(error ? error : "(none)", kNoMemory);
    EXPECT_EQ(sqstd_rex_match(rex.get(), text.c_str()), SQTrue);
    error = sqstd_rex_getmatcherror(rex.get());
    EXPECT_EQ(error, nullptr) << error;
}

// The JIT code of a regexp whose JIT compile found no memory is made at a later
// use, the first one tried at the first use after the compile: the interpreter
// stands in meanwhile, and its frames for this text pass our heap bound, which
// JIT's stack does not. A retry that finds no memory either leaves the
// interpreter with its texts; a later one makes the code.
TEST(SqstdRexMemory, AJitCompileWithoutMemoryIsTriedAgainAtALaterUse)
{
    TestClock clock;
    const std::string pattern = kJitOnlyPattern;
    const std::string text = jitOnlyText();
    const struct {
        const char* where;
        Act act; // the first use of the code: a search, or a whole-text match
    } cases[] = {
        {"the search code's, at the compile", Act::Search},
        {"the whole-text code's, at the first match", Act::Match},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        int retriesWithoutMemory = 0;
        long k = 0;
        for (; k < 1000; ++k) {
            RexPtr rex;
            if (c.act == Act::Search) {
                fa::failAfter(k);
                rex.reset(sqstd_rex_compile(pattern.c_str(), nullptr));
                fa::disarm();
            } else {
                rex.reset(sqstd_rex_compile(pattern.c_str(), nullptr));
                ASSERT_TRUE(rex);
                fa::failAfter(k);
                use(c.act, rex.get(), text);
                fa::disarm();
            }
            if (!fa::failed())
                break;
            if (!rex)
                continue;
            // The next use, right after, fails its first allocation: the JIT
            // compile's retry, due at the first use after the compile.
            fa::failAfter(0);
            const char* next = use(c.act, rex.get(), text);
            fa::disarm();
            if (next == kTooBig)
                ++retriesWithoutMemory;
            std::string then;
            for (int uses = 0; uses < 16 && (then = use(c.act, rex.get(), text)) != kSucceeded; ++uses) {
                EXPECT_EQ(then, kTooBig) << "k = " << k << ", use " << uses;
                g_now += 1000 * kMs;
            }
            EXPECT_EQ(then, kSucceeded) << "k = " << k;
        }
        EXPECT_GT(retriesWithoutMemory, 0) << "no JIT compile or no retry of one met the failure";
        EXPECT_LT(k, 1000);
    }
}

namespace {

// A regexp of pattern whose compile succeeded while its JIT compile found no
// memory. The JIT compile makes the last allocations that a compile does without
// (those after it, the list of callouts and the match data, it cannot): the
// allocations of a compile are counted, then failed from the last down.
RexPtr compiledWithoutJit(const std::string& pattern)
{
    long all = 0;
    for (; all < 1000; ++all) {
        fa::failAfter(all);
        RexPtr rex(sqstd_rex_compile(pattern.c_str(), nullptr));
        fa::disarm();
        if (!fa::failed())
            break;
    }
    for (long k = all; k-- > 0;) {
        fa::failAfter(k);
        RexPtr rex(sqstd_rex_compile(pattern.c_str(), nullptr));
        fa::disarm();
        if (rex)
            return rex;
    }
    return nullptr;
}

// A regexp of pattern whose first whole-text match of text met a failed
// allocation in the JIT compile of its whole-text code: the match ran on the
// interpreter, whose frames pass our heap bound, where any other failure would
// have said "not enough memory".
RexPtr matchedWithoutJit(const std::string& pattern, const std::string& text)
{
    for (long k = 0; k < 1000; ++k) {
        RexPtr rex(sqstd_rex_compile(pattern.c_str(), nullptr));
        if (!rex)
            return nullptr;
        fa::failAfter(k);
        const std::string first = use(Act::Match, rex.get(), text);
        fa::disarm();
        if (!fa::failed())
            break;
        if (first == kTooBig)
            return rex;
    }
    return nullptr;
}

} // namespace

// A JIT compile that found no memory at the pattern's compile is tried again at
// the first use, however soon (a shortage is often over by then); after that,
// retries are spaced by time, not by uses: at most one a second for as long as
// the regexp lives, however busy it is meanwhile. After a shortage of any length
// the regexp gets its JIT code at the first retry with memory back, and not
// before a second has passed since the last.
TEST(SqstdRexMemory, AJitCompileIsTriedAgainOnceASecondHoweverLongTheShortage)
{
    const std::string pattern = kJitOnlyPattern;
    const std::string text = jitOnlyText();
    // The shortage's uses start right after the compile; the last one is a retry.
    const struct {
        const char* name;
        Act act;      // of each use: a search, or a whole-text match
        int uses;     // of the regexp while no allocation succeeds
        int msApart;  // between two uses
    } rows[] = {
        {"memory back right after the compile", Act::Search, 0, 0},
        {"memory back right after the whole-text code's compile, at the first match", Act::Match, 0, 0},
        {"a first use in the shortage right after the compile", Act::Search, 1, 0},
        {"a shortage of ten uses, a second apart", Act::Search, 10, 1000},
        {"a shortage of 201 uses, a tick apart", Act::Search, 201, 50},
    };
    TestClock clock;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RexPtr rex = row.act == Act::Search ? compiledWithoutJit(pattern) : matchedWithoutJit(pattern, text);
        ASSERT_TRUE(rex) << "no compile met the failure in its JIT compile";
        if (row.uses == 0) {
            EXPECT_EQ(use(row.act, rex.get(), text), kSucceeded) << "no JIT at the first use after the compile";
            continue;
        }
        for (int u = 0; u < row.uses; ++u) {
            if (u > 0)
                g_now += row.msApart * kMs;
            fa::failAbove(0);
            const char* during = use(row.act, rex.get(), text);
            fa::disarm();
            EXPECT_NE(during, kSucceeded) << "use " << u << " matched on JIT without memory";
        }
        g_now += 999 * kMs;
        EXPECT_EQ(use(row.act, rex.get(), text), kTooBig) << "JIT compiled again within a second of a retry";
        g_now += 1 * kMs;
        EXPECT_EQ(use(row.act, rex.get(), text), kSucceeded) << "no JIT a second after memory came back";
    }
}

// The interpreter's frames come through our allocator, like all of PCRE2's memory:
// when they cannot be had, the match says "not enough memory".
TEST(SqstdRexMemory, TheInterpretersFramesComeThroughOurAllocator)
{
    // A pattern that ends in a quoted sequence: the whole-text match runs on the
    // interpreter, with frames for every repeat (megabytes, within our bound).
    RexPtr rex(sqstd_rex_compile("(?:a|b)*c\\Qd", nullptr));
    ASSERT_TRUE(rex);
    const std::string text = std::string(100'000, 'a') + "cd";
    fa::failAbove(1u << 20);
    EXPECT_EQ(use(Act::Match, rex.get(), text), kNoMemory);
    fa::disarm();
    EXPECT_TRUE(fa::failed());
    EXPECT_EQ(use(Act::Match, rex.get(), text), kSucceeded) << "with memory to spare";
}

// Runs body in a child process (which may limit its own address space) and
// gives the text body returned, or how the child ended otherwise.
std::string inChild(const std::function<const char*()>& body)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "no pipe";
    const pid_t child = fork();
    if (child < 0)
        return "no child";
    if (child == 0) {
        close(fds[0]);
        const char* text = body();
        if (!text)
            text = "(none)";
        const bool written = write(fds[1], text, strlen(text)) == (ssize_t)strlen(text);
        _exit(written ? 0 : 2);
    }
    close(fds[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;)
        text.append(buffer, (size_t)n);
    close(fds[0]);
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return "lost the child";
    if (!WIFEXITED(status))
        return "the child died of signal " + std::to_string(WTERMSIG(status));
    return text;
}

// The error of compiling a 64 MiB pattern with `room` bytes of address space left.
const char* compileHugePatternWithRoom(rlim_t room)
{
    const std::string pattern(64u << 20, 'a');
    if (!limitAddressSpace(room))
        return "no limit";
    const SQChar* error = nullptr;
    SQRex* rex = sqstd_rex_compile(pattern.c_str(), &error);
    sqstd_rex_free(rex);
    return rex ? "compiled" : error;
}

// Memory that runs out is the VM's text, wherever it runs out: in our copies of a
// pattern (four of 64 MiB), in PCRE2's compile (its parse of a 64 MiB pattern
// takes four times that; with room for all, the pattern is too large), and in PCRE2's match (its backtracking frames, which the interpreter
// keeps on the heap; with no room to map, JIT compiles nothing).
TEST(SqstdRex, RunningOutOfMemoryIsTheVmsText)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#else
    const struct {
        const char* where;
        std::function<const char*()> body;
    } cases[] = {
        {"our copy of the pattern", [] { return compileHugePatternWithRoom(16u << 20); }},
        {"PCRE2's compile", [] { return compileHugePatternWithRoom(384u << 20); }},
        {"PCRE2's match",
            [] {
                // every allocation from the heap, with 8 MiB free there and kept: room
                // for the compile, not for the frames of a million repeats
                const std::string subject = std::string(1u << 20, 'a') + "cd";
                const std::string pattern = "(?:a|b)*c" + std::string(10000, 'd');
                keepHeapRoom(8u << 20);
                sqstd_rex_free(sqstd_rex_compile("x", nullptr)); // this thread's matcher
                if (!limitAddressSpace(0))
                    return "no limit";
                const SQChar* error = nullptr;
                SQRex* rex = sqstd_rex_compile(pattern.c_str(), &error);
                if (!rex)
                    return error;
                const SQChar *b, *e;
                const bool found = sqstd_rex_search(rex, subject.c_str(), &b, &e);
                return found ? "found" : sqstd_rex_getmatcherror(rex);
            }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(inChild(c.body), "not enough memory") << c.where;
#endif
}
