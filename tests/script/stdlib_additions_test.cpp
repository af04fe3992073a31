// The standard-library additions, through a host's VM.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <ctime>
#include <random>
#include <sstream>
#include <string>

#include "../support/fifo_rescue.h"
#include "host_fixture.h"
#include "script/registration.h"

namespace {

class StdlibTest : public HostFixture {
protected:
  void SetUp() override {
    HostFixture::SetUp();
    ASSERT_TRUE(host->init(false));
  }
};

TEST_F(StdlibTest, Maths) {
  check({
      {"return min(3, 1, 2)", "1"},
      {"return typeof min(1, 1.0)", "float"},
      {"return typeof max(1.0, 1)", "integer"},
      {"return min([3, 1, 2])", "1"},
      {"return typeof min([1, 1.0])", "integer"},
      {"return max([3, 7, 2])", "7"},
      {"return min([])", "error: empty array"},
      {"return min(5)", "error: invalid type tag"},
      {"return min(1, \"a\")", "error: comparison between 'a' and '1'"},
      // a _cmp that changes the array: the result is still one of its elements
      {"local a = []; local d = { _cmp = function(o) { a.pop(); return v <=> o.v } };"
       "for (local i = 0; i < 6; i++) a.append({ v = i }.setdelegate(d)); return max(a).v",
       "3"},
      {"local a = []; local d = { _cmp = function(o) { a.clear(); return v <=> o.v } };"
       "for (local i = 0; i < 3; i++) a.append({ v = i }.setdelegate(d)); return min(a).v + \" \" + a.len()",
       "0 0"},
      {"return sign(-0.0)", "-1"},
      {"return sign(0.0)", "1"},
      {"return sign(0)", "0"},
      {"return sign(-7)", "-1"},
      {"local n = sign(sqrt(-1.0)); return n != n", "true"},
      {"return clamp(5, 10, 0)", "10"},
      {"return clamp(15, 0, 10.9)", "10"},
      {"return clamp(2.5, 0, 1)", "1"},
      {"return lerp(0, 10, 0.25)", "2.5"},
      {"return round(2.5)", "3"},
      {"return round(-2.5)", "-2"},
      {"return round(1.2345, 2) == 1.23", "true"},
      {"return round(1234.0, -2)", "1200"},
      {"return round(2)", "error: parameter 1 has an invalid type 'integer' ; expected: 'float'"},
      {"return round(2.0, 1, 1)", "error: wrong number of parameters"},
      {"return random(7)", "7"},
      {"return random(5, 4)", "error: invalid range"},
      {"return random(1, 2, 3)", "error: wrong number of parameters"},
      {"local r = random(); return r >= 0.0 && r < 1.0", "true"},
      {"for (local i = 0; i < 100; ++i) { local r = random(-3, 3); if (r < -3 || r > 3) return r } return \"ok\"",
       "ok"},
      {"return PI", "3.14159"},
      {"return RAND_MAX", "32767"},
  });
}

TEST_F(StdlibTest, TheRandomSequenceIsTheMersenne64One) {
  std::mt19937_64 expected;  // seed 5489, as after start-up
  ASSERT_EQ(eval("randomseed(5489); return random(-9223372036854775807 - 1, 9223372036854775807)"),
            std::to_string(static_cast<int64_t>(0x8000000000000000ull + expected())));
  std::mt19937_64 seeded(42);
  const uint64_t x = seeded();
  EXPECT_EQ(eval("randomseed(42); local r = random(); return (r * 16777216).tointeger()"),
            std::to_string(x >> 40));
  // Lemire's method over a small range, from the same engine.
  std::mt19937_64 again(7);
  const unsigned __int128 product = static_cast<unsigned __int128>(again()) * 6;
  EXPECT_EQ(eval("randomseed(7); return random(1, 6)"), std::to_string(1 + static_cast<uint64_t>(product >> 64)));
}

TEST_F(StdlibTest, RegularExpressions) {
  check({
      {"return regexp(\"a+\").match(\"aaa\")", "true"},
      {"return regexp(\"a\").match(\"aab\")", "false"},
      {"local m = regexp(\"b+\").search(\"abbc\"); return m.begin + \",\" + m.end", "1,3"},
      {"return regexp(\"^b\").search(\"abc\", 1).begin", "1"},
      {"return regexp(\"x\").search(\"abc\")", "null"},
      {"return regexp(\"a\").search(\"abc\", 9)", "null"},
      {"return regexp(\"(a)|(b)\").capture(\"b\")[1]", "null"},
      {"local c = regexp(\"(a)|(b)\").capture(\"b\"); return c[2].begin + \",\" + c[2].end", "0,1"},
      {"return regexp(\"(a)(b)?\").subexpcount()", "3"},
      {"return regexp(\"(\")", "error: missing closing parenthesis"},
      {"local all = regexp(\"a\").captureall(\"aaa\"); return all.len() + \":\" + all[0].begin + all[1].begin + "
       "all[2].begin",
       "3:012"},
      {"local all = regexp(\"(\\\\w)\\\\w*\").captureall(\"ab cd\"); return all.len() + \":\" + all[2].begin",
       "4:3"},
      {"local all = regexp(\"x*\").captureall(\"ab\"); return all.len()", "3"},
      {"return regexp(\"z\").captureall(\"abc\")", "null"},
      {"return regexp(\"b\").captureall(\"abcb\", 2)[0].begin", "3"},
      {"return typeof regexp(\"a\")", "regexp"},
      {"return regexp.captureall.call(blob(), \"a\")", "error: invalid type tag"},
  });
}

// Long subjects match without exhausting any stack; runaway backtracking ends in a
// script error the script can catch, and the regexp stays usable.
TEST_F(StdlibTest, RegularExpressionsBoundTheirWork) {
  const std::string rep =
      "local rep = function(t, n) { local s = t; while (s.len() < n) s += s; return s.slice(0, n); }; ";
  const std::string tooComplex =
      "error: the regular expression needs too many backtracking steps for this text (match abandoned)";
  check({
      {rep + "local m = regexp(\".*\").search(rep(\"x\", 50000)); return m.begin + \",\" + m.end", "0,50000"},
      {rep + "return regexp(\"(a|b)*\").match(rep(\"a\", 20000))", "true"},
      {rep + "return regexp(\"(a|aa)*c\").match(rep(\"a\", 60) + \"c!\")", tooComplex},
      {rep + "return regexp(\"(a|aa)*c\\\\d\").search(rep(\"a\", 1 << 20) + \"c\")", tooComplex},
      {rep + "return regexp(\"(x+x+)+y\").capture(\"y\" + rep(\"x\", 1 << 20))", tooComplex},
      {rep + "return regexp(\"(x+x+)+y\").captureall(\"y\" + rep(\"x\", 1 << 20))", tooComplex},
      {rep + "local r = regexp(\"(a|aa)*c\"); try { r.match(rep(\"a\", 60) + \"c!\"); } catch (e) {} "
             "return r.match(\"aac\") + \" \" + r.match(rep(\"a\", 60))",
       "true false"},
  });
}

TEST_F(StdlibTest, FilesStreamsAndBlobs) {
  dir.write("lines.txt", "first\nsecond\r\nlast");
  const std::string open = "local f = file(\"" + dir.file("lines.txt") + "\", \"rb\"); ";
  check({
      {open + "return f.read() + \"|\" + f.read(\"*l\") + \"|\" + f.read(\"l\")", "first|second|last"},
      {open + "f.read(); return f.read(\"L\")", "second\r\n"},
      {open + "return f.read(\"a\")", "first\nsecond\r\nlast"},
      {open + "f.read(\"a\"); return f.read(\"a\") + \"|\" + f.read(0) + \"|\" + f.read()", "|null|null"},
      {open + "return f.read(0)", ""},
      {open + "return f.read(3) + \"|\" + f.read(100).len()", "fir|15"},
      {open + "f.read(\"a\"); return f.read(5)", "null"},
      {open + "return f.read(\"x\")", "error: invalid format"},
      {open + "return f.read(1.5)", "error: wrong parameter"},
      {open + "return f.read(1, 2)", "error: wrong number of parameters"},
      {open + "return f.read(-1)", "error: negative count"},
      {open + "f.close(); return f.read()", "error: the stream is invalid"},
      {open + "return readline(f) + \"|\" + readline(f) + \"|\" + readline(f) + \"|\" + readline(f)",
       "first|second|last|null"},
      {"local b = blob(); b.write(\"a\\x00b\"); return b.len()", "3"},
      {"local b = blob(); b.write(\"a\\x00b\"); return b.tostring().len()", "3"},
      {"local b = blob(); b.write(\"xyz\"); b.seek(1); return b.read(5) + \"|\" + b.read(1) + \"|\"", "yz||"},
      {"local b = blob(); return b.read(-1)", "error: negative count"},
      {"local b = blob(); b.write(\"hi\"); return b.tostring() + \"|\" + blob().tostring() + \"|\"", "hi||"},
      {"return blob().read(\"a\")", "error: parameter 1 has an invalid type 'string' ; expected: 'integer|float'"},
      {"return blob().read(null)", "error: parameter 1 has an invalid type 'null' ; expected: 'integer|float'"},
  });
  // A line read without its break loses a CR right before the LF, and only that
  // CR: one inside a line, or at the end of a last line without LF, stays.
  struct LineCase {
    const char* text;
    const char* lines;  // read("l") until null, joined by '|'
  };
  const LineCase lineCases[] = {
      {"one\ntwo\n", "one|two"},
      {"one\r\ntwo\r\n", "one|two"},
      {"one\r\ntwo", "one|two"},
      {"a\rb\r\n\r\n", "a\rb|"},
      {"one\r\r\n", "one\r"},
      {"last\r", "last\r"},
  };
  for (const LineCase& c : lineCases) {
    dir.write("crlf.txt", c.text);
    const std::string read = "local f = file(\"" + dir.file("crlf.txt") + "\", \"rb\"); local out = []; local l; ";
    EXPECT_EQ(eval(read + "while ((l = f.read(\"l\")) != null) out.append(l); return out.reduce(@(a, b) a + \"|\" + b)"),
              c.lines)
        << "read(\"l\") of " << c.text;
    EXPECT_EQ(eval(read + "while ((l = readline(f)) != null) out.append(l); return out.reduce(@(a, b) a + \"|\" + b)"),
              c.lines)
        << "readline of " << c.text;
  }
  dir.write("crlf.txt", "one\r\ntwo");
  EXPECT_EQ(eval("local f = file(\"" + dir.file("crlf.txt") + "\", \"rb\"); return f.read(\"L\") + f.read(\"L\")"),
            "one\r\ntwo");
  // Lines longer than 8191 characters come in pieces.
  dir.write("long.txt", std::string(9000, 'x') + "\n");
  EXPECT_EQ(eval("local f = file(\"" + dir.file("long.txt") + "\", \"rb\"); return readline(f).len() + \",\" + "
                 "readline(f).len()"),
            "8191,809");
}

// A stop request that only native functions see (the server's own ends script
// code too): the innermost native fails with "stopped inside <its name>".
SQInt32 g_nativeStop = 0;
SQRESULT stopInsideNatives(HSQUIRRELVM v, SQInt32) {
  SQStackInfos si;
  if (SQ_FAILED(sq_stackinfos(v, 0, &si)) || si.line != -1) return SQ_OK;
  return sq_throwerror(v, (std::string("stopped inside ") + (si.funcname ? si.funcname : "?")).c_str());
}

// Reads of a file that never ends stop at a bound with the plain memory error;
// reads that wait for a writer end on a stop request.
TEST_F(StdlibTest, ReadsThatNeverEndOrWaitForEver) {
  const auto peakMiB = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
  };
  const long before = peakMiB();
  check({
      {"return file(\"/dev/zero\", \"r\").read(\"L\")", "error: not enough memory"},
      {"return file(\"/dev/zero\", \"r\").read(1 << 40)", "error: not enough memory"},
      {"return file(\"/dev/zero\", \"r\").read(10).len()", "10"},
      {"local b = blob(); b.write(\"ab\"); b.seek(0); return b.read(1 << 40)", "ab"},
  });
  // Far below what the machine has (the bound is 64 MiB of text).
  EXPECT_LT(peakMiB() - before, 1024);
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  sq_setinterrupthook(host->vm, &g_nativeStop, stopInsideNatives);
  const std::string open = "local f = file(\"" + fifo + "\", \"r\"); ::stopNow(); ";
  registerFunction(host->vm, "stopNow", [](HSQUIRRELVM) -> SQInteger {
    __atomic_store_n(&g_nativeStop, 1, __ATOMIC_RELAXED);
    return 0;
  }, 1, ".");
  const std::vector<Case> cases = {
      {open + "return f.read(\"l\")", "error: stopped inside read"},
      {open + "return f.read(\"a\")", "error: stopped inside read"},
      {open + "return f.read(4)", "error: stopped inside read"},
      {open + "return readline(f)", "error: stopped inside readline"},
  };
  for (const Case& c : cases) {
    testsupport::FifoRescue rescue(fifo);
    g_nativeStop = 0;
    EXPECT_EQ(eval(c.code), c.expected) << c.code;
  }
  g_nativeStop = 0;
  // What a writer writes arrives.
  testsupport::FifoRescue rescue(fifo, std::chrono::seconds(0));
  EXPECT_EQ(eval("return file(\"" + fifo + "\", \"r\").read(\"l\")"), "12345678");
}

