/*
 * Tests the waypoint network: loading XML waypoint files into per-world graphs, looking waypoints
 * up by name or nearness, and searching paths along one-way edges. A fixture loads a village file
 * through a logger whose console output is captured, so tests can compare exact messages. Other
 * tests build graphs by hand with addWaypoint and addEdge to check tie order, a large grid, capped
 * costs, and costs too large for 32 bits. A table of broken files checks load's result and logged
 * lines. A reference search written step by step is compared with findPath on seeded random
 * graphs.
 */
#include "world/waynet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <unordered_map>
#include <sstream>

#include "../foundation/test_dir.h"
#include "foundation/logger.h"

namespace {

// Builds the fixture path from HARROWMERE_SOURCE_DIR, which the build must define for this to
// compile.
std::string fixture(const std::string& name) {
  return std::string(HARROWMERE_SOURCE_DIR) + "/tests/world/fixtures/" + name;
}

// Members are built in declaration order, so the temp directory and console stream exist before
// the logger that is given them.
struct CapturedLog {
  TempDir dir;
  std::ostringstream console;
  Logger log{dir.file("server.log"), console, false};
};

// Comma-joined waypoint names; an empty path gives "", which the tables use to mean unreachable.
std::string joined(const std::vector<Waypoint*>& path) {
  std::string out;
  for (const Waypoint* w : path) out += (out.empty() ? "" : ",") + w->name;
  return out;
}

// Runs findPath into a fresh list, so a missing start, a missing goal or no way at all all come
// back as "".
std::string pathBetween(WayNet& net, const std::string& world, const std::string& from, const std::string& to) {
  std::vector<Waypoint*> path;
  net.findPath(world, net.findWaypoint(world, from), net.findWaypoint(world, to), path);
  return joined(path);
}

// net is declared after c, so its logger already exists when the WayNet is constructed.
class WayNetVillage : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(net.load(fixture("waynet_village.xml"))); }
  CapturedLog c;
  WayNet net{&c.log};
};

}  // namespace

TEST_F(WayNetVillage, WaypointsAndLookups) {
  // An empty console means the village file loaded with no warnings or errors.
  EXPECT_EQ(c.console.str(), "");
  EXPECT_EQ(net.currentWorld, "VILLAGE.ZEN");
  Waypoint* b = net.findWaypoint("VILLAGE.ZEN", "B");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->position, zVEC3(100, 0, 0));
  ASSERT_EQ(b->edges.size(), 2u);  // the <connect> without name is ignored
  EXPECT_EQ(b->edges[0].to->name, "C");
  EXPECT_EQ(b->edges[0].cost, 100 + 12);  // (|dy| + |dx|) + |dz| = 112.5, truncated
  EXPECT_EQ(b->edges[0].from, b);
  EXPECT_EQ(net.findWaypoint("VILLAGE.ZEN", "C")->position.z, 12.5f);
  EXPECT_EQ(net.findWaypoint("village.zen", "B"), nullptr);  // names are case-sensitive
  EXPECT_EQ(net.findWaypoint("VILLAGE.ZEN", "b"), nullptr);
  EXPECT_EQ(net.findWaypoint("OTHER.ZEN", "B"), nullptr);
}

TEST_F(WayNetVillage, NearestWaypoint) {
  struct Row {
    zVEC3 at;
    const char* nearest;
  };
  const Row rows[] = {
      {{10, 0, 0}, "A"}, {{-40, 0, 0}, "E"}, {{100, 50, 90}, "D"}, {{199, 0, 0}, "C"},
      {{50, 0, 0}, "A"},  // as near as B: the one entered first wins
  };
  for (const Row& r : rows) {
    Waypoint* w = net.findNearestWaypoint("VILLAGE.ZEN", r.at);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->name, r.nearest) << r.at.x;
  }
  // A world with no waypoints has no nearest one.
  EXPECT_EQ(net.findNearestWaypoint("EMPTY.ZEN", {0, 0, 0}), nullptr);
}

