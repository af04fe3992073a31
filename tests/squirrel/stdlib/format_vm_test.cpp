// format, printf and the other string functions.
#include "script_vm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

const ScriptCase kFormatCases[] = {
    {R"(return format("%d|%i|%5d|%-5d|%05d|%+d|% d", 42, 7, 42, 42, 42, 42, 42))", "42|7|   42|42   |00042|+42| 42"},
    {R"(return format("%x %X %#x %o %#o %u", 255, 255, 255, 8, 8, 123))", "ff FF 0xff 10 010 123"},
    {R"(return format("%d %x", -9223372036854775807 - 1, -1))", "-9223372036854775808 ffffffffffffffff"},
    {R"(return format("%c%c", 65, 'z'))", "Az"},
    {R"(return format("%d", 3.9))", "3"},
    {R"(return format("%d", true))", "1"},
    {R"(return format("%.3d|%5.3d", 7, 7))", "007|  007"},
    {R"(return format("%.10f", 0.1))", "0.1000000015"},
    {R"(return format("%f %.2f %e %g %G %E", 1.5, 2.345, 1000.0, 0.0001, 1e-10, 12345.0))",
        "1.500000 2.35 1.000000e+03 0.0001 1E-10 1.234500E+04"},
    {R"(return format("%.2f", 3))", "3.00"},
    {R"(return format("[%s] [%5s] [%-5s] [%.2s]", "abc", "ab", "ab", "abc"))", "[abc] [   ab] [ab   ] [ab]"},
    {R"(return format("%d%%", 50))", "50%"},
    {R"(return format("no specifiers"))", "no specifiers"},
    {R"(return format("%s", "a\x00b").len())", "1"},
    {R"(return format("x%cy", 0).len())", "3"},
    {R"(return format(""))", ""},
    {R"(return format("%d", "notanumber"))", "error: integer expected for the specified format"},
    {R"(return format("%f", "1.5"))", "error: float expected for the specified format"},
    {R"(return format("%s", 5))", "error: string expected for the specified format"},
    {R"(return format("%d %d", 1))", "error: not enough parameters for the given format string"},
    {R"(return format("%y", 5))", "error: invalid format"},
    {R"(return format("%y"))", "error: not enough parameters for the given format string"},
    {R"(return format("%ld", 5))", "error: invalid format"},
    {R"(return format("abc%", 5))", "error: invalid format"},
    {R"(return format("%100d", 5))", "error: width format too long"},
    {R"(return format("%.100f", 5.0))", "error: precision format too long"},
    {R"(return format("%------------------------d", 5))", "error: format too long"},
};

// split treats every character of the separator string as a separator. It keeps empty pieces
// between separators but drops a trailing one ("a,,b," gives a, "", b), and with true it drops
// every empty piece. escape writes control bytes and non-ASCII bytes as \x plus two hex digits,
// and a zero byte as \0. strip keeps an embedded zero byte.
const ScriptCase kStringCases[] = {
    {R"(return strip(" \t\n x y \r\n"))", "x y"},
    {R"(return lstrip("  a b  ") + "|" + rstrip("  a b  ") + "|" + strip("     ") + "|" + strip(""))", "a b  |  a b||"},
    {R"(return strip(" a\x00b ").len())", "3"},
    {R"(local a = split("a,,b,", ","); return a.len() + ":" + a[0] + a[1] + a[2])", "3:ab"},
    {R"(return split("a,,b,", ",", true).len())", "2"},
    {R"(return split("a b;c,d", " ;,").len())", "4"},
    {R"(return split("", ",").len())", "0"},
    {R"(return split(",x", ",")[0] == "")", "true"},
    {R"(return split("abc", ""))", "error: empty separators string"},
    {R"(return escape("a\"b'c\\d\n\t\x01\x00e"))", R"(a\"b\'c\\d\x0a\x09\x01\0e)"},
    {R"(return escape("plain text"))", "plain text"},
    {R"(return escape("\xc3\xa9"))", R"(\xc3\xa9)"},
    {R"(return startswith("hello", "he") + " " + startswith("hello", "lo") + " " + startswith("he", "hello") + " " + startswith("x", ""))",
        "true false false true"},
    {R"(return endswith("hello", "lo") + " " + endswith("hello", "he") + " " + endswith("lo", "hello") + " " + endswith("x", ""))",
        "true false false true"},
};

} // namespace

