/*
 * Tests DataFile, which loads a file or parses text holding a <data> root with <npcs>, <items> and
 * <anims> sections. It reads those sections into NPC records, item records and per-model lists of
 * animation names. One test reads every field of a known-good fixture. A parameterised table then
 * applies text edits to that fixture and compares the exact error text of the first reader that
 * fails. The last tests cover sections that are present but empty, and load or parse failures that
 * report the underlying library's message instead of a reader message.
 */
#include "world/game_data_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

// Fixture paths hang off the HARROWMERE_SOURCE_DIR macro rather than the current directory.
std::string fixture(const std::string& name) {
  return std::string(HARROWMERE_SOURCE_DIR) + "/tests/world/fixtures/" + name;
}

// Binary mode keeps the bytes exactly as in the fixture, including the newlines that some edit
// search strings contain. A missing file yields an empty string, so the edit lookup asserts and
// the row fails loudly.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the three readers in the configuration's order; the first failure's text.
std::string readAll(DataFile& file) {
  std::vector<jvx::DaedalusNPC> npcs;
  std::vector<jvx::DaedalusItem> items;
  DataFile::AnimationLists anims;
  // The || chain stops at the first false, so later readers never run and cannot overwrite that
  // reader's text. An empty result means all three succeeded.
  if (!file.readNpcs(npcs) || !file.readItems(items) || !file.readAnims(anims)) return file.errorText();
  return "";
}

}  // namespace

TEST(DataFileTest, ReadsEveryFieldOfTheGoodFile) {
  DataFile file;
  ASSERT_TRUE(file.load(fixture("data_good.xml")));
  std::vector<jvx::DaedalusNPC> npcs;
  std::vector<jvx::DaedalusItem> items;
  DataFile::AnimationLists anims;
  ASSERT_TRUE(file.readNpcs(npcs));
  ASSERT_TRUE(file.readItems(items));
  ASSERT_TRUE(file.readAnims(anims));

  ASSERT_EQ(npcs.size(), 2u);  // the foreign child of <npcs> is skipped
  const auto& thief = npcs[0];
  EXPECT_EQ(thief.name, "PC_THIEF");
  EXPECT_EQ(thief.index, 7);
  EXPECT_EQ(thief.max_health, 40);
  EXPECT_EQ(thief.max_mana, 10);
  EXPECT_EQ(thief.strength, 12);
  EXPECT_EQ(thief.dexterity, 11);
  EXPECT_EQ(thief.magic_level, 2);
  EXPECT_EQ(thief.mds, "HUMANS.MDS");
  EXPECT_EQ(thief.body_model, "HUM_BODY_NAKED0");
  EXPECT_EQ(thief.head_model, "HUM_HEAD_PONY");
  EXPECT_EQ(thief.body_tex, 8);
  EXPECT_EQ(thief.head_tex, 18);
  // A crossbow skill of 300 does not fit a uint8_t. The reader keeps only the low byte instead of
  // rejecting it, so the expected value is 300 & 0xFF = 44.
  EXPECT_EQ(thief.skill_weapon, (std::array<uint8_t, 4>{10, 20, 30, 300 & 0xFF}));
  const auto& wolf = npcs[1];
  EXPECT_EQ(wolf.name, "Wolf_Lower");  // stored as written
  EXPECT_EQ(wolf.index, -12);          // leading blanks and trailing text
  EXPECT_EQ(wolf.body_model, "");
  EXPECT_EQ(wolf.head_model, "");

  ASSERT_EQ(items.size(), 2u);
  const auto& sword = items[0];
  EXPECT_EQ(sword.name, "ITMW_SWORD");
  EXPECT_EQ(sword.index, 1001);
  // 2147483650 exceeds INT32_MAX (2147483647) and is stored wrapped in the signed field. Casting
  // back to uint32_t recovers the written number.
  EXPECT_EQ(static_cast<uint32_t>(sword.mainflag), 2147483650u);  // written unsigned
  EXPECT_EQ(sword.flags, 16384);
  EXPECT_EQ(sword.visual, "ITMW_SWORD.3DS");
  EXPECT_EQ(sword.range, 110);
  EXPECT_EQ(sword.damage_total, 25);
  EXPECT_EQ(sword.damage_types, 4);
  EXPECT_EQ(sword.value, 120);
  EXPECT_EQ(sword.scemename, "MAP");
  // Each protection's type attribute selects one of 8 slots (0 to 7), and slots not named stay 0.
  // Here type 3 ends at 6 and type 7 holds 9.
  EXPECT_EQ(sword.protection, (std::array<int32_t, 8>{0, 0, 0, 6, 0, 0, 0, 9}));  // later type 3 wins
  // Conditions fill three slots in order, and the unused third slot stays 0.
  EXPECT_EQ(sword.cond_atr, (std::array<int32_t, 3>{4, 5, 0}));
  EXPECT_EQ(sword.cond_value, (std::array<int32_t, 3>{20, 30, 0}));
  const auto& apple = items[1];
  EXPECT_EQ(apple.visual, "");
  EXPECT_EQ(apple.scemename, "");
  // The apple sets no protection or condition values, so every slot reads as zero.
  EXPECT_EQ(apple.protection, (std::array<int32_t, 8>{}));
  EXPECT_EQ(apple.cond_atr, (std::array<int32_t, 3>{}));

  ASSERT_EQ(anims.size(), 2u);
  EXPECT_EQ(anims["HUMANS.MDS"], (std::vector<std::string>{"T_STAND", "S_RUN"}));  // second list ignored
  // WOLF.MDS appears as a self-closing <mds> with no <ani> children, giving a present but empty
  // list.
  EXPECT_TRUE(anims["WOLF.MDS"].empty());
}