// The game mode's rand() differs from run to run: the generator is seeded from
// the time when the server starts; srand still seeds it.
TEST_F(StdlibTest, RandIsSeededFromTheStartTime) {
  const auto first = [](uint32_t seed) { return ((seed * 214013u + 2531011u) >> 16) & 32767u; };
  const time_t before = std::time(nullptr);
  ASSERT_TRUE(host->init(false));
  const time_t after = std::time(nullptr);
  const std::string drawn = eval("return rand()");
  bool seeded = false;
  for (time_t t = before; t <= after; ++t) seeded = seeded || drawn == std::to_string(first(static_cast<uint32_t>(t)));
  EXPECT_TRUE(seeded) << drawn;
  EXPECT_EQ(eval("srand(1); return rand()"), std::to_string(first(1)));
}

TEST_F(StdlibTest, ThreadsAndBase) {
  check({
      {"return newthread(function(a, b) { return a + b }).acall([2, 3])", "5"},
      {"return newthread(function() { throw \"inside\" }).acall([])", "error: inside"},
      {"return getstacktop()", "1"},
      {"return getstacksize() >= 1024", "true"},
      {"return typeof geterrorhandler()", "function"},
      {"return getdefaultdelegate(\"weakref\") == getdefaultdelegate(\"instance\")", "false"},
      {"return getdefaultdelegate(\"weakref\").rawin(\"ref\")", "true"},
      {"return getdefaultdelegate(\"number\").rawin(\"tochar\")", "true"},
      {"return getdefaultdelegate(\"Number\")", "null"},
  });
}

}  // namespace
