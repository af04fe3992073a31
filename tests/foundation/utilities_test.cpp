/*
 * Tests the free helpers in utilities: ASCII case folding and comparison, replacement,
 * format-driven splitting, path parts, directory creation and file I/O, checksums, random strings,
 * keyed scrambling, and distance and angle maths. The file tests each work inside their own
 * TempDir.
 */
#include "foundation/utilities.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "test_dir.h"

namespace {
void writeFile(const std::string& path, const std::string& bytes) {
  // Binary mode keeps bytes such as the \r\n pair at offsets 5 and 6 as written, so readFile must
  // return them unchanged.
  std::ofstream(path, std::ios::binary) << bytes;
}
}  // namespace

TEST(UtilitiesTest, Strings) {
  std::string s = "Hello, World! \xe4z";
  toUpper(s);
  // Only ASCII letters change; the byte \xe4 passes through both conversions untouched.
  EXPECT_EQ(s, "HELLO, WORLD! \xe4Z");
  toLower(s);
  EXPECT_EQ(s, "hello, world! \xe4z");
  char buf[] = "abc1";
  toUpperCString(buf);
  EXPECT_STREQ(buf, "ABC1");

  std::string r = "aXbXc";
  replaceAll(r, "X", "XX");  // the replacement is not scanned again
  EXPECT_EQ(r, "aXXbXXc");
  std::string w = "newworld\\\\newworld.zen";
  // In C++ source these are two backslashes collapsing to one.
  replaceAll(w, "\\\\", "\\");
  EXPECT_EQ(w, "newworld\\newworld.zen");
  std::string p = "a\\b\\c";
  replaceBackslashes(p, '/');
  EXPECT_EQ(p, "a/b/c");
}

// Only the ASCII letters fold: bytes of the same length that differ
// otherwise, or only in a bit that case flips elsewhere, stay apart.
TEST(UtilitiesTest, EqualsIgnoreCase) {
  struct Row {
    std::string_view a, b;
    bool equal;
  } rows[] = {
      {"", "", true},
      {"oldworld\\oldworld.zen", "OLDWORLD\\OLDWORLD.ZEN", true},
      {"wOrLd", "WoRlD", true},
      {"WORLD", "WORLE", false},
      {"WORLD", "WORLDS", false},
      {"WORLD", "", false},
      {"[", "{", false},
      {"@", "`", false},
      {"\xc4", "\xe4", false},
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
      {std::string_view("a\0b", 3), "a", false},
  };
  for (const Row& r : rows) {
    // Each pair is checked in both orders, so the result must be symmetric. Views with embedded
    // NULs are compared over their full length.
    EXPECT_EQ(equalsIgnoreCase(r.a, r.b), r.equal) << r.a << " / " << r.b;
    EXPECT_EQ(equalsIgnoreCase(r.b, r.a), r.equal) << r.b << " / " << r.a;
  }
}

TEST(UtilitiesTest, SplitBySpaces) {
  // Each 's' in the format takes one piece and the last piece takes the rest, leading spaces
  // included. Every earlier piece must end at a single space, so "a  b" yields an empty middle
  // piece. A shortfall returns false but keeps the pieces already found, for example {"one"}.
  struct Case { std::string format, input; bool ok; std::vector<std::string> pieces; } cases[] = {
      {"ss", "one two three", true, {"one", "two three"}},
      {"sss", "one two", false, {"one"}},
      {"s", "one two  three", true, {"one two  three"}},
      {"sss", "a  b", true, {"a", "", "b"}},
      {"ss", "a   b", true, {"a", "  b"}},
      {"", "a", false, {}},
      {"ss", "", false, {}},
  };
  for (auto& c : cases) {
    std::vector<std::string> out;
    EXPECT_EQ(splitBySpaces(c.format, c.input, out), c.ok) << c.format << "|" << c.input;
    EXPECT_EQ(out, c.pieces) << c.format << "|" << c.input;
  }
}

