// A save a crash left beside bans.json that the start keeps aside: never in
// place of a file kept there before, which may hold bans the file lacks,
// and never once more when the folder holds what it holds already.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "server/ban_json.h"
#include "server/ban_list.h"
#include "ban_list_fixture.h"

namespace {

using namespace bantest;

std::string listOf(const std::vector<std::string>& names) {
  std::vector<Ban> bans;
  for (const std::string& name : names) bans.push_back(makeBan(name));
  return banFileText(bans);
}

// A leftover the start keeps aside goes to the first free name of its kind
// (bans.json.unfinished for a whole save of the server's, .cut-short for
// one cut short, .unmarked for a whole list nobody can tell), beside those
// kept before. Where one of those names holds its very bytes (restarts
// that crash in the same save again), it is not kept again, and the line
// names that one. A save of the server's, whole or cut short, that holds no
// ban the file lacks is removed, with a line: kept, it would copy the file's
// bans again at every crash. A list nobody can tell is kept whatever it
// holds (an owner's removals count).
TEST_F(BanListTest, ALeftoverKeptAsideNeverReplacesOneKeptBeforeNorIsKeptTwice) {
  if (!takesMarks(dir)) GTEST_SKIP() << "the file system takes no user attributes";
  const fs::path temp = dir / "bans.json.tmp";
  const std::string ab = listOf({"a", "b"}), abc = listOf({"a", "b", "c"}), abd = listOf({"a", "b", "d"});
  const std::string ba = listOf({"b", "a"}), a = listOf({"a"}), owners = "[{\"name\": \"owner's\"}]";
  const std::string inC = abc.substr(0, abc.find("\"c\"") + 2), beforeC = abc.substr(0, abc.find("\"c\"") - 12);
  const std::string leftover = "[warn] A leftover " + temp.string() + " is ";
  const auto keptAs = [&](const std::string& suffix) { return ": it is kept as " + file.string() + suffix; };
  // A whole save the start cannot order against the file (no notes).
  const std::string unordered = leftover + "a whole save the server did not put in place (it stopped before it " +
                                "could), whose bans the file may lack, not an owner's edit";
  const std::string unorderedEnd = "; the file stands, and bans that only the kept save holds are not applied: add "
                                   "them again, or copy them into the file while the server is stopped\n";
  const std::string cut = leftover + "a save cut short (the server stopped while writing it), not an owner's edit";
  const std::string cutEnd = "; it holds the start of that list, with bans the file may lack\n";
  const std::string unmarked = "[warn] A leftover " + temp.string() + " holds a whole list that bears no save's " +
                               "mark (a save of the server's whose mark was lost, as in a copy made without " +
                               "extended attributes, or an owner's file a save displaced)";
  const std::string unmarkedEnd = "; its bans were not applied\n";
  const std::string removed = ": it holds no ban " + file.string() + " lacks, so it is removed\n";
  const struct {
    const char* label;
    std::string leftover;
    bool marked;                                  // a save of the server's by its mark
    std::map<std::string, std::string> before;    // what was kept beside bans.json, by suffix
    std::string console;                          // what the start says
    std::map<std::string, std::string> after;     // what is kept beside it after
  } cases[] = {
      {"a whole save, one kept before", abc, true, {{".unfinished", a}},
       unordered + keptAs(".unfinished-2, beside one kept there before") + unorderedEnd,
       {{".unfinished", a}, {".unfinished-2", abc}}},
      {"a whole save, the same kept before", abc, true, {{".unfinished", a}, {".unfinished-2", abc}},
       unordered + keptAs(".unfinished-2 (kept there before)") + unorderedEnd,
       {{".unfinished", a}, {".unfinished-2", abc}}},
      {"a whole save, the same kept before under a later name", abc, true, {{".unfinished-3", abc}},
       unordered + keptAs(".unfinished-3 (kept there before)") + unorderedEnd, {{".unfinished-3", abc}}},
      {"a whole save, one of its size but another text kept before", abc, true, {{".unfinished", abd}},
       unordered + keptAs(".unfinished-2, beside one kept there before") + unorderedEnd,
       {{".unfinished", abd}, {".unfinished-2", abc}}},
      // It may be the newest list: its removals count too.
      {"a whole save holding fewer bans (it removed one)", a, true, {}, unordered + keptAs(".unfinished") + unorderedEnd,
       {{".unfinished", a}}},
      {"a whole save holding the file's bans in another order", ba, true, {{".unfinished", a}},
       unordered + keptAs(".unfinished-2, beside one kept there before") + unorderedEnd,
       {{".unfinished", a}, {".unfinished-2", ba}}},
      {"a save cut short in a ban the file lacks", inC, false, {}, cut + keptAs(".cut-short") + cutEnd,
       {{".cut-short", inC}}},
      {"a save cut short, one kept before", inC, false, {{".cut-short", beforeC}},
       cut + keptAs(".cut-short-2, beside one kept there before") + cutEnd,
       {{".cut-short", beforeC}, {".cut-short-2", inC}}},
      {"a save cut short, the same kept before", inC, false, {{".cut-short", inC}},
       cut + keptAs(".cut-short (kept there before)") + cutEnd, {{".cut-short", inC}}},
      {"a save cut short before the bans the file lacks", beforeC, false, {}, cut + removed, {}},
      {"a whole list nobody can tell", owners, false, {{".unmarked", a}},
       unmarked + keptAs(".unmarked-2") + unmarkedEnd, {{".unmarked", a}, {".unmarked-2", owners}}},
      {"a whole list nobody can tell, the same kept before", owners, false, {{".unmarked", owners}},
       unmarked + keptAs(".unmarked (kept there before)") + unmarkedEnd, {{".unmarked", owners}}},
      {"a whole list nobody can tell, holding no ban the file lacks", a, false, {},
       unmarked + keptAs(".unmarked") + unmarkedEnd, {{".unmarked", a}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    writeAll(file, ab);
    setMark(file, markFor(7, ab));
    writeAll(temp, c.leftover);
    if (c.marked) setMark(temp, markFor(8, c.leftover));
    for (const auto& [suffix, text] : c.before) writeAll(file.string() + suffix, text);
    ASSERT_TRUE(list->load());
    EXPECT_EQ(console.str(), c.console);
    EXPECT_EQ(list->bans(), parseBanFile(ab).bans);
    EXPECT_FALSE(fs::exists(temp));
    std::map<std::string, std::string> after;
    for (const char* kind : {".unfinished", ".cut-short", ".unmarked"})
      for (const fs::path& p : filesNamed(dir, "bans.json" + std::string(kind)))
        after[p.string().substr(file.string().size())] = readAll(p);
    EXPECT_EQ(after, c.after);
  }
}

}  // namespace
