#pragma once
// The built-in NPC actions: what the facade queues for a server-side NPC, how
// each is written into the action packet (kNPCActions) for the host, and what
// the server records once the host reports it finished. Every finish step
// changes the NPC only on success.
//
// Each action is one row below: its type id, its payload (the fields the
// creator sets, with their defaults), the packet function that writes the
// payload after the type, and the finish step of the few whose success the
// server records.
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>

#include "network/packets/npc_packets.h"
#include "world/npc_action.h"

namespace jvx {
struct DaedalusItem;
}

// Item category, flag and wear bits of the game's item records.
namespace item_bits {
inline constexpr uint32_t ITEM_CAT_NF = 2;
inline constexpr uint32_t ITEM_CAT_FF = 4;
inline constexpr uint32_t ITEM_CAT_ARMOR = 16;
inline constexpr uint32_t ITEM_CAT_RUNE = 512;
inline constexpr uint32_t ITEM_CAT_MAGIC = 0x80000000u;  // the sign bit
inline constexpr uint32_t ITEM_FLAG_RING = 0x800;
inline constexpr uint32_t ITEM_FLAG_SHIELD = 0x40000;
inline constexpr uint32_t ITEM_FLAG_AMULET = 0x400000;
inline constexpr uint32_t ITEM_FLAG_BELT = 0x1000000;
inline constexpr uint32_t ITEM_WEAR_TORSO = 1;
inline constexpr uint32_t ITEM_WEAR_HEAD = 2;
}  // namespace item_bits

// The equipment slot an equipped item goes to on this NPC (runes and rings
// take the first free slot of their range, else the last), or -1.
int32_t equipSlotFor(const NPC& npc, const jvx::DaedalusItem& item);

// The payloads. wire() gives the fields as the packet function takes them.
namespace npc_action {

struct NoFields {
  std::tuple<> wire() const { return {}; }
};

struct Overlay {
  uint8_t overlay = 0;
  std::tuple<uint8_t> wire() const { return {overlay}; }
};

template <int32_t kDefault>
struct Animation {
  int32_t animation = kDefault;
  std::tuple<int32_t> wire() const { return {animation}; }
};

struct FaceAni {
  int32_t faceAni = -1;
  std::tuple<uint8_t> wire() const { return {static_cast<uint8_t>(faceAni)}; }
};

// The hand only travels to the host; the slot comes from the item.
struct EquipItem {
  jvx::DaedalusItem* item = nullptr;  // not owned
  uint8_t hand = 255;
  std::tuple<int32_t, uint8_t> wire() const;
};

struct UnequipItem {
  jvx::DaedalusItem* item = nullptr;  // not owned
  std::tuple<int32_t> wire() const;
};

struct WeaponMode {
  int32_t weaponMode = 0;
  std::tuple<uint8_t> wire() const { return {static_cast<uint8_t>(weaponMode)}; }
};

struct UseItem {
  int32_t itemIndex = 0;
  std::tuple<int32_t> wire() const { return {itemIndex}; }
};

struct UseItemToState {
  int32_t itemIndex = 0;
  uint8_t state = 255;
  std::tuple<int32_t, uint8_t> wire() const { return {itemIndex, state}; }
};

struct ReadySpell {
  uint8_t spellSlot = 0;
  int32_t mana = 0;
  std::tuple<uint8_t, uint32_t> wire() const { return {spellSlot, static_cast<uint32_t>(mana)}; }
};

// Attack kind, value and flag mean something to the client only.
struct AttackMelee {
  int32_t attackKind = 0;
  int32_t targetId = 0;
  uint8_t attackValue = 0;
  uint8_t flag = 0;
  std::tuple<uint8_t, int32_t, uint8_t, bool> wire() const {
    return {static_cast<uint8_t>(attackKind), targetId, attackValue, flag != 0};
  }
};

struct Target {
  int32_t targetId = 0;
  uint8_t flag = 0;
  std::tuple<int32_t, bool> wire() const { return {targetId, flag != 0}; }
};

struct UseMob {
  std::string mobName;
  uint8_t state = 255;
  std::tuple<const std::string&, uint8_t> wire() const { return {mobName, state}; }
};

// The finish steps, run on success only.
void applyOverlay(NPC& npc, const Overlay& fields);
void removeOverlay(NPC& npc, const Overlay& fields);
void equipItem(NPC& npc, const EquipItem& fields);
void unequipItem(NPC& npc, const UnequipItem& fields);
void readySpell(NPC& npc, const ReadySpell& fields);
void unreadySpell(NPC& npc, const NoFields& fields);
void useMob(NPC& npc, const UseMob& fields);

}  // namespace npc_action

