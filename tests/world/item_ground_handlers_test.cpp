// Drops and takes: who hears of the item, vetoes, scripts that destroy and
// recreate inside the events, and takes of items the taker does not know.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "play_fixture.h"

using namespace worldtest;
using packettest::Bytes;
using packettest::hex;

namespace {

class ItemGroundHandlersTest : public PlayWorld {
 protected:
  void SetUp() override {
    PlayWorld::SetUp();
    a = player(0);
    b = player(1);
    stranger = player(2, {}, "OTHER.ZEN");
    drain();
  }

  PacketItemGroundDrop drop(int32_t instance = 1234, int32_t amount = 3) const {
    PacketItemGroundDrop d;
    d.position = {10, 20, 30};
    d.instance = instance;
    d.amount = amount;
    return d;
  }
  static PacketItemGroundTake take(int32_t id) {
    PacketItemGroundTake t;
    t.itemId = static_cast<uint16_t>(id);
    return t;
  }

  std::shared_ptr<RemotePlayer> a, b, stranger;
};

TEST_F(ItemGroundHandlersTest, ADropIsAnnouncedToThePlayersOfItsWorld) {
  receive(0, drop());
  ASSERT_EQ(items.count, 1);
  const auto item = items.find(0);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->amount(), 3);
  EXPECT_TRUE(item->physicsEnabled());
  EXPECT_EQ(item->position().z, 30.0f);
  EXPECT_EQ(item->world(), "WORLD");
  EXPECT_EQ(play.log, std::vector<std::string>{"drop(0,0)"});
  const auto sent = drain();
  EXPECT_EQ(idsTo(sent, 0), std::vector<uint8_t>{packets::kItemGroundCreate});
  EXPECT_EQ(idsTo(sent, 1), std::vector<uint8_t>{packets::kItemGroundCreate});
  EXPECT_TRUE(idsTo(sent, 2).empty());
}

TEST_F(ItemGroundHandlersTest, ACancelledDropIsCreatedAndRemovedAgain) {
  play.answer = [](const std::string&) { return true; };
  receive(0, drop(1234, -7));  // amounts are taken as sent
  EXPECT_EQ(items.find(0), nullptr);
  EXPECT_EQ(idsTo(drain(), 1), (std::vector<uint8_t>{packets::kItemGroundCreate, packets::kItemGroundDestroy}));
}

TEST_F(ItemGroundHandlersTest, DropsWithoutAnItemOrWithNonFiniteNumbersCreateNothing) {
  receive(0, drop(50));   // an NPC record
  receive(0, drop(777));  // no record
  auto d = drop();
  d.position.y = std::numeric_limits<float>::quiet_NaN();
  receive(0, d);
  receive(5, drop());  // no player
  EXPECT_EQ(items.count, 0);
  EXPECT_TRUE(play.log.empty());
  EXPECT_TRUE(drain().empty());
}

TEST_F(ItemGroundHandlersTest, ATakeGivesTheItemAndRemovesItForEveryone) {
  receive(0, drop(1234, 5));
  drain();
  receive(1, take(0));
  EXPECT_EQ(play.log, (std::vector<std::string>{"drop(0,0)", "take(1,0)"}));
  EXPECT_EQ(items.find(0), nullptr);
  const auto sent = drain();
  EXPECT_EQ(packetsTo(sent, 1, packets::kScriptChannel), std::vector<Bytes>{hex("BB 0C 00 D3 04 00 00 00 00 05")});
  EXPECT_EQ(idsTo(sent, 0), std::vector<uint8_t>{packets::kItemGroundDestroy});
  EXPECT_EQ(idsTo(sent, 1), (std::vector<uint8_t>{packets::kScriptChannel, packets::kItemGroundDestroy}));

  // The second take of the same tick finds nothing.
  receive(0, take(0));
  EXPECT_EQ(play.log.size(), 2u);
  EXPECT_TRUE(drain().empty());
}

TEST_F(ItemGroundHandlersTest, OnlyItemsTheTakerKnowsCanBeTaken) {
  receive(0, drop());
  drain();
  // Another world, an unspawned taker, an id that was never announced to
  // the taker, and one that names nothing: ignored without an event.
  receive(2, take(0));
  b->spawned = false;
  receive(1, take(0));
  b->spawned = true;
  b->knownGroundItems.clear();
  receive(1, take(0));
  receive(0, take(99));
  EXPECT_EQ(play.log, std::vector<std::string>{"drop(0,0)"});
  EXPECT_TRUE(items.find(0));
  EXPECT_TRUE(drain().empty());

  play.answer = [](const std::string& e) { return e == "take"; };
  receive(0, take(0));
  EXPECT_TRUE(items.find(0));
  EXPECT_TRUE(drain().empty());
}

TEST_F(ItemGroundHandlersTest, AScriptThatDestroysAndRecreatesInsideTheEventKeepsTheNewItem) {
  // In the take event: the taken item is destroyed and a new one takes its id.
  receive(0, drop());
  drain();
  play.answer = [&](const std::string& e) {
    if (e == "take") {
      destroyGroundItem(items, 0);
      createGroundItem(items, itemAt(10), 1, false, {}, {}, "WORLD", 0);
    }
    return false;
  };
  receive(0, take(0));
  ASSERT_TRUE(items.find(0));
  EXPECT_EQ(items.find(0)->instance(), itemAt(10));
  EXPECT_TRUE(packetsTo(drain(), 0, packets::kScriptChannel).empty());

  // In a cancelled drop event: the recreated item is not the one to remove.
  play.answer = [&](const std::string& e) {
    if (e == "drop") {
      destroyGroundItem(items, 1);
      createGroundItem(items, itemAt(11), 1, false, {}, {}, "WORLD", 0);
    }
    return true;
  };
  receive(0, drop());
  ASSERT_TRUE(items.find(1));
  EXPECT_EQ(items.find(1)->instance(), itemAt(11));
}

TEST_F(ItemGroundHandlersTest, ATakerRemovedInsideTheEventLeavesTheItemLying) {
  receive(0, drop());
  drain();
  play.answer = [](const std::string&) {
    CharacterManager::instance().remove(1);
    return false;
  };
  receive(1, take(0));
  EXPECT_TRUE(items.find(0));
  EXPECT_TRUE(drain().empty());
}

}  // namespace
