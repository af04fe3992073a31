// The library's regular-expression interface on ECMAScript regular expressions,
// matched by PCRE2 (JIT-compiled where the platform allows). The matcher keeps its
// backtracking state on the heap, never on the C stack, and its work is bounded: a
// match that needs too many steps, too much memory or too much time ends with an
// error text (sqstd_rex_getmatcherror) instead of a crash or a stall.
// No C++ exception leaves these functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <sqstdstring.h>

#include "sqstdinternal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <time.h>

namespace {

// Bounds of one match or search, or of every match and search of one call of a
// regexp method (sqstd::RexCall). Backtracking steps are counted per start
// position by the matcher; the time bound holds for the whole call.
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

// Checkpoints: callouts where the matcher looks at the clock and the stop request.
// One starts every pattern (run at each start position). Inside the pattern one
// precedes every repeated item or group, back-reference and group call: the
// items that can cost a pass over the whole text in one step (a repeat that
// gives nothing back, a compare, a look-ahead), which the step count does not
// see. Between two checkpoints a match does little more than one such pass.
const char kStartCallout[] = "(?C)";
const char kCheckpoint[] = "(?C1)";
constexpr uint32_t kCheckpointNumber = 1;

struct CodeDeleter {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
using CodePtr = std::unique_ptr<pcre2_code, CodeDeleter>;

// Nanoseconds of a monotonic clock; the coarse one where there is one: a few
// nanoseconds to read, and a resolution of milliseconds is enough here.
int64_t nowNs()
{
#ifdef CLOCK_MONOTONIC_COARSE
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) == 0)
        return (int64_t)ts.tv_sec * 1'000'000'000 + ts.tv_nsec;
#endif
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Nanoseconds of work of the calling thread. A system call where the wall
// clock is a read of memory: asked only once the wall clock's bound has passed.
int64_t threadCpuNs()
{
    timespec ts;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0)
        return INT64_MAX; // no such clock: the wall clock's bound holds alone
    return (int64_t)ts.tv_sec * 1'000'000'000 + ts.tv_nsec;
}

std::atomic<sqstd::RexRetryClock> g_retryClock{nullptr};

int64_t retryClockNs()
{
    const sqstd::RexRetryClock clock = g_retryClock.load(std::memory_order_relaxed);
    return clock ? clock() : nowNs();
}

// A compiled pattern and its JIT state. A JIT compile that found no memory at
// the pattern's compile is tried again at the first use after it, however soon:
// a shortage is often over by then, and a try costs less than a millisecond.
// Later tries come at a later use, at most once a second for as long as the
// code lives, the interpreter matching meanwhile: spaced by time, not by uses,
// so a regexp used every tick through a long shortage still gets its JIT code
// once memory is back. Without JIT for other reasons (unsupported platform,
// pattern too large for it) the interpreter runs for good.
constexpr int64_t kJitRetrySpacingNs = 1'000'000'000;

struct Code {
    CodePtr re;
    bool jitPending = false; // the last JIT compile found no memory
    int64_t jitRetryAt = 0;  // on retryClockNs()

    explicit operator bool() const { return re != nullptr; }
    const pcre2_code* get() const { return re.get(); }

    // At the pattern's compile: a retry is due at once.
    void compileJit() { tryJit(0); }
    // At each use of the code but the one that compiled it.
    void retryJitWhenDue()
    {
        if (jitPending && retryClockNs() - jitRetryAt >= 0)
            tryJit(kJitRetrySpacingNs);
    }

private:
    void tryJit(int64_t nextTryAfterNs)
    {
        const int rc = pcre2_jit_compile(re.get(), PCRE2_JIT_COMPLETE);
        jitPending = rc == PCRE2_ERROR_NOMEMORY;
        if (jitPending)
            jitRetryAt = retryClockNs() + nextTryAfterNs;
    }
};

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
        return sqstd::kNoMemory;
    }
    return lastError().c_str();
}

constexpr int64_t kTimeLimitNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kTimeLimit).count();

