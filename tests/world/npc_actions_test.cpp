// The built-in NPC actions: their bytes in the action packet, the slot an
// equipped item goes to, and what a finished action changes on the NPC (and
// that a failed one changes nothing).
#include "world/npc_actions.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <vector>

#include "network/packets/npc_packets.h"
#include "world_test_fixture.h"

namespace {

using namespace worldtest;
using namespace item_bits;
using Bytes = std::vector<uint8_t>;

// Copies only the bytes the packet reports as used, so a golden comparison sees exactly what this
// one action wrote.
Bytes serialized(const INPCAction& action) {
  PacketNPCActions packet;
  action.serialize(packet);
  return Bytes(packet.actions.data(), packet.actions.data() + packet.actions.bytesUsed());
}

// Builds an action of type A, lets an optional lambda set its fields, and returns it through the
// base interface so that actions of different types share one table.
template <class A>
std::shared_ptr<INPCAction> make(std::function<void(A&)> fill = nullptr) {
  auto action = std::make_shared<A>();
  if (fill) fill(*action);
  return action;
}

// The name is derived from the index, e.g. 5 gives IT_5. The unsigned bit sets are cast into the
// signed fields the item stores.
jvx::DaedalusItem itemWith(int32_t index, uint32_t mainflag, uint32_t flags = 0, uint32_t wear = 0) {
  jvx::DaedalusItem item;
  item.index = index;
  item.name = "IT_" + std::to_string(index);
  item.mainflag = static_cast<int32_t>(mainflag);
  item.flags = static_cast<int32_t>(flags);
  item.wear = static_cast<int32_t>(wear);
  return item;
}

// Each case starts with its type as two little-endian bytes, e.g. 19 is 0x13 0x00. In these bytes
// every animation, item and target field is written one higher than its value: animation 0x1234
// becomes 0x35 0x12, item 5 becomes 0x06, target 7 becomes 0x08 0x00 0x00 0x00, and -1 becomes
// zero. An equip item index takes three bytes (0x010203 gives 0x04 0x02 0x01), followed by the
// hand; an unset hand is 0xFF. A set flag appears as 0x80.
TEST(NpcActions, GoldenBytesOfEveryBuiltInType) {
  static jvx::DaedalusItem item = itemWith(0x010203, 0);
  static jvx::DaedalusItem five = itemWith(5, 0);
  struct Case {
    uint16_t type;
    std::shared_ptr<INPCAction> action;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {0, make<NPCClearQueueAction>(), {0x00, 0x00}},
      {1, make<NPCApplyOverlayAction>([](auto& a) { a.overlay = 5; }), {0x01, 0x00, 0x05}},
      {2, make<NPCRemoveOverlayAction>([](auto& a) { a.overlay = 6; }), {0x02, 0x00, 0x06}},
      {3, make<NPCPlayAniAction>([](auto& a) { a.animation = 0x1234; }), {0x03, 0x00, 0x35, 0x12}},
      {3, make<NPCPlayAniAction>([](auto& a) { a.animation = -1; }), {0x03, 0x00, 0x00, 0x00}},
      {4, make<NPCStopAniAction>(), {0x04, 0x00, 0x00, 0x00}},
      {5, make<NPCFadeOutAniAction>([](auto& a) { a.animation = 7; }), {0x05, 0x00, 0x08, 0x00}},
      {6, make<NPCPlayFaceAniAction>([](auto& a) { a.faceAni = 3; }), {0x06, 0x00, 0x03}},
      {7, make<NPCStopFaceAniAction>([](auto& a) { a.faceAni = 4; }), {0x07, 0x00, 0x04}},
      {8, make<NPCEquipItemAction>([](auto& a) { a.item = &item; a.hand = 1; }), {0x08, 0x00, 0x04, 0x02, 0x01, 0x01}},
      {8, make<NPCEquipItemAction>([](auto& a) { a.item = &five; }), {0x08, 0x00, 0x06, 0x00, 0x00, 0xFF}},
      {9, make<NPCUnequipItemAction>([](auto& a) { a.item = &five; }), {0x09, 0x00, 0x06, 0x00, 0x00}},
      {10, make<NPCWeaponModeAction>([](auto& a) { a.weaponMode = 3; }), {0x0A, 0x00, 0x03}},
      {11, make<NPCDrawWeaponAction>([](auto& a) { a.weaponMode = 4; }), {0x0B, 0x00, 0x04}},
      {12, make<NPCRemoveWeaponAction>(), {0x0C, 0x00}},
      {13, make<NPCUseItemAction>([](auto& a) { a.itemIndex = 9; }), {0x0D, 0x00, 0x0A, 0x00, 0x00}},
      {14, make<NPCUseItemToStateAction>([](auto& a) { a.itemIndex = 9; }), {0x0E, 0x00, 0x0A, 0x00, 0x00, 0xFF}},
      {15, make<NPCReadySpellAction>([](auto& a) { a.spellSlot = 2; a.mana = 0x01020304; }),
       {0x0F, 0x00, 0x02, 0x01, 0x02, 0x03, 0x04}},
      {16, make<NPCUnreadySpellAction>(), {0x10, 0x00}},
      {17, make<NPCAttackMeleeAction>([](auto& a) { a.attackKind = 1; a.targetId = 7; a.attackValue = 2; a.flag = 1; }),
       {0x11, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x02, 0x80}},
      {18, make<NPCAttackRangedAction>([](auto& a) { a.targetId = -1; }), {0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {19, make<NPCSpellCastAction>([](auto& a) { a.targetId = 3; a.flag = 1; }),
       {0x13, 0x00, 0x04, 0x00, 0x00, 0x00, 0x80}},
  };
  for (const auto& c : cases) {
    // Types 3 and 8 each appear twice, so a failure names the type but not which of its two cases
    // failed.
    SCOPED_TRACE(c.type);
    EXPECT_EQ(c.action->getType(), c.type);
    EXPECT_EQ(serialized(*c.action), c.bytes);
  }
}

// The mob action's scheme is text, so only its type bytes are compared directly. Its fields are
// checked by decoding two actions written back to back, which only works if the decoder finds
// where the first one ends.
TEST(NpcActions, UseMobCarriesItsSchemeAndStateAndTheRestReadBack) {
  NPCUseMobAction mob;
  mob.mobName = "BENCH";
  mob.state = 1;
  EXPECT_EQ(mob.getType(), 20);
  PacketNPCActions packet;
  mob.serialize(packet);
  NPCUseMobAction fresh;  // defaults: no scheme, state 255
  fresh.serialize(packet);
  // The first two bytes are the type 20 as 0x14 0x00.
  const Bytes bytes(packet.actions.data(), packet.actions.data() + 2);
  EXPECT_EQ(bytes, (Bytes{0x14, 0x00}));
  std::vector<PacketNPCActions::Action> decoded;
  ASSERT_TRUE(packet.decodeActions(decoded));
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[0].scheme, "BENCH");
  EXPECT_EQ(decoded[0].byte, 1);
  EXPECT_EQ(decoded[1].scheme, "");
  EXPECT_EQ(decoded[1].byte, 255);
}

// Each test gets a fresh NPC created through the fixture's manager from hero.
class NpcActionFinishTest : public WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    npc = manager().createNpc(hero);
  }
  std::shared_ptr<RemoteNPC> npc;
};

