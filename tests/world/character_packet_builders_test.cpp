// The packets that describe characters, byte for byte, with their
// recipients and deliveries, and the batching of the lists.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "network/packets/character_packets.h"
#include "network/packets/npc_packets.h"
#include "network/packets/player_state_packets.h"
#include "world_test_fixture.h"

using namespace worldtest;
using packettest::Bytes;
using packettest::bits;
using packettest::hex;

namespace {

// An action that writes `size` bytes of body after its type (nothing at all
// for size 0, as a script action without a serialiser does).
class SizedAction : public INPCAction {
 public:
  // Writes the 2-byte type, then size - 2 filler bytes. Sizes from 2 up give exactly size bytes,
  // size 1 still gives 2, and size 0 gives none.
  explicit SizedAction(int size) : size_(size) {}
  uint16_t getType() const override { return 30; }
  void onFinished(NPC&, bool) override {}
  void serialize(PacketNPCActions& packet) const override {
    if (size_ == 0) return;
    packet.actions.writeLe16(30);
    for (int i = 2; i < size_; ++i) packet.actions.writeU8(static_cast<uint8_t>(i));
  }

 private:
  int size_;
};

// Serialises through the packet's own addApplyOverlay, with its overlay number.
class OverlayAction : public INPCAction {
 public:
  explicit OverlayAction(uint8_t overlay) : overlay_(overlay) {}
  uint16_t getType() const override { return kNpcApplyOverlay; }
  void onFinished(NPC&, bool) override {}
  void serialize(PacketNPCActions& packet) const override { packet.addApplyOverlay(overlay_); }

 private:
  uint8_t overlay_;
};

// Joins byte pieces, so one expectation can be built from hex and bit strings together.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Delivery {
  netkit::PacketPriority priority;
  netkit::PacketReliability reliability;
};
// Most packets here go ordered; the info change goes plainly reliable.
constexpr Delivery kOrdered{netkit::LOW_PRIORITY, netkit::RELIABLE_ORDERED};
constexpr Delivery kReliable{netkit::LOW_PRIORITY, netkit::RELIABLE};

class BuildersTest : public WorldTest {
 protected:
  // The one packet the last calls sent, to each of `to` in order.
  void expectSent(const char* what, const Bytes& bytes, std::vector<uint16_t> to, Delivery d = kOrdered) {
    const auto sent = drain();
    std::vector<uint16_t> got;
    // Every sent packet must carry the same bytes and delivery, on channel 0. With an empty `to`,
    // the check passes only when nothing was sent.
    for (const auto& s : sent) {
      got.push_back(s.to.systemIndex);
      EXPECT_EQ(s.bytes, bytes) << what;
      EXPECT_EQ(s.priority, d.priority) << what;
      EXPECT_EQ(s.reliability, d.reliability) << what;
      EXPECT_EQ(s.channel, 0) << what;
    }
    EXPECT_EQ(got, to) << what;
  }
  // An item with only its index set, for filling slots and hands.
  jvx::DaedalusItem itemWithIndex(int32_t index) {
    jvx::DaedalusItem i;
    i.index = index;
    return i;
  }
};

TEST_F(BuildersTest, CharacterIdentityPackets) {
  auto a = join(0);
  auto b = join(2);
  auto npc = manager().createNpc(hero);
  npc->color = zCOLOR(1, 2, 3);
  b->color = zCOLOR(9, 8, 7);
  drain();

  // The NPC is announced to every joined player, here slots 0 and 2.
  npc->sendCreate();
  expectSent("144 of an NPC to everyone", hex("90 01 09 00 00 00 F0 01 02 03"), {0, 2});
  npc->sendDestroy();
  expectSent("145 to everyone", hex("91 09 00 00 00"), {0, 2});
  b->sendInfoChange(3);
  expectSent("161 name and colour", hex("A1 03 00 00 00 03 F0 09 08 07"), {0, 2}, kReliable);
  npc->sendUnstreamTo(*b);
  expectSent("146 to one", hex("92 09 00 00 00"), {2});
  b->sendItemGroundClear();
  expectSent("181 to the player itself", hex("B5"), {2});
  // Clearing the ground items goes only to a player's own client, so an NPC sends nothing.
  npc->sendItemGroundClear();
  expectSent("181 of an NPC: nobody", {}, {});

  // A joining player: itself to the others, then everyone else to itself.
  b->sendCreate();
  // Two packets: the first, to slot 0, announces b; the second, to b itself, lists the characters
  // already there.
  const auto sent = drain();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].to.systemIndex, 0);
  EXPECT_EQ(sent[0].bytes, hex("90 01 03 00 00 00 F0 09 08 07"));
  EXPECT_EQ(sent[1].to.systemIndex, 2);
  EXPECT_EQ(sent[1].bytes, hex("90 02 01 00 00 00 F0 F5 F5 F5 09 00 00 00 F0 01 02 03"));
}

