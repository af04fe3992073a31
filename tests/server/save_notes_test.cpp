// The marks and notes that tell saves of the server's, through the list's
// saves.
#include "server/save_notes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../support/refused_attributes.h"
#include "server/ban_json.h"
#include "server/ban_list.h"
#include "ban_list_fixture.h"

namespace {

using namespace bantest;

// Every save marks bans.json as the server's own and notes it in
// bans.json.marks, numbered one past every save known there (the file it
// replaced, the saves noted, this process's last save), so that numbers never
// run backwards across starts, without changing a byte of the file. On a
// folder that keeps no attributes the start says so once, saves go
// unmarked and are made all the same, their notes knowing them.
TEST_F(BanListTest, EverySaveMarksTheFileAsTheServersOwn) {
  if (!takesMarks(dir)) GTEST_SKIP() << "the file system takes no user attributes";
  const std::string old = "[{\"name\":\"old\"}]";
  const std::string unmarkable = unmarkableLine(file);
  struct Case {
    const char* label;
    std::optional<std::string> fileMark;
    std::vector<Note> notes;
    bool marks, refused;
    std::vector<uint64_t> numbers;  // of the saves in turn
  } cases[] = {
      {"after a marked file", markFor(41, old), {}, true, false, {42, 43}},
      {"after a file with no mark", std::nullopt, {}, true, false, {1, 2}},
      {"after one whose mark is not its text's", "41 0123456789abcdef", {}, true, false, {1, 2}},
      {"after an unmarked file, later saves noted", std::nullopt, {{49, "[]", std::nullopt}, {50, old, "[]"}}, true,
       false, {51, 52}},
      {"after a file restored, later saves noted", markFor(41, old), {{50, "[]", std::nullopt}}, true, false,
       {51, 52}},
      {"with saves left unmarked", markFor(41, old), {}, false, false, {42, 43}},
      {"on a folder that keeps no attributes", std::nullopt, {}, true, true, {1, 2}},
      {"on such a folder, saves noted", std::nullopt, {{50, old, "[]"}}, true, true, {51, 52}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    fileOf(*list).markSaves(c.marks);
    writeAll(file, old);
    if (c.fileMark) setMark(file, *c.fileMark);
    if (!c.notes.empty()) writeNotes(dir, c.notes);
    refused_attributes::refuse(c.refused);
    ASSERT_TRUE(list->load());
    std::string texts[2];
    for (size_t i = 0; i < 2; ++i) {
      ASSERT_TRUE(list->add(makeBan("new" + std::to_string(i))));
      ASSERT_TRUE(list->wait());
      texts[i] = readAll(file);
      EXPECT_EQ(texts[i], banFileText(list->bans()));
      EXPECT_EQ(notedNumber(dir, texts[i]), c.numbers[i]);
    }
    refused_attributes::refuse(false);
    EXPECT_EQ(markOf(file), c.marks && !c.refused ? std::optional(markFor(c.numbers[1], texts[1])) : std::nullopt);
    EXPECT_EQ(console.str(), c.refused ? unmarkable : "");
    EXPECT_TRUE(changedFiles(dir).empty());
  }
}

// Numbers never run backwards, even for a list saved with no start before
// it (or one whose start found no memory to read the notes): the first save
// reads the notes, and numbers itself past every save they know; else a
// save numbered below a noted one could be taken, after a kill, for a file
// that a later save displaced.
TEST_F(BanListTest, ASaveWithNoStartBeforeItIsNumberedPastTheNotes) {
  writeNotes(dir, {{49, "[]", std::nullopt}, {50, "[{\"name\":\"old\"}]", "[]"}});
  for (uint64_t expected : {51u, 52u}) {
    ASSERT_TRUE(list->add(makeBan("new" + std::to_string(expected))));
    ASSERT_TRUE(list->wait());
    EXPECT_EQ(notedNumber(dir, readAll(file)), expected);
  }
}

}  // namespace
