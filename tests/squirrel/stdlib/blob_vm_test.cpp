// The blob class and the stream methods on blobs, and the byte-cast globals.
#include "script_vm.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row per readn/writen tag. size is the tag's width in bytes and predicts the position just
// after the write.
struct TypeCase {
    char tag;
    int size;
    const char* value;    // written
    const char* readBack; // what readn gives for it
};

// Each value is within its type's range and is exact in binary ('f' 1.5, 'd' -2.25), so reading it
// back gives the same text.
const TypeCase kTypes[] = {
    {'c', 1, "-2", "-2"},
    {'b', 1, "200", "200"},
    {'s', 2, "-1234", "-1234"},
    {'w', 2, "65000", "65000"},
    {'i', 4, "-123456789", "-123456789"},
    {'l', 8, "1234567890123", "1234567890123"},
    {'f', 4, "1.5", "1.5"},
    {'d', 8, "-2.25", "-2.25"},
};

} // namespace

TEST(SqstdBlob, EveryTypeAtEveryPosition)
{
    ScriptVm vm;
    for (const auto& t : kTypes) {
        // pos runs to 12 so that the 2-, 4- and 8-byte types cross the 16-byte end at the higher
        // positions and the blob has to grow.
        for (int pos = 0; pos <= 12; ++pos) {
            SCOPED_TRACE(std::string(1, t.tag) + " at " + std::to_string(pos));
            // A 16-byte blob filled with 0xAA; the value goes at pos; the bytes
            // around it must stay, the length grows only when the value runs past the end.
            std::string code = "local b = blob(16); for (local i = 0; i < 16; i++) b[i] = 0xAA;"
                               "b.seek(" + std::to_string(pos) + "); b.writen(" + t.value + ", '" + t.tag + "');"
                               "local after = b.tell();"
                               "b.seek(" + std::to_string(pos) + "); local r = b.readn('" + t.tag + "');"
                               "local around = (" + std::to_string(pos) + " == 0 || b[" + std::to_string(pos - 1) + "] == 0xAA)"
                               " && (after >= b.len() || b[after] == 0xAA);"
                               "return r + \" \" + after + \" \" + b.len() + \" \" + around;";
            // Example: 'l' at 12 gives end = 20 and length 20, while 'i' at 4 gives end = 8 and
            // the length stays 16.
            int end = pos + t.size;
            std::string expected = std::string(t.readBack) + " " + std::to_string(end) + " " + std::to_string(end > 16 ? end : 16) + " true";
            EXPECT_EQ(vm.run(code), expected);
        }
    }
}

TEST(SqstdBlob, ClassBehaviour)
{
    ScriptVm vm;
    // Some results that need a word: 300 is stored as one byte, 300 - 256 = 44. seek returns 0 on
    // success and -1 when the target is outside [0, len], leaving tell unchanged. writeblob
    // returns the byte count. swap2 on 1 2 3 4 gives 2 1 4 3, and swap4 on that gives 3 4 1 2. A
    // derived class whose constructor skips base.constructor has no stream. The swap globals
    // return zero-extended results.
    const ScriptCase cases[] = {
        {"return typeof blob()", "blob"},
        {"return blob().len()", "0"},
        {"local b = blob(4); return b.len() + \" \" + b[0] + b[3]", "4 00"},
        {"return blob(-1)", "error: cannot create blob with negative size"},
        {"local b = blob(2); b[1] = 300; return b[1]", "44"},
        {"local b = blob(2); return b[2]", "error: index out of range"},
        {"local b = blob(2); b[-1] = 1", "error: index out of range"},
        {"local b = blob(2); return b.nosuchmember", "error: the index 'nosuchmember' does not exist"},
        {"local b = blob(); b.writen(1, 'q')", "error: invalid format"},
        {"local b = blob(); return b.readn('q')", "error: invalid format"},
        {"local b = blob(); b.writen(1, 'b'); b.seek(0); b.readn('b'); return b.readn('i')", "error: io error"},
        {"local b = blob(); return b.eos()", "1"},
        {"local b = blob(3); return b.eos()", "null"},
        {"local b = blob(3); return b.seek(4) + \" \" + b.seek(-1, 'e') + \" \" + b.tell() + \" \" + b.seek(1, 'e')", "-1 0 2 -1"},
        {"local b = blob(3); b.seek(1); return b.seek(1, 'c') + \" \" + b.tell() + \" \" + b.seek(-5, 'c')", "0 2 -1"},
        {"local b = blob(3); b.seek(0, 'x')", "error: invalid origin"},
        {"local b = blob(3); b.seek(2); return b.seek(9223372036854775807, 'c') + \" \" + b.seek(-9223372036854775807 - 1, 'e') + \" \" + b.tell()", "-1 -1 2"},
        {"return blob(1 << 60)", "error: cannot create blob"},
        {"local b = blob(3); b.resize(1 << 60)", "error: resize failed"},
        {"local b = blob(); foreach (c in \"hello\") b.writen(c, 'b'); b.seek(0); local p = b.readblob(3); return p.len() + \" \" + b.tell() + \" \" + b.readblob(10).len()", "3 3 2"},
        {"local b = blob(); return b.readblob(1)", "error: no data left to read"},
        {"local b = blob(); b.writeblob(blob(5)); return b.writeblob(blob(2)) + \" \" + b.len()", "2 7"},
        {"local b = blob(); try { b.writeblob(5); return \"written\"; } catch (e) { return \"failed\"; }", "failed"},
        {"local b = blob(); b.writeblob(regexp(\"a\"))", "error: invalid parameter"},
        {"local b = blob(8); b.resize(3); return b.len()", "3"},
        {"local b = blob(); b.resize(16); b.writen(7, 'i'); return b.len()", "4"},
        {"local b = blob(4); b[0] = 1; b[1] = 2; b[2] = 3; b[3] = 4; b.swap2(); local s = \"\"; foreach (v in b) s += v; b.swap4(); foreach (v in b) s += v; return s", "21433412"},
        {"local b = blob(3); b[0] = 9; local c = clone b; c[0] = 1; return b[0] + \" \" + c[0] + \" \" + c.len()", "9 1 3"},
        {"local b = blob(); b.writen(1, 'b'); b.flush(); return b.flush()", "1"},
        {"local s = \"\"; foreach (i, v in blob(3)) s += i; return s", "012"},
        {"class Derived extends blob { constructor() {} } return Derived().len()", "error: the stream is invalid"},
        {"return stream.len.call(regexp(\"a\"))", "error: invalid type tag"},
        {"class D2 extends blob { constructor() {} } D2()[0] = 1", "error: the blob is invalid"},
        {"return format(\"0x%08x\", castf2i(1.0))", "0x3f800000"},
        {"return casti2f(0x3f800000)", "1"},
        {"return casti2f(castf2i(3.25))", "3.25"},
        {"return format(\"0x%04x\", swap2(0x1234))", "0x3412"},
        {"return swap2(0xABCD)", "52651"}, // results are zero-extended
        {"return swap4(-1)", "4294967295"},
        {"return format(\"0x%08x\", swap4(0x12345678))", "0x78563412"},
        {"return swapfloat(swapfloat(1.75))", "1.75"},
        {"return format(\"0x%08x\", castf2i(swapfloat(1.0)))", "0x0000803f"},
    };
    // expectResults runs each code string in the same vm and compares its text result, errors as
    // "error: ...".
    expectResults(vm, cases);
}

