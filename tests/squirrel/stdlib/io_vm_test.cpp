// Files through a temporary folder: the file class, loadfile/dofile with every
// source encoding, bytecode round trips, and the C file functions.
#include "script_vm.h"

#include "../../support/fifo_rescue.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Each test gets a fresh folder from mkdtemp, and TearDown deletes it with all its contents. The
// error_code overload keeps a failed removal from throwing.
class SqstdIo : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, so pattern holds the created path once it returns
        // non-null.
        char pattern[] = "/tmp/sqstd_io_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    void writeBytes(const std::string& name, const std::string& bytes) const
    {
        std::ofstream f(dir / name, std::ios::binary);
        f.write(bytes.data(), (std::streamsize)bytes.size());
    }
    std::string readBytes(const std::string& name) const
    {
        std::ifstream f(dir / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    // Code that sets the local P to the path of name.
    std::string at(const std::string& name) const { return "local P = \"" + path(name) + "\";"; }

    // Set in SetUp; path, writeBytes, readBytes and at all resolve names inside it.
    fs::path dir;
};

// UTF-16 code units of an ASCII/BMP text in the given byte order, with its mark.
std::string utf16(const std::u16string& text, bool bigEndian)
{
    // The byte-order mark comes first. Each unit is then split into its high and low byte in the
    // chosen order; for example 'r' (0x0072) becomes 72 00 little-endian and 00 72 big-endian.
    std::string out = bigEndian ? std::string("\xFE\xFF") : std::string("\xFF\xFE");
    for (char16_t c : text) {
        char hi = (char)(c >> 8), lo = (char)(c & 0xFF);
        out += bigEndian ? hi : lo;
        out += bigEndian ? lo : hi;
    }
    return out;
}

} // namespace

TEST_F(SqstdIo, FileClassReadsWritesAndSeeks)
{
    ScriptVm vm;
    const std::string p = at("data.bin");
    // The bytes written are 4 ('i') + 4 ('f') + 2 ('s') + 4 ('b' per character) = 14, which gives
    // both tell and len.
    EXPECT_EQ(vm.run(p + "local f = file(P, \"wb\"); f.writen(123456, 'i'); f.writen(2.5, 'f'); f.writen(-7, 's');"
                         "foreach (c in \"text\") f.writen(c, 'b'); local r = typeof f + \" \" + f.tell() + \" \" + f.len(); f.close(); return r"),
        "file 14 14");
    EXPECT_EQ(readBytes("data.bin").size(), 14u);
    // Only 4 bytes remain for readblob(10), so it returns 4 and eos becomes 1. seek(-4, 'e') then
    // lands on the 't' of "text".
    EXPECT_EQ(vm.run(p + "local g = file(P, \"rb\"); local r = g.readn('i') + \" \" + g.readn('f') + \" \" + g.readn('s');"
                         "local t = g.readblob(10); r += \" \" + t.len() + \" \" + g.eos(); g.seek(-4, 'e'); r += \" \" + g.readn('b').tochar();"
                         "g.seek(0); r += \" \" + g.tell(); g.close(); return r"),
        "123456 2.5 -7 4 1 t 0");
    // Mode "ab" appends '!' as byte 15. "r+" overwrites byte 0 with 'X' without truncating, so the
    // last byte is still '!'.
    EXPECT_EQ(vm.run(p + "local a = file(P, \"ab\"); a.writen('!', 'b'); a.close(); local g = file(P, \"r+\"); g.writen('X', 'b'); g.seek(-1, 'e');"
                         "local r = g.readn('b').tochar(); g.close(); return r"),
        "!");
    EXPECT_EQ(readBytes("data.bin").substr(0, 1), "X");
    // After close, every stream method on the object raises the invalid-stream error.
    EXPECT_EQ(vm.run(p + "local g = file(P, \"rb\"); g.close(); return g.len()"), "error: the stream is invalid");
    // A readn with no bytes left raises an io error rather than returning a value.
    EXPECT_EQ(vm.run(p + "local g = file(P, \"rb\"); g.seek(0, 'e'); return g.readn('b')"), "error: io error");
    EXPECT_EQ(vm.run(at("missing/x.txt") + "return file(P, \"r\")"), "error: cannot open file");
    EXPECT_EQ(vm.run(p + "return file(P, \"zz\")"), "error: cannot open file");
    EXPECT_EQ(vm.run("return file(1, 2)"), "error: wrong parameter");
    EXPECT_EQ(vm.run("return typeof stdout + typeof stdin + typeof stderr"), "filefilefile");
}

