// The ENet loaded at start must be the one the kit was built against.
#include "netkit/enet_version.h"

#include <enet/enet.h>
#include <gtest/gtest.h>

#include <string>

using namespace netkit;

// Checks the rule by its results: only the exact built version is taken, and each listed neighbour
// (patch one up or down, minor up, major up) is refused.
TEST(EnetVersion, OnlyTheBuiltAgainstVersionIsTaken) {
  const uint32_t built = builtEnetVersion();
  // The built value must equal the packed ENET_VERSION of the header, so it uses the same encoding
  // as ENET_VERSION_CREATE in the rows below.
  EXPECT_EQ(built, static_cast<uint32_t>(ENET_VERSION));  // the header this test was built with
  EXPECT_EQ(loadedEnetVersionProblem(), "") << "this process loads another ENet";
  const std::string builtText = enetVersionText(built);
  EXPECT_EQ(builtText, std::to_string(ENET_VERSION_MAJOR) + "." + std::to_string(ENET_VERSION_MINOR) + "." +
                           std::to_string(ENET_VERSION_PATCH));
  // Each row pairs a linked version with the version text its refusal must quote; the patch
  // neighbours' texts come from enetVersionText itself.
  const struct {
    uint32_t linked;
    std::string text;  // empty: taken
  } rows[] = {
      {built, ""},
      {built + 1, enetVersionText(built + 1)},  // a newer patch under the same soname
      {built - 1, enetVersionText(built - 1)},
      {ENET_VERSION_CREATE(ENET_VERSION_MAJOR, ENET_VERSION_MINOR + 1, 0),
       std::to_string(ENET_VERSION_MAJOR) + "." + std::to_string(ENET_VERSION_MINOR + 1) + ".0"},
      {ENET_VERSION_CREATE(ENET_VERSION_MAJOR + 1, ENET_VERSION_MINOR, ENET_VERSION_PATCH),
       std::to_string(ENET_VERSION_MAJOR + 1) + "." + std::to_string(ENET_VERSION_MINOR) + "." +
           std::to_string(ENET_VERSION_PATCH)},
  };
  for (const auto& row : rows) {
    const std::string problem = enetVersionProblem(row.linked);
    if (row.text.empty()) {
      EXPECT_EQ(problem, "") << row.linked;
      continue;
    }
    // The whole sentence is compared, so any change to the wording of enetVersionProblem must be
    // made here as well.
    EXPECT_EQ(problem, "the ENet library loaded is version " + row.text + ", but the server was built against " +
                           builtText + " and works with that version only; install ENet " + builtText);
  }
}
