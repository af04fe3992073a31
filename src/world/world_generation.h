#pragma once
// The world's generation: a count raised by every structural change of the
// world - a character made or removed, put into or taken out of the
// streamer, spawned or unspawned, moved, hidden or shown, sent to another
// world or virtual world - and by every change of who sees whom.
//
// Script code may change any of that, and the passes call into scripts:
// events, and script actions, whose code runs while they are written. A
// pass that holds characters, ids or lists across such a call notes the
// generation before it and looks at what it holds again only when the
// generation moved; while it stands still, nothing the pass holds changed.
// Main thread only.
#include <cstdint>

class WorldGeneration {
 public:
  static uint64_t now() { return count_; }
  static void advance() { ++count_; }
  static bool changedSince(uint64_t seen) { return count_ != seen; }

 private:
  static inline uint64_t count_ = 0;
};

// The generation noted when made (or reset): whether the world changed since.
class WorldWatch {
 public:
  WorldWatch() : seen_(WorldGeneration::now()) {}
  bool changed() const { return WorldGeneration::changedSince(seen_); }
  void reset() { seen_ = WorldGeneration::now(); }

 private:
  uint64_t seen_;
};
