// The network thread's failure line: at most one a period, the next one
// saying how many were left out.
#include "network/failure_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr char kLine[] = "[error] Network: not enough memory; what the network thread was doing is dropped";

TEST(NetworkFailureReportTest, OneLineAPeriodAndTheNextCountsThoseLeftOut) {
  constexpr int64_t kPeriod = NetworkFailureReport::kPeriodMs;
  const std::string line = kLine;
  struct Step {
    uint64_t at;
    std::string said;  // empty: counted, not said
  } steps[] = {
      {5000, line},
      {5001, ""},
      {5000 + kPeriod - 1, ""},
      {5000 + kPeriod, line + " (2 more failures since the last report)"},
      {5000 + kPeriod + 1, ""},
      {5000 + 5 * kPeriod, line + " (1 more failures since the last report)"},
      {5000 + 7 * kPeriod, line},
  };
  NetworkFailureReport report;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at);
    testing::internal::CaptureStdout();
    report.report("not enough memory", step.at);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, step.said.empty() ? "" : step.said + "\n");
  }
}

}  // namespace