TEST_F(SqstdIo, LoadfileHandlesEveryEncoding)
{
    ScriptVm vm;
    // All four files hold the same script. Each load must yield the same UTF-8 text, and
    // vargv.len() counts the two arguments 1 and 2.
    const std::u16string script = u"return \"caf\u00e9 \" + vargv.len();";
    writeBytes("plain.nut", "return \"caf\xc3\xa9 \" + vargv.len();");
    writeBytes("utf8bom.nut", "\xEF\xBB\xBFreturn \"caf\xc3\xa9 \" + vargv.len();");
    writeBytes("le.nut", utf16(script, false));
    writeBytes("be.nut", utf16(script, true));
    for (const char* name : {"plain.nut", "utf8bom.nut", "le.nut", "be.nut"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(vm.run(at(name) + "return loadfile(P)(1, 2)"), "caf\xc3\xa9 2");
    }
    // Surrogate pairs become one 4-byte sequence; a lone surrogate becomes U+FFFD.
    writeBytes("pairs.nut", utf16(u"return \"\U0001F600|\xD800x\";", false));
    // The emoji's surrogate pair becomes F0 9F 98 80, and the lone D800 becomes EF BF BD, the
    // UTF-8 form of U+FFFD.
    EXPECT_EQ(vm.run(at("pairs.nut") + "return loadfile(P)()"), "\xF0\x9F\x98\x80|\xEF\xBF\xBDx");
    writeBytes("badbom.nut", "\xEF\xBBXreturn 1;");
    // EF BB followed by anything other than BF is not taken as plain text; it is rejected as an
    // unknown encoding.
    EXPECT_EQ(vm.run(at("badbom.nut") + "return loadfile(P)"), "error: Unrecognized encoding");
    writeBytes("empty.nut", "");
    // An empty file still compiles to a function, and that function returns null.
    EXPECT_EQ(vm.run(at("empty.nut") + "return loadfile(P)()"), "null");
    writeBytes("syntax.nut", "function f( {");
    // A compile error inside loadfile reaches the script as a catchable exception holding the
    // compiler's message.
    EXPECT_EQ(vm.run(at("syntax.nut") + "try { loadfile(P); } catch (e) { return \"caught \" + e; }"), "caught expected 'IDENTIFIER'");
    EXPECT_EQ(vm.run(at("none.nut") + "return loadfile(P)"), "error: cannot open the file");
    // Something that starts like bytecode but is not: a clean error, not a crash.
    writeBytes("fake.cnut", std::string("\xFA\xFA") + "garbage that is not bytecode");
    EXPECT_EQ(vm.run(at("fake.cnut") + "try { loadfile(P); return \"loaded\"; } catch (e) { return \"failed\"; }"), "failed");
    writeBytes("tagonly.cnut", "\xFA\xFA");
    EXPECT_EQ(vm.run(at("tagonly.cnut") + "try { loadfile(P); return \"loaded\"; } catch (e) { return \"failed\"; }"), "failed");
}

TEST_F(SqstdIo, DofileRunsWithTheCallersThis)
{
    ScriptVm vm;
    writeBytes("run.nut", "marker <- 5; return this.len();");
    // dofile.call runs the file with t as this, so marker <- 5 adds a second slot to t: len 2,
    // marker 5.
    EXPECT_EQ(vm.run(at("run.nut") + "local t = {a = 1}; local n = dofile.call(t, P); return n + \" \" + t.marker"), "2 5");
    HSQUIRRELVM v = vm.vm();
    SQInteger top = sq_gettop(v);
    // With nothing pushed as this the call fails.
    EXPECT_TRUE(SQ_FAILED(sqstd_dofile(v, path("run.nut").c_str(), SQTrue, SQFalse))); // no `this` on the stack
    sq_pushroottable(v);
    ASSERT_TRUE(SQ_SUCCEEDED(sqstd_dofile(v, path("run.nut").c_str(), SQTrue, SQFalse)));
    // The pushed root table stays on the stack and the return value is pushed above it, hence top
    // + 2.
    EXPECT_EQ(sq_gettop(v), top + 2);
    sq_settop(v, top);
}

TEST_F(SqstdIo, BytecodeRoundTrips)
{
    ScriptVm vm;
    // Worked values for the first case: g(1) = (2+10+5) + (2+10+1) = 30 and g(2) = 19 + 15 = 34.
    // Second case: g(1) = 1+5+"!" = "6!". dofile passes only this, while a and b are also
    // required, so 3 are required.
    const ScriptCase cases[] = {
        // free variables, default parameters, nested functions and varargs
        {"local f = function(a) { local offset = 10; local inner = function(x, y = 5) { return x * 2 + offset + y; }; return inner(a) + inner(a, 1); };"
         "writeclosuretofile(P, f); local g = loadfile(P); return g(1) + \" \" + g(2)", "30 34"},
        // The written closure's own default parameters travel with it.
        {"local f = function(a, b = 5, c = \"!\") { return a + b + c; };"
         "writeclosuretofile(P, f); local g = loadfile(P); return g(1, 2) + \" \" + g(1) + \" \" + g(1, 2, 3)", "3! 6! 6"},
        // A closure whose own free variables are bound cannot be written.
        {"local offset = 10; local f = function() { return offset; }; writeclosuretofile(P, f)",
         "error: a closure with free variables bound cannot be serialized"},
        {"local f = function(...) { local s = 0; foreach (v in vargv) s += v; return s + \" \" + vargv.len(); };"
         "writeclosuretofile(P, f); return loadfile(P)(1, 2, 3)", "6 3"},
        {"local f = function() { local t = { k = [1, 2.5, \"s\", null, true] }; return t.k[1] + t.k[2] + t.k.len(); };"
         "writeclosuretofile(P, f); return loadfile(P)()", "2.5s5"},
        {"local f = function() { local g = function() { yield 1; yield 2; }; local s = 0; foreach (v in g()) s += v; return s; };"
         "writeclosuretofile(P, f); return loadfile(P)()", "3"},
        {"local f = function() { class C { v = 3; function get() { return v; } } return C().get(); };"
         "writeclosuretofile(P, f); return loadfile(P)()", "3"},
        {"local f = function() { try { throw \"x\"; } catch (e) { return \"caught \" + e; } };"
         "writeclosuretofile(P, f); return loadfile(P)()", "caught x"},
        {"local f = function(a, b) { return a + b; }; writeclosuretofile(P, f); return dofile(P)",
         "error: wrong number of parameters (1 passed, 3 required)"},
        {"try { writeclosuretofile(P, 5); return \"written\"; } catch (e) { return \"failed\"; }", "failed"},
    };
    // Every case writes to and reads from the same code.cnut, each one replacing the previous
    // file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(vm.run(at("code.cnut") + c.code), c.expected);
    }
    const std::string bytes = readBytes("code.cnut");
    ASSERT_GE(bytes.size(), 2u);
    // The file written by the last successful case must start with the two 0xFA bytes that the
    // fake.cnut and tagonly.cnut files above imitate.
    EXPECT_EQ((unsigned char)bytes[0], 0xFA);
    EXPECT_EQ((unsigned char)bytes[1], 0xFA);

    // A source file compiled, written as bytecode and loaded again.
    writeBytes("src.nut", "local greeting = \"compiled hello\";\nreturn greeting + \" \" + vargv.len();\n");
    EXPECT_EQ(vm.run(at("src.nut") + "local c = loadfile(P); writeclosuretofile(P + \".cnut\", c); return loadfile(P + \".cnut\")(1, 2)"),
        "compiled hello 2");
    // The C entry point writes the closure on top of the stack.
    HSQUIRRELVM v = vm.vm();
    SQInteger top = sq_gettop(v);
    const char* src = "return 40 + 2;";
    ASSERT_TRUE(SQ_SUCCEEDED(sq_compilebuffer(v, src, (SQInteger)strlen(src), "c", SQTrue)));
    // sqstd_writeclosuretofile writes the closure that is on top of the stack, which is the one
    // just compiled.
    ASSERT_TRUE(SQ_SUCCEEDED(sqstd_writeclosuretofile(v, path("c.cnut").c_str())));
    sq_settop(v, top);
    ASSERT_TRUE(SQ_SUCCEEDED(sqstd_loadfile(v, path("c.cnut").c_str(), SQFalse)));
    sq_pushroottable(v);
    // The root table is passed as this, and retval SQTrue leaves the 42 on the stack for toString.
    ASSERT_TRUE(SQ_SUCCEEDED(sq_call(v, 1, SQTrue, SQFalse)));
    EXPECT_EQ(vm.toString(-1), "42");
    sq_settop(v, top);
    // The missing folder makes the open fail, so the write fails.
    EXPECT_TRUE(SQ_FAILED(sqstd_writeclosuretofile(v, path("no/such/dir.cnut").c_str())));
    sq_settop(v, top);
}