// The bounds of the matches running now: one match's, or one method call's.
// The time bound is the thread's own work: the wall clock's `end` is checked at
// every callout, and once it has passed, the thread's CPU time decides. On a
// machine so busy that the thread waited, the bound moves by the wait.
struct CallState {
    int64_t end = 0;
    int64_t cpuEnd = 0;
    HSQUIRRELVM vm = nullptr; // whose stop request ends the call; none for a lone match
    bool open = false;        // a method call set `end` for all its matches
    bool passed = false;
    bool stopped = false;

    void startBound()
    {
        end = nowNs() + kTimeLimitNs;
        const int64_t cpu = threadCpuNs();
        cpuEnd = cpu == INT64_MAX ? 0 : cpu + kTimeLimitNs;
    }
};

int checkpoint(pcre2_callout_block*, void* data)
{
    auto* c = static_cast<CallState*>(data);
    if (c->vm && SQ_FAILED(sq_checkinterrupt(c->vm))) {
        c->stopped = true;
        return PCRE2_ERROR_CALLOUT;
    }
    const int64_t now = nowNs();
    if (now < c->end)
        return 0;
    const int64_t cpu = threadCpuNs();
    if (cpu < c->cpuEnd) {
        c->end = now + (c->cpuEnd - cpu);
        return 0;
    }
    c->passed = true;
    return PCRE2_ERROR_CALLOUT;
}

// PCRE2 takes its memory through operator new (not malloc) like the VM's
// objects: the one allocation function a test program can make fail.
void* pcreAlloc(PCRE2_SIZE size, void*)
{
    return ::operator new(size, std::nothrow);
}

void pcreFree(void* block, void*)
{
    ::operator delete(block);
}

// One general context, compile context, match context and JIT stack per thread.
// A piece that could not be made is tried again at the next use: memory that ran
// out once does not leave the thread without regular expressions.
struct Matcher {
    pcre2_general_context* general = nullptr;
    pcre2_compile_context* compile = nullptr;
    pcre2_match_context* match = nullptr;
    pcre2_jit_stack* jitStack = nullptr; // none without JIT, or while it cannot be made
    CallState call;

    ~Matcher()
    {
        pcre2_jit_stack_free(jitStack);
        pcre2_match_context_free(match);
        pcre2_compile_context_free(compile);
        pcre2_general_context_free(general);
    }
    // Makes what is missing; false while the contexts are not all there.
    bool ready()
    {
        if (compile && match && jitStack)
            return true;
        if (!general && !(general = pcre2_general_context_create(pcreAlloc, pcreFree, nullptr)))
            return false;
        if (!compile && (compile = pcre2_compile_context_create(general)))
            pcre2_set_newline(compile, PCRE2_NEWLINE_ANYCRLF);
        if (!match && (match = pcre2_match_context_create(general))) {
            pcre2_set_match_limit(match, kMatchLimit);
            pcre2_set_depth_limit(match, kMatchLimit);
            pcre2_set_heap_limit(match, kHeapLimitKib);
            pcre2_set_callout(match, checkpoint, &call);
        }
        if (match && !jitStack && (jitStack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, general)))
            pcre2_jit_stack_assign(match, nullptr, jitStack);
        return compile && match;
    }
};

Matcher& matcher()
{
    thread_local Matcher m;
    return m;
}

// This thread's compile context. Throws std::bad_alloc when it cannot be made.
pcre2_compile_context* compileContext()
{
    Matcher& m = matcher();
    if (!m.ready())
        throw std::bad_alloc();
    return m.compile;
}

// PCRE2's codes of memory it could not have (not one of the bounds above): the
// VM's text, whichever call gave them.
bool isNoMemory(int code)
{
    return code == PCRE2_ERROR_HEAP_FAILED || code == PCRE2_ERROR_NOMEMORY;
}

