#pragma once
// Waypoint graphs of the game's worlds, read from XML waypoint files, with
// lookups by name and position and an A* path search along one-way edges.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/vector.h"

class Logger;
struct Waypoint;

struct WaypointEdge {
  int32_t cost = 0;           // manhattan distance between the ends
  uint32_t searchNumber = 0;  // last search that looked at this edge
  Waypoint* to = nullptr;
  Waypoint* from = nullptr;  // the owner

  Waypoint* otherEnd(const Waypoint* end) const { return end == to ? from : to; }
};

struct Waypoint {
  static constexpr int32_t StateNone = 0;
  static constexpr int32_t StateOpen = 1;
  static constexpr int32_t StateClosed = 2;

  zVEC3 position;
  // Search bookkeeping, meaningful only while searchNumber is the current search.
  uint32_t searchNumber = 0;
  int32_t costSoFar = 0;
  int32_t estimate = 0;
  int32_t total = 0;
  int32_t state = StateNone;
  WaypointEdge* parentEdge = nullptr;
  std::string name;
  std::vector<WaypointEdge> edges;  // in the order the connections were added

  // (|dy| + |dx|) + |dz| in single precision, truncated; capped at INT32_MAX.
  int32_t manhattanDistance(const Waypoint& other) const;
  void addEdge(Waypoint& target);
};

class WayNet {
public:
  explicit WayNet(Logger* log = nullptr);  // null: the process-wide logger
  ~WayNet();
  WayNet(const WayNet&) = delete;
  WayNet& operator=(const WayNet&) = delete;

  // Reads one waypoint file (path relative to the working directory) into the
  // graph of its world; false after its own log lines, which ends start-up.
  bool load(const std::string& path);

  Waypoint* findWaypoint(const std::string& world, const std::string& name) const;
  // Of equally near waypoints the one entered first wins.
  Waypoint* findNearestWaypoint(const std::string& world, const zVEC3& position) const;

  // Fills `path` with start..goal (both included) when the goal is reachable;
  // leaves it unchanged otherwise. The world name is not needed for the walk.
  void findPath(const std::string& world, Waypoint* start, Waypoint* goal, std::vector<Waypoint*>& path);
  bool search(Waypoint* start, Waypoint* goal);

  std::string currentWorld;  // world of the file being loaded

  size_t waypointCount() const { return totalWaypoints_; }
  // For tests and tools: add waypoints and connections without a file.
  Waypoint& addWaypoint(const std::string& world, const std::string& name, const zVEC3& position);

private:
  struct Graph {
    std::unordered_map<std::string, std::unique_ptr<Waypoint>> byName;
    std::vector<Waypoint*> order;  // entry order, for deterministic nearest-ties
  };

  Logger& log_;
  std::unordered_map<std::string, Graph> worlds_;
  size_t totalWaypoints_ = 0;
};