TEST_F(SqstdIo, CFileFunctionsAndFileObjects)
{
    const std::string p = path("c.txt");
    // "wb+" creates or truncates the file and allows both reads and writes on the same handle.
    SQFILE f = sqstd_fopen(p.c_str(), "wb+");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(sqstd_fwrite((SQUserPointer) "hello", 1, 5, f), 5);
    EXPECT_EQ(sqstd_ftell(f), 5);
    EXPECT_EQ(sqstd_fseek(f, 1, SQ_SEEK_SET), 0);
    char buf[8] = {};
    // After the seek to 1, only 4 of the 8 requested bytes exist, so the short read also sets
    // end-of-file.
    EXPECT_EQ(sqstd_fread(buf, 1, 8, f), 4);
    EXPECT_STREQ(buf, "ello");
    EXPECT_NE(sqstd_feof(f), 0);
    // 99 is none of the seek origins, so the call returns -1.
    EXPECT_EQ(sqstd_fseek(f, 0, 99), -1);
    EXPECT_EQ(sqstd_fflush(f), 0);

    ScriptVm vm;
    HSQUIRRELVM v = vm.vm();
    SQInteger top = sq_gettop(v);
    // createfile wraps the SQFILE in a script file object and pushes it, and getfile returns the
    // same handle.
    ASSERT_TRUE(SQ_SUCCEEDED(sqstd_createfile(v, f, SQTrue)));
    SQFILE back = nullptr;
    ASSERT_TRUE(SQ_SUCCEEDED(sqstd_getfile(v, -1, &back)));
    EXPECT_EQ(back, f);
    vm.setGlobal("cfile");
    EXPECT_EQ(sq_gettop(v), top);
    // The script reads through the same handle: byte 0 is 'h' and the length is the 5 bytes
    // written.
    EXPECT_EQ(vm.run("cfile.seek(0); return cfile.readn('b').tochar() + cfile.len()"), "h5");
    EXPECT_EQ(vm.run("cfile.close(); return cfile.tell()"), "error: the stream is invalid");
    sq_pushinteger(v, 1);
    // An integer is not a file object, so getfile fails.
    EXPECT_TRUE(SQ_FAILED(sqstd_getfile(v, -1, &back)));
    sq_settop(v, top);
    EXPECT_EQ(sqstd_fopen(path("none/x").c_str(), "rb"), nullptr);
}