// Each row changes the good file and names the message the readers give.
struct BrokenData {
  const char* what;
  std::vector<std::pair<std::string, std::string>> edits;  // first occurrence of each
  std::string message;
};
// Gives gtest a readable parameter name (the row's what) in failure output, instead of a byte dump
// of the struct.
void PrintTo(const BrokenData& row, std::ostream* os) { *os << row.what; }

class DataFileMessages : public ::testing::TestWithParam<BrokenData> {};

// Each edit replaces only the first occurrence of its text. The assert catches a fixture that no
// longer contains the text, which would otherwise let a row pass without testing anything.
TEST_P(DataFileMessages, ExactText) {
  const BrokenData& row = GetParam();
  std::string text = slurp(fixture("data_good.xml"));
  for (const auto& [from, to] : row.edits) {
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  }
  DataFile file;
  // The edits keep the XML well formed, so parsing must succeed and every expected message comes
  // from the readers, not the parser.
  ASSERT_TRUE(file.parse(text));
  // The table also fixes parsing edge cases. A comment before the digits, letters, or a value past
  // 64 bits is rejected as an index. A protection type outside 0 to 7 is rejected, and so is a
  // third condition beyond the three slots.
  EXPECT_EQ(readAll(file), row.message) << row.what;
}

namespace {
// Builds the common message for an NPC or item child element that is missing or fails to read,
// including its trailing newline.
std::string npcNotSet(const char* e) { return std::string("npc -> element: '") + e + "' isn't set or is invalid\n"; }
std::string itemNotSet(const char* e) { return std::string("item -> element: '") + e + "' isn't set or is invalid\n"; }
// Removing the whole instance element of the first NPC or item checks the message for a missing
// instance.
const std::string kNpcStart = "<instance>PC_THIEF</instance>";
const std::string kItemStart = "<instance>ITMW_SWORD</instance>";
}  // namespace