TEST_F(BuildersTest, CreateBatchesCloseAt320NameBytesPlusEight) {
  struct Case {
    int others;
    std::vector<size_t> batches;
  } cases[] = {{0, {}}, {39, {39}}, {40, {40}}, {41, {40, 1}}, {85, {40, 40, 5}}};
  // others counts the characters besides the newcomer: player 0 plus others - 1 NPCs. 39 entries
  // fit one batch and 40 close it, so 41 spill one entry and 85 give 40, 40, 5.
  for (const Case& k : cases) {
    resetManager(kSlots);
    auto newcomer = join(1);
    join(0);
    for (int i = 1; i < k.others; ++i) manager().createNpc(hero);
    drain();
    // With no others, player 0 is removed too, leaving nobody to list, so no packet reaches the
    // newcomer.
    if (k.others == 0) manager().remove(0);
    newcomer->sendCreate();
    std::vector<size_t> got;
    for (const auto& s : drain()) {
      if (s.to.systemIndex != 1) continue;
      PacketCharacterCreate p;
      ASSERT_TRUE(packettest::decode(s.bytes, p));
      // The newcomer never appears in its own list.
      for (const auto& e : p.entries) EXPECT_NE(e.characterId, 1) << "announced to itself";
      got.push_back(p.entries.size());
    }
    EXPECT_EQ(got, k.batches) << k.others;
  }
  // Names count with their length: 3 names of 100 bytes fill 324.
  resetManager(kSlots);
  auto newcomer = join(1);
  for (int i = 0; i < 4; ++i) manager().createNpc(hero)->name = std::string(100, 'n');
  drain();
  newcomer->sendCreate();
  std::vector<size_t> got;
  for (const auto& s : drain()) {
    PacketCharacterCreate p;
    ASSERT_TRUE(packettest::decode(s.bytes, p));
    got.push_back(p.entries.size());
  }
  // Three 108-byte entries reach the 320 limit, so the fourth NPC travels in a batch of its own.
  EXPECT_EQ(got, (std::vector<size_t>{3, 1}));
}