// A FIFO without its other end holds no script past a stop request: a reader
// opens at once and its read waits, a writer waits for its reader; both wait
// in steps that look at the request.
TEST_F(SqstdIo, AFifoWithoutItsOtherEndEndsOnAStopRequest)
{
    // A FIFO with no reader or writer attached, so opens and reads on it wait for the other end.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    ScriptVm vm;
    armStopInsideNatives(vm);
    // The stream methods are named like every other native.
    sq_pushstring(vm.vm(), path("fifo").c_str(), -1);
    vm.setGlobal("P");
    const ScriptCase cases[] = {
        {"local f = file(P, \"rb\"); requestStop(); return f.readn('i')", "error: stopped inside readn"},
        {"requestStop(); file(P, \"w\")", "error: stopped inside constructor"},
        {"requestStop(); file(P, \"a+\").readn('b')", "error: stopped inside readn"},
    };
    {
        testsupport::FifoRescue rescue(path("fifo"));
        expectResultsAfterStops(vm, cases);
    }
    // loadfile opens it without waiting as well: no writer, an empty script.
    {
        testsupport::FifoRescue rescue(path("fifo"));
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(vm.run(at("fifo") + "return typeof loadfile(P)"), "function");
        // The 5-second bound shows that the open did not wait for a writer.
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
    }
    // With a writer there, the reader reads what it writes.
    {
        testsupport::FifoRescue rescue(path("fifo"));
        // A read-write nonblocking open gives the FIFO a writer without waiting for a reader.
        const int writer = open(path("fifo").c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(write(writer, "\x07\x00", 2), 2);
        // The bytes 07 00 read as 'w' (unsigned 16-bit) give 7 on a little-endian host.
        EXPECT_EQ(vm.run(at("fifo") + "return file(P, \"r\").readn('w')"), "7");
        close(writer);
    }
    // Modes as fopen takes them.
    const ScriptCase modes[] = {
        {"local f = file(P, \"wb\"); f.writen(5, 'b'); f.close(); return file(P, \"rb\").readn('b')", "5"},
        {"local f = file(P, \"a\"); f.writen(6, 'b'); f.close(); return file(P, \"r\").len()", "2"},
        {"local f = file(P, \"r+\"); f.writen(9, 'b'); f.seek(0); return f.readn('b')", "9"},
        {"local f = file(P, \"w+\"); return f.len()", "0"},
        {"file(P, \"wx\")", "error: cannot open file"},
        {"file(P, \"q\")", "error: cannot open file"},
    };
    for (const ScriptCase& c : modes) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(vm.run(at("plain.bin") + c.code), c.expected);
    }
}

