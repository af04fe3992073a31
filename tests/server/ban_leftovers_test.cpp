// The settling of what a crash left beside bans.json, through the list's
// start and saves.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../support/failing_allocations.h"
#include "../support/refused_attributes.h"
#include "../support/watched_syncs.h"
#include "server/ban_json.h"
#include "server/ban_list.h"
#include "ban_list_fixture.h"

namespace {

using namespace bantest;

// What a kill during a save leaves, and what the next start makes of it: a
// leftover bans.json.tmp that is a save of the server's (its mark, or its
// note, names its text) is never taken for an owner's edit. It goes without
// a word only when bans.json is known to hold its list or a later one (the
// notes that know the file's save, the latest of its text, also know the
// leftover's as earlier, or as the file that save or an earlier one
// replaced); it is put in place, with a line, when it was made from the very
// file there (killed before the rename) and is not numbered before it; else
// it is kept, whole, as bans.json.unfinished, saying what is known of it, and
// the file stands (an owner restored a backup, or moved a kept save in,
// since). Numbers alone never decide: a file restored or moved in may bear
// any, and a save may share the file's number. A leftover without a valid
// mark or note is kept as bans.json.unmarked, saying that no one can tell
// whose it is, unless the file's save, or an earlier one, was made from it
// (the owner's file read at start, which a save displaced): its bans were
// applied. No list is lost in any of them.
TEST_F(BanListTest, ASaveAKillLeftBehindIsSettledAtStartAndNoListIsLost) {
  const bool folderTakesMarks = takesMarks(dir);
  const std::string unmarkable = unmarkableLine(file);
  const fs::path temp = dir / "bans.json.tmp";
  const fs::path unfinished = dir / "bans.json.unfinished";
  const std::string before = "[{\"name\":\"before\"}]", saving = "[{\"name\":\"before\"},{\"name\":\"saving\"}]";
  const std::string owners = "[{\"name\": \"owner's\"}]", backup = "[{\"name\": \"backup\"}]";
  const std::string second = "[{\"name\":\"second\"}]";
  // What the start says keeping the leftover as bans.json.unfinished; a save
  // that no note orders against the file is never said to be made from
  // another list.
  const auto unfinishedLine = [&](const std::string& what) {
    return "[warn] A leftover " + temp.string() + " is a whole save the server did not put in place (it stopped " +
           "before it could)" + what + ", not an owner's edit: it is kept as " + unfinished.string() +
           "; the file stands, and bans that only the kept save holds are not applied: add them again, or copy them " +
           "into the file while the server is stopped\n";
  };
  const std::string unfinishedWarning = unfinishedLine(" and made from another list than the file holds now");
  const std::string unorderedWarning = unfinishedLine(", whose bans the file may lack");
  // A save numbered before the file's that nothing ties to it is called
  // neither older nor newer.
  const std::string numberedBeforeWarning =
      "[warn] A leftover " + temp.string() + " is a whole save of the server's numbered before the one the file " +
      "holds (a save that one displaced, whose note was lost, or one of another numbering, as from a file restored " +
      "or moved in), not an owner's edit: it is kept as " + unfinished.string() + "; the file stands, and bans " +
      "that only the kept save holds are not applied: a later save may have removed them, so add again only those " +
      "still wanted, or copy them into the file while the server is stopped\n";
  const std::string finished = "Bans file " + file.string() +
                               " now holds the last save, which the server wrote whole to " + temp.string() +
                               " from the list the file held but stopped before putting in place\n";
  const std::string cutShortWarning = "[warn] A leftover " + temp.string() +
                                      " is a save cut short (the server stopped while writing it), not an owner's "
                                      "edit: it is kept as " +
                                      (dir / "bans.json.cut-short").string() +
                                      "; it holds the start of that list, with bans the file may lack\n";
  const std::string unmarkedWarning =
      "[warn] A leftover " + temp.string() + " holds a whole list that bears no save's mark (a save of the server's "
      "whose mark was lost, as in a copy made without extended attributes, or an owner's file a save displaced): it is "
      "kept as " + (dir / "bans.json.unmarked").string() + "; its bans were not applied\n";
  struct Case {
    const char* label;
    std::optional<std::string> file, fileMark;  // bans.json and its mark
    std::string leftover;
    std::optional<std::string> leftoverMark;
    std::vector<Note> notes;
    std::string console;                    // what the start says
    std::optional<std::string> unfinished;  // what bans.json.unfinished holds after
    std::optional<std::string> unmarked;    // what the one bans.json.unmarked holds after
    std::optional<std::string> cutShort;    // what bans.json.cut-short holds after
    bool earlierUnfinished = false;         // one is there from an earlier kill
    std::optional<std::string> loaded = {}; // what the start loads, when not the file as it was
  };
  const std::nullopt_t none = std::nullopt;
  const Case cases[] = {
      // Saves noted, as the server notes them.
      {"killed flushing a save", before, markFor(7, before), saving, markFor(8, saving),
       {{7, before, owners}, {8, saving, before}}, finished, none, none, none, false, saving},
      {"killed flushing a save, one kept before", before, markFor(7, before), saving, markFor(8, saving),
       {{7, before, owners}, {8, saving, before}}, finished, "earlier", none, none, true, saving},
      {"killed flushing the first save", none, none, saving, markFor(1, saving), {{1, saving, none}}, finished, none,
       none, none, false, saving},
      {"killed flushing a save, the folder keeping no marks", before, none, saving, none,
       {{7, before, owners}, {8, saving, before}}, finished, none, none, none, false, saving},
      {"killed before removing the file a save displaced", saving, markFor(8, saving), before, markFor(7, before),
       {{7, before, owners}, {8, saving, before}}, "", none, none, none},
      {"killed so, the folder keeping no marks", saving, none, before, none,
       {{7, before, owners}, {8, saving, before}}, "", none, none, none},
      {"killed so, bans.json saved again since", second, markFor(12, second), before, markFor(7, before),
       {{7, before, owners}, {8, saving, before}, {12, second, saving}}, "", none, none, none},
      {"killed so, one kept before", saving, markFor(8, saving), before, markFor(7, before),
       {{7, before, owners}, {8, saving, before}}, "", "earlier", none, none, true},
      {"the same save at both names", saving, markFor(8, saving), saving, markFor(8, saving),
       {{8, saving, before}}, "", none, none, none},
      {"the owner's file read at start, which the first save displaced", saving, markFor(1, saving), owners, none,
       {{1, saving, owners}}, "", none, none, none},
      {"so, the folder keeping no marks", saving, none, owners, none, {{1, saving, owners}}, "", none, none, none},
      {"a list back at an earlier text, the file the latest save of it", before, none, saving, none,
       {{5, before, owners}, {6, saving, before}, {7, before, saving}}, "", none, none, none},
      // What an owner did since the kill stands; the newest list is kept.
      {"a backup restored over the file (numbers started again after an owner's edit)", backup, markFor(15, backup),
       saving, markFor(3, saving), {{1, owners, none}, {2, before, owners}, {3, saving, before}},
       numberedBeforeWarning, saving, none, none},
      {"a kept save moved in as the file", backup, markFor(25, backup), saving, markFor(3, saving),
       {{2, before, owners}, {3, saving, before}}, numberedBeforeWarning, saving, none, none},
      {"a backup restored, the folder keeping no marks", backup, none, saving, none,
       {{2, before, owners}, {3, saving, before}}, unfinishedWarning, saving, none, none},
      {"a backup restored of a noted save", before, markFor(7, before), second, markFor(12, second),
       {{7, before, owners}, {8, saving, before}, {12, second, saving}}, unfinishedWarning, second, none, none},
      {"bans.json changed since its save", before, markFor(9, saving), saving, markFor(8, saving),
       {{8, saving, owners}, {9, saving, saving}}, unfinishedWarning, saving, none, none},
      {"a save of the file's number and another text", saving, markFor(8, saving), second, markFor(8, second),
       {{7, before, owners}, {8, saving, before}}, unorderedWarning, second, none, none},
      // Without notes (an older server's files): nothing tells the order.
      {"killed flushing a save, no notes", before, markFor(7, before), saving, markFor(8, saving), {},
       unorderedWarning, saving, none, none},
      {"killed before removing a displaced save, no notes", saving, markFor(8, saving), before, markFor(7, before),
       {}, numberedBeforeWarning, before, none, none},
      {"killed so, the save's note lost", saving, markFor(8, saving), before, markFor(7, before),
       {{6, owners, none}, {7, before, owners}}, numberedBeforeWarning, before, none, none},
      {"killed so, the file of the same text as the save before", before, markFor(8, before), saving,
       markFor(7, saving), {{6, before, none}, {7, saving, before}}, numberedBeforeWarning, saving, none, none},
      {"the leftover's note gone, the file's there", before, markFor(7, before), saving, markFor(8, saving),
       {{7, before, owners}}, unorderedWarning, saving, none, none},
      // Nothing names the leftover a save.
      {"an owner's file the exchange displaced", saving, markFor(8, saving), owners, none, {{8, saving, before}},
       unmarkedWarning, none, owners, none},
      {"an owner's file a save after the file's was made from", before, markFor(7, before), owners, none,
       {{7, before, none}, {9, second, owners}}, unmarkedWarning, none, owners, none},
      {"an owner's file a later save was made from, no marks", before, none, owners, none,
       {{7, before, none}, {9, second, owners}},
       unmarkedWarning, none, owners, none},
      {"a mark of another text", saving, markFor(8, saving), owners, markFor(7, before), {}, unmarkedWarning, none,
       owners, none},
      {"a mark that is none", saving, markFor(8, saving), owners, "7 not a hash", {}, unmarkedWarning, none, owners,
       none},
      {"a mark over a save cut short (the power lost)", before, markFor(7, before), saving.substr(0, 20),
       markFor(8, saving), {{7, before, owners}, {8, saving, before}}, cutShortWarning, none, none,
       saving.substr(0, 20)},
      {"no marks nor notes at all", before, none, saving, none, {}, unmarkedWarning, none, saving, none},
  };
  // However a row ends, the attributes are kept again after it.
  struct Kept {
    ~Kept() { refused_attributes::refuse(false); }
  };
  // Rows without marks run a second time on a folder that refuses them.
  for (const bool refused : {false, true}) {
    for (const Case& c : cases) {
      if ((c.fileMark || c.leftoverMark) && (refused || !folderTakesMarks)) continue;
      SCOPED_TRACE(std::string(c.label) + (refused ? ", attributes refused" : ""));
      TearDown();
      SetUp();
      if (c.file) {
        writeAll(file, *c.file);
        if (c.fileMark) setMark(file, *c.fileMark);
      }
      writeAll(temp, c.leftover);
      if (c.leftoverMark) setMark(temp, *c.leftoverMark);
      if (!c.notes.empty()) writeNotes(dir, c.notes);
      if (c.earlierUnfinished) writeAll(unfinished, "earlier");
      const Kept kept;
      refused_attributes::refuse(refused);
      const std::optional<std::string> loaded = c.loaded ? c.loaded : c.file;
      EXPECT_EQ(list->load(), loaded.has_value());
      EXPECT_EQ(console.str(), (refused || !folderTakesMarks ? unmarkable : "") + c.console);
      std::vector<Ban> expected = loaded ? parseBanFile(*loaded).bans : std::vector<Ban>{};
      EXPECT_EQ(list->bans(), expected);
      EXPECT_FALSE(fs::exists(temp));
      expected.push_back(makeBan("new"));
      console.str("");
      ASSERT_TRUE(list->add(makeBan("new")));
      ASSERT_TRUE(list->wait());
      EXPECT_EQ(console.str(), "");
      EXPECT_EQ(fileBans(), expected);
      if (c.unfinished) {
        EXPECT_EQ(readAll(unfinished), *c.unfinished);
      } else {
        EXPECT_FALSE(fs::exists(unfinished));
      }
      EXPECT_TRUE(changedFiles(dir).empty()) << "none is named an owner's edit";
      std::vector<std::string> unmarked;
      for (const fs::path& p : filesNamed(dir, "bans.json.unmarked")) unmarked.push_back(readAll(p));
      EXPECT_EQ(unmarked, c.unmarked ? std::vector<std::string>{*c.unmarked} : std::vector<std::string>{});
      if (c.cutShort) {
        EXPECT_EQ(readAll(dir / "bans.json.cut-short"), *c.cutShort);
      } else {
        EXPECT_FALSE(fs::exists(dir / "bans.json.cut-short"));
      }
    }
  }
}

// A file as `cp -a` copies it: its text and its mark.
struct Copied {
  std::string text;
  std::optional<std::string> mark;
};

Copied copyOf(const fs::path& p) { return {readAll(p), markOf(p)}; }

// Puts `copy` at `p`, a new file in place of what was there.
void putCopy(const fs::path& p, const Copied& copy) {
  fs::remove(p);
  writeAll(p, copy.text);
  if (copy.mark) setMark(p, *copy.mark);
}

// The files of a folder as a kill while flushing a save leaves them: the
// file the save is to replace, the save's new file (whole, marked and
// noted) and the notes (when they are a file).
struct CaughtFlushing {
  Copied file, saving;
  std::optional<Copied> notes;
};

// Makes `change` to `list` (over `file`), its save caught as its new file
// is flushed; the save then goes on.
CaughtFlushing changeCaughtFlushing(BanList& list, const fs::path& file, const std::function<void()>& change) {
  struct Unwatch {
    ~Unwatch() { watched_syncs::unwatch(); }
  } unwatch;
  const fs::path temp = file.string() + ".tmp";
  std::optional<CaughtFlushing> caught;
  watched_syncs::watch([&](int fd) {
    char name[PATH_MAX] = "";
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), name, sizeof name - 1);
    if (caught || n <= 0 || fs::path(std::string(name, static_cast<size_t>(n))) != temp) return 0;
    caught = {copyOf(file), copyOf(temp), std::nullopt};
    const fs::path notes = file.string() + ".marks";
    if (fs::is_regular_file(notes)) caught->notes = copyOf(notes);
    return 0;
  });
  change();
  EXPECT_TRUE(list.wait());
  EXPECT_TRUE(caught) << "the save was never flushed";
  EXPECT_TRUE(caught && caught->saving.mark) << "the save was not marked";
  return caught.value_or(CaughtFlushing{});
}

