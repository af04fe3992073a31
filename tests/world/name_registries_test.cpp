/*
 * Checks two XML-loaded name registries: one of MDS names and one of face-animation names with
 * layers. The table suites pass small documents to load() and compare both its result and the
 * exact console text the logger writes. The other tests fill a registry to its 256-entry cap, look
 * names up regardless of case, compare orders across fresh registries, and check that writeXml()
 * lists the names in id order. Each test builds its own CapturedLog, so the console text it
 * compares holds only its own registry's messages.
 */
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <set>
#include <sstream>

#include "../foundation/test_dir.h"
#include "foundation/logger.h"
#include "world/faceani_registry.h"
#include "world/mds_registry.h"

namespace {

// Members are built in declaration order, so the directory and console stream exist before the
// Logger that writes to a file inside the directory and to the stream.
struct CapturedLog {
  TempDir dir;
  std::ostringstream console;
  Logger log{dir.file("server.log"), console, false};
};

// A parse error is recorded as a non-fatal failure that prints the text. The document is still
// returned, so the caller's check of load() runs anyway.
TiXmlDocument parsed(const std::string& text) {
  TiXmlDocument doc;
  doc.Parse(text.c_str());
  EXPECT_FALSE(doc.Error()) << text;
  return doc;
}

// Emits count elements, one per line, named N<from> up to N<from+count-1>; e.g. names("name", 200,
// 2) gives <name>N200</name> and <name>N201</name>. One element per line lets tests predict the
// line numbers that warnings report.
std::string names(const std::string& tag, size_t from, size_t count) {
  std::string out;
  for (size_t i = from; i < from + count; ++i) out += "<" + tag + ">N" + std::to_string(i) + "</" + tag + ">\n";
  return out;
}

// One table row: its label, the XML to load, the value load() must return, and the exact console
// text expected, which is empty when nothing is logged.
struct LoadRow {
  const char* what;
  const char* document;
  bool result;
  const char* log;
};
// Makes gtest name a failing parameter by its label rather than by the struct's raw bytes.
void PrintTo(const LoadRow& row, std::ostream* os) { *os << row.what; }

}  // namespace

class MdsLoadMessages : public ::testing::TestWithParam<LoadRow> {};

TEST_P(MdsLoadMessages, ExactLines) {
  const LoadRow& r = GetParam();
  // Each row gets its own log, so the compared console text holds only that row's messages.
  CapturedLog c;
  MdsRegistry reg(&c.log);
  EXPECT_EQ(reg.load(parsed(r.document)), r.result) << r.what;
  EXPECT_EQ(c.console.str(), r.log) << r.what;
}

// clang-format off
const LoadRow kMdsRows[] = {
  {"no root", "<names/>", false, "[error] Root element didn't exist!\nMissing syntax: <mds>...</mds>\n"},
  {"empty root", "<mds/>", true, ""},
  {"unknown element", "<mds>\n<name>A</name>\n<nom>B</nom></mds>", false, "[error] Unknown element 'nom'! (Line: 3)\n"},
  {"32 characters", "<mds><name>ABCDEFGHIJKLMNOPQRSTUVWXYZ012345</name></mds>", true, ""},
  {"33 characters", "<mds>\n\n<name>ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456</name></mds>", false,
   "[error] MDS is longer than 32 characters! (Line: 3)\n"},
  {"empty name", "<mds>\n<name/></mds>", false, "[error] MDS name is empty! (Line: 2)\n"},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Table, MdsLoadMessages, ::testing::ValuesIn(kMdsRows));

class FaceAniLoadMessages : public ::testing::TestWithParam<LoadRow> {};

TEST_P(FaceAniLoadMessages, ExactLines) {
  const LoadRow& r = GetParam();
  CapturedLog c;
  FaceAniRegistry reg(&c.log);
  // A missing or non-numeric layer logs an error but load() still returns true, whereas a missing
  // or over-long name makes it return false.
  EXPECT_EQ(reg.load(parsed(r.document)), r.result) << r.what;
  EXPECT_EQ(c.console.str(), r.log) << r.what;
}

