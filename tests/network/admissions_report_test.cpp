#include "network/admissions_report.h"

#include <gtest/gtest.h>

namespace {

TEST(AdmissionsReport, OneLineAMinuteAtMostWithTheTimeSinceTheLastHoweverLongAgo) {
  const uint32_t half = 0x80000000u, day = 86400000;
  const uint64_t wrap = uint64_t{1} << 32;
  const std::string counts = "Network: kept out unproven connections: 1 attempts turned away, 0 evicted from the "
                             "full handshake room, 0 answered with a cookie";
  const struct Row {
    uint32_t first;
    uint64_t later;  // ms after the first line that one more attempt is counted
    const char* line;
  } rows[] = {
      {1000, 59999, nullptr},
      {1000, 60000, " in the last 60 s."},
      {0xFFFFF000u, 59999, nullptr},  // across the clock wrap
      {0xFFFFF000u, 60000, " in the last 60 s."},
      {1000, half + 60000, " in the last 2147543 s."},
      {1000, wrap + 5000, " in the last 4294972 s."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.later);
    AdmissionsReport report;
    netkit::Peer::Admissions seen;
    EXPECT_EQ(report.take(seen, row.first), std::nullopt);  // nothing kept out yet
    ++seen.turnedAway;
    EXPECT_EQ(report.take(seen, row.first), counts + ".");
    // The network thread asks every period; a day stands for them here.
    for (uint64_t t = day; t < row.later; t += day)
      EXPECT_EQ(report.take(seen, static_cast<uint32_t>(row.first + t)), std::nullopt);
    ++seen.turnedAway;
    const auto line = report.take(seen, static_cast<uint32_t>(row.first + row.later));
    if (row.line)
      EXPECT_EQ(line, counts + row.line);
    else
      EXPECT_EQ(line, std::nullopt);
  }
}

}  // namespace