TEST_F(BuildersTest, PlayerSpawnCarriesWhatDiffersFromTheInstance) {
  jvx::DaedalusItem torch = itemWithIndex(100);
  jvx::DaedalusItem sword = itemWithIndex(200);
  auto viewer = join(0);
  auto p = join(2);
  p->sync.generation = 5;
  p->attributes.maxHealth = 50;
  p->attributes.talents[TALENT_2H] = 5;
  p->position = {1, -2, 0};
  p->weaponMode = 3;
  p->animation = 5;
  p->handItems[RemotePlayer::HAND_LEFT] = &torch;
  p->equipment[1] = &sword;
  p->overlays = {3, 1};
  p->faceAnis = {{0, 9}, {1, 4}};
  p->visual = {"", "", 1, 2, 3, 4};
  p->sync.visualSet = 1;
  drain();
  p->sendPlayerSpawnTo(*viewer);
  expectSent("152",
             hex("98 00 02 A8 41"                          // mask
                 "05 03 00 00 00 00 00 00 28 00 00 00 28 00 00 00"  // generation, id, instance, health, mana
                 "3F 80 00 00 C0 00 00 00 00 00 00 00 00 00 03 06 00"  // position, angle, weapon mode, animation
                 "32 00 00 00 05"                           // max health, two-handed
                 "F0 F0 00 01 00 02 00 03 00 04"            // visual
                 "65 00 00 C9 00 00"                        // left hand, slot 1
                 "02 03 01 02 04 09"),                      // overlays, face animations ascending
             {0});

  struct Case {
    const char* what;
    std::function<void(RemotePlayer&)> change;
    uint32_t mask;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A player straight from the instance differs only in collision. Any scale component of 1.0001
  // counts as a change, and so does NaN, which never compares equal. The stats row sets every
  // value and raises the bits 0x1FF.
  const Case cases[] = {
      {"as the instance", [](RemotePlayer&) {}, PacketPlayerSpawn::kCollision},
      {"no collision", [](RemotePlayer& r) { r.collision = false; }, 0},
      {"scale z 1.0001", [](RemotePlayer& r) { r.scale = {1, 1, 1.0001f}; },
       PacketPlayerSpawn::kCollision | CharacterAttributesWire::kScale},
      {"scale NaN", [&](RemotePlayer& r) { r.scale = {nan, 1, 1}; },
       PacketPlayerSpawn::kCollision | CharacterAttributesWire::kScale},
      {"fatness", [](RemotePlayer& r) { r.fatness = 1.5f; },
       PacketPlayerSpawn::kCollision | CharacterAttributesWire::kFatness},
      {"spell and right hand", [&](RemotePlayer& r) { r.spellSetup = r.handItems[1] = &torch; },
       PacketPlayerSpawn::kCollision | PacketPlayerSpawn::kSpellItem | PacketPlayerSpawn::kRightHandItem},
      {"stats", [](RemotePlayer& r) { r.attributes = {1, 2, 3, 4, 5, 6, 7, {0, 1, 2, 3, 4}}; },
       PacketPlayerSpawn::kCollision | 0x1FF},
  };
  for (const Case& k : cases) {
    // A fresh player on slot 3 for each row, removed afterwards, so every row starts again from
    // the instance.
    auto other = manager().createPlayer(nettest::slotAddress(3), hero);
    k.change(*other);
    other->sendPlayerSpawnTo(*viewer);
    const auto sent = drain();
    ASSERT_EQ(sent.size(), 1u) << k.what;
    PacketPlayerSpawn decoded;
    ASSERT_TRUE(packettest::decode(sent[0].bytes, decoded)) << k.what;
    // Only the mask is compared here; the bytes were checked once, above.
    EXPECT_EQ(decoded.mask, k.mask) << k.what;
    manager().remove(3);
  }
}

TEST_F(BuildersTest, PlayerStateGoesToItsSpawnedViewers) {
  auto viewer = join(0);
  join(5);
  auto p = join(2);
  // Slot 5 can see the player but has not spawned, so only slot 0 receives its state.
  viewer->markSpawned();
  p->visibleTo = {0, 5};
  p->sync.generation = 5;
  p->attributes.maxHealth = 50;
  drain();
  const uint64_t mask = PacketPlayerState::kMaxHealth | PacketPlayerState::kRightHandItem |
                        PacketPlayerState::kOverlayChanges | PacketPlayerState::slotBit(0);
  p->sendPlayerState(mask, {{5, true}, {2, false}}, {});
  expectSent("154",
             hex("9A 03 00 00 00 00 01 00 04 20 02 05"  // id, 48-bit mask, generation
                 "32 00 00 00 00 00 00 00 00 00")      // max health, no right-hand item, slot 0 emptied
                 + bits("00000010 0 00000010 1 00000101 00000000"),  // overlay changes ascending, no face animations
             {0});
}

TEST_F(BuildersTest, NpcSpawnThenItsPendingActions) {
  jvx::DaedalusItem rune = itemWithIndex(0);
  auto viewer = join(0);
  auto npc = manager().createNpc(hero);
  npc->weaponMode = 7;
  npc->readiedSpell = 2;
  npc->mobState = 1;
  npc->collision = false;
  npc->equipment[15] = &rune;
  // Overlays 1 to 3 are flushed and take action ids 0 to 2. Overlay 9 is only pushed, and
  // finishing id 0 leaves ids 1 and 2 pending.
  for (uint8_t o : {1, 2, 3}) npc->actions.push(std::make_shared<OverlayAction>(o));
  npc->actions.flush();
  npc->actions.push(std::make_shared<OverlayAction>(9));  // waiting: not replayed
  npc->actions.popFinished();                             // id 0 is done
  drain();
  npc->sendNpcSpawnTo(*viewer);
  const auto sent = drain();
  // First the spawn, then one actions packet with what is still pending, both to the viewer only.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes, hex("AF 80 00 30 00"                                   // mask
                               "00 09 00 00 00 00 00 00 28 00 00 00 28 00 00 00"  // head
                               "00 00 00 00 00 00 00 00 00 00 00 00 00 00 07 00 00"
                               "02 01 F0"   // readied spell, mob state and scheme
                               "01 00 00"   // slot 15
                               "00 00"));   // no overlays, no face animations
  EXPECT_EQ(sent[1].bytes, hex("AD 09 00 00 00 00 00 00 01 01 00 02 01 00 03"));
  for (const auto& s : sent) EXPECT_EQ(s.to.systemIndex, 0);

  // Outside weapon mode 7 and without a mob: neither field.
  npc->weaponMode = 6;
  npc->mobState = 255;
  npc->actions.clear();
  npc->sendNpcSpawnTo(*viewer);
  const auto plain = drain();
  ASSERT_EQ(plain.size(), 1u);
  PacketNPCSpawn decoded;
  ASSERT_TRUE(packettest::decode(plain[0].bytes, decoded));
  // Only the rune in slot 15 stays in the mask: collision is off, and weapon mode 6 with mob state
  // 255 drops the readied spell and the mob.
  EXPECT_EQ(decoded.mask, PacketNPCSpawn::slotBit(15));
}