// clang-format off
const BrokenData kBrokenData[] = {
  {"no root", {{"<data>", "<root>"}, {"</data>", "</root>"}}, "Root element didn't exist!\nMissing syntax: <data>...</data>\n"},
  {"no npcs", {{"<npcs>", "<npcz>"}, {"</npcs>", "</npcz>"}}, "NPCs element didn't exist!\nMissing syntax: <data><npcs>...</npcs></data>\n"},
  {"no items", {{"<items>", "<itemz>"}, {"</items>", "</itemz>"}}, "Items element didn't exist!\nMissing syntax: <data><items>...</items></data>\n"},
  {"no anims", {{"<anims>", "<animz>"}, {"</anims>", "</animz>"}}, "Anims element didn't exist!\nMissing syntax: <data><anims>...</anims></data>\n"},
  {"npc instance", {{kNpcStart, ""}}, npcNotSet("instance")},
  {"npc instance empty", {{kNpcStart, "<instance/>"}}, npcNotSet("instance")},
  {"npc index letters", {{"<index>7</index>", "<index>abc</index>"}}, npcNotSet("index")},
  {"npc index comment first", {{"<index>7</index>", "<index><!-- x -->7</index>"}}, npcNotSet("index")},
  {"npc index beyond 64 bits", {{"<index>7</index>", "<index>99999999999999999999</index>"}}, npcNotSet("index")},
  {"npc max-health", {{"<max-health>40</max-health>", ""}}, npcNotSet("max-health")},
  {"npc max-mana", {{"<max-mana>10</max-mana>", ""}}, npcNotSet("max-mana")},
  {"npc strength", {{"<strength>12</strength>", ""}}, npcNotSet("strength")},
  {"npc dexterity", {{"<dexterity>11</dexterity>", ""}}, npcNotSet("dexterity")},
  {"npc magic-level", {{"<magic-level>2</magic-level>", ""}}, npcNotSet("magic-level")},
  {"npc mds", {{"<mds>HUMANS.MDS</mds>", ""}}, npcNotSet("mds")},
  {"npc visual", {{"<visual>\n                <body_model>", "<look>\n                <body_model>"}, {"</visual>", "</look>"}},
   "npc -> element: 'visual' doesn't exists!\nMissing syntax: <npc><visual>...</visual></npc>\n"},
  {"visual body_tex", {{"<body_tex>8</body_tex>", ""}}, "visual -> element: 'body_tex' isn't set or is invalid\n"},
  {"visual head_tex", {{"<head_tex>18</head_tex>", "<head_tex>x</head_tex>"}}, "visual -> element: 'head_tex' isn't set or is invalid\n"},
  {"npc skill-weapon", {{"<skill-weapon>", "<skills>"}, {"</skill-weapon>", "</skills>"}},
   "npc -> element: 'skill-weapon' doesn't exists!\nMissing syntax: <npc><skill-weapon>...</skill-weapon></npc>\n"},
  {"skill one-hand", {{"<one-hand>10</one-hand>", ""}}, "skill-weapon -> element: 'one-hand' isn't set or is invalid\n"},
  {"skill two-hand", {{"<two-hand>20</two-hand>", ""}}, "skill-weapon -> element: 'two-hand' isn't set or is invalid\n"},
  {"skill bow", {{"<bow>30</bow>", "<bow>-</bow>"}}, "skill-weapon -> element: 'bow' isn't set or is invalid\n"},
  {"skill crossbow", {{"<crossbow>300</crossbow>", ""}}, "skill-weapon -> element: 'crossbow' isn't set or is invalid\n"},
  {"item instance", {{kItemStart, ""}}, itemNotSet("instance")},
  {"item index", {{"<index>1001</index>", ""}}, itemNotSet("index")},
  {"item mainflag", {{"<mainflag>2147483650</mainflag>", ""}}, itemNotSet("mainflag")},
  {"item flags", {{"<flags>16384</flags>", ""}}, itemNotSet("flags")},
  {"item wear", {{"<wear>0</wear>", ""}}, itemNotSet("wear")},
  {"item range", {{"<range>110</range>", ""}}, itemNotSet("range")},
  {"item damage-total", {{"<damage-total>25</damage-total>", ""}}, itemNotSet("damage-total")},
  {"item damage-types", {{"<damage-types>4</damage-types>", ""}}, itemNotSet("damage-types")},
  {"item value", {{"<value>120</value>", ""}}, itemNotSet("value")},
  {"item spell", {{"<spell>0</spell>", ""}}, itemNotSet("spell")},
  {"item mag_circle", {{"<mag_circle>0</mag_circle>", ""}}, itemNotSet("mag_circle")},
  {"item protections", {{"<protections>", "<armour>"}, {"</protections>", "</armour>"}},
   "item -> element: 'protections' doesn't exists!\nMissing syntax: <item><protections>...</protections></item>\n"},
  {"protection without type", {{"<protection type=\"7\">", "<protection>"}}, "protections -> attribute: 'protection.type' isn't set or is invalid\n"},
  {"protection type not a number", {{"type=\"7\"", "type=\"high\""}}, "protections -> attribute: 'protection.type' isn't set or is invalid\n"},
  {"protection type beyond the slots", {{"type=\"7\"", "type=\"8\""}}, "protections -> attribute: 'protection.type' isn't set or is invalid\n"},
  {"protection type negative", {{"type=\"7\"", "type=\"-1\""}}, "protections -> attribute: 'protection.type' isn't set or is invalid\n"},
  {"protection value", {{">9</protection>", "></protection>"}}, "protections -> element: 'protection' isn't set or is invalid\n"},
  {"item conditions", {{"<conditions>", "<needs>"}, {"</conditions>", "</needs>"}},
   "item -> element: 'conditions' doesn't exists!\nMissing syntax: <item><conditions>...</conditions></item>\n"},
  {"condition without attribute", {{"attribute=\"5\"", ""}}, "conditions -> attribute: 'condition.attribute' isn't set or is invalid\n"},
  {"condition value", {{">30</condition>", ">none</condition>"}}, "conditions -> element: 'condition' isn't set or is invalid\n"},
  {"more conditions than slots",
   {{"</conditions>", "<condition attribute=\"1\">1</condition><condition attribute=\"2\">2</condition></conditions>"}},
   "conditions -> element: 'condition' isn't set or is invalid\n"},
  {"mds without name", {{"<mds name=\"WOLF.MDS\" />", "<mds />"}}, "mds \"name\" attribute didn't exist!\nMissing syntax: <mds name=\"...\"></mds>\n"},
  {"ani without text", {{"<ani>S_RUN</ani>", "<ani />"}}, "mds -> element: 'ani' isn't set or is invalid\n"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, DataFileMessages, ::testing::ValuesIn(kBrokenData));

// Empty sections read as success with nothing added, unlike missing sections, which fail with
// their own "didn't exist" text.
TEST(DataFileTest, EmptySectionsAreAccepted) {
  DataFile file;
  ASSERT_TRUE(file.parse("<data><npcs/><items/><anims/></data>"));
  EXPECT_EQ(readAll(file), "");
}

TEST(DataFileTest, LoadFailureFallsBackToTheLibraryText) {
  DataFile missing;
  EXPECT_FALSE(missing.load(fixture("no_such_file.xml")));
  // A failed open reports a fixed prefix followed by the system's error text.
  EXPECT_STREQ(missing.errorText(), "Failed to open file: No such file or directory");

  DataFile broken;
  EXPECT_FALSE(broken.parse("<data><npcs></data>"));
  // Only a non-empty message is required for malformed XML; its exact wording comes from the
  // parser.
  EXPECT_STRNE(broken.errorText(), "");
}
