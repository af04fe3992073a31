#pragma once
// A set of character (or ground item) ids kept as a sorted vector. The
// streamer walks every player's lists each refresh: contiguous ids are far
// cheaper to walk than hash nodes, and the lists are short, so the linear
// insert and erase cost little. Iteration is in ascending id order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

class CharacterIdSet {
 public:
  using value_type = int32_t;
  using const_iterator = std::vector<int32_t>::const_iterator;
  using iterator = const_iterator;

  CharacterIdSet() = default;
  CharacterIdSet(std::initializer_list<int32_t> ids) : ids_(ids) { normalize(); }

  // True when the id was not in the set.
  bool insert(int32_t id) {
    const auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (it != ids_.end() && *it == id) return false;
    ids_.insert(it, id);
    return true;
  }
  template <typename It>
  void insert(It first, It last) {
    ids_.insert(ids_.end(), first, last);
    normalize();
  }
  // How many ids were taken out (0 or 1).
  size_t erase(int32_t id) {
    const auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (it == ids_.end() || *it != id) return 0;
    ids_.erase(it);
    return 1;
  }
  bool contains(int32_t id) const { return std::binary_search(ids_.begin(), ids_.end(), id); }
  size_t count(int32_t id) const { return contains(id) ? 1 : 0; }

  const_iterator begin() const { return ids_.begin(); }
  const_iterator end() const { return ids_.end(); }
  size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  void clear() { ids_.clear(); }

  friend bool operator==(const CharacterIdSet&, const CharacterIdSet&) = default;

 private:
  void normalize() {
    std::sort(ids_.begin(), ids_.end());
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
  }

  std::vector<int32_t> ids_;
};