// clang-format off
const LoadRow kFaceAniRows[] = {
  {"no root", "<mds/>", false, "[error] Root element didn't exist!\nMissing syntax: <faceani>...</faceani>\n"},
  {"empty root", "<faceani></faceani>", true, ""},
  {"unknown element", "<faceani>\n<name>A</name></faceani>", false, "[error] Unknown element 'name'! (Line: 2)\n"},
  {"no name", "<faceani>\n<ani layer=\"1\"/></faceani>", false,
   "[error] ani -> mod: 'name' isn't set!\nMissing syntax: <ani ... name=\"ani_name\" /> (Line: 2)\n"},
  {"no layer is tolerated", "<faceani>\n<ani name=\"S_FRIENDLY\"/></faceani>", true,
   "[error] ani -> mod: 'layer' isn't set properly!\nMissing syntax: <ani ... layer=\"int\" /> (Line: 2)\n"},
  {"layer not a number", "<faceani><ani name=\"A\" layer=\"top\"/></faceani>", true,
   "[error] ani -> mod: 'layer' isn't set properly!\nMissing syntax: <ani ... layer=\"int\" /> (Line: 1)\n"},
  {"33 characters", "<faceani>\n<ani name=\"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456\" layer=\"1\"/></faceani>", false,
   "[error] faceani is longer than 32 characters! (Line: 2)\n"},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Table, FaceAniLoadMessages, ::testing::ValuesIn(kFaceAniRows));

// The cap of 256 counts across separate load() calls: the first list adds 200 names and the second
// only 56 more (200 + 56 = 256), yet that second load() still returns true.
TEST(MdsRegistryTest, LimitAcrossListsAndIdsArePositions) {
  CapturedLog c;
  MdsRegistry reg(&c.log);
  ASSERT_TRUE(reg.load(parsed("<mds>\n" + names("name", 0, 200) + "</mds>")));
  ASSERT_TRUE(reg.load(parsed("<mds>\n" + names("name", 200, 200) + "</mds>")));
  // The second list stops at its 57th name, which stands on line 58.
  EXPECT_EQ(c.console.str(), "[warn] Exceeded limit of MDS (Line: 58)\n");
  ASSERT_EQ(reg.size(), 256u);
  std::set<std::string> seen;
  // The loop does not assume which name sits at which id, because the order is drawn anew per
  // registry (see OrderIsDrawnAnewForEveryRegistry). It checks the round trip nameAt/indexOf for
  // every id from 0 to 255 instead.
  for (int32_t id = 0; id < 256; ++id) {
    const char* n = reg.nameAt(id);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(reg.indexOf(n), id);
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 256u);
  // N255 kept and N256 dropped shows the cut falls exactly at the 256th name in load order.
  EXPECT_TRUE(seen.count("N255"));
  EXPECT_FALSE(seen.count("N256"));
  EXPECT_EQ(reg.nameAt(-1), nullptr);
  EXPECT_EQ(reg.nameAt(256), nullptr);
  EXPECT_EQ(reg.indexOf("N999"), -1);
}

TEST(MdsRegistryTest, CaseFoldingAndRepeatedNames) {
  CapturedLog c;
  MdsRegistry reg(&c.log);
  ASSERT_TRUE(reg.load(parsed("<mds><name>Humans_Relaxed.mds</name><name>HUMANS_RELAXED.MDS</name></mds>")));
  ASSERT_EQ(reg.size(), 2u);
  int32_t id = reg.indexOf("humans_relaxed.MDS");
  ASSERT_GE(id, 0);
  // Both entries come back upper-cased, so either id would read HUMANS_RELAXED.MDS. Only the next
  // check pins which id the case-insensitive lookup picks.
  EXPECT_STREQ(reg.nameAt(id), "HUMANS_RELAXED.MDS");
  // A repeated name answers with its first position.
  EXPECT_EQ(id, 0);
}