// The same for the addition of `ban`.
CaughtFlushing addCaughtFlushing(BanList& list, const fs::path& file, const Ban& ban) {
  return changeCaughtFlushing(list, file, [&] { EXPECT_TRUE(list.add(ban)); });
}

// Puts back the files a kill while flushing left in the folder of `file`.
void putKilledFlushing(const fs::path& file, const CaughtFlushing& caught) {
  putCopy(file, caught.file);
  putCopy(file.string() + ".tmp", caught.saving);
  if (caught.notes) putCopy(file.string() + ".marks", *caught.notes);
}

// The files as a kill leaves them, made by real saves: the server is
// caught while it flushes a save (bans.json the save before, bans.json.tmp
// the new one, whole, marked and noted), after an owner's hand edit made
// numbers start afresh. What the owner does next stands, and the newest list
// is never lost: restored over (a backup taken with its mark, or a kept save
// moved in), the leftover is kept aside as bans.json.unfinished; left as it
// was, the leftover is put in place at the start.
TEST_F(BanListTest, AfterAKillWhileFlushingWhatTheOwnerPutsInPlaceStandsAndTheNewestListIsKept) {
  if (!takesMarks(dir)) GTEST_SKIP() << "the file system takes no user attributes";
  const fs::path temp = dir / "bans.json.tmp", unfinished = dir / "bans.json.unfinished";
  enum Then { kRestored, kMovedIn, kLeft };
  const struct {
    const char* label;
    Then then;
  } cases[] = {
      {"a backup restored (cp -a)", kRestored},
      {"a save kept earlier moved in", kMovedIn},
      {"nothing done", kLeft},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    writeAll(file, R"([{"name":"a"}])");
    ASSERT_TRUE(list->load());
    // Saves enough that the backup's number is above those of the saves
    // made after the hand edit, were numbers to start afresh.
    for (const char* name : {"b1", "b1a", "b1b", "b1c", "b1d"}) {
      ASSERT_TRUE(list->add(makeBan(name)));
      ASSERT_TRUE(list->wait());
    }
    const Copied backup = copyOf(file);  // with its mark, as cp -a takes it
    ASSERT_TRUE(backup.mark);
    ASSERT_TRUE(list->add(makeBan("b2")));
    ASSERT_TRUE(list->wait());
    // A save kept earlier as unfinished: a whole marked save never put in place.
    const Copied earlier = copyOf(file);
    list.reset();
    // The owner's hand edit while the server is stopped: no mark of its text.
    writeAll(file, R"([{"name":"a"},{"name":"b1"},{"name":"b2"},{"name":"owner's"}])");
    ASSERT_NE(markOf(file), std::nullopt) << "the mark stays, of another text";
    list = std::make_unique<BanList>(file.string(), *logger);
    ASSERT_TRUE(list->load());
    ASSERT_TRUE(list->add(makeBan("b3")));
    ASSERT_TRUE(list->wait());
    // The next save, caught as its new file is flushed.
    const CaughtFlushing caught = addCaughtFlushing(*list, file, makeBan("b4"));
    const std::vector<Ban> newest = list->bans();
    list.reset();
    // The kill's files, and what the owner did since.
    putKilledFlushing(file, caught);
    if (c.then == kRestored) putCopy(file, backup);
    if (c.then == kMovedIn) putCopy(file, earlier);
    const Copied standing = copyOf(file);

    console.str("");
    list = std::make_unique<BanList>(file.string(), *logger);
    ASSERT_TRUE(list->load());
    EXPECT_FALSE(fs::exists(temp));
    if (c.then == kLeft) {
      EXPECT_EQ(list->bans(), newest);
      EXPECT_EQ(readAll(file), caught.saving.text);
      EXPECT_FALSE(fs::exists(unfinished));
      EXPECT_NE(console.str().find("now holds the last save"), std::string::npos) << console.str();
    } else {
      EXPECT_EQ(readAll(file), standing.text) << "the owner's file stands";
      EXPECT_EQ(list->bans(), parseBanFile(standing.text).bans);
      EXPECT_EQ(readAll(unfinished), caught.saving.text) << "the newest list is kept";
      EXPECT_EQ(parseBanFile(readAll(unfinished)).bans, newest);
      EXPECT_NE(console.str().find("is kept as " + unfinished.string()), std::string::npos) << console.str();
    }
    // A save after the start outranks every save before it.
    ASSERT_TRUE(list->add(makeBan("b5")));
    ASSERT_TRUE(list->wait());
    EXPECT_GT(notedNumber(dir, readAll(file)), notedNumber(dir, caught.saving.text));
  }
}

// A backup restored with its notes (bans.json and bans.json.marks, as cp -a
// takes them) after the numbers of saves started again since it was taken,
// and a kill while flushing a save of the newest list: the notes restored
// name the backup's save, and the leftover bears a lower number, but of
// another numbering. Nothing ties the two, so the newest list is kept, with
// a line, and the backup stands. The numbers started again after the owner
// tidied the folder and added a ban by hand while the server was stopped, or
// after the server moved to a folder its file was copied into plainly (no
// mark, no notes); or the file and notes restored are those of another
// server restored from the same backup, which saved more since.
TEST_F(BanListTest, ARestoreWithItsNotesAfterAKillWhileFlushingKeepsTheNewestList) {
  if (!takesMarks(dir)) GTEST_SKIP() << "the file system takes no user attributes";
  const fs::path temp = dir / "bans.json.tmp", notes = dir / "bans.json.marks";
  const fs::path unfinished = dir / "bans.json.unfinished";
  enum Way { kTidiedAndEdited, kCopiedPlainly, kTwoServers };
  const struct {
    const char* label;
    Way way;
    bool unban;  // the change caught flushing removes a ban (its list holds none the file lacks)
  } cases[] = {
      {"the folder tidied and a ban added by hand since the backup", kTidiedAndEdited, false},
      {"the server moved to a folder its file was copied into plainly", kCopiedPlainly, false},
      {"the same, the change caught flushing a ban removed", kCopiedPlainly, true},
      {"the files of another server restored from the same backup", kTwoServers, false},
  };
  // Saves `names` in turn, with the list started again over the folder.
  const auto startAndAdd = [&](std::initializer_list<const char*> names) {
    list = std::make_unique<BanList>(file.string(), *logger);
    ASSERT_TRUE(list->load());
    for (const char* name : names) {
      ASSERT_TRUE(list->add(makeBan(name)));
      ASSERT_TRUE(list->wait());
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    writeAll(file, R"([{"name":"a"}])");
    startAndAdd({"b1", "b2", "b3", "b4", "b5"});
    const Copied backup = copyOf(file), backupNotes = copyOf(notes);
    ASSERT_TRUE(backup.mark);
    list.reset();
    Copied otherFile, otherNotes;
    switch (c.way) {
      case kTidiedAndEdited:
        for (const fs::path& p : filesNamed(dir, "bans.json.")) fs::remove(p);
        writeAll(file, readAll(file).substr(0, readAll(file).rfind(']')) + R"(,{"name":"by hand"}])");
        break;
      case kCopiedPlainly:
        for (const fs::path& p : filesNamed(dir, "bans.json")) fs::remove(p);
        writeAll(file, backup.text);
        break;
      case kTwoServers:
        // The other server: restored from the backup, saving more since.
        startAndAdd({"x1", "x2", "x3", "x4"});
        list.reset();
        otherFile = copyOf(file);
        otherNotes = copyOf(notes);
        putCopy(file, backup);
        putCopy(notes, backupNotes);
        break;
    }
    if (c.unban) {
      startAndAdd({});
    } else {
      startAndAdd({"c1", "c2"});
    }
    const CaughtFlushing caught =
        c.unban ? changeCaughtFlushing(*list, file, [&] { EXPECT_EQ(list->remove(makeBan("b3"), true), 1u); })
                : addCaughtFlushing(*list, file, makeBan("c3"));
    const std::vector<Ban> newest = list->bans();
    list.reset();
    putKilledFlushing(file, caught);
    // Restored as cp -a copies them: the backup, or the other server's files.
    putCopy(file, c.way == kTwoServers ? otherFile : backup);
    putCopy(notes, c.way == kTwoServers ? otherNotes : backupNotes);
    const std::string standing = readAll(file);

    console.str("");
    list = std::make_unique<BanList>(file.string(), *logger);
    ASSERT_TRUE(list->load());
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(readAll(file), standing) << "the restored file stands";
    EXPECT_EQ(list->bans(), parseBanFile(standing).bans);
    EXPECT_TRUE(fs::exists(unfinished)) << console.str();
    EXPECT_EQ(readAll(unfinished), caught.saving.text) << "the newest list is kept";
    EXPECT_EQ(parseBanFile(readAll(unfinished)).bans, newest);
    EXPECT_NE(console.str().find("[warn] A leftover " + temp.string()), std::string::npos) << console.str();
    EXPECT_NE(console.str().find("it is kept as " + unfinished.string()), std::string::npos) << console.str();
  }
}

// A kill just after a save's exchange, its note lost (on ext4 the notes are
// not flushed with the save, so a power loss may take the last one): the
// save the exchange displaced is left at bans.json.tmp, numbered below the
// file by its own mark, and holds a ban the last save removed. The start
// keeps it aside without calling it newer than the file or made from
// another list (which would tell the owner to add its bans again), and the
// file, the newest list, stands.
TEST_F(BanListTest, ASaveAnExchangeDisplacedIsNeverCalledNewerWhenTheLastNoteIsLost) {
  if (!takesMarks(dir)) GTEST_SKIP() << "the file system takes no user attributes";
  const fs::path temp = dir / "bans.json.tmp", notes = dir / "bans.json.marks";
  const fs::path unfinished = dir / "bans.json.unfinished";
  writeAll(file, R"([{"name":"a"}])");
  ASSERT_TRUE(list->load());
  for (const char* name : {"b", "removed by the last save"}) {
    ASSERT_TRUE(list->add(makeBan(name)));
    ASSERT_TRUE(list->wait());
  }
  const Copied notesBefore = copyOf(notes);
  const CaughtFlushing caught =
      changeCaughtFlushing(*list, file, [&] { EXPECT_EQ(list->remove(makeBan("removed by the last save"), false), 1u); });
  const std::vector<Ban> newest = list->bans();
  list.reset();
  // Exchanged, the displaced save not yet removed, and the last note lost.
  putCopy(file, caught.saving);
  putCopy(temp, caught.file);
  putCopy(notes, notesBefore);

  console.str("");
  list = std::make_unique<BanList>(file.string(), *logger);
  ASSERT_TRUE(list->load());
  EXPECT_EQ(list->bans(), newest);
  EXPECT_EQ(readAll(file), caught.saving.text) << "the newest list stands";
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(readAll(unfinished), caught.file.text) << "the displaced save is kept";
  const std::string said = console.str();
  EXPECT_NE(said.find("is a whole save of the server's numbered before the one the file holds"), std::string::npos)
      << said;
  for (const char* newer : {"made from another list", "did not put in place", "add them again"})
    EXPECT_EQ(said.find(newer), std::string::npos) << said;
}

// Two kills while flushing a save, each followed by a start that keeps the
// save not put in place aside: after a hand edit (made while the server was
// stopped, so the save was made from another list), or with notes the
// server cannot use (nothing then tells a save's order to the file). The
// second kept save never replaces the first, which holds a ban that neither
// the file nor the second holds: every ban ever added is in a file, and the
// second start says where the second is kept.
TEST_F(BanListTest, TwoKillsWhileFlushingLoseNoKeptSave) {
  if (!takesMarks(dir)) GTEST_SKIP() << "the file system takes no user attributes";
  const fs::path unfinished = dir / "bans.json.unfinished";
  const struct {
    const char* label;
    bool handEdit, notesUnusable;
  } cases[] = {
      {"a hand edit after each kill", true, false},
      {"the notes a folder, nothing done between", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    writeAll(file, R"([{"name":"a"}])");
    if (c.notesUnusable) fs::create_directory(dir / "bans.json.marks");
    std::vector<std::string> added = {"a"};
    ASSERT_TRUE(list->load());
    for (const std::string round : {"1", "2"}) {
      const CaughtFlushing caught = addCaughtFlushing(*list, file, makeBan("script's " + round));
      added.push_back("script's " + round);
      list.reset();
      putKilledFlushing(file, caught);
      if (c.handEdit) {
        const std::string text = readAll(file);
        writeAll(file, text.substr(0, text.rfind('}') + 1) + R"(,{"name":"by hand )" + round + R"("}])");
        added.push_back("by hand " + round);
      }
      console.str("");
      list = std::make_unique<BanList>(file.string(), *logger);
      ASSERT_TRUE(list->load());
    }
    EXPECT_NE(console.str().find("it is kept as " + unfinished.string() + "-2, beside one kept there before; "),
              std::string::npos)
        << console.str();
    std::vector<std::string> kept;
    for (const fs::path& p : {file, unfinished, fs::path(unfinished.string() + "-2")})
      for (const Ban& ban : parseBanFile(readAll(p)).bans) kept.push_back(ban.name);
    for (const std::string& name : added)
      EXPECT_NE(std::find(kept.begin(), kept.end(), name), kept.end()) << name << " is in no file";
  }
}

// A list a stop was keeping when it was killed (bans.json.unsaved.tmp) has
// no other home: the start keeps it and says truly what it holds, whole,
// cut short, or not known (it could not be read through). One cut short
// never replaces one kept before, which may hold bans the file lacks; one
// holding no ban the file lacks (cut before the bans the stop added) is
// removed, and one whose bytes are kept there before is not kept again.
TEST_F(BanListTest, AListAStopWasKeepingIsKeptAtStartAsWhatItHolds) {
  namespace fa = failing_allocations;
  const fs::path temp = dir / "bans.json.unsaved.tmp", cut = dir / "bans.json.unsaved.cut-short";
  const std::string whole = "[{\"name\": \"kept\"}]";
  // Too long for the room a failing memory leaves.
  const std::string longCut = "[{\"name\": \"" + std::string(1 << 20, 'n');
  const std::vector<Ban> loaded = {makeBan("a"), makeBan("b")};
  const std::string stopping = banFileText(std::vector<Ban>{makeBan("a"), makeBan("b"), makeBan("added")});
  const std::string said = "[warn] A leftover " + temp.string() + " is ";
  const std::string cutSaid = said + "a list a stop could not save, cut short (the server was killed while writing it)";
  const struct {
    const char* label;
    std::string text;
    size_t memoryAbove;  // allocations larger fail during the start
    std::string says;
    std::vector<std::string> cuts;  // what bans.json.unsaved.cut-short, -2, ... hold after
    std::optional<std::string> cutBefore = {};  // what an earlier start kept as bans.json.unsaved.cut-short
  } cases[] = {
      {"whole", whole, 0, said + "a whole list a stop could not save (the server was killed before it got its name)",
       {}},
      {"cut short", longCut, 0, cutSaid, {longCut}},
      {"cut short, one kept before", longCut, 0,
       cutSaid + ": it is kept as " + cut.string() + "-2, beside one kept there before; it holds the start of that " +
           "list, with bans " + file.string() + " may lack\n",
       {"[{\"name\": \"earlier", longCut}, "[{\"name\": \"earlier"},
      {"cut short, the same kept before", longCut, 0,
       cutSaid + ": it is kept as " + cut.string() + " (kept there before); it holds the start of that list, with " +
           "bans " + file.string() + " may lack\n",
       {longCut}, longCut},
      {"cut short before the bans the stop added", stopping.substr(0, stopping.find("\"added\"")), 0,
       cutSaid + ": it holds no ban " + file.string() + " lacks, so it is removed\n", {}},
      {"cut short in a ban the stop added", stopping.substr(0, stopping.find("\"added\"") + 4), 0,
       cutSaid + ": it is kept as " + cut.string() + "; it holds the start of that list, with bans " + file.string() +
           " may lack\n",
       {stopping.substr(0, stopping.find("\"added\"") + 4)}},
      {"unread for want of memory", longCut, 64 * 1024,
       said + "a list a stop could not save that could not be read through (a read failed or memory ran short), so "
              "whether it is whole is not known: it is kept as ",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    writeAll(file, banFileText(loaded));
    writeAll(temp, c.text);
    if (c.cutBefore) writeAll(cut, *c.cutBefore);
    if (c.memoryAbove) fa::failAbove(c.memoryAbove);
    try {
      list->load();
    } catch (const std::exception&) {
      // Memory ran short reading the file too: the start fails after the settling.
      EXPECT_TRUE(c.memoryAbove);
    }
    fa::disarm();
    EXPECT_NE(console.str().find(c.says), std::string::npos) << console.str();
    EXPECT_FALSE(fs::exists(temp));
    std::vector<std::string> cuts;
    for (const fs::path& p : filesNamed(dir, "bans.json.unsaved.cut-short")) cuts.push_back(readAll(p));
    EXPECT_EQ(cuts, c.cuts);
    const std::vector<fs::path> kept = unsavedFiles(dir);
    const bool named = c.text == whole || c.memoryAbove;  // kept under an .unsaved- name
    ASSERT_EQ(kept.size(), named ? 1u : 0u);
    if (named) {
      EXPECT_EQ(readAll(kept[0]), c.text);
    }
  }
}

// A start that runs out of memory while it settles what a kill left (a
// save made from the file, killed before its rename) goes on reading the
// file: the leftover stays for the first save, which keeps it aside, and no
// list is lost. Memory running out before it fails the start, never
// part-way through settling.
TEST_F(BanListTest, AStartWithNoMemoryToSettleALeftoverGoesOnAndLosesNoList) {
  namespace fa = failing_allocations;
  const fs::path temp = dir / "bans.json.tmp", copy = dir / "bans.json.copy.tmp";
  const std::string before = "[{\"name\":\"before\"}]", saving = "[{\"name\":\"before\"},{\"name\":\"saving\"}]";
  for (long n = 0; n < 1000; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " failing");
    TearDown();
    SetUp();
    writeAll(file, before);
    writeAll(temp, saving);
    writeNotes(dir, {{7, before, std::nullopt}, {8, saving, before}});
    // Removed first thing: still there, the start failed before settling began.
    writeAll(copy, "[{\"name\":");
    bool threw = false;
    fa::failAfterOnThisThread(n);
    try {
      list->load();
    } catch (const std::exception&) {  // the start's failure, with its line
      threw = true;
    }
    fa::disarm();
    const bool settled = !fs::exists(temp);
    if (threw) {
      EXPECT_TRUE(settled || fs::exists(copy)) << "the start failed part-way through settling";
    } else if (!settled) {
      ASSERT_TRUE(list->add(makeBan("new")));
      ASSERT_TRUE(list->wait());
      EXPECT_EQ(readAll(dir / "bans.json.unfinished"), saving);
      EXPECT_FALSE(fs::exists(temp));
    }
    // Past the settling the file's own reading begins, which this does not follow.
    if (settled) {
      EXPECT_EQ(readAll(file), saving);
      return;
    }
  }
  ADD_FAILURE() << "the leftover was never settled";
}

}  // namespace
