#include "world/streamer_grid.h"

#include <cmath>
#include <limits>
#include <new>

StreamerGrid::StreamerGrid(float cellSize, size_t reserveNodes) : cellSize_(cellSize) { nodes_.reserve(reserveNodes); }

int32_t StreamerGrid::cellOf(float v) const {
  const float f = std::floor(v / cellSize_);
  // Client positions may be anything: never convert a float outside the range.
  if (std::isnan(f)) return 0;
  if (f <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  if (f >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(f);
}

const StreamerGrid::Node* StreamerGrid::node(uint32_t handle) const {
  const uint32_t index = handle & kIndexMask;
  if (index == kNoNode || index >= nodes_.size()) return nullptr;
  const Node& n = nodes_[index];
  return n.handle == handle ? &n : nullptr;
}

StreamerGrid::Node* StreamerGrid::node(uint32_t handle) {
  return const_cast<Node*>(static_cast<const StreamerGrid*>(this)->node(handle));
}

void StreamerGrid::linkCell(Node& n) {
  const int32_t index = static_cast<int32_t>(n.handle & kIndexMask);
  auto [it, added] = cells_.try_emplace(CellKey{n.cellX, n.cellZ}, index);
  if (added) return;
  nodes_[it->second].next = index;
  n.prev = it->second;
  it->second = index;
}

void StreamerGrid::unlinkCell(Node& n) {
  if (n.next == -1) {
    auto it = cells_.find(CellKey{n.cellX, n.cellZ});
    if (n.prev != -1) {
      it->second = n.prev;
      nodes_[n.prev].next = -1;
    } else {
      cells_.erase(it);
    }
  } else {
    nodes_[n.next].prev = n.prev;
    if (n.prev != -1) nodes_[n.prev].next = n.next;
  }
  n.prev = -1;
  n.next = -1;
}

uint32_t StreamerGrid::insert(const zVEC3& position, NPC* object) {
  // A shortage (a new node, a new cell) leaves the grid as it was.
  const bool reused = !freeIndices_.empty();
  if (!reused) {
    Node fresh;
    fresh.handle = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back(fresh);
  }
  const uint32_t index = reused ? freeIndices_.front() : static_cast<uint32_t>(nodes_.size() - 1);
  Node& n = nodes_[index];
  n.cellX = cellOf(position.x);
  n.cellZ = cellOf(position.z);
  try {
    linkCell(n);
  } catch (...) {
    if (!reused) nodes_.pop_back();
    throw;
  }
  if (reused) freeIndices_.pop_front();
  n.object = object;
  return n.handle;
}

bool StreamerGrid::erase(uint32_t handle) {
  Node* n = node(handle);
  if (!n) return false;
  const uint32_t index = handle & kIndexMask;
  // Kept for reuse when there is memory for it; without, the node is left
  // unused rather than the erase failing.
  try {
    freeIndices_.push_back(index);
  } catch (const std::bad_alloc&) {
  }
  unlinkCell(*n);
  n->handle = index | (((handle >> 24) + 1) & 0xFF) << 24;
  n->object = nullptr;
  return true;
}

bool StreamerGrid::move(uint32_t handle, const zVEC3& position) {
  Node* n = node(handle);
  if (!n) return false;
  const int32_t x = cellOf(position.x);
  const int32_t z = cellOf(position.z);
  if (x == n->cellX && z == n->cellZ) return true;
  unlinkCell(*n);
  n->cellX = x;
  n->cellZ = z;
  linkCell(*n);
  return true;
}

void StreamerGrid::appendCell(int32_t head, std::vector<Entry>& out) const {
  for (int32_t i = head; i != -1; i = nodes_[i].prev) out.push_back({nodes_[i].handle, nodes_[i].object});
}

std::vector<StreamerGrid::Entry> StreamerGrid::query(const zVEC3& position, int32_t radius) const {
  std::vector<Entry> out;
  out.reserve(32);
  query(position, radius, out);
  return out;
}

void StreamerGrid::query(const zVEC3& position, int32_t radius, std::vector<Entry>& out) const {
  const float r = static_cast<float>(radius);
  const int32_t x0 = cellOf(position.x - r), x1 = cellOf(position.x + r);
  const int32_t z0 = cellOf(position.z - r), z1 = cellOf(position.z + r);
  if (x0 > x1 || z0 > z1) return;
  // Walk the existing cells of the range in map order (the order of a loop
  // over cellX, then cellZ) instead of every cell coordinate, so that a huge
  // radius costs no more than the cells that exist.
  auto it = cells_.lower_bound(CellKey{x0, z0});
  while (it != cells_.end() && it->first.first <= x1) {
    const auto [x, z] = it->first;
    if (z < z0) {
      it = cells_.lower_bound(CellKey{x, z0});
    } else if (z > z1) {
      if (x == std::numeric_limits<int32_t>::max()) break;
      it = cells_.lower_bound(CellKey{x + 1, z0});
    } else {
      appendCell(it->second, out);
      ++it;
    }
  }
}