TEST(SqstdFormat, Table)
{
    ScriptVm vm;
    expectResults(vm, kFormatCases);
    // A width of 99 is accepted, while the table shows that 100 raises "width format too long".
    EXPECT_EQ(vm.run(R"(return format("%99d", 1).len())"), "99");
}

TEST(SqstdFormat, PrintfWritesThroughThePrintFunction)
{
    ScriptVm vm;
    // printf output goes to the vm's print function, which the test reads from vm.out().
    EXPECT_EQ(vm.run(R"(printf("%s=%d\n", "x", 3); return 1)"), "1");
    EXPECT_EQ(vm.out(), "x=3\n");
    // A missing argument makes printf raise the same error as format.
    EXPECT_EQ(vm.run(R"(return printf("%d"))"), "error: not enough parameters for the given format string");
}

TEST(SqstdFormat, CFormatAndPushstringf)
{
    ScriptVm vm;
    HSQUIRRELVM v = vm.vm();
    SQInteger top = sq_gettop(v);
    // sqstd_format reads the format string at top + 1 and takes its arguments from the following
    // slots, in order.
    sq_pushstring(v, "%s-%05.1f-%x", -1);
    sq_pushstring(v, "name", -1);
    sq_pushfloat(v, 2.25f);
    sq_pushinteger(v, 255);
    SQChar* out = nullptr;
    SQInteger len = 0;
    // 2.25 is exact in binary, so %05.1f hits a tie and the C rule rounds to even, giving 2.2,
    // which is padded to 002.2.
    ASSERT_TRUE(SQ_SUCCEEDED(sqstd_format(v, top + 1, &len, &out)));
    EXPECT_EQ(std::string(out, (size_t)len), "name-002.2-ff");
    sq_settop(v, top);

    // pushstringf formats its C arguments and pushes the resulting string.
    sqstd_pushstringf(v, "%d items of %s", 3, "wood");
    EXPECT_EQ(vm.toString(-1), "3 items of wood");
    sq_settop(v, top);

    // throwerrorf returns a failure code and leaves the formatted message as the vm's last error.
    ASSERT_TRUE(SQ_FAILED(sqstd_throwerrorf(v, "bad %s #%d", "thing", 7)));
    sq_getlasterror(v);
    EXPECT_EQ(vm.toString(-1), "bad thing #7");
    sq_settop(v, top);
}

