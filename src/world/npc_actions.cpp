/*
 * Maps items to equipment slots and runs the finish steps of the built-in actions that change the
 * server's NPC. equipSlotFor reads an item's category, flag and wear bits. equipItem uses that
 * slot, unequipItem finds the slot by record pointer, and the spell and mob steps change only
 * RemoteNPC objects. The wire() bodies turn item pointers into record indexes.
 */
#include "world/npc_actions.h"

#include "network/packets/npc_packets.h"
#include "world/daedalus_records.h"
#include "world/npc.h"
#include "world/remote_npc.h"

using namespace item_bits;

namespace {

// bits is cast to unsigned so the sign-bit mask ITEM_CAT_MAGIC is tested like any other; a
// mainflag of -2147483648 matches it.
bool has(int32_t bits, uint32_t bit) { return (static_cast<uint32_t>(bits) & bit) != 0; }

// The first empty slot of [first, last], else `last`.
int32_t firstFreeOr(const NPC& npc, int32_t first, int32_t last) {
  for (int32_t slot = first; slot <= last; ++slot)
    if (!npc.equipment[slot]) return slot;
  // When every slot in the range is taken, the last one is returned; with rings in slots 6 and 7,
  // the result is 7.
  return last;
}

// Returns null for other character kinds, so the spell and mob steps do nothing on them.
RemoteNPC* asRemoteNpc(NPC& npc) { return npc.kind() == CharacterKind::kNpc ? static_cast<RemoteNPC*>(&npc) : nullptr; }

int32_t indexOf(const jvx::DaedalusItem* item) { return item ? item->index : -1; }

}  // namespace

int32_t equipSlotFor(const NPC& npc, const jvx::DaedalusItem& item) {
  // The checks run in order and the first match wins: a torso armor with no weapon or shield bits
  // gives 0, a head armor gives 4, and armor worn on neither gives -1.
  if (has(item.mainflag, ITEM_CAT_NF)) return 1;
  if (has(item.mainflag, ITEM_CAT_FF)) return 2;
  if (has(item.flags, ITEM_FLAG_SHIELD)) return 3;
  if (has(item.mainflag, ITEM_CAT_RUNE)) return firstFreeOr(npc, NPC::kFirstSpellSlot, NPC::kSlots - 1);
  if (has(item.mainflag, ITEM_CAT_ARMOR)) {
    if (has(item.wear, ITEM_WEAR_HEAD)) return 4;
    if (has(item.wear, ITEM_WEAR_TORSO)) return 0;
    return -1;
  }
  if (has(item.mainflag, ITEM_CAT_MAGIC)) {
    if (has(item.flags, ITEM_FLAG_RING)) return firstFreeOr(npc, 6, 7);
    if (has(item.flags, ITEM_FLAG_AMULET)) return 5;
    if (has(item.flags, ITEM_FLAG_BELT)) return 8;
  }
  return -1;
}

namespace npc_action {

std::tuple<int32_t, uint8_t> EquipItem::wire() const { return {indexOf(item), hand}; }

std::tuple<int32_t> UnequipItem::wire() const { return {indexOf(item)}; }

void applyOverlay(NPC& npc, const Overlay& fields) { npc.applyOverlay(fields.overlay); }

void removeOverlay(NPC& npc, const Overlay& fields) { npc.removeOverlay(fields.overlay); }

void equipItem(NPC& npc, const EquipItem& fields) {
  // A null item does nothing, and so does an item that has no slot (-1).
  if (!fields.item) return;
  const int32_t slot = equipSlotFor(npc, *fields.item);
  if (slot >= 0) npc.equip(slot, fields.item);
}

void unequipItem(NPC& npc, const UnequipItem& fields) {
  if (!fields.item) return;
  for (int32_t slot = 0; slot < NPC::kSlots; ++slot) {
    // Matches by record pointer and unequips only the first slot that holds it.
    if (npc.equipment[slot] != fields.item) continue;
    npc.unequip(slot);
    return;
  }
}

void readySpell(NPC& npc, const ReadySpell& fields) {
  if (RemoteNPC* remote = asRemoteNpc(npc)) remote->setReadiedSpell(fields.spellSlot);
}

void unreadySpell(NPC& npc, const NoFields&) {
  if (RemoteNPC* remote = asRemoteNpc(npc)) remote->setReadiedSpell(RemoteNPC::kNoSpell);
}

void useMob(NPC& npc, const UseMob& fields) {
  if (RemoteNPC* remote = asRemoteNpc(npc)) {
    remote->mobName = fields.mobName;
    remote->mobState = fields.state;
  }
}

}  // namespace npc_action