template <NpcActionType kType, class Payload, auto kWrite, auto kFinish = nullptr>
class BuiltInNpcAction final : public INPCAction, public Payload {
 public:
  uint16_t getType() const override { return kType; }
  void onFinished(NPC& npc, bool success) override {
    if constexpr (!std::is_null_pointer_v<decltype(kFinish)>) {
      if (success) kFinish(npc, *this);
    }
  }
  void serialize(PacketNPCActions& packet) const override {
    std::apply([&packet](const auto&... fields) { (packet.*kWrite)(fields...); }, Payload::wire());
  }
};

namespace npc_action {
using Packet = PacketNPCActions;
}  // namespace npc_action

// The built-in actions: type id, payload, packet function, finish step.
// clang-format off
using NPCClearQueueAction = BuiltInNpcAction<kNpcClearQueue, npc_action::NoFields, &npc_action::Packet::addClearQueue>;
using NPCApplyOverlayAction = BuiltInNpcAction<kNpcApplyOverlay, npc_action::Overlay, &npc_action::Packet::addApplyOverlay, &npc_action::applyOverlay>;
using NPCRemoveOverlayAction = BuiltInNpcAction<kNpcRemoveOverlay, npc_action::Overlay, &npc_action::Packet::addRemoveOverlay, &npc_action::removeOverlay>;
using NPCPlayAniAction = BuiltInNpcAction<kNpcPlayAni, npc_action::Animation<0>, &npc_action::Packet::addPlayAni>;
using NPCStopAniAction = BuiltInNpcAction<kNpcStopAni, npc_action::Animation<-1>, &npc_action::Packet::addStopAni>;
using NPCFadeOutAniAction = BuiltInNpcAction<kNpcFadeOutAni, npc_action::Animation<-1>, &npc_action::Packet::addFadeOutAni>;
// The server's face animations change when the facade queues these.
using NPCPlayFaceAniAction = BuiltInNpcAction<kNpcPlayFaceAni, npc_action::FaceAni, &npc_action::Packet::addPlayFaceAni>;
using NPCStopFaceAniAction = BuiltInNpcAction<kNpcStopFaceAni, npc_action::FaceAni, &npc_action::Packet::addStopFaceAni>;
using NPCEquipItemAction = BuiltInNpcAction<kNpcEquipItem, npc_action::EquipItem, &npc_action::Packet::addEquipItem, &npc_action::equipItem>;
using NPCUnequipItemAction = BuiltInNpcAction<kNpcUnequipItem, npc_action::UnequipItem, &npc_action::Packet::addUnequipItem, &npc_action::unequipItem>;
// The host reports the resulting weapon mode itself.
using NPCWeaponModeAction = BuiltInNpcAction<kNpcWeaponMode, npc_action::WeaponMode, &npc_action::Packet::addWeaponMode>;
using NPCDrawWeaponAction = BuiltInNpcAction<kNpcDrawWeapon, npc_action::WeaponMode, &npc_action::Packet::addDrawWeapon>;
using NPCRemoveWeaponAction = BuiltInNpcAction<kNpcRemoveWeapon, npc_action::NoFields, &npc_action::Packet::addRemoveWeapon>;
using NPCUseItemAction = BuiltInNpcAction<kNpcUseItem, npc_action::UseItem, &npc_action::Packet::addUseItem>;
using NPCUseItemToStateAction = BuiltInNpcAction<kNpcUseItemToState, npc_action::UseItemToState, &npc_action::Packet::addUseItemToState>;
using NPCReadySpellAction = BuiltInNpcAction<kNpcReadySpell, npc_action::ReadySpell, &npc_action::Packet::addReadySpell, &npc_action::readySpell>;
using NPCUnreadySpellAction = BuiltInNpcAction<kNpcUnreadySpell, npc_action::NoFields, &npc_action::Packet::addUnreadySpell, &npc_action::unreadySpell>;
using NPCAttackMeleeAction = BuiltInNpcAction<kNpcAttackMelee, npc_action::AttackMelee, &npc_action::Packet::addAttackMelee>;
using NPCAttackRangedAction = BuiltInNpcAction<kNpcAttackRanged, npc_action::Target, &npc_action::Packet::addAttackRanged>;
using NPCSpellCastAction = BuiltInNpcAction<kNpcSpellCast, npc_action::Target, &npc_action::Packet::addSpellCast>;
using NPCUseMobAction = BuiltInNpcAction<kNpcUseMob, npc_action::UseMob, &npc_action::Packet::addUseMob, &npc_action::useMob>;
// clang-format on
