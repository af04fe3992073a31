#pragma once
// A sparse grid of square cells over the horizontal plane (x and z) that
// holds the streamed characters, so that the streamer looks only at the
// characters in the cells around a position instead of at all of them.
#include <cstdint>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "foundation/vector.h"

class NPC;

class StreamerGrid {
 public:
  // Index part of a handle that denotes no node (a character outside the grid).
  static constexpr uint32_t kNoNode = 0x800000;
  static constexpr uint32_t kIndexMask = 0xFFFFFF;

  struct Node {
    int32_t prev = -1;  // older node of the same cell
    int32_t next = -1;  // newer node of the same cell
    int32_t cellX = 0;
    int32_t cellZ = 0;
    uint32_t handle = 0;  // own index, generation in the top byte
    NPC* object = nullptr;
  };

  struct Entry {
    uint32_t handle = 0;
    NPC* object = nullptr;
  };

  explicit StreamerGrid(float cellSize = 1000.0f, size_t reserveNodes = 0);

  // The node a handle denotes, or null for a stale or empty handle.
  Node* node(uint32_t handle);
  const Node* node(uint32_t handle) const;
  bool contains(uint32_t handle) const { return node(handle) != nullptr; }

  // A node for the object at the position; without memory for it, throws
  // and leaves the grid as it was.
  uint32_t insert(const zVEC3& position, NPC* object);
  // False for a stale or empty handle. A shortage does not keep it from
  // erasing.
  bool erase(uint32_t handle);
  bool move(uint32_t handle, const zVEC3& position);

  // Every node in the existing cells that cover [x - r, x + r] by
  // [z - r, z + r]: cells by ascending (cellX, cellZ), each cell newest first.
  // No distance test.
  std::vector<Entry> query(const zVEC3& position, int32_t radius) const;
  // The same, appended to `out` (callers reuse one buffer).
  void query(const zVEC3& position, int32_t radius, std::vector<Entry>& out) const;

  // The cell of one coordinate: floor(v / cell size), clamped to the 32-bit
  // range; NaN falls into cell 0.
  int32_t cellOf(float v) const;

  float cellSize() const { return cellSize_; }
  size_t cellCount() const { return cells_.size(); }
  size_t nodeCount() const { return nodes_.size(); }

 private:
  using CellKey = std::pair<int32_t, int32_t>;

  void linkCell(Node& n);
  void unlinkCell(Node& n);
  void appendCell(int32_t head, std::vector<Entry>& out) const;

  float cellSize_;
  std::vector<Node> nodes_;
  std::deque<uint32_t> freeIndices_;
  std::map<CellKey, int32_t> cells_;  // cell -> its newest node
};