// Compiles text (already carrying the start callout); error text in *error.
// Throws std::bad_alloc when PCRE2 had no memory for it.
Code compileCode(const std::string& text, uint32_t extraOptions, std::string* error)
{
    int code = 0;
    PCRE2_SIZE offset = 0;
    Code re;
    re.re.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), kCompileOptions | extraOptions,
        &code, &offset, compileContext()));
    if (!re) {
        if (isNoMemory(code))
            throw std::bad_alloc();
        if (error) {
            PCRE2_UCHAR buffer[256];
            if (pcre2_get_error_message(code, buffer, sizeof(buffer)) < 0)
                *error = "invalid pattern";
            else
                *error = reinterpret_cast<const char*>(buffer);
        }
        return re;
    }
    re.compileJit();
    return re;
}

// One item of a pattern as PCRE2 reads it: where it starts and how long it is,
// its quantifier included.
struct Item {
    PCRE2_SIZE at;
    PCRE2_SIZE len;
    uint32_t callout; // 255 for an automatic callout, else the pattern's own
};

constexpr int kNoRoomForItem = 1;

int collectItem(pcre2_callout_enumerate_block* b, void* data)
{
    try {
        static_cast<std::vector<Item>*>(data)->push_back({b->pattern_position, b->next_item_length, b->callout_number});
    } catch (...) { // no exception crosses PCRE2's C frames
        return kNoRoomForItem;
    }
    return 0;
}

// The items before which code has a callout. Throws std::bad_alloc when there
// is no memory for the list.
std::vector<Item> calloutItems(const pcre2_code* code)
{
    std::vector<Item> items;
    if (pcre2_callout_enumerate(code, collectItem, &items) == kNoRoomForItem)
        throw std::bad_alloc();
    return items;
}

size_t countCallouts(const pcre2_code* code, uint32_t number)
{
    const std::vector<Item> items = calloutItems(code);
    return (size_t)std::count_if(items.begin(), items.end(), [&](const Item& i) { return i.callout == number; });
}

// A quantifier anywhere in text: "*", "+", "?" or "{", but not the "?" or "*"
// that opens a group or a verb. A few items are taken for repeats that are not
// ("\\+", "[*]"): a checkpoint too many costs little.
bool hasQuantifier(const std::string& p, PCRE2_SIZE from, PCRE2_SIZE to)
{
    for (PCRE2_SIZE i = from; i < to; ++i) {
        const char c = p[i];
        if ((c == '*' || c == '+' || c == '?' || c == '{') && !(i > from && p[i - 1] == '('))
            return true;
    }
    return false;
}

// A back-reference (\1, \k<name>, \g{-1}) or a call of a group ((?1), (?R),
// (?&name), (?P>name)); again a few other items are taken for one.
bool isReference(const std::string& p, const Item& item)
{
    if (item.len < 2)
        return false;
    const char a = p[item.at];
    const char b = p[item.at + 1];
    if (a == '\\')
        return (b >= '1' && b <= '9') || b == 'k' || b == 'g';
    if (a == '(' && b == '?' && item.len >= 3) {
        const char c = p[item.at + 2];
        return (c >= '0' && c <= '9') || c == 'R' || c == '&' || c == 'P' || c == '+' || c == '-';
    }
    return false;
}

// Parentheses the item opens and does not close: 1 for the opening of a group
// ("(", "(?:", "(?<name>", "(?="), 0 for a whole item such as "(?i)" or "(*SKIP)".
int opensGroup(const std::string& p, const Item& item)
{
    int depth = 0;
    for (PCRE2_SIZE i = item.at; i < item.at + item.len; ++i) {
        if (p[i] == '\\')
            ++i;
        else if (p[i] == '(')
            ++depth;
        else if (p[i] == ')')
            --depth;
    }
    return depth;
}

