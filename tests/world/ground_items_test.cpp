// Ground items: who is told of an item, in which batches, and that every
// client which knows an item hears of its removal.
#include <gtest/gtest.h>

#include <set>

#include "network/packets/item_ground_packets.h"
#include "streamer_world_fixture.h"

using namespace worldtest;

namespace {

class GroundItemsTest : public StreamerWorld {
 protected:
  // Each drop creates 3 of the fixture's item with physics on, rotated 90 degrees about y. It
  // returns the new id, or -1 once the container is full.
  int32_t drop(const std::string& world = "WORLD", int32_t virtualWorld = 0, zVEC3 at = {1, 2, 3}) {
    return createGroundItem(items, &item, 3, true, at, zVEC3(0, 90, 0), world, virtualWorld);
  }

  // Returns one inner list per create packet sent to the given slot, with ids in packet order.
  // This keeps the batch boundaries visible. The first byte of each sent packet is its id.
  std::vector<std::vector<int32_t>> createdIds(const std::vector<nettest::Sent>& sent, uint16_t slot) {
    std::vector<std::vector<int32_t>> out;
    for (const auto& s : sent) {
      if (s.to.systemIndex != slot || s.bytes[0] != PacketItemGroundCreate::id) continue;
      std::vector<int32_t> ids;
      for (const auto& e : decode<PacketItemGroundCreate>(s).entries) ids.push_back(e.itemId);
      out.push_back(ids);
    }
    return out;
  }
};

}  // namespace

// The 25 items in WORLD, virtual world 0, must arrive as ceil(25/10) = 3 packets of 10, 10 and 5,
// in creation order. The items in virtual world 1 and in OTHER are left out.
TEST_F(GroundItemsTest, ASpawningPlayerGetsItsWorldInPacketsOfTen) {
  std::vector<int32_t> all;
  for (int i = 0; i < 25; ++i) all.push_back(drop());
  drop("WORLD", 1);
  drop("OTHER");
  auto p = player(1);
  // This drain discards whatever the new player triggered, so only the stream-in packets are
  // inspected.
  drain();
  streamGroundItemsIn(1);
  const auto sent = drain();
  const auto batches = createdIds(sent, 1);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0], std::vector<int32_t>(all.begin(), all.begin() + 10));
  EXPECT_EQ(batches[1], std::vector<int32_t>(all.begin() + 10, all.begin() + 20));
  EXPECT_EQ(batches[2], std::vector<int32_t>(all.begin() + 20, all.end()));
  EXPECT_EQ(p->knownGroundItems.size(), 25u);

  const auto entry = decode<PacketItemGroundCreate>(sent[0]).entries[0];
  EXPECT_EQ(entry.instance, 1234);
  EXPECT_EQ(entry.amount, 3);
  EXPECT_TRUE(entry.physics);
  EXPECT_EQ(entry.position.y, 2.0f);
  EXPECT_EQ(entry.rotation.y, 90.0f);
  EXPECT_EQ(sent[0].reliability, netkit::RELIABLE_ORDERED);

  // An unspawned player gets nothing; unspawning clears the known items.
  p->spawned = false;
  streamGroundItemsIn(1);
  EXPECT_TRUE(drain().empty());
  p->spawned = true;
  streamGroundItemsOut(1);
  // Streaming out sends a single clear packet rather than one destroy per known item.
  EXPECT_EQ(idsTo(drain(), 1), std::vector<uint8_t>{PacketItemGroundClear::id});
  EXPECT_TRUE(p->knownGroundItems.empty());
}

// The player in "world" shows that world names are compared case-sensitively. The player in
// virtual world 1 shows that the virtual world must match as well.
TEST_F(GroundItemsTest, NewItemsReachOnlySpawnedPlayersOfTheSamePlace) {
  auto here = player(0);
  auto otherVirtual = player(1, {}, "WORLD", 1);
  auto otherCase = player(2, {}, "world");
  auto unspawned = player(3);
  unspawned->spawned = false;
  drain();
  const int32_t id = drop();
  const auto sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to.systemIndex, 0);
  EXPECT_EQ(createdIds(sent, 0), std::vector<std::vector<int32_t>>{{id}});
  EXPECT_EQ(here->knownGroundItems, (CharacterIdSet{id}));
  for (auto& p : {otherVirtual, otherCase, unspawned}) EXPECT_TRUE(p->knownGroundItems.empty());
}