// A successful equip must put the item into at most one slot and leave every other slot as it was.
// Runes go to the first free slot from 9 upward, and with 9 to 15 all full they replace 15. A ring
// goes to 6, then 7, and with both full it replaces 7. The head wear bit wins over torso, so that
// armour goes to slot 4 and not 0. The ranged category is checked before the magic flags, so an
// item with both goes to slot 2.
TEST_F(NpcActionFinishTest, EquipSlotTable) {
  static auto filler = itemWith(900, ITEM_CAT_RUNE);
  struct Case {
    const char* name;
    jvx::DaedalusItem item;
    std::vector<int> taken;  // slots already holding an item
    int slot;                // -1: not equipped
  };
  const std::vector<Case> cases = {
      {"melee weapon", itemWith(1, ITEM_CAT_NF), {}, 1},
      {"ranged weapon", itemWith(2, ITEM_CAT_FF), {}, 2},
      {"shield", itemWith(3, 0, ITEM_FLAG_SHIELD), {}, 3},
      {"rune, first free", itemWith(4, ITEM_CAT_RUNE), {9, 10}, 11},
      {"rune, all taken", itemWith(4, ITEM_CAT_RUNE), {9, 10, 11, 12, 13, 14, 15}, 15},
      {"helmet", itemWith(5, ITEM_CAT_ARMOR, 0, ITEM_WEAR_HEAD | ITEM_WEAR_TORSO), {}, 4},
      {"armour", itemWith(6, ITEM_CAT_ARMOR, 0, ITEM_WEAR_TORSO), {}, 0},
      {"armour without wear bits", itemWith(7, ITEM_CAT_ARMOR), {}, -1},
      {"ring", itemWith(8, ITEM_CAT_MAGIC, ITEM_FLAG_RING), {}, 6},
      {"second ring", itemWith(8, ITEM_CAT_MAGIC, ITEM_FLAG_RING), {6}, 7},
      {"ring, both taken", itemWith(8, ITEM_CAT_MAGIC, ITEM_FLAG_RING), {6, 7}, 7},
      {"amulet", itemWith(9, ITEM_CAT_MAGIC, ITEM_FLAG_AMULET), {}, 5},
      {"ranged category first", itemWith(10, ITEM_CAT_MAGIC | ITEM_CAT_FF, ITEM_FLAG_BELT), {}, 2},
      {"belt", itemWith(10, ITEM_CAT_MAGIC, ITEM_FLAG_BELT), {}, 8},
      {"magic without a flag", itemWith(11, ITEM_CAT_MAGIC), {}, -1},
      {"ring flag outside the magic category", itemWith(12, 0, ITEM_FLAG_RING), {}, -1},
      {"nothing", itemWith(13, 0), {}, -1},
  };
  // c is a copy, and the action and the expected array both hold &c.item. Equipment stores
  // pointers, so the comparison needs that exact address.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // Empty every slot, then fill the taken ones with the rune filler, so the expected state is
    // the prior array with at most one slot changed.
    npc->equipment.fill(nullptr);
    for (int s : c.taken) npc->equipment[s] = &filler;
    auto before = npc->equipment;
    NPCEquipItemAction action;
    action.item = &c.item;
    action.hand = 0;
    action.onFinished(*npc, true);
    if (c.slot >= 0) before[c.slot] = &c.item;
    EXPECT_EQ(npc->equipment, before);
  }
}