// The single character or class an item repeats ("x" of "x+", "[a-y]" of
// "[a-y]*?", "\\d" of "\\d{4}"); empty when the item is something else or its
// form is not a plain one.
std::string atomOf(const std::string& p, const Item& item)
{
    const PCRE2_SIZE begin = item.at;
    const PCRE2_SIZE end = item.at + item.len;
    PCRE2_SIZE i = begin;
    if (i >= end)
        return {};
    if (p[i] == '[') {
        ++i;
        if (i < end && p[i] == '^')
            ++i;
        if (i < end && p[i] == ']')
            ++i;
        while (i < end && p[i] != ']') {
            if (p[i] == '\\' || (p[i] == '[' && i + 1 < end && p[i + 1] == ':'))
                return {}; // escapes and named sets: not worth reading
            ++i;
        }
        if (i >= end)
            return {};
        ++i;
    } else if (p[i] == '\\') {
        if (i + 1 >= end || std::strchr("xucckgpPoN0123456789QE", p[i + 1]))
            return {};
        i += 2;
    } else if (std::strchr("()|^$*+?{", p[i])) {
        return {};
    } else {
        ++i;
    }
    // What follows must be a quantifier alone.
    for (PCRE2_SIZE j = i; j < end; ++j)
        if (!std::strchr("*+?{},0123456789", p[j]))
            return {};
    return p.substr(begin, i - begin);
}

// Whether the quantifier of a repeat (the item's text after its atom, or a
// group's closing item) is possessive: "*+", "++", "?+", "{2,}+".
bool isPossessive(const std::string& p, const Item& item)
{
    const PCRE2_SIZE end = item.at + item.len;
    return item.len >= 2 && p[end - 1] == '+' && std::strchr("*+?}", p[end - 2]);
}

// The pattern with a checkpoint before every item that can cost a pass over the
// text without backtracking steps (see kCheckpoint): a repeat that PCRE2 may
// make possessive (one whose next item is another character), an explicitly
// possessive repeat or group, any repeat inside a look-around or an atomic
// group, a back-reference and a group call. None goes before the first item
// that does work: it runs right after the start callout. False when PCRE2 cannot
// list the items or they do not nest. *expected: how many callouts numbered
// kCheckpointNumber the result holds.
bool withCheckpoints(const std::string& pattern, std::string& out, size_t* expected)
{
    // Without a quantifier, an escape or a group nothing repeats: no need to look.
    if (pattern.find_first_of("*+?{\\(") == std::string::npos) {
        out = pattern;
        *expected = 0;
        return true;
    }
    int code = 0;
    PCRE2_SIZE offset = 0;
    CodePtr listed(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
        kCompileOptions | PCRE2_AUTO_CALLOUT, &code, &offset, compileContext()));
    if (!listed) {
        if (isNoMemory(code))
            throw std::bad_alloc();
        return false;
    }
    std::vector<Item> items = calloutItems(listed.get());
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.at < b.at; });
    size_t own = 0;
    for (const Item& item : items) {
        if (item.callout == kCheckpointNumber)
            ++own;
        if (item.at + item.len > pattern.size())
            return false;
    }
    const auto opens = [&](const Item& item) { return pattern[item.at] == '(' && opensGroup(pattern, item) > 0; };
    const auto closes = [&](const Item& item) { return item.len > 0 && pattern[item.at] == ')'; };
    // Each group's closing item, and whether the group, or one around an item,
    // is atomic: a look-around, "(?>", or a verb group such as "(*atomic:".
    std::vector<size_t> closing(items.size(), 0);
    std::vector<bool> atomic(items.size(), false);
    std::vector<size_t> open;
    for (size_t i = 0; i < items.size(); ++i) {
        const Item& item = items[i];
        if (item.len == 0)
            continue;
        if (closes(item)) {
            if (open.empty())
                return false;
            closing[open.back()] = i;
            open.pop_back();
            continue;
        }
        atomic[i] = !open.empty() && atomic[open.back()];
        if (opens(item)) {
            const std::string head = pattern.substr(item.at, 4);
            if (head.rfind("(?=", 0) == 0 || head.rfind("(?!", 0) == 0 || head.rfind("(?<=", 0) == 0 ||
                head.rfind("(?<!", 0) == 0 || head.rfind("(?>", 0) == 0 || head.rfind("(*", 0) == 0)
                atomic[i] = true;
            open.push_back(i);
        }
    }
    if (!open.empty())
        return false;
    const auto repeatedGroup = [&](size_t opener) {
        const Item& end = items[closing[opener]];
        return hasQuantifier(pattern, end.at + 1, end.at + end.len);
    };
    // A repeat gives its text back one step at a time unless PCRE2 makes it
    // possessive, which it does only when the next item cannot match what it
    // repeats. Two cases say for sure that it cannot: the next item repeats the
    // same character or class, or it ends a repeated group (another iteration
    // may follow).
    const auto backtracksInSteps = [&](size_t i) {
        const std::string atom = atomOf(pattern, items[i]);
        if (atom.empty() || atomic[i] || isPossessive(pattern, items[i]))
            return false;
        for (size_t j = i + 1; j < items.size(); ++j) {
            const Item& next = items[j];
            if (next.len == 0)
                return false;
            if (!closes(next))
                return atomOf(pattern, next) == atom;
            if (hasQuantifier(pattern, next.at + 1, next.at + next.len))
                return true;
        }
        return false;
    };
    std::vector<PCRE2_SIZE> points;
    bool leading = true; // only openings of groups that run once seen so far
    for (size_t i = 0; i < items.size(); ++i) {
        const Item& item = items[i];
        if (item.len == 0 || closes(item))
            continue;
        if (opens(item)) {
            if (repeatedGroup(i)) {
                const Item& end = items[closing[i]];
                if (!leading && (atomic[i] || isPossessive(pattern, end)))
                    points.push_back(item.at);
                leading = false;
            }
            continue;
        }
        const bool reference = isReference(pattern, item);
        const bool repeat = hasQuantifier(pattern, item.at, item.at + item.len);
        if (!leading && (reference || (repeat && !backtracksInSteps(i))))
            points.push_back(item.at);
        leading = false;
    }
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    // The start of the pattern runs only right after the start callout.
    if (!points.empty() && points.front() == 0)
        points.erase(points.begin());
    out.clear();
    out.reserve(pattern.size() + points.size() * (sizeof(kCheckpoint) - 1));
    PCRE2_SIZE copied = 0;
    for (PCRE2_SIZE at : points) {
        out.append(pattern, copied, at - copied);
        out += kCheckpoint;
        copied = at;
    }
    out.append(pattern, copied, std::string::npos);
    *expected = own + points.size();
    return true;
}

} // namespace