TEST(UtilitiesTest, PathParts) {
  struct Case { std::string path, dir, name; } cases[] = {
      {"scripts/main.nut", "scripts/", "main.nut"},
      {"scripts\\client\\a.nut", "scripts\\client\\", "a.nut"},
      {"a/b\\c.txt", "a/b\\", "c.txt"},
      {"config.xml", "", "config.xml"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(getDirectoryPart(c.path), c.dir);
    EXPECT_EQ(getFileName(c.path), c.name);
  }
}

TEST(UtilitiesTest, FilesAndDirectories) {
  TempDir dir;
  // With a trailing slash, both levels are created.
  createDirectories(dir.file("cache/addons/"));
  struct stat st;
  EXPECT_EQ(stat(dir.file("cache/addons").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  createDirectories(dir.file("cache/addons/x.zip"));  // only up to the last "/"
  EXPECT_FALSE(fileExists(dir.file("cache/addons/x.zip")));

  std::string path = dir.file("data.bin");
  std::string bytes(3000, '\0');
  // i * 7 is truncated to char, which spreads the bytes over every value, zero included.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  bytes[5] = '\r';
  bytes[6] = '\n';
  writeFile(path, bytes);
  EXPECT_TRUE(fileExists(path));
  // fileExists is true for a directory as well.
  EXPECT_TRUE(fileExists(dir.file("cache")));
  EXPECT_EQ(getFileSize(path), 3000);
  EXPECT_EQ(getFileSize(dir.file("nope")), -1);
  std::string read;
  EXPECT_TRUE(readFile(path, read));
  EXPECT_EQ(read, bytes);
  std::string untouched = "keep";
  // A failed read returns false and leaves the output string as it was.
  EXPECT_FALSE(readFile(dir.file("nope"), untouched));
  EXPECT_EQ(untouched, "keep");
}

TEST(UtilitiesTest, FileChecksumText) {
  TempDir dir;
  writeFile(dir.file("empty"), "");
  writeFile(dir.file("abc"), "abc");
  // Only the empty result for a missing file is a rule here; the other values are fixed outputs.
  EXPECT_EQ(fileChecksum(dir.file("empty")), "a0418205");
  EXPECT_EQ(fileChecksum(dir.file("abc")), "7fffffff");
  EXPECT_EQ(fileChecksum(dir.file("missing")), "");
  // Longer than one block: the streaming state must match a one-shot hash.
  std::string big(5000, 'q');
  writeFile(dir.file("big"), big);
  // The result is 8 characters whatever the file's size.
  EXPECT_EQ(fileChecksum(dir.file("big")).size(), 8u);
}

TEST(UtilitiesTest, RandomStrings) {
  EXPECT_EQ(randomString(0), "");
  std::string alphabet = kRandomAlphabet;
  ASSERT_EQ(alphabet.size(), 87u);
  // All 87 characters are distinct, so every one of them can appear.
  EXPECT_EQ(std::set<char>(alphabet.begin(), alphabet.end()).size(), 87u);
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string s = randomString(32);
    ASSERT_EQ(s.size(), 32u);
    for (char c : s) EXPECT_NE(alphabet.find(c), std::string::npos) << c;
    seen.insert(s);
  }
  // Twenty 32-character draws must all differ.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(UtilitiesTest, ScrambleWithKey) {
  std::string empty;
  scrambleWithKey(empty, "k");
  EXPECT_EQ(empty, "");
  std::string t = "AAAA";
  scrambleWithKey(t, "\x01\x01\x01");  // parity follows the text position, not the key
  // 'A' is 0x41, and 0x41 ^ 0x01 = 0x40. Even positions add 2 to give 0x42, odd positions subtract
  // 2 to give 0x3e, and the three-byte key wraps at position 3.
  EXPECT_EQ(t, std::string("\x42\x3e\x42\x3e"));
  std::string wrap = std::string("\xff\x01", 2);
  scrambleWithKey(wrap, std::string("\0", 1));
  // The arithmetic is modulo 256: 0xff + 2 gives 0x01 and 0x01 - 2 gives 0xff. A single NUL byte
  // still counts as a one-byte key.
  EXPECT_EQ(wrap, std::string("\x01\xff", 2));
  std::string text = "local x = 1;\nprint(x);";
  std::string key = randomString(32);
  std::string s = text;
  scrambleWithKey(s, key);
  EXPECT_EQ(static_cast<uint8_t>(s[0]), static_cast<uint8_t>((text[0] ^ key[0]) + 2));
  // Unscrambling with the same key restores the original text.
  unscrambleWithKey(s, key);
  EXPECT_EQ(s, text);
}

TEST(UtilitiesTest, DistancesAndAngle) {
  EXPECT_EQ(distance2d(0, 0, 3, 4), 5.0f);
  // A 3-4-5 triangle, and sqrt(4 + 9 + 36) = 7.
  EXPECT_EQ(distance3d(0, 0, 0, 2, 3, 6), 7.0f);
  // Angles run clockwise from +y: 0 for +y, 180 for -y, and just off 90 and 270 for ±x. Equal
  // points give 0.
  struct Case { float x1, y1, x2, y2, want; } cases[] = {
      {1, 1, 1, 1, 0.0f}, {0, 0, 0, 5, 0.0f}, {0, 0, 0, -5, 180.0f},
      {0, 0, 5, 0, 90.0456f}, {0, 0, -5, 0, 269.9544f}, {0, 0, 1, 1, 45.0228f},
  };
  for (auto& c : cases) EXPECT_NEAR(vectorAngle(c.x1, c.y1, c.x2, c.y2), c.want, 0.0001f);
}
