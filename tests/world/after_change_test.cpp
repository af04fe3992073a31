// What a call meets once its change is made is said apart: on the server's
// error line, at once, then once a period with the count of those held back.
#include "world/after_change.h"

#include <gtest/gtest.h>

#include <new>
#include <sstream>
#include <string>

#include "../foundation/test_dir.h"
#include "foundation/logger.h"
#include "world_test_fixture.h"

namespace {

TEST(AfterChangeTest, AFailureIsSaidOnceAPeriodWithTheCountHeldBack) {
  TempDir dir;
  std::ostringstream console;
  Logger log{dir.file("server.log"), console, false};
  worldServices().log = &log;
  worldServices().clock = &worldtest::fakeClock;
  resetAfterChangeReports();
  const auto fail = [] { throw std::bad_alloc(); };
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
  worldServices() = WorldServices{};
}

}  // namespace