// Overlays act as a set kept in insertion order: applying 3 again adds nothing, 4 is appended, and
// removing 3 leaves {4}. Ready and unready set the readied spell and reset it to 255. The mob
// finish records the mob's name and state on the NPC.
TEST_F(NpcActionFinishTest, SuccessfulFinishesChangeTheNpc) {
  auto ring = itemWith(8, ITEM_CAT_MAGIC, ITEM_FLAG_RING);
  npc->equipment[7] = &ring;
  npc->overlays = {3};

  NPCApplyOverlayAction apply;
  apply.overlay = 3;  // already there
  apply.onFinished(*npc, true);
  apply.overlay = 4;
  apply.onFinished(*npc, true);
  EXPECT_EQ(npc->overlays, (std::vector<uint8_t>{3, 4}));
  NPCRemoveOverlayAction remove;
  remove.overlay = 3;
  remove.onFinished(*npc, true);
  EXPECT_EQ(npc->overlays, (std::vector<uint8_t>{4}));

  NPCUnequipItemAction unequip;
  unequip.item = &ring;
  unequip.onFinished(*npc, true);
  EXPECT_EQ(npc->equipment[7], nullptr);
  // Clear the recorded events so that only the second unequip is observed; it must raise none.
  events.seen.clear();
  unequip.onFinished(*npc, true);  // no longer equipped: nothing
  EXPECT_TRUE(events.seen.empty());

  NPCReadySpellAction ready;
  ready.spellSlot = 3;
  ready.onFinished(*npc, true);
  EXPECT_EQ(npc->readiedSpell, 3);
  NPCUnreadySpellAction unready;
  unready.onFinished(*npc, true);
  EXPECT_EQ(npc->readiedSpell, 255);

  NPCUseMobAction mob;
  mob.mobName = "BENCH";
  mob.state = 1;
  mob.onFinished(*npc, true);
  EXPECT_EQ(npc->mobName, "BENCH");
  EXPECT_EQ(npc->mobState, 1);
}