// Ids are handed out from 0 upwards up to kMaxItems. A drop on a full container returns -1 and
// sends nothing. Destroying 700 frees exactly one id, which the next drop reuses before the
// container is full again.
TEST_F(GroundItemsTest, TheLimitIs65535ItemsAndFreedIdsComeBack) {
  for (int i = 0; i < GroundItemContainer::kMaxItems; ++i) ASSERT_EQ(drop(), i);
  auto p = player(0);
  drain();
  EXPECT_EQ(drop(), -1);
  EXPECT_TRUE(drain().empty());
  destroyGroundItem(items, 700);
  destroyGroundItem(items, 700);  // nothing left to destroy
  EXPECT_EQ(drop(), 700);
  EXPECT_EQ(drop(), -1);
}

// The two position changes and the other edits collapse into one update that carries the final
// values. It goes only to a and b; the player in virtual world 5 never knew the item.
TEST_F(GroundItemsTest, ChangesWithinOneWindowGiveOneUpdateWithTheLastValues) {
  auto a = player(0);
  auto b = player(1);
  auto elsewhere = player(2, {}, "WORLD", 5);
  const int32_t id = drop();
  drop();  // another item, never changed
  auto held = items.find(id);
  held->setPosition(10, 20, 30);
  held->setPosition(11, 21, 31);
  held->setPhysicsEnabled(false);
  held->setRotation(0, 45, 0);
  drain();
  flushGroundItemUpdates();
  const auto sent = drain();
  ASSERT_EQ(sent.size(), 2u);
  std::set<uint16_t> to;
  for (const auto& s : sent) {
    to.insert(s.to.systemIndex);
    const auto update = decode<PacketItemGroundUpdate>(s);
    EXPECT_EQ(update.itemId, id);
    EXPECT_EQ(update.position.x, 11.0f);
    EXPECT_EQ(update.position.z, 31.0f);
    EXPECT_EQ(update.rotation.y, 45.0f);
    EXPECT_FALSE(update.physics);
  }
  EXPECT_EQ(to, (std::set<uint16_t>{0, 1}));
  // Flushing clears the pending set, so a second flush with no new changes sends nothing.
  flushGroundItemUpdates();
  EXPECT_TRUE(drain().empty());

  // A removed item that a script still holds changes nothing on the clients,
  // even after its id went to a new item.
  destroyGroundItem(items, id);
  held->setPosition(1, 1, 1);
  EXPECT_EQ(drop(), id);
  held->setPosition(2, 2, 2);
  drain();
  flushGroundItemUpdates();
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(items.pendingCount(), 0u);
}

// Player 2 gets no destroy because streaming out emptied its known set. Player 3 still gets one,
// because only a stream-out clears the set and setting spawned to false does not. The stranger
// never knew the item.
TEST_F(GroundItemsTest, DestroyReachesExactlyThePlayersThatKnowTheItem) {
  auto early = player(0);             // told at creation
  const int32_t id = drop();
  auto late = player(1);              // told when it spawned
  streamGroundItemsIn(1);
  auto cleared = player(2);           // told, then cleared
  streamGroundItemsIn(2);
  streamGroundItemsOut(2);
  auto respawned = player(3);         // told, then unspawned without a clear
  streamGroundItemsIn(3);
  respawned->spawned = false;
  auto stranger = player(4, {}, "OTHER");
  drain();
  destroyGroundItem(items, id);
  const auto sent = drain();
  std::set<uint16_t> to;
  for (const auto& s : sent) {
    EXPECT_EQ(decode<PacketItemGroundDestroy>(s).itemId, id);
    to.insert(s.to.systemIndex);
  }
  EXPECT_EQ(to, (std::set<uint16_t>{0, 1, 3}));
  EXPECT_EQ(sent.size(), 3u);
  for (auto& p : {early, late, cleared, respawned, stranger}) EXPECT_TRUE(p->knownGroundItems.empty());
  // The emptied place leaves the world index.
  EXPECT_EQ(items.worldCount(), 0u);
  EXPECT_EQ(items.idsIn("WORLD", 0), nullptr);
}

// With the services pointer to the container cleared, streaming, flushing and position changes all
// do nothing, even though the test's own container still holds the item.
TEST_F(GroundItemsTest, NothingHappensWithoutTheServersContainer) {
  auto p = player(0);
  drop();
  drain();
  worldServices().groundItems = nullptr;
  streamGroundItemsIn(0);
  streamGroundItemsOut(0);
  flushGroundItemUpdates();
  items.find(0)->setPosition(1, 1, 1);
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(items.pendingCount(), 0u);
}
