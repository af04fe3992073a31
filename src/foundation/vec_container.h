#pragma once
// Objects held by shared pointer under small integer ids; freed ids are handed
// out again, the oldest first.
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

template <class T>
class VecContainer {
public:
  std::vector<std::shared_ptr<T>> slots;
  std::deque<int32_t> freeIds;
  int32_t count = 0;

  // Both leave the container as it was when they throw (memory short).
  virtual void remove(int32_t id) {
    if (id < 0 || static_cast<size_t>(id) >= slots.size() || !slots[id]) return;
    freeIds.push_back(id);
    --count;
    slots[id].reset();
  }

  virtual int32_t add(std::shared_ptr<T> item) {
    if (!freeIds.empty()) {
      int32_t id = freeIds.front();
      freeIds.pop_front();
      slots[id] = std::move(item);
      ++count;
      return id;
    }
    slots.push_back(std::move(item));
    ++count;
    return static_cast<int32_t>(slots.size() - 1);
  }

  virtual std::shared_ptr<T> get(uint32_t id) {
    if (id >= slots.size()) return {};
    return slots[id];
  }

  virtual void clear() {
    slots.clear();
    count = 0;
    freeIds.clear();
  }

  virtual int32_t nextId() { return freeIds.empty() ? static_cast<int32_t>(slots.size()) : freeIds.front(); }

  virtual ~VecContainer() = default;
};
