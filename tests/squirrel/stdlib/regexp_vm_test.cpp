// The regexp class on ECMAScript patterns, and the example native module loaded
// through the module API table.
#include "address_space.h"
#include "jit_only_text.h"
#include "script_vm.h"

#include "../../support/thread_cpu_time.h"

#include "squirrel/stdlib/sqmoduleapi.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

TEST(SqstdRegexp, ClassMethods)
{
    ScriptVm vm;
    const ScriptCase cases[] = {
        {"return typeof regexp(\"a\")", "regexp"},
        {"return regexp(\"a+\").match(\"aaa\") + \" \" + regexp(\"a+\").match(\"aab\")", "true false"},
        {"local r = regexp(\"\\\\d+\").search(\"abc 123 def 4567\"); return r.begin + \"-\" + r.end", "4-7"},
        {"local r = regexp(\"\\\\d+\").search(\"abc 123 def 4567\", 8); return r.begin + \"-\" + r.end", "12-16"},
        {"return regexp(\"\\\\d+\").search(\"no digits\")", "null"},
        {"local r = regexp(\"^\\\\w+\").search(\"ab cd\", 3); return r.begin + \"-\" + r.end", "3-5"},
        {"return regexp(\"x\").search(\"abc\", 10)", "null"},
        {"return regexp(\"x\").search(\"abc\", -1)", "null"},
        {"local r = regexp(\"\").search(\"abc\", 3); return r.begin + \"-\" + r.end", "3-3"},
        {"return regexp(\"(a)|(b)\").subexpcount() + \" \" + regexp(\"abc\").subexpcount()", "3 1"},
        {"local c = regexp(\"(\\\\d+)-(\\\\d+)|(x)\").capture(\"range 10-20 done\");"
         "return c.len() + \" \" + c[0].begin + \"-\" + c[0].end + \" \" + c[1].begin + \"-\" + c[1].end + \" \" + c[2].begin + \"-\" + c[2].end + \" \" + c[3]",
         "4 6-11 6-8 9-11 null"},
        {"local c = regexp(\"(b+)\").capture(\"abba bb\", 4); return c[1].begin + \"-\" + c[1].end", "5-7"},
        {"return regexp(\"z\").capture(\"abc\")", "null"},
        {"try { regexp(\"(unclosed\"); } catch (e) { return \"error \" + (typeof e) + \" \" + (e.len() > 0); }", "error string true"},
        {"try { regexp(\"[z-a]\"); } catch (e) { return \"error\"; }", "error"},
        {"return regexp(\"(\\\\w)\\\\1\").search(\"abccd\").begin", "2"},
        {"return regexp.match.call(blob(), \"a\")", "error: invalid type tag"},
        {"class R extends regexp { constructor() {} } return R().match(\"a\")", "error: invalid regexp object"},
        {"local r = regexp(\"a\"); r.constructor(\"b\")", "error: invalid regexp object"},
    };
    expectResults(vm, cases);
}

// The time bound holds for a whole call, however many searches it makes, and a
// stop request ends every method at once, from inside the matcher.
TEST(SqstdRegexp, EveryCallIsBoundedAndEndsOnAStopRequest)
{
    ScriptVm vm;
    sq_pushstring(vm.vm(), std::string(128 * 1024, 'a').c_str(), -1);
    vm.setGlobal("s");
    // Every search finds its "a" at once, then looks ahead to the end of the text.
    // The bound is the thread's own work, so that is what is measured here.
    const double t0 = testsupport::threadCpuSeconds();
    EXPECT_EQ(vm.run("return regexp(\"a(?=[^z]*$)\").captureall(s).len()"),
        "error: the regular expression takes too long for this text (match abandoned after 0.5 s)");
    EXPECT_LT(testsupport::threadCpuSeconds() - t0, 3.0);

    armStopInsideNatives(vm);
    const ScriptCase cases[] = {
        {"requestStop(); return regexp(@\"^(.*)\\1$\").match(s + \"b\")", "error: stopped inside match"},
        {"requestStop(); return regexp(@\"^(.*)\\1$\").search(s + \"b\")", "error: stopped inside search"},
        {"requestStop(); return regexp(@\"^(.*)\\1$\").capture(s + \"b\")", "error: stopped inside capture"},
        {"requestStop(); return regexp(\"a\").captureall(s)", "error: stopped inside captureall"},
    };
    expectResultsAfterStops(vm, cases);
    EXPECT_EQ(vm.run("return regexp(\"a+\").match(\"aa\")"), "true");
}