TEST(SqstdSystem, Functions)
{
    ScriptVm vm;
    // system returns the raw wait status, and exit code 3 shifted left by 8 gives 768. date's
    // month starts at 0, hence the + 1. remove and rename raise errors on failure.
    const ScriptCase cases[] = {
        {"return getenv(\"SQSTD_TEST_SURELY_UNSET_1234\")", "null"},
        {"return typeof clock() + \" \" + typeof time() + \" \" + (time() > 1577836800)", "float integer true"},
        {"local d = date(1000000000, 'u'); return d.year + \"-\" + (d.month + 1) + \"-\" + d.day + \" \" + d.hour + \":\" + d.min + \":\" + d.sec + \" \" + d.wday + \"/\" + d.yday", "2001-9-9 1:46:40 0/251"},
        {"return typeof date()", "table"},
        {"return system(\"exit 3\")", "768"},
        {"remove(\"/tmp/sqstd_no_such_file_for_remove\")", "error: remove() failed"},
        {"rename(\"/tmp/sqstd_no_such_file_for_rename\", \"/tmp/x\")", "error: rename() failed"},
    };
    expectResults(vm, cases);
}

TEST(SqstdMath, Functions)
{
    ScriptVm vm;
    // RAND_MAX and PI come from the C library. abs of -5000000000 keeps the full 64-bit integer.
    // floor(-1.5) gives -2. Seeding twice with the same value repeats the first rand(). A string
    // passed to sqrt raises an error that the script can catch.
    const ScriptCase cases[] = {
        {"return RAND_MAX + \" \" + PI + \" \" + typeof PI", "32767 3.14159 float"},
        {"return format(\"%.4f %.4f %.4f %.4f\", sqrt(2), sin(PI / 2), atan2(1, 1), pow(2, 0.5))", "1.4142 1.0000 0.7854 1.4142"},
        {"return floor(-1.5) + \" \" + ceil(1.2) + \" \" + fabs(-2.5) + \" \" + abs(-7) + \" \" + abs(-5000000000)", "-2 2 2.5 7 5000000000"},
        {"srand(7); local a = rand(); srand(7); return a == rand() && a >= 0 && a <= RAND_MAX", "true"},
        {"local ok = true; for (local i = 0; i < 1000; i++) { local r = rand(); ok = ok && r >= 0 && r <= RAND_MAX; } return ok", "true"},
        {"try { sqrt(\"x\"); return \"ran\"; } catch (e) { return \"failed\"; }", "failed"},
    };
    expectResults(vm, cases);
}
