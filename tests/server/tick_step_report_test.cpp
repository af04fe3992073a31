// The main loop's line for a failed step of the tick: each step's line at
// most once a period, the next one saying how many more times it failed.
#include "server/tick_step_report.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "foundation/logger.h"
#include "work_dir_test.h"

namespace {

class TickStepReportTest : public WorkDirTest {};

TEST_F(TickStepReportTest, EachStepIsToldOnceAPeriodAndItsNextLineCountsThoseHeldBack) {
  constexpr int64_t kPeriod = TickStepReport::kPeriodMs;
  const std::string scripts = "[error] The tick's step \"scripts\" failed (not enough memory); the server goes on";
  const std::string world = "[error] The tick's step \"world\" failed (not enough memory); the server goes on";
  struct Row {
    const char* step;
    uint64_t at;
    std::string said;  // empty: counted, not said
  } rows[] = {
      {"scripts", 5000, scripts},
      {"world", 5000, world},  // a step of its own is told at once
      {"scripts", 5001, ""},
      {"world", 5017, ""},
      {"scripts", 5000 + kPeriod - 1, ""},
      {"scripts", 5000 + kPeriod, scripts + " (2 more failures since the last report)"},
      {"world", 5000 + kPeriod + 1, world + " (1 more failures since the last report)"},
      {"scripts", 5000 + 5 * kPeriod, scripts},
  };
  TickStepReport report(*log_);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.step) + " at " + std::to_string(row.at));
    console_.str("");
    report.report(row.step, "not enough memory", row.at);
    EXPECT_EQ(console(), row.said.empty() ? "" : row.said + "\n");
  }
}

}  // namespace
