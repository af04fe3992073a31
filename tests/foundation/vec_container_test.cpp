#include <gtest/gtest.h>

#include "foundation/vec_container.h"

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