namespace {

struct Made {
    const char* name;
    SQRex* rex;
};

// Searches text with every regexp made (and frees them); how many did not find
// it, each told on stderr.
int searchFailures(std::initializer_list<Made> made, const std::string& text)
{
    int failures = 0;
    for (const Made& m : made) {
        const SQChar *b, *e;
        if (!m.rex || !sqstd_rex_search(m.rex, text.c_str(), &b, &e)) {
            const SQChar* error = m.rex ? sqstd_rex_getmatcherror(m.rex) : "not compiled";
            std::fprintf(stderr, "%s regexp: %s\n", m.name, error ? error : "no match");
            ++failures;
        }
        sqstd_rex_free(m.rex);
    }
    return failures;
}

// In a process whose first regexp is compiled while the address space is full,
// that regexp (its JIT code made then or at a later use) and one compiled after
// memory is back search a text whose interpreter frames pass our heap bound,
// which only JIT matches. 0 when both found it.
int searchOnJitAfterAFullAddressSpace()
{
    const std::string text = jitOnlyText();
    ScriptVm vm; // the string library registered
    keepHeapRoom(8u << 20); // for the compile
    if (!limitAddressSpace(0))
        return 2;
    SQRex* first = sqstd_rex_compile(kJitOnlyPattern, nullptr);
    if (!liftAddressSpaceLimit())
        return 2;
    SQRex* later = sqstd_rex_compile(kJitOnlyPattern, nullptr);
    return searchFailures({{"first", first}, {"later", later}}, text);
}

// In a process whose thread makes its first regexp and match once the address
// space has room for small mappings but not for a JIT stack, and never again (as
// under a limit, which freed memory is not given back to), that regexp and a
// fresh one search the text only JIT matches. 0 when both found it.
int searchOnJitInAShortageAtTheThreadsFirstMatch()
{
    const std::string text = jitOnlyText();
    ScriptVm vm; // the string library registered
    if (!limitAddressSpace(16u << 20))
        return 2;
    SQRex* first = sqstd_rex_compile(kJitOnlyPattern, nullptr);
    const int firstFailed = searchFailures({{"first", first}}, text);
    SQRex* fresh = sqstd_rex_compile(kJitOnlyPattern, nullptr);
    return firstFailed + searchFailures({{"fresh", fresh}}, text);
}

} // namespace

// The process's first JIT compile is made when the string library is registered:
// there PCRE2 decides, for good, whether executable memory can be had, which a
// regexp compiled in a moment of shortage must not decide for the process.
TEST(SqstdRegexp, JitOutlivesAShortageAtTheFirstRegexpsCompile)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#else
    // A fresh process, which has made no JIT compile yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(searchOnJitAfterAFullAddressSpace()), testing::ExitedWithCode(0), "");
#endif
}

// The thread's JIT stack is made when the string library is registered, with
// memory to spare: a first match in a shortage leaves no regexp of the thread
// without it for the rest of the run.
TEST(SqstdRegexp, JitStackOutlivesAShortageAtTheThreadsFirstMatch)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#else
    // A fresh process, whose thread has no regexp contexts yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(searchOnJitInAShortageAtTheThreadsFirstMatch()), testing::ExitedWithCode(0), "");
#endif
}

TEST(SqstdModule, ApiTableFollowsTheModuleOrder)
{
    sq_api api{};
    sqstd::fillModuleApi(api);
    auto** slots = reinterpret_cast<void**>(&api);
    for (int i = 0; i < SQMODULE_API_SLOTS; ++i)
        EXPECT_NE(slots[i], nullptr) << "slot " << i;
    EXPECT_EQ(slots[0], reinterpret_cast<void*>(&sq_open));
    EXPECT_EQ(slots[57], reinterpret_cast<void*>(&sq_getinstanceup));
    EXPECT_EQ(slots[123], reinterpret_cast<void*>(&sq_getversion));
    EXPECT_EQ(slots[144], reinterpret_cast<void*>(&sq_setnativedebughook));
    EXPECT_EQ(slots[145], reinterpret_cast<void*>(&sqstd_printcallstack));
    EXPECT_EQ(slots[164], reinterpret_cast<void*>(&sqstd_pushstringf));
    EXPECT_EQ(api.getversion(), 320);
}

#ifdef SQ_EXAMPLE_MODULE
TEST(SqstdModule, ExampleModuleLoadsThroughTheTable)
{
    void* lib = dlopen(SQ_EXAMPLE_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    using LoadFn = SQRESULT (*)(HSQUIRRELVM, HSQAPI);
    auto load = reinterpret_cast<LoadFn>(dlsym(lib, "sqmodule_load"));
    ASSERT_NE(load, nullptr);
    static sq_api api{};
    sqstd::fillModuleApi(api);
    {
        ScriptVm vm;
        SQInteger top = sq_gettop(vm.vm());
        ASSERT_GE(load(vm.vm(), &api), 0);
        EXPECT_EQ(sq_gettop(vm.vm()), top);
        EXPECT_EQ(vm.run("return greet(\"module\")"), "hello, module");
        EXPECT_EQ(vm.run("return sum(1, 2.5, 3)"), "6.5");
        EXPECT_EQ(vm.run("return sum(1, \"x\")"), "error: numbers expected");
        EXPECT_EQ(vm.run("return greet(1)").rfind("error: ", 0), 0u);
    }
    EXPECT_LT(load(nullptr, nullptr), 0);
    dlclose(lib);
}
#endif