// Numbers and strings are formatted without the C library where that is exact;
// the text must still be the C library's, digit for digit, ties included.
TEST(SqstdFormat, AgreesWithTheCLibrary)
{
    ScriptVm vm;
    HSQUIRRELVM v = vm.vm();
    const SQInteger top = sq_gettop(v);
    // The formatted helper pushes the spec and then one argument, formats from top + 1, copies len
    // bytes and resets the stack, so every call starts from the same height.
    auto formatted = [&](const char* spec, auto push) {
        sq_pushstring(v, spec, -1);
        push();
        SQChar* out = nullptr;
        SQInteger len = 0;
        EXPECT_TRUE(SQ_SUCCEEDED(sqstd_format(v, top + 1, &len, &out))) << spec;
        std::string text = out ? std::string(out, (size_t)len) : std::string();
        sq_settop(v, top);
        return text;
    };
    const char* floatSpecs[] = {"%f", "%.0f", "%.1f", "%.2f", "%.3f", "%.6f", "%.9f", "%.f",
        "%8.2f", "%-8.1f", "%08.3f", "%-08.1f", "%3.0f"};
    // The fixed values cover signed zero, a subnormal (1e-40), a value near the float maximum,
    // ties such as 2.5 and -2.5, and a repeating fraction (7/3).
    std::vector<float> values = {0.0f, -0.0f, 0.25f, -0.25f, 0.35f, 1.5f, 2.5f, -2.5f, -0.04f, 0.05f,
        999999.94f, 16777216.0f, 1e10f, -1e15f, 3.4e38f, 1e-40f, 7.0f / 3};
    for (int k = -4000; k <= 4000; k += 7)
        values.push_back((float)k / 8.0f); // exact binary fractions: every tie case
    uint32_t bits = 0x3f800000u;
    for (int k = 0; k < 3000; k++) { // spread over every exponent
        // A fixed multiply-add that wraps modulo 2^32 walks through raw bit patterns, so the
        // floats made from them land on many exponents. NaN and infinity patterns are skipped.
        bits = bits * 1664525u + 1013904223u;
        float f;
        memcpy(&f, &bits, sizeof f);
        if (std::isfinite(f))
            values.push_back(f);
    }
    char expected[512];
    for (const char* spec : floatSpecs) {
        for (float f : values) {
            // The reference text comes from snprintf, with the float promoted to double as varargs
            // require.
            snprintf(expected, sizeof expected, spec, (double)f);
            // ASSERT stops at the first mismatch, so thousands of cases cannot flood the log.
            ASSERT_EQ(formatted(spec, [&] { sq_pushfloat(v, f); }), expected) << spec << " of " << f;
        }
    }
    const char* intSpecs[] = {"%d", "%i", "%5d", "%-5d", "%05d", "%-05d", "%1d"};
    const SQInteger ints[] = {0, 1, -1, 42, -42, 100000, INT64_MAX, INT64_MIN};
    for (const char* spec : intSpecs) {
        std::string llspec(spec);
        // "ll" goes just before the conversion letter ("%5d" becomes "%5lld"), because the
        // integers include INT64_MAX and INT64_MIN.
        llspec.insert(llspec.size() - 1, "ll");
        for (SQInteger i : ints) {
            snprintf(expected, sizeof expected, llspec.c_str(), (long long)i);
            EXPECT_EQ(formatted(spec, [&] { sq_pushinteger(v, i); }), expected) << spec << " of " << i;
        }
    }
    const char* stringSpecs[] = {"%s", "%5s", "%-5s", "%1s"};
    const char* strings[] = {"", "a", "hello", "longer than ten"};
    for (const char* spec : stringSpecs) {
        for (const char* s : strings) {
            snprintf(expected, sizeof expected, spec, s);
            EXPECT_EQ(formatted(spec, [&] { sq_pushstring(v, s, -1); }), expected) << spec << " of " << s;
        }
    }
}

TEST(SqstdString, FunctionsTable)
{
    ScriptVm vm;
    expectResults(vm, kStringCases);
}

// Calls over a huge string look at the stop request between pieces of it.
TEST(SqstdString, CallsOverHugeStringsEndOnAStopRequest)
{
    ScriptVm vm;
    // The string holds 4u << 20 = 4194304 bytes of 'a', long enough to be processed in several
    // pieces.
    sq_pushstring(vm.vm(), std::string(4u << 20, 'a').c_str(), -1);
    vm.setGlobal("s");
    armStopInsideNatives(vm);
    const ScriptCase cases[] = {
        {"requestStop(); return s.toupper().len()", "error: stopped inside toupper"},
        {"requestStop(); return s.tolower().len()", "error: stopped inside tolower"},
        {"requestStop(); return split(s, \",\").len()", "error: stopped inside split"},
        {"requestStop(); return escape(s).len()", "error: stopped inside escape"},
    };
    // Each case must end with an error naming the native that was running when the stop request
    // was seen.
    expectResultsAfterStops(vm, cases);
    // After the stops the vm still works. "AAA", then 2 pieces from split and 4194304 from escape
    // (the 'a' bytes need no escaping), concatenate to "AAA24194304".
    EXPECT_EQ(vm.run("return s.toupper().slice(0, 3) + split(s + \",b\", \",\").len() + escape(s).len()"), "AAA24194304");
}
