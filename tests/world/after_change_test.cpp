// What a call meets once its change is made is said apart: on the server's
// error line, at once, then once a period with the count of those held back.
#include "world/after_change.h"

#include <gtest/gtest.h>

#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "../foundation/test_dir.h"
#include "foundation/logger.h"
#include "world_test_fixture.h"

namespace {

// The world's error line on a console of its own, on the world's fake clock,
// with no line said yet.
class AfterChangeTest : public ::testing::Test {
protected:
  void SetUp() override {
    worldServices().log = &log;
    worldServices().clock = &worldtest::fakeClock;
    resetAfterChangeReports();
  }
  void TearDown() override { worldServices() = WorldServices{}; }

  static void fail() { throw std::bad_alloc(); }

  TempDir dir;
  std::ostringstream console;
  Logger log{dir.file("server.log"), console, false};
};

TEST_F(AfterChangeTest, AFailureIsSaidOnceAPeriodWithTheCountHeldBack) {
  struct Row {
    uint64_t at;
    const char* line;  // "" when held back
  } rows[] = {
      {1000, "[error] Announcing the NPC 8 failed (not enough memory); the change it follows stands\n"},
      {1001, ""},
      {1000 + kAfterChangeReportPeriodMs - 1, ""},
      {1000 + kAfterChangeReportPeriodMs,
       "[error] Announcing the NPC 8 failed (not enough memory); the change it follows stands (2 more failures "
       "since the last report)\n"},
      {1000 + 3 * kAfterChangeReportPeriodMs,
       "[error] Announcing the NPC 8 failed (not enough memory); the change it follows stands\n"},
  };
  for (const Row& r : rows) {
    worldtest::fakeNow = r.at;
    console.str("");
    EXPECT_FALSE(afterChange("Announcing the NPC ", IdText(8).view(), fail)) << r.at;
    EXPECT_EQ(console.str(), r.line) << r.at;
  }
  // What runs through says nothing.
  console.str("");
  bool ran = false;
  EXPECT_TRUE(afterChange("Announcing the NPC ", IdText(8).view(), [&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(console.str(), "");
}

// A shortage that fails several kinds of work at once: each kind's line is
// said at once with its own name, then once a period with its own count; the
// NPC's id is no kind of its own.
TEST_F(AfterChangeTest, EachKindIsSaidAndCountedOnItsOwn) {
  // 70 s of shortage, each kind failing every 100 ms.
  for (int32_t step = 0; step < 700; ++step) {
    worldtest::fakeNow = 1000 + 100 * static_cast<uint64_t>(step);
    EXPECT_FALSE(afterChange({"Raising ", "onPlayerChangeHealth"}, {}, fail));
    EXPECT_FALSE(afterChange({"Raising ", "onNpcCreated"}, {}, fail));
    EXPECT_FALSE(afterChange({"Raising ", "onNpcDestroyed"}, {}, fail));
    EXPECT_FALSE(afterChange("Announcing the new NPC ", IdText(step).view(), fail));
  }
  std::istringstream lines(console.str());
  std::vector<std::string> said;
  for (std::string line; std::getline(lines, line);) said.push_back(line);
  const std::string stands = " failed (not enough memory); the change it follows stands";
  const std::string counted = stands + " (99 more failures since the last report)";
  struct Row {
    const char* kind;
    std::vector<std::string> lines;  // each line of the kind, in order
  } rows[] = {
      {"Raising onPlayerChangeHealth", {}},
      {"Raising onNpcCreated", {}},
      {"Raising onNpcDestroyed", {}},
      // the NPC made at each line's moment: 0 s, 10 s, ... 60 s into the shortage
      {"Announcing the new NPC ", {"0", "100", "200", "300", "400", "500", "600"}},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.kind);
    std::vector<std::string> expected;
    for (size_t i = 0; i < 7; ++i) {
      const std::string subject = row.lines.empty() ? "" : row.lines[i];
      expected.push_back("[error] " + std::string(row.kind) + subject + (i == 0 ? stands : counted));
    }
    std::vector<std::string> found;
    for (const std::string& line : said)
      if (line.starts_with("[error] " + std::string(row.kind))) found.push_back(line);
    EXPECT_EQ(found, expected);
  }
  EXPECT_EQ(said.size(), 28u) << console.str();
}

}  // namespace
