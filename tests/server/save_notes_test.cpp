// The marks and notes that tell saves of the server's, through the list's
// saves.
#include "server/save_notes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../support/folder_permissions.h"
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

// Notes the server cannot use are said once, by the start or by the save
// that meets them first, naming the file, the cause and what it means for a
// crash, however many saves follow; and the start then never says that saves
// are known by those notes alone. Notes of another user's (as a first start
// with sudo leaves them), a folder, notes that cannot be read, cut short,
// garbled or one byte too long, a note's write failing (a full disk), and
// notes given to another user or made a folder while the server runs. Notes
// that work again and then fail again, for another cause or the same, are
// said again, once. Run as a user without root's rights over files, with
// attributes kept and refused.
TEST_F(BanListTest, NotesTheServerCannotUseAreSaidOnceWithTheirCause) {
  const fs::path notes = dir / "bans.json.marks";
  const std::string whole = "[{\"name\":\"old\"}]";
  const auto noted = [&] {
    writeNotes(dir, {{1, "[]", std::nullopt}, {2, "[{}]", "[]"}, {3, whole, "[{}]"}, {4, "[]", whole},
                     {5, "[{}]", "[]"}, {6, whole, "[{}]"}, {7, "[]", whole}, {8, whole, "[]"}});
  };
  const auto givenAway = [&] {
    ASSERT_EQ(::chown(notes.c_str(), 65534, 65534), 0) << std::strerror(errno);
    fs::permissions(notes, fs::perms(0644));
  };
  const auto folder = [&] {
    fs::remove(notes);
    fs::create_directory(notes);
  };
  struct Case {
    const char* label;
    std::function<void()> make;  // the notes as they are
    bool whileRunning;           // made so after the start, before the saves
    const char* what;            // "read" or "written"; null when nothing is said
    std::string cause;
    bool fullDisk = false;       // no file takes a byte past its 63rd during the saves: no note
    // Made usable after the 4th of 12 rounds of saves, then unusable again
    // after the 8th, for `causeAgain` (written); none when empty.
    std::function<void()> recover = {}, again = {};
    std::string causeAgain = {};
  };
  const Case cases[] = {
      {"none", [] {}, false, nullptr, ""},
      {"whole", noted, false, nullptr, ""},
      {"another user's, 0644 (a first start with sudo)", [&] { noted(); givenAway(); }, false, "written",
       std::strerror(EACCES)},
      {"a folder", folder, false, "read", "it is a folder"},
      {"not readable", [&] { noted(); fs::permissions(notes, fs::perms(0200)); }, false, "read",
       std::strerror(EACCES)},
      {"cut short", [&] { noted(); fs::resize_file(notes, 300); }, false, "read", "it ends part-way through a note"},
      {"garbled", [&] { noted(); writeAll(notes, std::string(64, 'x') + readAll(notes).substr(64)); }, false, "read",
       "it holds text that is not a note, from byte 0"},
      {"one byte too long", [&] { noted(); writeAll(notes, readAll(notes) + "\n"); }, false, "read",
       "it is larger than 512 bytes"},
      {"a note's write failing (a full disk)", [&] { writeNotes(dir, {{8, whole, "[]"}}); fs::resize_file(notes, 64); },
       false, "written", std::strerror(EFBIG), true},
      {"given to another user while running", [&] { noted(); givenAway(); }, true, "written", std::strerror(EACCES)},
      {"made a folder while running", folder, true, "written", std::strerror(EISDIR)},
      {"given away while running, given back, then made a folder", [&] { noted(); givenAway(); }, true, "written",
       std::strerror(EACCES), false, [&] { ASSERT_EQ(::chown(notes.c_str(), 0, 0), 0); }, folder,
       std::strerror(EISDIR)},
      {"given away while running, given back, given away again", [&] { noted(); givenAway(); }, true, "written",
       std::strerror(EACCES), false, [&] { ASSERT_EQ(::chown(notes.c_str(), 0, 0), 0); }, givenAway,
       std::strerror(EACCES)},
      {"a folder at start, removed, then given away", folder, false, "read", "it is a folder", false,
       [&] { fs::remove(notes); }, [&] { noted(); givenAway(); }, std::strerror(EACCES)},
  };
  // However a row ends, the attributes are kept again after it.
  struct Kept {
    ~Kept() { refused_attributes::refuse(false); }
  };
  for (const bool refused : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (refused ? ", attributes refused" : ""));
      TearDown();
      SetUp();
      writeAll(file, "[]");
      // Without root's rights over files, as the server runs as its own user.
      const testsupport::FolderPermissionsApply asAUser;
      ASSERT_TRUE(asAUser.ok());
      const Kept kept;
      refused_attributes::refuse(refused);
      // Its file is no file: one that could not grow past 64 bytes would fail.
      list.reset();
      logger = std::make_unique<Logger>("/dev/null", console, false);
      list = std::make_unique<BanList>(file.string(), *logger);
      if (!c.whileRunning) c.make();
      ASSERT_TRUE(list->load());
      if (c.whileRunning) c.make();
      std::optional<FileSizeLimit> fullDisk;
      if (c.fullDisk) fullDisk.emplace(63);
      for (int i = 0; i < 12; ++i) {
        if (i == 4 && c.recover) c.recover();
        if (i == 8 && c.again) c.again();
        ASSERT_TRUE(list->add(makeBan("a")));
        ASSERT_TRUE(list->wait());
        ASSERT_EQ(list->remove(makeBan("a"), false), 1u);
        ASSERT_TRUE(list->wait());
      }
      fullDisk.reset();
      list.reset();
      refused_attributes::refuse(false);
      const auto notesLineOf = [&](const char* what, const std::string& cause) {
        return "[warn] The notes of saves in " + notes.string() + " cannot be " + what + " (" + cause +
               "): until they can, a save a crash leaves beside " + file.string() +
               " is known by its mark alone, if it bears one, and is kept aside (as " + file.string() +
               ".unfinished or " + file.string() + ".unmarked) rather than put in place or removed\n";
      };
      const std::string notesLine = c.what ? notesLineOf(c.what, c.cause) : "";
      const std::string saidAgain = c.causeAgain.empty() ? "" : notesLineOf("written", c.causeAgain);
      // Said by the first save, or by the start, before it looks at the attributes.
      const bool bySave = c.whileRunning || c.fullDisk;
      std::string unmarkable = refused ? unmarkableLine(file) : "";
      if (refused && c.what && !bySave) {
        unmarkable = "[warn] Bans file " + file.string() + " lies on a file system that keeps no extended " +
                     "attributes: saves cannot be marked as the server's own there, nor known by " + notes.string() +
                     ", which cannot be used\n";
      }
      EXPECT_EQ(console.str(), (bySave ? unmarkable + notesLine : notesLine + unmarkable) + saidAgain);
      EXPECT_EQ(readAll(file), "[]") << "every save made";
    }
  }
}

}  // namespace
