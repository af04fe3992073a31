// The standard-library additions, through a host's VM.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>

#include "host_fixture.h"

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
      {open + "return f.read() + \"|\" + f.read(\"*l\") + \"|\" + f.read(\"l\")", "first|second\r|last"},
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
       "first|second\r|last|null"},
      {"local b = blob(); b.write(\"a\\x00b\"); return b.len()", "3"},
      {"local b = blob(); b.write(\"a\\x00b\"); return b.tostring().len()", "3"},
      {"local b = blob(); b.write(\"xyz\"); b.seek(1); return b.read(5) + \"|\" + b.read(1) + \"|\"", "yz||"},
      {"local b = blob(); return b.read(-1)", "error: negative count"},
      {"local b = blob(); b.write(\"hi\"); return b.tostring() + \"|\" + blob().tostring() + \"|\"", "hi||"},
      {"return blob().read(\"a\")", "error: parameter 1 has an invalid type ; expected: 'integer|float'"},
  });
  // Lines longer than 8191 characters come in pieces.
  dir.write("long.txt", std::string(9000, 'x') + "\n");
  EXPECT_EQ(eval("local f = file(\"" + dir.file("long.txt") + "\", \"rb\"); return readline(f).len() + \",\" + "
                 "readline(f).len()"),
            "8191,809");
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