struct SQRex {
    std::string pattern;
    // The pattern as compiled (with its checkpoints) and the options it needs.
    std::string checked;
    uint32_t checkedOptions = 0;
    Code search; // the pattern, for searches
    Code whole;  // the pattern anchored at both ends, for whole-text matches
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
        std::string text = kStartCallout;
        text += "(?:";
        text += exp->checked;
        text += ")\\z";
        exp->whole = compileCode(text, PCRE2_ANCHORED | exp->checkedOptions, nullptr);
        exp->wholeTried = true; // not when memory ran out: the next match tries again
    } else {
        exp->whole.retryJitWhenDue();
    }
    if (exp->whole) {
        *options = 0;
        return exp->whole.get();
    }
    *options = PCRE2_ANCHORED | PCRE2_ENDANCHORED;
    return exp->search.get();
}

// The search code of exp->pattern: with its checkpoints; when they cannot be
// placed, with a callout before every item; for a pattern too large for that,
// with the start checkpoint alone. Fills exp->checked for the whole-text code.
Code compileSearch(SQRex* exp, std::string* error)
{
    size_t expected = 0;
    if (withCheckpoints(exp->pattern, exp->checked, &expected)) {
        Code re = compileCode(kStartCallout + exp->checked, 0, nullptr);
        // A checkpoint that landed in a comment or a quoted sequence is not one.
        if (re && countCallouts(re.get(), kCheckpointNumber) == expected)
            return re;
    }
    exp->checked = exp->pattern;
    exp->checkedOptions = PCRE2_AUTO_CALLOUT;
    if (Code re = compileCode(kStartCallout + exp->pattern, exp->checkedOptions, nullptr))
        return re;
    exp->checkedOptions = 0;
    return compileCode(kStartCallout + exp->pattern, 0, error);
}