TEST_F(BuildersTest, NpcStateGoesToItsSpawnedViewers) {
  auto viewer = join(0);
  join(1);
  viewer->markSpawned();
  auto npc = manager().createNpc(hero);
  npc->visibleTo = {0, 1};
  npc->attributes.health = 30;
  drain();
  // Only spawned viewers hear the NPC's state; slot 1 can see it but has not spawned.
  npc->sendNpcState(PacketNPCState::kHealth | PacketNPCState::kStrength | PacketNPCState::kMaxMana | (1u << 17));
  expectSent("176", hex("B0 09 00 00 00 02 09 02 00 1E 00 00 00 28 00 00 00 0A 00 00 00"), {0});
}

// A batch closes once its action bytes reach 128, the crossing action included. So 60 + 60 + 60 =
// 180 goes out and the fourth action starts at id 3, and 127 + 2 = 129 closes with the second. A
// 200-byte action fills a batch alone. An action that writes nothing is not sent and ends the
// batch, so the next batch starts after its id.
TEST_F(BuildersTest, ActionBatchesCloseAt128Bytes) {
  struct Case {
    const char* what;
    std::vector<int> sizes;  // bytes each action writes
    std::vector<std::pair<int32_t, uint32_t>> packets;  // first id, action bytes
  } cases[] = {
      {"none", {}, {}},
      {"one", {10}, {{0, 10}}},
      {"crossing action still included", {60, 60, 60, 60}, {{0, 180}, {3, 60}}},
      {"127 then 1 then 1", {127, 1 + 1, 2}, {{0, 129}, {2, 2}}},
      {"one large alone", {200, 2}, {{0, 200}, {1, 2}}},
      {"a silent action splits", {10, 0, 10}, {{0, 10}, {2, 10}}},
      {"silent first", {0, 10}, {{1, 10}}},
  };
  auto viewer = join(0);
  viewer->markSpawned();
  for (const Case& k : cases) {
    // A new NPC per row, visible to the spawned slot 0 and removed afterwards, so no two rows
    // share a queue.
    auto npc = manager().createNpc(hero);
    npc->visibleTo = {0};
    for (int size : k.sizes) npc->actions.push(std::make_shared<SizedAction>(size));
    // Sends the pushed actions that are still waiting.
    npc->sendActions(npc->actions.waiting);
    std::vector<std::pair<int32_t, uint32_t>> got;
    for (const auto& s : drain()) {
      PacketNPCActions p;
      ASSERT_TRUE(packettest::decode(s.bytes, p)) << k.what;
      EXPECT_EQ(p.npcId, npc->id);
      got.push_back({p.firstActionId, p.actions.bytesUsed()});
    }
    EXPECT_EQ(got, k.packets) << k.what;
    manager().remove(npc->id);
  }
}

TEST_F(BuildersTest, NothingIsSentWithoutANetwork) {
  auto p = join(0);
  // With the network service cleared, each send returns without queueing anything, so nothing
  // shows once the network is put back.
  worldServices().network = nullptr;
  p->sendCreate();
  p->sendDestroy();
  p->sendInfoChange(1);
  p->sendPlayerSpawnTo(*p);
  worldServices().network = &net;
  EXPECT_TRUE(drain().empty());
}

}  // namespace
