// The streamer's grid: cells by floor, handles with generations, free
// indices reused oldest first, queries in cell order and robust against
// positions and radii that a client or a script may send.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "world/streamer_grid.h"

namespace {

// The grid never dereferences its objects; distinct fake pointers suffice.
NPC* fake(uintptr_t n) { return reinterpret_cast<NPC*>(n * 16); }

std::vector<NPC*> objects(const std::vector<StreamerGrid::Entry>& entries) {
  std::vector<NPC*> out;
  for (const auto& e : entries) out.push_back(e.object);
  return out;
}

zVEC3 at(float x, float z) { return zVEC3(x, 0.0f, z); }

}  // namespace

TEST(StreamerGridTest, CellsAreFloorOfPositionOverCellSize) {
  StreamerGrid grid;
  struct Case {
    float v;
    int32_t cell;
  };
  const float inf = std::numeric_limits<float>::infinity();
  for (const Case& c : {Case{-500, -1}, Case{0, 0}, Case{999.9f, 0}, Case{1000, 1}, Case{-1000, -1},
                        Case{-1000.5f, -2}, Case{3e12f, INT32_MAX}, Case{-3e12f, INT32_MIN}, Case{inf, INT32_MAX},
                        Case{-inf, INT32_MIN}, Case{std::nanf(""), 0}})
    EXPECT_EQ(grid.cellOf(c.v), c.cell) << c.v;
}

TEST(StreamerGridTest, InsertMoveEraseAndStaleHandles) {
  StreamerGrid grid;
  const uint32_t a = grid.insert(at(-500, 0), fake(1));
  ASSERT_TRUE(grid.contains(a));
  EXPECT_EQ(grid.node(a)->cellX, -1);
  EXPECT_TRUE(grid.move(a, at(-500, 0)));
  EXPECT_EQ(grid.cellCount(), 1u);
  // A query around x = -4000 with radius 3500 covers cells -8..-1.
  EXPECT_EQ(objects(grid.query(at(-4000, 0), 3500)), std::vector<NPC*>{fake(1)});

  EXPECT_TRUE(grid.move(a, at(2500, 2500)));
  EXPECT_EQ(grid.node(a)->cellX, 2);
  EXPECT_EQ(grid.cellCount(), 1u);

  EXPECT_TRUE(grid.erase(a));
  EXPECT_EQ(grid.cellCount(), 0u);
  EXPECT_FALSE(grid.contains(a));
  EXPECT_FALSE(grid.erase(a));
  EXPECT_FALSE(grid.move(a, at(0, 0)));

  // The freed index comes back with the next generation.
  const uint32_t b = grid.insert(at(0, 0), fake(2));
  EXPECT_EQ(b & StreamerGrid::kIndexMask, a & StreamerGrid::kIndexMask);
  EXPECT_EQ(b >> 24, (a >> 24) + 1);
  EXPECT_TRUE(grid.contains(b));
  EXPECT_FALSE(grid.contains(a));

  // The "not in the grid" index is never found, whatever its top byte.
  for (uint32_t top : {0u, 1u, 0xFFu}) EXPECT_FALSE(grid.contains(top << 24 | StreamerGrid::kNoNode));
  EXPECT_FALSE(grid.contains(12345));
}

TEST(StreamerGridTest, FreedIndicesAreReusedOldestFirst) {
  StreamerGrid grid;
  std::vector<uint32_t> handles;
  for (int i = 0; i < 10; ++i) handles.push_back(grid.insert(at(i * 100.0f, 0), fake(i + 1)));
  for (int i : {5, 2, 9}) ASSERT_TRUE(grid.erase(handles[i]));
  for (uint32_t expected : {5u, 2u, 9u}) EXPECT_EQ(grid.insert(at(0, 0), fake(99)) & StreamerGrid::kIndexMask, expected);
  EXPECT_EQ(grid.insert(at(0, 0), fake(99)) & StreamerGrid::kIndexMask, 10u);
}

TEST(StreamerGridTest, QueryListsCellsInOrderAndNodesNewestFirst) {
  StreamerGrid grid;
  const uint32_t a = grid.insert(at(100, 100), fake(1));
  const uint32_t b = grid.insert(at(200, 200), fake(2));
  const uint32_t c = grid.insert(at(300, 300), fake(3));
  grid.insert(at(-1500, 2500), fake(4));   // cell (-2, 2)
  grid.insert(at(-1500, -2500), fake(5));  // cell (-2, -3)
  grid.insert(at(1500, -100), fake(6));    // cell (1, -1)
  EXPECT_EQ(objects(grid.query(at(0, 0), 3000)),
            (std::vector<NPC*>{fake(5), fake(4), fake(3), fake(2), fake(1), fake(6)}));
  // The query has no distance test: the whole cell range is listed.
  EXPECT_EQ(objects(grid.query(at(999, 999), 0)), (std::vector<NPC*>{fake(3), fake(2), fake(1)}));

  // Erasing the newest node hands the cell to the next older one; erasing
  // a middle node keeps the chain.
  ASSERT_TRUE(grid.erase(c));
  EXPECT_EQ(objects(grid.query(at(0, 0), 0)), (std::vector<NPC*>{fake(2), fake(1)}));
  ASSERT_TRUE(grid.erase(a));
  EXPECT_EQ(objects(grid.query(at(0, 0), 0)), (std::vector<NPC*>{fake(2)}));
  ASSERT_TRUE(grid.erase(b));
  EXPECT_TRUE(grid.query(at(0, 0), 0).empty());
  EXPECT_EQ(grid.cellCount(), 3u);
  // A radius below minus one cell covers nothing.
  EXPECT_TRUE(grid.query(at(1500, -100), -1000).empty());
}

TEST(StreamerGridTest, QueryWalksOnlyExistingCells) {
  StreamerGrid grid;
  // Cells spread over the whole plane, including the clamped edges.
  const float inf = std::numeric_limits<float>::infinity();
  grid.insert(at(-inf, 5), fake(1));
  grid.insert(at(std::nanf(""), std::nanf("")), fake(2));
  grid.insert(at(1e9f, -1e9f), fake(3));
  grid.insert(at(inf, inf), fake(4));
  grid.insert(at(0, 1e12f), fake(5));
  const auto started = std::chrono::steady_clock::now();
  const auto all = objects(grid.query(at(0, 0), 2000000000));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // Within +-2e9 cm: the NaN node (cell 0, 0) and the one at (1e9, -1e9).
  EXPECT_EQ(all, (std::vector<NPC*>{fake(2), fake(3)}));
  EXPECT_LT(elapsed, std::chrono::seconds(1));
  // Every cell at the clamped edges is reachable from an infinite centre.
  EXPECT_EQ(objects(grid.query(at(inf, inf), 0)), std::vector<NPC*>{fake(4)});
  EXPECT_EQ(objects(grid.query(at(-inf, 0), 0)), std::vector<NPC*>{fake(1)});
  EXPECT_TRUE(grid.query(at(-inf, 5000), 10).empty());
}