// Every built-in action is finished with success=false on an NPC holding a ring in slot 6, overlay
// 3 and spell 7. After each one, every field these actions touch must keep its starting value and
// no event may be raised. The other expected values are the ones the test expects on a fresh NPC.
TEST_F(NpcActionFinishTest, AFailedFinishChangesNothing) {
  static auto sword = itemWith(1, ITEM_CAT_NF);
  static auto ring = itemWith(8, ITEM_CAT_MAGIC, ITEM_FLAG_RING);
  npc->equipment[6] = &ring;
  npc->overlays = {3};
  const std::vector<std::shared_ptr<INPCAction>> actions = {
      make<NPCClearQueueAction>(),
      make<NPCApplyOverlayAction>([](auto& a) { a.overlay = 4; }),
      make<NPCRemoveOverlayAction>([](auto& a) { a.overlay = 3; }),
      make<NPCPlayAniAction>([](auto& a) { a.animation = 5; }),
      make<NPCStopAniAction>(),
      make<NPCFadeOutAniAction>(),
      make<NPCPlayFaceAniAction>([](auto& a) { a.faceAni = 1; }),
      make<NPCStopFaceAniAction>([](auto& a) { a.faceAni = 1; }),
      make<NPCEquipItemAction>([](auto& a) { a.item = &sword; }),
      make<NPCUnequipItemAction>([](auto& a) { a.item = &ring; }),
      make<NPCWeaponModeAction>([](auto& a) { a.weaponMode = 3; }),
      make<NPCDrawWeaponAction>([](auto& a) { a.weaponMode = 3; }),
      make<NPCRemoveWeaponAction>(),
      make<NPCUseItemAction>([](auto& a) { a.itemIndex = 1; }),
      make<NPCUseItemToStateAction>([](auto& a) { a.itemIndex = 1; }),
      make<NPCReadySpellAction>([](auto& a) { a.spellSlot = 2; }),
      make<NPCUnreadySpellAction>(),
      make<NPCAttackMeleeAction>([](auto& a) { a.targetId = 1; }),
      make<NPCAttackRangedAction>([](auto& a) { a.targetId = 1; }),
      make<NPCSpellCastAction>([](auto& a) { a.targetId = 1; }),
      make<NPCUseMobAction>([](auto& a) { a.mobName = "BENCH"; a.state = 1; }),
  };
  // Set before the loop, so finding 7 after each action shows no failed finish resets the readied
  // spell.
  npc->readiedSpell = 7;
  const auto equipment = npc->equipment;
  for (const auto& action : actions) {
    SCOPED_TRACE(action->getType());
    action->onFinished(*npc, false);
    EXPECT_EQ(npc->equipment, equipment);
    EXPECT_EQ(npc->overlays, (std::vector<uint8_t>{3}));
    EXPECT_EQ(npc->readiedSpell, 7);
    EXPECT_EQ(npc->mobName, "");
    EXPECT_EQ(npc->mobState, 255);
    EXPECT_EQ(npc->weaponMode, 0);
    EXPECT_EQ(npc->animation, -1);
    EXPECT_TRUE(npc->faceAnis.empty());
  }
  EXPECT_TRUE(events.seen.empty());
}

// join() gives a player character, which these finish methods accept in place of an NPC. The
// ready-spell and mob finishes must raise no event for it.
TEST_F(NpcActionFinishTest, PlayerCharactersIgnoreTheNpcOnlyFinishes) {
  auto player = join(1, "P");
  NPCReadySpellAction ready;
  ready.spellSlot = 3;
  ready.onFinished(*player, true);
  NPCUseMobAction mob;
  mob.mobName = "BENCH";
  mob.onFinished(*player, true);
  EXPECT_TRUE(events.seen.empty());
}

}  // namespace