TEST(MdsRegistryTest, OrderIsDrawnAnewForEveryRegistry) {
  const std::string list = "<mds>" + names("name", 0, 40) + "</mds>";
  std::set<std::vector<std::string>> orders;
  for (int i = 0; i < 4; ++i) {
    CapturedLog c;
    MdsRegistry reg(&c.log);
    ASSERT_TRUE(reg.load(parsed(list)));
    // names() returns the whole order as a vector, which the set compares element by element.
    orders.insert(reg.names());
  }
  EXPECT_GT(orders.size(), 1u);  // equal orders of 40 names four times: practically impossible
}

TEST(NameRegistryXmlTest, MdsDocumentMatchesTheIds) {
  CapturedLog c;
  MdsRegistry empty(&c.log);
  EXPECT_EQ(empty.writeXml(), "<?xml version=\"1.0\" ?>\n<mds />\n");

  MdsRegistry reg(&c.log);
  // The seed is fixed, but the expected text is still built from nameAt(), so the test does not
  // depend on which order seed 7 produces.
  reg.useFixedSeed(7);
  ASSERT_TRUE(reg.load(parsed("<mds><name>a&amp;b</name><name>humans.mds</name></mds>")));
  std::string want = "<?xml version=\"1.0\" ?>\n<mds>\n";
  for (int32_t id = 0; id < 2; ++id) {
    std::string n = reg.nameAt(id);
    // Loading turns the escaped a&amp;b into A&B, upper-cased. Writing escapes the ampersand
    // again.
    if (n == "A&B") n = "A&amp;B";
    want += "    <name>" + n + "</name>\n";
  }
  want += "</mds>\n";
  EXPECT_EQ(reg.writeXml(), want);
}

TEST(NameRegistryXmlTest, FaceAniDocumentMatchesTheIdsAndLayers) {
  CapturedLog c;
  FaceAniRegistry reg(&c.log);
  ASSERT_TRUE(reg.load(parsed("<faceani><ani name=\"s_angry\" layer=\"2\"/><ani name=\"T_EAT\"/>"
                              "<ani name=\"S_ANGRY\" layer=\"5\"/></faceani>")));
  // Duplicate names fold together for lookup. layerOf reports the first layer loaded for a name,
  // and -1 for a name loaded without a layer or never loaded.
  EXPECT_EQ(reg.layerOf("S_Angry"), 2);  // the first layer given stays
  EXPECT_EQ(reg.layerOf("t_eat"), -1);
  EXPECT_EQ(reg.layerOf("S_NONE"), -1);
  ASSERT_EQ(reg.size(), 3u);
  std::string want = "<?xml version=\"1.0\" ?>\n<faceani>\n";
  for (int32_t id = 0; id < 3; ++id) {
    std::string n = reg.nameAt(id);
    // Both S_ANGRY ids map back to one name, so both lines are expected with layer 2. T_EAT is
    // expected with layer -1, which writeXml must write as given.
    want += "    <ani name=\"" + n + "\" layer=\"" + std::to_string(reg.layerOf(n)) + "\" />\n";
  }
  want += "</faceani>\n";
  EXPECT_EQ(reg.writeXml(), want);

  FaceAniRegistry empty(&c.log);
  EXPECT_EQ(empty.writeXml(), "<?xml version=\"1.0\" ?>\n<faceani />\n");
}

TEST(NameRegistryXmlTest, FaceAniLimitWarning) {
  CapturedLog c;
  FaceAniRegistry reg(&c.log);
  std::string list = "<faceani>\n";
  for (int i = 0; i < 257; ++i) list += "<ani name=\"F" + std::to_string(i) + "\" layer=\"1\"/>\n";
  ASSERT_TRUE(reg.load(parsed(list + "</faceani>")));
  EXPECT_EQ(c.console.str(), "[warn] Exceeded limit of faceani (Line: 258)\n");
  EXPECT_EQ(reg.size(), 256u);
}
