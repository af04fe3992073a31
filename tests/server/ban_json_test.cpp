#include "server/ban_json.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ban_file_text_reference.h"

namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whether the writer's text is the reference's; where not, the first
// difference with some text around it (a whole diff of texts this long would
// take more memory than the test).
::testing::AssertionResult sameText(const std::string& made, const std::string& reference) {
  if (made == reference) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < made.size() && at < reference.size() && made[at] == reference[at]) ++at;
  const size_t from = at < 80 ? 0 : at - 80;
  return ::testing::AssertionFailure() << "the texts differ from byte " << at << ":\n--- made:\n"
                                       << made.substr(from, 160) << "\n--- the document's:\n"
                                       << reference.substr(from, 160);
}

// Texts of every kind the file's form treats apart: every single byte,
// valid UTF-8 of each length, sequences that are not (overlong, surrogate,
// past U+10FFFF, cut short), '%' alone, before hex digits and as "%25",
// JSON's escapes among other bytes.
std::vector<std::string> everyKindOfText() {
  std::vector<std::string> texts = {
      "",
      "plain",
      "%",
      "100%",
      "%25",
      "%41%4g%",
      "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E",
      "\xC0\x80",
      "\xE0\x80\xAF",
      "\xED\xA0\x80",
      "\xF4\x90\x80\x80",
      "\xF5\x80\x80\x80",
      "\xC3",
      "\xE2\x82",
      "a\xE2\x82" "b",
      "\xFF\xFE",
      std::string("nul\0inside", 10),
      "tab\tline\nreturn\rfeed\fback\bquote\"slash\\solidus/",
      "\x01\x1F\x7F",
      "\xC2\x80\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
  };
  for (int c = 0; c < 256; ++c) texts.emplace_back(1, static_cast<char>(c));
  return texts;
}

// Floats whose text takes every form: fixed and exponent, the largest and
// smallest, negative zero, the values JSON has no number for.
std::vector<float> everyKindOfFloat() {
  std::vector<float> floats = {0.0f,     -0.0f,    0.1f,     1.0f,     -1.5f,    100.0f,   1e7f,
                               1e15f,    1e16f,    1e17f,    1e38f,    -1e38f,   1e-4f,    1e-5f,
                               FLT_MAX,  -FLT_MAX, FLT_MIN,  std::numeric_limits<float>::denorm_min(),
                               123456789.0f, 3.14159265f, 16777216.0f, 0.3f,
                               std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::quiet_NaN()};
  // A spread over every bit pattern of a float.
  for (uint32_t bits = 0x12345; bits >= 0x12345; bits += 0x10001) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    floats.push_back(f);
  }
  return floats;
}

// Bans holding every kind of value: each text in each field, each float,
// the integers at their limits, booleans, texts and keys of every kind in
// the meta (keys whose escaped form sorts otherwise than their bytes),
// empty meta, the ends 0, 1 and the largest.
std::vector<Ban> everyKindOfBan() {
  std::vector<Ban> bans;
  const std::vector<std::string> texts = everyKindOfText();
  for (size_t i = 0; i < texts.size(); ++i) {
    Ban ban;
    for (size_t f = 0; f < std::size(kBanTextFields); ++f)
      ban.*kBanTextFields[f].member = texts[(i + f) % texts.size()];
    ban.timestamp = i % 3 == 0 ? 0 : i % 3 == 1 ? 4294967295u : static_cast<uint32_t>(i);
    bans.push_back(ban);
  }
  bans.emplace_back();  // nothing set
  Ban metaOnly;
  metaOnly.meta = {{"min", std::numeric_limits<int32_t>::min()},
                   {"max", std::numeric_limits<int32_t>::max()},
                   {"zero", int32_t{0}},
                   {"minus one", int32_t{-1}},
                   {"yes", true},
                   {"no", false},
                   {"empty", std::string()},
                   {"A", std::string("after the escaped key in the file")},
                   {"\x80", std::string("before A in the file")},
                   {"%", std::string("%25 in the file")},
                   {"&", int32_t{1}}};
  for (size_t i = 0; i < texts.size(); ++i) metaOnly.meta.emplace("text " + texts[i], texts[i]);
  for (size_t i = 0; i < texts.size(); ++i) metaOnly.meta.emplace(texts[i], static_cast<int32_t>(i));
  bans.push_back(metaOnly);
  const std::vector<float> floats = everyKindOfFloat();
  for (size_t i = 0; i < floats.size();) {
    Ban ban;
    ban.name = "floats from " + std::to_string(i);
    for (size_t k = 0; k < 256 && i < floats.size(); ++k, ++i) ban.meta.emplace("f" + std::to_string(k), floats[i]);
    bans.push_back(ban);
  }
  Ban timestamp1;
  timestamp1.timestamp = 1;
  bans.push_back(timestamp1);
  return bans;
}

// The text is made straight from the bans, byte for byte as the document
// the JSON library printed: for every file of the fuzzing corpus that reads
// (and the bans read before a wrong element), for a list of every kind of
// value, for one ban of each alone and for no ban at all.
TEST(BanFileTextTest, IsTheJsonDocumentsTextByteForByte) {
  int files = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(HARROWMERE_SOURCE_DIR) / "fuzz/corpus/bans_fuzz")) {
    SCOPED_TRACE(entry.path().string());
    const BanFileContents read = parseBanFile(readAll(entry.path()));
    EXPECT_TRUE(sameText(banFileText(read.bans), referenceBanFileText(read.bans)));
    ++files;
  }
  EXPECT_GT(files, 0);

  const std::vector<Ban> bans = everyKindOfBan();
  EXPECT_TRUE(sameText(banFileText(bans), referenceBanFileText(bans)));
  for (size_t i = 0; i < bans.size(); ++i) {
    SCOPED_TRACE("ban " + std::to_string(i) + " alone");
    const std::vector<Ban> one = {bans[i]};
    ASSERT_TRUE(sameText(banFileText(one), referenceBanFileText(one)));
  }
  EXPECT_TRUE(sameText(banFileText(std::vector<Ban>{}), referenceBanFileText(std::vector<Ban>{})));
  // Bans by their ids, as the writer holds them.
  std::map<uint64_t, Ban> byId;
  for (size_t i = 0; i < 5; ++i) byId.emplace(i * 7, bans[i]);
  EXPECT_TRUE(sameText(banFileText(byId), referenceBanFileText(byId)));
}

}  // namespace
