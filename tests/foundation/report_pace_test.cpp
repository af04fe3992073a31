#include "foundation/report_pace.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

// Each kind keeps its own pace; kinds past the room share one of their own,
// so the first kinds' lines are never held back by theirs.
TEST(ReportPacesTest, EachKindHasItsOwnPaceAndKindsBeyondTheRoomHideNoneOfTheFirst) {
  ReportPaces<std::string_view, 2> paces(10);
  for (const std::string_view kind : {"first", "second", "third"}) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(paces.of(kind).due(0));
    paces.of(kind).made(0);
  }
  // The fourth shares the third's pace: held back; the first two, told on
  // their own, are held back only by their own lines.
  EXPECT_FALSE(paces.of("fourth").due(5));
  EXPECT_EQ(paces.of("third").held(), 1u);
  EXPECT_EQ(paces.of("second").held(), 0u);
  EXPECT_FALSE(paces.of("second").due(5));
  EXPECT_EQ(paces.of("second").held(), 1u);
  EXPECT_EQ(paces.of("first").held(), 0u);
  EXPECT_TRUE(paces.of("first").due(10));
}

}  // namespace