TEST_F(WayNetVillage, PathsAlongOneWayEdges) {
  struct Row {
    const char* from;
    const char* to;
    const char* path;  // empty: unreachable
  };
  // Edges are one-way, so C to A and B to A find nothing even though A reaches them, and a start
  // equal to the goal gives a one-waypoint path.
  const Row rows[] = {
      {"A", "C", "A,B,C"}, {"C", "A", ""},      {"A", "D", "A,B,D"}, {"D", "C", "D,B,C"},
      {"A", "A", "A"},     {"A", "E", ""},      {"B", "A", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(pathBetween(net, "VILLAGE.ZEN", r.from, r.to), r.path) << r.from << r.to;

  // An unreachable goal leaves the caller's list as it was.
  std::vector<Waypoint*> kept{net.findWaypoint("VILLAGE.ZEN", "E")};
  net.findPath("VILLAGE.ZEN", net.findWaypoint("VILLAGE.ZEN", "C"), net.findWaypoint("VILLAGE.ZEN", "A"), kept);
  EXPECT_EQ(joined(kept), "E");
  // A null start behaves like an unreachable goal: the list is not touched.
  net.findPath("VILLAGE.ZEN", nullptr, net.findWaypoint("VILLAGE.ZEN", "A"), kept);
  EXPECT_EQ(joined(kept), "E");
}

TEST_F(WayNetVillage, SecondFileOfTheSameWorldMerges) {
  ASSERT_TRUE(net.load(fixture("waynet_village_more.xml")));
  EXPECT_EQ(net.findWaypoint("VILLAGE.ZEN", "C")->position, zVEC3(200, 0, 12.5f));  // first position stays
  ASSERT_NE(net.findWaypoint("VILLAGE.ZEN", "F"), nullptr);
  // A to E fails with the first file alone, so the merge must add waypoints or edges to the
  // existing graph rather than replace it.
  EXPECT_EQ(pathBetween(net, "VILLAGE.ZEN", "A", "E"), "A,B,C,E");
}

// LEFT and RIGHT are mirror images, so both ways cost the same; trying both edge orders shows the
// winner follows the order of addEdge, not the names or positions.
TEST(WayNetTest, EqualCostKeepsTheWayFoundFirst) {
  for (const char* order : {"LEFT,RIGHT", "RIGHT,LEFT"}) {
    CapturedLog c;
    WayNet net(&c.log);
    Waypoint& start = net.addWaypoint("W", "S", {0, 0, 0});
    Waypoint& left = net.addWaypoint("W", "LEFT", {100, 0, 100});
    Waypoint& right = net.addWaypoint("W", "RIGHT", {100, 0, -100});
    Waypoint& goal = net.addWaypoint("W", "G", {200, 0, 0});
    if (std::string(order) == "LEFT,RIGHT") {
      start.addEdge(left);
      start.addEdge(right);
    } else {
      start.addEdge(right);
      start.addEdge(left);
    }
    left.addEdge(goal);
    right.addEdge(goal);
    // Takes the part before the comma, e.g. "LEFT" from "LEFT,RIGHT".
    std::string first = std::string(order).substr(0, std::string(order).find(','));
    EXPECT_EQ(pathBetween(net, "W", "S", "G"), "S," + first + ",G");
  }
}

// A 300 by 300 grid 100 units apart, with edges both ways between neighbours, so each step costs
// 100.
TEST(WayNetTest, HugeGridAndUnreachableGoal) {
  CapturedLog c;
  WayNet net(&c.log);
  constexpr int N = 300;  // 90 000 waypoints, about 360 000 edges
  std::vector<Waypoint*> grid;
  grid.reserve(N * N);
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j)
      grid.push_back(&net.addWaypoint("BIG", std::to_string(i) + ":" + std::to_string(j),
                                      {static_cast<float>(i * 100), 0, static_cast<float>(j * 100)}));
  auto at = [&](int i, int j) { return grid[static_cast<size_t>(i * N + j)]; };
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) {
      if (i + 1 < N) at(i, j)->addEdge(*at(i + 1, j)), at(i + 1, j)->addEdge(*at(i, j));
      if (j + 1 < N) at(i, j)->addEdge(*at(i, j + 1)), at(i, j + 1)->addEdge(*at(i, j));
    }
  Waypoint& island = net.addWaypoint("BIG", "ISLAND", {-500, 0, -500});

  std::vector<Waypoint*> path;
  net.findPath("BIG", at(0, 0), at(N - 1, N - 1), path);
  // Corner to corner is 299 steps along each axis: 598 steps, 599 waypoints.
  ASSERT_EQ(path.size(), static_cast<size_t>(2 * N - 1));  // a shortest way on the grid
  EXPECT_EQ(path.front(), at(0, 0));
  EXPECT_EQ(path.back(), at(N - 1, N - 1));
  for (size_t k = 1; k < path.size(); ++k) EXPECT_EQ(path[k - 1]->manhattanDistance(*path[k]), 100);

  std::vector<Waypoint*> none;
  // ISLAND has no edges in or out, so the search must exhaust the whole grid before returning
  // nothing.
  net.findPath("BIG", at(0, 0), &island, none);  // visits everything reachable, then gives up
  EXPECT_TRUE(none.empty());
  // Searching from ISLAND fails at once, since it has no edges to follow.
  EXPECT_FALSE(net.search(&island, at(0, 0)));
  // Searches stay independent of each other.
  path.clear();
  // A fresh search after the failed ones: 299 steps along one axis gives 300 waypoints, which only
  // holds if no marks from earlier searches linger.
  net.findPath("BIG", at(N - 1, 0), at(0, 0), path);
  EXPECT_EQ(path.size(), static_cast<size_t>(N));
}

