#include "world/npc_actions.h"

#include "network/packets/npc_packets.h"
#include "world/daedalus_records.h"
#include "world/npc.h"
#include "world/remote_npc.h"

using namespace item_bits;

namespace {

bool has(int32_t bits, uint32_t bit) { return (static_cast<uint32_t>(bits) & bit) != 0; }

// The first empty slot of [first, last], else `last`.
int32_t firstFreeOr(const NPC& npc, int32_t first, int32_t last) {
  for (int32_t slot = first; slot <= last; ++slot)
    if (!npc.equipment[slot]) return slot;
  return last;
}

RemoteNPC* asRemoteNpc(NPC& npc) { return npc.kind() == CharacterKind::kNpc ? static_cast<RemoteNPC*>(&npc) : nullptr; }

int32_t indexOf(const jvx::DaedalusItem* item) { return item ? item->index : -1; }

}  // namespace

int32_t equipSlotFor(const NPC& npc, const jvx::DaedalusItem& item) {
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

uint16_t NPCClearQueueAction::getType() const { return kNpcClearQueue; }
void NPCClearQueueAction::serialize(PacketNPCActions& p) const { p.addClearQueue(); }

uint16_t NPCApplyOverlayAction::getType() const { return kNpcApplyOverlay; }
void NPCApplyOverlayAction::onFinished(NPC& npc, bool success) {
  if (success) npc.applyOverlay(overlay);
}
void NPCApplyOverlayAction::serialize(PacketNPCActions& p) const { p.addApplyOverlay(overlay); }

uint16_t NPCRemoveOverlayAction::getType() const { return kNpcRemoveOverlay; }
void NPCRemoveOverlayAction::onFinished(NPC& npc, bool success) {
  if (success) npc.removeOverlay(overlay);
}
void NPCRemoveOverlayAction::serialize(PacketNPCActions& p) const { p.addRemoveOverlay(overlay); }

uint16_t NPCPlayAniAction::getType() const { return kNpcPlayAni; }
void NPCPlayAniAction::serialize(PacketNPCActions& p) const { p.addPlayAni(animation); }

uint16_t NPCStopAniAction::getType() const { return kNpcStopAni; }
void NPCStopAniAction::serialize(PacketNPCActions& p) const { p.addStopAni(animation); }

uint16_t NPCFadeOutAniAction::getType() const { return kNpcFadeOutAni; }
void NPCFadeOutAniAction::serialize(PacketNPCActions& p) const { p.addFadeOutAni(animation); }

uint16_t NPCPlayFaceAniAction::getType() const { return kNpcPlayFaceAni; }
void NPCPlayFaceAniAction::serialize(PacketNPCActions& p) const { p.addPlayFaceAni(static_cast<uint8_t>(faceAni)); }

uint16_t NPCStopFaceAniAction::getType() const { return kNpcStopFaceAni; }
void NPCStopFaceAniAction::serialize(PacketNPCActions& p) const { p.addStopFaceAni(static_cast<uint8_t>(faceAni)); }

uint16_t NPCEquipItemAction::getType() const { return kNpcEquipItem; }
void NPCEquipItemAction::onFinished(NPC& npc, bool success) {
  if (!success || !item) return;
  const int32_t slot = equipSlotFor(npc, *item);
  if (slot >= 0) npc.equip(slot, item);
}
void NPCEquipItemAction::serialize(PacketNPCActions& p) const { p.addEquipItem(indexOf(item), hand); }

uint16_t NPCUnequipItemAction::getType() const { return kNpcUnequipItem; }
void NPCUnequipItemAction::onFinished(NPC& npc, bool success) {
  if (!success || !item) return;
  for (int32_t slot = 0; slot < NPC::kSlots; ++slot) {
    if (npc.equipment[slot] != item) continue;
    npc.unequip(slot);
    return;
  }
}
void NPCUnequipItemAction::serialize(PacketNPCActions& p) const { p.addUnequipItem(indexOf(item)); }

uint16_t NPCWeaponModeAction::getType() const { return kNpcWeaponMode; }
void NPCWeaponModeAction::serialize(PacketNPCActions& p) const { p.addWeaponMode(static_cast<uint8_t>(weaponMode)); }

uint16_t NPCDrawWeaponAction::getType() const { return kNpcDrawWeapon; }
void NPCDrawWeaponAction::serialize(PacketNPCActions& p) const { p.addDrawWeapon(static_cast<uint8_t>(weaponMode)); }

uint16_t NPCRemoveWeaponAction::getType() const { return kNpcRemoveWeapon; }
void NPCRemoveWeaponAction::serialize(PacketNPCActions& p) const { p.addRemoveWeapon(); }

uint16_t NPCUseItemAction::getType() const { return kNpcUseItem; }
void NPCUseItemAction::serialize(PacketNPCActions& p) const { p.addUseItem(itemIndex); }

uint16_t NPCUseItemToStateAction::getType() const { return kNpcUseItemToState; }
void NPCUseItemToStateAction::serialize(PacketNPCActions& p) const { p.addUseItemToState(itemIndex, state); }

uint16_t NPCReadySpellAction::getType() const { return kNpcReadySpell; }
void NPCReadySpellAction::onFinished(NPC& npc, bool success) {
  if (!success) return;
  if (RemoteNPC* remote = asRemoteNpc(npc)) remote->setReadiedSpell(spellSlot);
}
void NPCReadySpellAction::serialize(PacketNPCActions& p) const {
  p.addReadySpell(spellSlot, static_cast<uint32_t>(mana));
}

uint16_t NPCUnreadySpellAction::getType() const { return kNpcUnreadySpell; }
void NPCUnreadySpellAction::onFinished(NPC& npc, bool success) {
  if (!success) return;
  if (RemoteNPC* remote = asRemoteNpc(npc)) remote->setReadiedSpell(RemoteNPC::kNoSpell);
}
void NPCUnreadySpellAction::serialize(PacketNPCActions& p) const { p.addUnreadySpell(); }

uint16_t NPCAttackMeleeAction::getType() const { return kNpcAttackMelee; }
void NPCAttackMeleeAction::serialize(PacketNPCActions& p) const {
  p.addAttackMelee(static_cast<uint8_t>(attackKind), targetId, attackValue, flag != 0);
}

uint16_t NPCAttackRangedAction::getType() const { return kNpcAttackRanged; }
void NPCAttackRangedAction::serialize(PacketNPCActions& p) const { p.addAttackRanged(targetId, flag != 0); }

uint16_t NPCSpellCastAction::getType() const { return kNpcSpellCast; }
void NPCSpellCastAction::serialize(PacketNPCActions& p) const { p.addSpellCast(targetId, flag != 0); }

uint16_t NPCUseMobAction::getType() const { return kNpcUseMob; }
void NPCUseMobAction::onFinished(NPC& npc, bool success) {
  if (!success) return;
  if (RemoteNPC* remote = asRemoteNpc(npc)) {
    remote->mobName = mobName;
    remote->mobState = state;
  }
}
void NPCUseMobAction::serialize(PacketNPCActions& p) const { p.addUseMob(mobName, state); }
