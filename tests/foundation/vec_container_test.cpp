#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "../support/failing_allocations.h"

#include "foundation/vec_container.h"

namespace fa = failing_allocations;

TEST(VecContainerTest, OldestFreedIdReusedFirst) {
  VecContainer<int> c;
  EXPECT_EQ(c.nextId(), 0);
  EXPECT_EQ(c.add(std::make_shared<int>(10)), 0);
  EXPECT_EQ(c.add(std::make_shared<int>(11)), 1);
  EXPECT_EQ(c.add(std::make_shared<int>(12)), 2);
  EXPECT_EQ(c.count, 3);
  c.remove(1);
  c.remove(0);
  c.remove(1);  // second removal of the same id does nothing
  EXPECT_EQ(c.count, 1);
  EXPECT_EQ(c.nextId(), 1);
  EXPECT_EQ(c.add(std::make_shared<int>(20)), 1);
  EXPECT_EQ(c.add(std::make_shared<int>(21)), 0);
  EXPECT_EQ(c.add(std::make_shared<int>(22)), 3);
  EXPECT_EQ(*c.get(0), 21);
}

TEST(VecContainerTest, BoundsClearAndSharedOwnership) {
  VecContainer<int> c;
  c.add(std::make_shared<int>(1));
  c.add(std::make_shared<int>(2));
  c.remove(-1);
  c.remove(2);
  EXPECT_EQ(c.count, 2);
  auto held = c.get(1);
  c.remove(1);
  EXPECT_EQ(*held, 2);  // still alive through the caller's pointer
  EXPECT_FALSE(c.get(1));
  EXPECT_FALSE(c.get(2));
  EXPECT_FALSE(c.get(static_cast<uint32_t>(-1)));
  c.clear();
  EXPECT_EQ(c.count, 0);
  EXPECT_EQ(c.nextId(), 0);
  EXPECT_EQ(c.add(std::make_shared<int>(3)), 0);
}

// An add that must grow the table and a remove that must grow the free list
// find no memory: each leaves the container as it was (its items under their
// ids, its count, its free ids in their order) and goes through once memory is
// back. Ids are added, then freed, with every allocation refused, so the
// table and the free list meet each of their growths at capacity.
TEST(VecContainerTest, AnAddOrRemoveFindingNoMemoryLeavesItAsItWas) {
  struct Seen {
    std::vector<std::shared_ptr<int>> slots;
    std::vector<int32_t> freeIds;
    int32_t count;
    int32_t nextId;
    bool operator==(const Seen&) const = default;
  };
  VecContainer<int> c;
  const auto seen = [&] {
    return Seen{c.slots, std::vector<int32_t>(c.freeIds.begin(), c.freeIds.end()), c.count, c.nextId()};
  };
  // `change` with no memory at all: whether it was refused, which left `c` as it was.
  const auto refused = [&](const std::function<void()>& change) {
    const Seen before = seen();
    bool threw = false;
    fa::failAbove(0);
    try {
      change();
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    fa::disarm();
    EXPECT_TRUE(!threw || seen() == before);
    return threw;
  };
  constexpr int32_t kItems = 600;  // past several growths of each

  // Adding: refused exactly when the table is at capacity.
  int refusedAdds = 0;
  for (int32_t id = 0; id < kItems; ++id) {
    SCOPED_TRACE(id);
    const bool atCapacity = c.slots.size() == c.slots.capacity();
    const auto item = std::make_shared<int>(id);
    const bool wasRefused = refused([&] { c.add(item); });
    EXPECT_EQ(wasRefused, atCapacity);
    refusedAdds += wasRefused;
    if (wasRefused) {
      EXPECT_EQ(c.add(item), id);
    }
    ASSERT_EQ(c.get(id), item);
  }
  EXPECT_GE(refusedAdds, 9);  // 1, 2, 4, ... 512

  // Removing every other id, then the rest, the free list growing as it goes.
  int refusedRemoves = 0;
  std::vector<int32_t> freed;
  for (int32_t pass = 0; pass < 2; ++pass) {
    for (int32_t id = pass; id < kItems; id += 2) {
      SCOPED_TRACE(id);
      const bool wasRefused = refused([&] { c.remove(id); });
      refusedRemoves += wasRefused;
      if (wasRefused) c.remove(id);
      freed.push_back(id);
      ASSERT_FALSE(c.get(id));
      ASSERT_EQ(c.count, kItems - static_cast<int32_t>(freed.size()));
    }
  }
  EXPECT_GE(refusedRemoves, 2);
  EXPECT_EQ(std::vector<int32_t>(c.freeIds.begin(), c.freeIds.end()), freed);

  // The freed ids are handed out again, the oldest first, with no memory:
  // taking a freed id needs none.
  for (int32_t id : freed) {
    const auto item = std::make_shared<int>(id);
    int32_t added = -1;
    EXPECT_FALSE(refused([&] { added = c.add(item); }));
    EXPECT_EQ(added, id);
  }
  EXPECT_EQ(c.count, kItems);
  EXPECT_TRUE(c.freeIds.empty());
}