// A and B are 6e38 apart on x, far beyond int32, so their distance saturates at INT32_MAX; the
// path over two such edges must still be found.
TEST(WayNetTest, FarApartPositionsCapTheCost) {
  CapturedLog c;
  WayNet net(&c.log);
  Waypoint& a = net.addWaypoint("W", "A", {-3e38f, 0, 0});
  Waypoint& b = net.addWaypoint("W", "B", {3e38f, 0, 0});
  Waypoint& d = net.addWaypoint("W", "D", {3e38f, 3e38f, 3e38f});
  a.addEdge(b);
  b.addEdge(d);
  EXPECT_EQ(a.manhattanDistance(b), INT32_MAX);
  EXPECT_EQ(pathBetween(net, "W", "A", "D"), "A,B,D");
}

TEST(WayNetTest, CostsBeyondThirtyTwoBitsDoNotWrapIntoShortcuts) {
  struct Point {
    const char* name;
    zVEC3 position;
  };
  struct Case {
    const char* what;
    std::vector<Point> points;
    std::vector<std::pair<const char*, const char*>> edges;
    const char* path;
  };
  const Case cases[] = {
      // The way over B costs 3.6e9: wrapped to 32 bits it would look cheaper
      // than the straight way over A (1.2e9).
      {"a long way's cost and total",
       {{"S", {0, 0, 0}}, {"A", {6e8f, 0, 0}}, {"B", {6e8f, 0, 1.2e9f}}, {"G", {1.2e9f, 0, 0}}},
       {{"S", "B"}, {"S", "A"}, {"B", "G"}, {"A", "G"}},
       "S,A,G"},
      // G is 2.1e9 away over A; the detour to D costs 2.2e9, which wrapped
      // would make D, and G over D, the cheapest of all.
      {"a detour's cost",
       {{"S", {0, 0, 0}}, {"A", {1.05e9f, 0, 0}}, {"D", {1.05e9f, 0, 1.15e9f}}, {"G", {2.1e9f, 0, 0}}},
       {{"S", "A"}, {"A", "G"}, {"A", "D"}, {"D", "G"}},
       "S,A,G"},
  };
  // Each case gets a fresh net, and edges are added in the listed order, so the costlier way is
  // always offered first.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    CapturedLog c;
    WayNet net(&c.log);
    for (const Point& p : k.points) net.addWaypoint("W", p.name, p.position);
    for (const auto& [from, to] : k.edges) net.findWaypoint("W", from)->addEdge(*net.findWaypoint("W", to));
    EXPECT_EQ(pathBetween(net, "W", "S", "G"), k.path);
  }
}

// Broken waypoint files: the lines each one logs.
struct BrokenWayfile {
  const char* what;
  const char* text;
  // What load is expected to return for this text.
  bool result;
  const char* log;  // "%s" stands for the file's path
};
// Lets gtest print each parameter by its short description.
void PrintTo(const BrokenWayfile& row, std::ostream* os) { *os << row.what; }

class WayNetMessages : public ::testing::TestWithParam<BrokenWayfile> {};