// Runs one match over [begin, end); the match count (> 0) or 0 when nothing
// matched or the match was abandoned (exp->matchError says which).
int runMatch(SQRex* exp, const pcre2_code* code, uint32_t options, const SQChar* begin, const SQChar* end)
{
    Matcher& m = matcher();
    exp->matchError = nullptr;
    if (!m.ready() || !exp->data) {
        exp->matchError = sqstd::kNoMemory;
        return 0;
    }
    CallState& call = m.call;
    if (!call.open)
        call.startBound();
    call.passed = false;
    call.stopped = false;
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(begin), (PCRE2_SIZE)(end - begin), 0, options,
        exp->data.get(), m.match);
    if (rc > 0)
        return rc;
    switch (rc) {
    case PCRE2_ERROR_NOMATCH:
    case PCRE2_ERROR_PARTIAL:
        break;
    case PCRE2_ERROR_CALLOUT:
        exp->matchError = call.stopped ? sqstd::kRexStopped : call.passed ? kTooLong : kTooComplex;
        break;
    case PCRE2_ERROR_MATCHLIMIT:
    case PCRE2_ERROR_DEPTHLIMIT:
        exp->matchError = kTooComplex;
        break;
    case PCRE2_ERROR_JIT_STACKLIMIT: // without our stack, JIT had only a small one
        exp->matchError = m.jitStack ? kTooBig : sqstd::kNoMemory;
        break;
    default: // the heap limit, anything else
        exp->matchError = isNoMemory(rc) ? sqstd::kNoMemory : kTooBig;
        break;
    }
    return 0;
}

} // namespace

namespace sqstd {

const char* const kRexStopped = "the regular expression was stopped";

RexCall::RexCall(HSQUIRRELVM v)
{
    CallState& call = matcher().call;
    m_savedEnd = call.end;
    m_savedCpuEnd = call.cpuEnd;
    m_savedVm = call.vm;
    m_savedOpen = call.open;
    call.startBound();
    call.vm = v;
    call.open = true;
}

RexCall::~RexCall()
{
    CallState& call = matcher().call;
    call.end = m_savedEnd;
    call.cpuEnd = m_savedCpuEnd;
    call.vm = m_savedVm;
    call.open = m_savedOpen;
}

void settleRexJit()
{
    static std::atomic<bool> settled{false};
    if (!settled.load(std::memory_order_relaxed)) {
        int code = 0;
        PCRE2_SIZE offset = 0;
        // PCRE2's own allocator: a test's count of operator new stays the same for
        // every registration.
        CodePtr re(pcre2_compile(reinterpret_cast<PCRE2_SPTR>("a"), 1, 0, &code, &offset, nullptr));
        if (re) { // else the next registration tries again
            pcre2_jit_compile(re.get(), PCRE2_JIT_COMPLETE);
            settled.store(true, std::memory_order_relaxed);
        }
    }
    // This thread's contexts and JIT stack, made now: the stack reserves its
    // whole bound of address space at once, which a first match made during a
    // shortage under an address-space limit might never find again (freed heap
    // memory is not given back to the limit). What cannot be made now is made
    // at a later use.
    matcher().ready();
}

void setRexRetryClock(RexRetryClock clock)
{
    g_retryClock.store(clock, std::memory_order_relaxed);
}

} // namespace sqstd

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
            exp->search = compileSearch(exp.get(), &text);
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
            err = sqstd::kNoMemory;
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
    } catch (...) { // nothing but a failed allocation throws
        exp->matchError = sqstd::kNoMemory;
        return SQFalse;
    }
    return runMatch(exp, code, options, text, text + strlen(text)) > 0 ? SQTrue : SQFalse;
}

SQBool sqstd_rex_searchrange(SQRex* exp, const SQChar* text_begin, const SQChar* text_end, const SQChar** out_begin,
    const SQChar** out_end)
{
    if (!exp || !text_begin || !text_end || text_end < text_begin)
        return SQFalse;
    exp->search.retryJitWhenDue();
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
        exp->matchError = sqstd::kNoMemory;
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
