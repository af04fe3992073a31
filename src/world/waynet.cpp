/*
 * Loads the waypoints of one world from an XML file into per-world graphs keyed by name, joined by
 * edges weighted by Manhattan distance, and finds paths between them with an A*-style search. load
 * creates every waypoint of the file before it resolves any connection. search marks waypoints and
 * edges with a fresh search number instead of clearing them, so marks left by earlier searches
 * count as unvisited. findPath then follows parentEdge links back from the goal. Each graph owns
 * its waypoints through byName, while order keeps them in insertion order for the nearest-waypoint
 * scan.
 */
#include "world/waynet.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <tinyxml.h>

#include "foundation/logger.h"
#include "world/xml_file.h"
#include "world/xml_numbers.h"

namespace {

// Process-wide search counter; 0 is never used, so fresh waypoints and edges
// (search number 0) always count as untouched.
uint32_t g_searchCounter = 0;

// Skips 0 when the counter wraps, so after 4294967295 the next number is 1.
uint32_t nextSearchNumber() {
  if (++g_searchCounter == 0) g_searchCounter = 1;
  return g_searchCounter;
}

// The sum is formed in 64 bits and clamped, so a cost near the top stays at INT32_MAX instead of
// wrapping negative and looking cheap.
int32_t saturatingAdd(int32_t a, int32_t b) {
  int64_t s = static_cast<int64_t>(a) + b;
  if (s > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (s < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(s);
}

std::string fileLocation(const std::string& path, int row) {
  return "(File: " + path + " Line: " + std::to_string(row) + ")";
}

}  // namespace

// Per-axis absolute differences are summed as floats and truncated; from (0,0,0) to (3.7,1,2) the
// sum is 6.7, giving 6.
int32_t Waypoint::manhattanDistance(const Waypoint& other) const {
  float d = (std::fabs(position.y - other.position.y) + std::fabs(position.x - other.position.x)) +
            std::fabs(position.z - other.position.z);
  // Positions are finite, but far-apart ones may exceed the integer range.
  if (!(d < 2147483648.0f)) return std::numeric_limits<int32_t>::max();
  // The negated comparison also sends NaN to INT32_MAX.
  return static_cast<int32_t>(d);
}

void Waypoint::addEdge(Waypoint& target) {
  WaypointEdge edge;
  // The edge is stored only on this waypoint, so a connection is followed from the declaring
  // waypoint only.
  edge.cost = target.manhattanDistance(*this);
  edge.to = &target;
  edge.from = this;
  edges.push_back(edge);
}

WayNet::WayNet(Logger* log) : log_(log ? *log : Logger::global()) {}
WayNet::~WayNet() = default;

Waypoint& WayNet::addWaypoint(const std::string& world, const std::string& name, const zVEC3& position) {
  Graph& graph = worlds_[world];
  // A name already in the world returns its waypoint unchanged: position is not updated and
  // totalWaypoints_ is not incremented.
  auto [it, inserted] = graph.byName.try_emplace(name);
  if (inserted) {
    it->second = std::make_unique<Waypoint>();
    it->second->name = name;
    it->second->position = position;
    graph.order.push_back(it->second.get());
    ++totalWaypoints_;
  }
  return *it->second;
}

// The first malformed element ends the load with false, but waypoints added before it stay in the
// graph and currentWorld is already set.
bool WayNet::load(const std::string& path) {
  TiXmlDocument doc;
  std::string error;
  if (!loadXmlFile(doc, path, error)) {
    log_.warn("Failed to load ", path, ". Error: ", error);
    return false;
  }
  const TiXmlElement* root = doc.FirstChildElement("waypoints");
  if (!root) {
    log_.error("Root element didn't exist!");
    log_.print("Missing syntax: <waypoints>...</waypoints>");
    return false;
  }
  const char* zen = root->Attribute("zen");
  if (!zen) {
    log_.error("waypoints -> mod: 'zen' isn't set!");
    log_.print("Missing syntax: <waypoints zen=\"world.zen\">");
    return false;
  }
  currentWorld = zen;

  struct Pending {
    std::string from;
    std::vector<std::pair<std::string, int>> targets;  // name, line of <connect>
  };
  std::vector<Pending> pending;

  // Any child that is not a waypoint aborts the whole load.
  for (const TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
    if (e->ValueStr() != "waypoint") {
      log_.error("Unknown element '", e->ValueStr(), "'! (Line: ", e->Row(), ")");
      return false;
    }
    const char* name = e->Attribute("name");
    if (!name) {
      log_.error("waypoint: missing name!");
      log_.print("Missing syntax: <waypoint name=\"name\" /> ", fileLocation(path, e->Row()));
      return false;
    }
    zVEC3 position;
    // Non-finite coordinates would poison every distance and path cost.
    if (!xmlnum::leadingFiniteFloat(e->Attribute("x"), position.x) ||
        !xmlnum::leadingFiniteFloat(e->Attribute("y"), position.y) ||
        !xmlnum::leadingFiniteFloat(e->Attribute("z"), position.z)) {
      log_.error("waypoint: missing position!");
      log_.print("Missing syntax: <waypoint x=0.0 y=0.0 z=0.0> ", fileLocation(path, e->Row()));
      return false;
    }
    addWaypoint(currentWorld, name, position);

    Pending p{name, {}};
    for (const TiXmlElement* c = e->FirstChildElement("connect"); c; c = c->NextSiblingElement("connect")) {
      // A connect element without a name attribute is silently ignored.
      if (const char* target = c->Attribute("name")) p.targets.emplace_back(target, c->Row());
    }
    if (!p.targets.empty()) pending.push_back(std::move(p));
  }

  // Connections are resolved only now, so they may name waypoints declared later.
  for (const Pending& p : pending) {
    // Always found, since every waypoint of the file was added above; a repeated name collects the
    // connections of each of its elements.
    Waypoint* from = findWaypoint(currentWorld, p.from);
    for (const auto& [target, row] : p.targets) {
      Waypoint* to = findWaypoint(currentWorld, target);
      if (!to) {
        log_.warn("waypoint: connection '", target, "' of '", p.from, "' doesn't exist! ", fileLocation(path, row));
        continue;
      }
      from->addEdge(*to);
    }
  }
  return true;
}

Waypoint* WayNet::findWaypoint(const std::string& world, const std::string& name) const {
  auto w = worlds_.find(world);
  if (w == worlds_.end()) return nullptr;
  auto it = w->second.byName.find(name);
  return it == w->second.byName.end() ? nullptr : it->second.get();
}

// Linear scan by 3D distance; a tie keeps the earliest waypoint, and a world with no waypoints
// gives null.
Waypoint* WayNet::findNearestWaypoint(const std::string& world, const zVEC3& position) const {
  auto w = worlds_.find(world);
  if (w == worlds_.end()) return nullptr;
  Waypoint* best = nullptr;
  float bestDistance = 0.0f;
  for (Waypoint* wp : w->second.order) {
    float d = zVEC3::distance(wp->position, position);
    if (!best || d < bestDistance) {
      best = wp;
      bestDistance = d;
    }
  }
  return best;
}

// The open list stays ordered by ascending total and its front is expanded next; returns true as
// soon as the goal is taken from it.
bool WayNet::search(Waypoint* start, Waypoint* goal) {
  const uint32_t s = nextSearchNumber();
  start->costSoFar = 0;
  start->estimate = start->manhattanDistance(*goal);
  start->total = start->estimate;
  start->parentEdge = nullptr;
  start->state = Waypoint::StateOpen;
  start->searchNumber = s;

  std::vector<Waypoint*> open{start};
  // Whether `open` is still sorted by total; an open waypoint improved in place
  // keeps its position until the next full sort, which a later insert does.
  bool sorted = true;
  auto byTotal = [](const Waypoint* a, const Waypoint* b) { return a->total < b->total; };

  while (!open.empty()) {
    Waypoint* current = open.front();
    std::erase(open, current);
    if (current == goal) return true;

    for (WaypointEdge& edge : current->edges) {
      if (edge.searchNumber == s) continue;  // each edge once per search
      edge.searchNumber = s;
      int32_t newCost = saturatingAdd(current->costSoFar, edge.cost);
      Waypoint* next = edge.otherEnd(current);
      bool firstReached = next->searchNumber != s;
      // A waypoint already reached this search is skipped unless the new cost is strictly lower.
      if (!firstReached && next->costSoFar <= newCost && (next->state == Waypoint::StateOpen ||
                                                          next->state == Waypoint::StateClosed))
        continue;

      next->parentEdge = &edge;
      next->costSoFar = newCost;
      next->estimate = next->manhattanDistance(*goal);
      next->total = saturatingAdd(next->estimate, next->costSoFar);

      // An open waypoint is improved where it stands and the list is flagged unsorted; a closed
      // one is reopened and reinserted.
      if (!firstReached) {
        if (next->state == Waypoint::StateOpen) {
          sorted = false;
          continue;
        }
        if (next->state == Waypoint::StateClosed) next->state = Waypoint::StateNone;
      }
      // Appending and stably sorting equals inserting after every equal total
      // as long as the list was sorted before.
      if (sorted) {
        // upper_bound places the waypoint after others with the same total, so equal totals are
        // expanded in arrival order.
        open.insert(std::upper_bound(open.begin(), open.end(), next, byTotal), next);
      } else {
        open.push_back(next);
        std::stable_sort(open.begin(), open.end(), byTotal);
        sorted = true;
      }
      next->state = Waypoint::StateOpen;
      next->searchNumber = s;
    }
    current->state = Waypoint::StateClosed;
    current->searchNumber = s;
  }
  return false;
}

// The world argument is not used. On failure the path vector is left as it was; on success its
// contents are replaced.
void WayNet::findPath(const std::string& /*world*/, Waypoint* start, Waypoint* goal, std::vector<Waypoint*>& path) {
  if (!start || !goal) return;
  // Clearing start's parent makes it the end of the back-chain; when start equals goal the search
  // succeeds at once and the path is just that waypoint.
  start->parentEdge = nullptr;
  goal->parentEdge = nullptr;
  if (!search(start, goal)) return;

  std::vector<Waypoint*> reversed;
  // A path never holds more waypoints than exist; the bound keeps a corrupted
  // parent chain from looping forever (no path is given then).
  for (Waypoint* wp = goal; reversed.size() <= totalWaypoints_; wp = wp->parentEdge->otherEnd(wp)) {
    reversed.push_back(wp);
    if (!wp->parentEdge) {
      path.assign(reversed.rbegin(), reversed.rend());
      return;
    }
  }
}