// Writes the text into the temp directory, loads it, puts the file's path wherever the expected
// log has "%s", and compares the whole console output.
TEST_P(WayNetMessages, ExactLines) {
  const BrokenWayfile& r = GetParam();
  CapturedLog c;
  std::string path = c.dir.file("way.xml");
  std::ofstream(path) << r.text;
  WayNet net(&c.log);
  EXPECT_EQ(net.load(path), r.result) << r.what;
  std::string want = r.log;
  for (size_t at; (at = want.find("%s")) != std::string::npos;) want.replace(at, 2, path);
  EXPECT_EQ(c.console.str(), want) << r.what;
}

// clang-format off
const BrokenWayfile kBrokenWayfiles[] = {
  {"not XML", "<waypoints zen=\"W\">", false, "[warn] Failed to load %s. Error: Error reading Element value.\n"},
  {"no root", "<points zen=\"W\"/>", false, "[error] Root element didn't exist!\nMissing syntax: <waypoints>...</waypoints>\n"},
  {"no zen", "<waypoints/>", false, "[error] waypoints -> mod: 'zen' isn't set!\nMissing syntax: <waypoints zen=\"world.zen\">\n"},
  {"unknown element", "<waypoints zen=\"W\">\n<waypoint name=\"A\" x=\"0\" y=\"0\" z=\"0\"/>\n<point/>\n</waypoints>", false,
   "[error] Unknown element 'point'! (Line: 3)\n"},
  {"no name", "<waypoints zen=\"W\">\n\n<waypoint x=\"0\" y=\"0\" z=\"0\"/>\n</waypoints>", false,
   "[error] waypoint: missing name!\nMissing syntax: <waypoint name=\"name\" /> (File: %s Line: 3)\n"},
  {"no z", "<waypoints zen=\"W\">\n<waypoint name=\"A\" x=\"0\" y=\"0\"/>\n</waypoints>", false,
   "[error] waypoint: missing position!\nMissing syntax: <waypoint x=0.0 y=0.0 z=0.0> (File: %s Line: 2)\n"},
  {"letters", "<waypoints zen=\"W\">\n<waypoint name=\"A\" x=\"abc\" y=\"0\" z=\"0\"/>\n</waypoints>", false,
   "[error] waypoint: missing position!\nMissing syntax: <waypoint x=0.0 y=0.0 z=0.0> (File: %s Line: 2)\n"},
  {"not a number", "<waypoints zen=\"W\">\n<waypoint name=\"A\" x=\"nan\" y=\"0\" z=\"0\"/>\n</waypoints>", false,
   "[error] waypoint: missing position!\nMissing syntax: <waypoint x=0.0 y=0.0 z=0.0> (File: %s Line: 2)\n"},
  {"infinite", "<waypoints zen=\"W\">\n<waypoint name=\"A\" x=\"0\" y=\"-inf\" z=\"0\"/>\n</waypoints>", false,
   "[error] waypoint: missing position!\nMissing syntax: <waypoint x=0.0 y=0.0 z=0.0> (File: %s Line: 2)\n"},
  {"beyond float range", "<waypoints zen=\"W\">\n<waypoint name=\"A\" x=\"0\" y=\"0\" z=\"1e39\"/>\n</waypoints>", false,
   "[error] waypoint: missing position!\nMissing syntax: <waypoint x=0.0 y=0.0 z=0.0> (File: %s Line: 2)\n"},
  {"connection to nowhere is skipped",
   "<waypoints zen=\"W\">\n<waypoint name=\"A\" x=\"0\" y=\"0\" z=\"0\">\n<connect name=\"B\"/>\n</waypoint>\n</waypoints>", true,
   "[warn] waypoint: connection 'B' of 'A' doesn't exist! (File: %s Line: 3)\n"},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Table, WayNetMessages, ::testing::ValuesIn(kBrokenWayfiles));

// The failure text passed through to the log is the system's message for a file that does not
// exist.
TEST(WayNetTest, MissingFile) {
  CapturedLog c;
  WayNet net(&c.log);
  EXPECT_FALSE(net.load(c.dir.file("none.xml")));
  EXPECT_EQ(c.console.str(), "[warn] Failed to load " + c.dir.file("none.xml") + ". Error: Failed to open file: No such file or directory\n");
}

