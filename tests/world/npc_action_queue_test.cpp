// An NPC's action queue: ids count up and wrap to 0, sent actions move from
// waiting to pending in order, finished ones leave oldest first.
#include <gtest/gtest.h>

#include <climits>

#include "world/npc_action.h"

namespace {

class NoAction : public INPCAction {
 public:
  uint16_t getType() const override { return 0; }
  void onFinished(NPC&, bool) override {}
  void serialize(PacketNPCActions&) const override {}
};

std::vector<int32_t> ids(const NpcActionList& list) {
  std::vector<int32_t> out;
  for (const auto& h : list) out.push_back(h.id.value());
  return out;
}

TEST(NpcActionQueue, IdsWaitingPendingAndFinished) {
  NpcActionQueue q;
  EXPECT_EQ(q.lastId().value(), -1);
  EXPECT_FALSE(q.isFinished(NpcActionId(0)));
  for (int i = 0; i < 3; ++i) q.push(std::make_shared<NoAction>());
  EXPECT_EQ(ids(q.waiting), (std::vector<int32_t>{0, 1, 2}));
  q.flush();
  q.push(std::make_shared<NoAction>());
  EXPECT_EQ(ids(q.pending), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(ids(q.waiting), (std::vector<int32_t>{3}));
  EXPECT_EQ(q.popFinished().id.value(), 0);
  EXPECT_TRUE(q.isFinished(NpcActionId(0)));
  EXPECT_FALSE(q.isFinished(NpcActionId(1)));
  EXPECT_FALSE(q.isFinished(NpcActionId(-1)));
  q.clear();
  EXPECT_TRUE(q.pending.empty());
  EXPECT_TRUE(q.waiting.empty());
  EXPECT_TRUE(q.isFinished(NpcActionId(3)));
  EXPECT_EQ(q.popFinished().id.value(), -1);
  EXPECT_EQ(q.push(std::make_shared<NoAction>()).value(), 4);  // ids are not reused

  q.lastIssued = NpcActionId(INT32_MAX);
  EXPECT_EQ(q.push(std::make_shared<NoAction>()).value(), 0);
}

}  // namespace