// A constructor runs only on a fresh instance of its own class: one that gave
// another class's instance a blob or a file made it write past its object.
TEST(SqstdBlob, ConstructorsTakeOnlyAFreshInstanceOfTheirOwnClass)
{
    ScriptVm vm;
    // A refused call raises a wrong-type error naming both the expected and the actual class. A
    // second constructor call on a built instance raises an already-constructed error. The
    // try/catch rows check that the instance keeps its earlier state and length after the refusal.
    const ScriptCase cases[] = {
        {"local r = regexp(\"(a)(b)\"); blob.constructor.call(r, 8); return r.match(\"ab\")",
            "error: wrong type (blob expected, got regexp)"},
        {"local r = regexp(\"(a)(b)\"); blob.constructor.call(r, 1 << 20)", "error: wrong type (blob expected, got regexp)"},
        {"local r = regexp(\"(a)\"); file.constructor.call(r, \"/dev/null\", \"r\")",
            "error: wrong type (file expected, got regexp)"},
        {"local b = blob(4); regexp.constructor.call(b, \"a\")", "error: wrong type (regexp expected, got blob)"},
        {"return regexp.constructor.call(5, \"a\")", "error: wrong type (regexp expected, got integer)"},
        {"local b = blob(4); b.constructor(8)", "error: the blob is already constructed"},
        {"local f = file(\"/dev/null\", \"r\"); f.constructor(\"/dev/null\", \"r\")", "error: the file is already constructed"},
        // the refused instance is left as it was
        {"local r = regexp(\"(a)(b)\"); try { blob.constructor.call(r, 8) } catch (e) {} return r.capture(\"ab\").len()", "3"},
        {"local b = blob(4); try { b.constructor(8) } catch (e) {} return b.len()", "4"},
        // classes derived from them construct through their base
        {"class B extends blob { constructor() { base.constructor(3) } } return B().len()", "3"},
        {"class F extends file { constructor() { base.constructor(\"/dev/null\", \"r\") } } return typeof F()", "file"},
        {"class R extends regexp { constructor() { base.constructor(\"x+\") } } return R().match(\"xx\")", "true"},
    };
    expectResults(vm, cases);
}

TEST(SqstdBlob, CApi)
{
    ScriptVm vm;
    HSQUIRRELVM v = vm.vm();
    SQInteger top = sq_gettop(v);
    // sqstd_createblob pushes a new 5-byte blob and returns its buffer, so the stack grows by
    // exactly one.
    auto* buf = static_cast<unsigned char*>(sqstd_createblob(v, 5));
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(sq_gettop(v), top + 1);
    EXPECT_EQ(sqstd_getblobsize(v, -1), 5);
    for (int i = 0; i < 5; ++i)
        buf[i] = (unsigned char)('a' + i);
    SQUserPointer p = nullptr;
    ASSERT_TRUE(SQ_SUCCEEDED(sqstd_getblob(v, -1, &p)));
    // getblob hands back the same buffer, so the bytes written through buf at 215 are what the
    // script later reads.
    EXPECT_EQ(p, buf);
    // setGlobal consumes the blob from the stack, as the next check on the stack height shows.
    vm.setGlobal("fromC");
    EXPECT_EQ(sq_gettop(v), top);
    EXPECT_EQ(vm.run("local s = \"\"; foreach (c in fromC) s += c.tochar(); return s"), "abcde");

    sq_pushinteger(v, 3);
    // A non-blob value makes getblob fail and makes getblobsize return -1.
    EXPECT_TRUE(SQ_FAILED(sqstd_getblob(v, -1, &p)));
    EXPECT_EQ(sqstd_getblobsize(v, -1), -1);
    sq_settop(v, top);
}