namespace {

// The search as the steps describe it, with its own bookkeeping and the open
// list re-sorted (stably) after every insertion.
std::vector<const Waypoint*> referencePath(const Waypoint* start, const Waypoint* goal) {
  // seen marks a waypoint as reached; state 1 means on the open list and 2 means expanded; parent
  // is the edge it was last reached by.
  struct Node {
    bool seen = false;
    int32_t cost = 0, total = 0, state = 0;
    const WaypointEdge* parent = nullptr;
  };
  std::unordered_map<const Waypoint*, Node> n;
  // Each edge is examined once per search, even if its source waypoint is reopened later.
  std::set<const WaypointEdge*> looked;
  // The start's total is its estimate alone, since its cost so far is 0.
  n[start] = {true, 0, start->manhattanDistance(*goal), 1, nullptr};
  std::vector<const Waypoint*> open{start};
  bool found = false;
  while (!open.empty()) {
    // The front has the lowest total, and the earliest inserted among equal totals because the
    // sort is stable.
    const Waypoint* cur = open.front();
    std::erase(open, cur);
    if (cur == goal) {
      found = true;
      break;
    }
    for (const WaypointEdge& e : cur->edges) {
      // An edge already looked at is skipped; insert returns false for it.
      if (!looked.insert(&e).second) continue;
      int32_t newCost = n[cur].cost + e.cost;
      const Waypoint* next = e.otherEnd(cur);
      Node& x = n[next];
      // A waypoint already open or expanded keeps its way unless the new way is strictly cheaper;
      // a cheaper way to an expanded one reopens it.
      if (x.seen && x.cost <= newCost && (x.state == 1 || x.state == 2)) continue;
      bool wasSeen = x.seen;
      x.parent = &e;
      x.cost = newCost;
      x.total = next->manhattanDistance(*goal) + newCost;
      // A waypoint already open gets its new cost and parent but is not added twice; it keeps its
      // place in the list until the next insertion re-sorts.
      if (wasSeen && x.state == 1) continue;
      open.push_back(next);
      // Stable sort: among equal totals the one inserted first stays ahead, which decides ties
      // exactly as the search under test must.
      std::stable_sort(open.begin(), open.end(), [&](const Waypoint* a, const Waypoint* b) { return n[a].total < n[b].total; });
      x.state = 1;
      x.seen = true;
    }
    // Marked expanded after all its edges are handled.
    n[cur].state = 2;
    n[cur].seen = true;
  }
  std::vector<const Waypoint*> path;
  if (!found) return path;
  // Walks parent edges back from the goal, prepending each waypoint; the start has no parent,
  // which ends the walk.
  for (const Waypoint* w = goal; w; w = n[w].parent ? n[w].parent->otherEnd(w) : nullptr) path.insert(path.begin(), w);
  return path;
}

}  // namespace

// 40 seeded graphs of 30 waypoints with 90 random edges each, self-loops and duplicate edges
// included, and 10 random queries per graph.
TEST(WayNetTest, SearchMatchesTheStepsOnRandomGraphs) {
  std::mt19937 rng(12345);
  for (int graph = 0; graph < 40; ++graph) {
    CapturedLog c;
    WayNet net(&c.log);
    std::vector<Waypoint*> all;
    const int size = 30;
    for (int i = 0; i < size; ++i) {
      // Few distinct coordinates: many equal totals, so the order of ties matters.
      auto coord = [&] { return static_cast<float>(rng() % 5) * 100.0f + static_cast<float>(rng() % 3) * 0.4f; };
      all.push_back(&net.addWaypoint("R", "W" + std::to_string(i), {coord(), coord(), coord()}));
    }
    for (int k = 0; k < size * 3; ++k) all[rng() % size]->addEdge(*all[rng() % size]);
    for (int query = 0; query < 10; ++query) {
      Waypoint* from = all[rng() % size];
      Waypoint* to = all[rng() % size];
      std::vector<Waypoint*> got;
      net.findPath("R", from, to, got);
      std::vector<const Waypoint*> want = referencePath(from, to);
      // Compares the full sequence, so any difference in tie order fails and reports the graph and
      // query.
      ASSERT_EQ(std::vector<const Waypoint*>(got.begin(), got.end()), want) << "graph " << graph << " query " << query;
    }
  }
}
