// Whether a list left beside the ban file holds a ban the file lacks, told
// from the texts as the server writes them.
#include "server/ban_text_subset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/ban_json.h"

namespace {

// Builds a ban from just a name and a reason. Only the name "with meta" also gets a meta entry, so
// the rows that use it hold a ban whose written text differs from a plain one.
Ban named(const std::string& name, const std::string& reason = "") {
  Ban ban;
  ban.name = name;
  ban.reason = reason;
  if (name == "with meta") ban.meta["by"] = std::string("Ann");
  return ban;
}

// Writes the names through banFileText, each with an empty reason, so every row compares texts in
// the exact form the server writes them.
std::string textOf(const std::vector<std::string>& names) {
  std::vector<Ban> bans;
  for (const std::string& name : names) bans.push_back(named(name));
  return banFileText(bans);
}

// A ban's whole text in the list `of`, and where it ends.
size_t endOf(const std::string& of, const std::string& name) {
  // Finds the quoted name, then the first newline, four spaces and brace after it. Adding 6, the
  // length of that marker, gives the index just past the ban's closing brace, so substr(0,
  // endOf(abcd, "d") - 4) stops inside d.
  return of.find("\n    }", of.find("\"" + name + "\"")) + 6;
}

TEST(BanTextSubset, ALeftoverHoldsABanTheFileLacksOnlyWhenOneOfItsBansIsNotTheFilesAsWritten) {
  // These lists are built once and reused: abcd adds d after the file's a, b and c, ac lacks b,
  // and cab holds the same bans in another order.
  const std::string abc = textOf({"a", "b", "c"}), ab = textOf({"a", "b"}), ac = textOf({"a", "c"});
  const std::string abcd = textOf({"a", "b", "c", "d"}), meta = textOf({"a", "with meta", "c"});
  const std::string cab = textOf({"c", "a", "b"});
  // Each row pairs a list text with a file text and says whether the list holds a ban the file
  // lacks. In these rows, a list cut short counts as lacking only once the cut reaches into such a
  // ban.
  const struct {
    const char* label;
    std::string list, file;
    bool lacks;
  } cases[] = {
      // Whole lists.
      {"the file's own text", abc, abc, false},
      {"fewer bans (a removal)", ac, abc, false},
      {"the same bans in another order", cab, abc, false},
      {"a ban more", abcd, abc, true},
      {"a ban the file holds otherwise (another reason)", banFileText(std::vector<Ban>{named("b", "spam")}), abc,
       true},
      {"an empty list", "[]", abc, false},
      {"a list and no file", ab, "", true},
      {"an empty list and no file", "[]", "", false},
      {"a list over an empty file list", ab, "[]", true},
      {"a list with meta, the file the same", meta, meta, false},
      {"a list with meta the file lacks", meta, abc, true},
      {"a list of another form", "[{\"name\":\"a\"}]", abc, true},
      {"a file of another form", ab, "[{\"name\":\"a\"},{\"name\":\"b\"}]", true},
      // Cut short.
      {"cut before its first ban", "[\n", abc, false},
      {"nothing written", "", abc, false},
      {"cut within the file's text", abcd.substr(0, endOf(abcd, "b") - 3), abc, false},
      {"cut after the file's bans, in the separator", abcd.substr(0, endOf(abcd, "c") + 1), abc, false},
      {"cut as a ban the file lacks begins", abcd.substr(0, endOf(abcd, "c") + 12), abc, false},
      {"cut in a ban the file lacks", abcd.substr(0, endOf(abcd, "d") - 4), abc, true},
      {"cut at the end of a ban the file lacks", abcd.substr(0, endOf(abcd, "d")), abc, true},
      {"cut after a removal, in a ban the file holds", ac.substr(0, endOf(ac, "c") - 4), abc, false},
      {"cut after a removal, a whole ban the file holds", ac.substr(0, endOf(ac, "c")), abc, false},
      {"cut in a ban the file holds only as its last", ab.substr(0, endOf(ab, "b") + 1), abc, false},
      {"cut before the file's end", abc.substr(0, abc.size() - 1), abc, false},
      {"a ban cut off in what follows it, another text after it", ab.substr(0, endOf(ab, "b")) + "\nx", abc, true},
      {"cut short and no file", ab.substr(0, 20), "", true},
      {"cut short over an empty file list", ab.substr(0, 20), "[]", true},
  };
  for (const auto& c : cases) {
    // All rows share one expectation, so the trace names the row that fails.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(holdsABanTheFileLacks(c.list, c.file), c.lacks);
  }
}

}  // namespace
