// A fixed line of a script call's failure that is as long as a line can be
// still ends in the count held back since the last one: the text is cut to
// leave the count its room.
#include "script/script_fallback_lines.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "foundation/logger.h"
#include "host_fixture.h"

namespace {

class FallbackLinesTest : public HostFixture {
protected:
  void SetUp() override {
    HostFixture::SetUp();
    host->clock = [this] { return now; };
    ASSERT_TRUE(host->init(false));
  }

  uint64_t now = 1000;
};

TEST_F(FallbackLinesTest, ALineAsLongAsALineCanBeKeepsItsHeldBackCount) {
  constexpr size_t kFull = Logger::kFixedLineBytes;
  const std::string begin = "[squirrel] Failed to call event \"onTick\" in handler \"f\": ";
  const std::string count = " (1000 more failures since the last report)";
  struct Row {
    const char* name;
    std::vector<std::string> pieces;  // the line's text, before its count
  };
  const Row rows[] = {
      {"short", {begin, "broke"}},
      {"the count's room left", {begin, std::string(kFull - count.size() - begin.size(), 'x')}},
      {"one byte into the count's room", {begin, std::string(kFull - count.size() - begin.size() + 1, 'x')}},
      {"a full line", {begin, std::string(kFull - begin.size(), 'x')}},
      {"longer than a line, in pieces", {begin, std::string(kFull, 'x'), "the end"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string text;
    for (const std::string& piece : row.pieces) text += piece;
    const auto say = [&] {
      console.str("");
      printFallbackLine(*log, FallbackLine::kEventCall,
                        {row.pieces[0], row.pieces[1], row.pieces.size() > 2 ? row.pieces[2] : std::string()});
      return console.str();
    };
    now += 2 * kFallbackLinePeriodMs;  // the last row's lines are long past
    resetFallbackLines();
    // The first is said at once, with no count: the text as long as a line can be.
    EXPECT_EQ(say(), text.substr(0, kFull) + "\n");
    // Those of its period are held back, and the next line ends in their count.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(say(), "");
    now += kFallbackLinePeriodMs;
    const std::string due = say();
    const size_t kept = std::min(text.size(), kFull - count.size());
    EXPECT_EQ(due, text.substr(0, kept) + count + "\n");
  }
}

}  // namespace
