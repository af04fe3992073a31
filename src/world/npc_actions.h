#pragma once
// The built-in NPC actions: what the facade queues for a server-side NPC,
// how each is written into the action packet (173) for the host, and what
// the server records once the host reports it finished. Every finish step
// changes the NPC only on success.
#include <cstdint>
#include <string>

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

class NPCClearQueueAction final : public INPCAction {
 public:
  uint16_t getType() const override;
  void onFinished(NPC&, bool) override {}
  void serialize(PacketNPCActions& packet) const override;
};

class NPCApplyOverlayAction final : public INPCAction {
 public:
  uint16_t getType() const override;
  void onFinished(NPC& npc, bool success) override;
  void serialize(PacketNPCActions& packet) const override;
  uint8_t overlay = 0;
};

class NPCRemoveOverlayAction final : public INPCAction {
 public:
  uint16_t getType() const override;
  void onFinished(NPC& npc, bool success) override;
  void serialize(PacketNPCActions& packet) const override;
  uint8_t overlay = 0;
};

class NPCPlayAniAction final : public INPCAction {
 public:
  uint16_t getType() const override;
  void onFinished(NPC&, bool) override {}
  void serialize(PacketNPCActions& packet) const override;
  int32_t animation = 0;
};

class NPCStopAniAction final : public INPCAction {
 public:
  uint16_t getType() const override;
  void onFinished(NPC&, bool) override {}
  void serialize(PacketNPCActions& packet) const override;
  int32_t animation = -1;
};

class NPCFadeOutAniAction final : public INPCAction {
 public:
  uint16_t getType() const override;
  void onFinished(NPC&, bool) override {}
  void serialize(PacketNPCActions& packet) const override;
  int32_t animation = -1;
};

// The server's face animations change when the facade queues these.
class NPCPlayFaceAniAction final : public INPCAction {
 public:
  uint16_t getType() const override;
  void onFinished(NPC&, bool) override {}
  void serialize(PacketNPCActions& packet) const override;
  int32_t faceAni = -1;
};

class NPCStopFaceAniAction final : public INPCAction {
 public:
  uint16_t getType() const override;
  void onFinished(NPC&, bool) override {}
  void serialize(PacketNPCActions& packet) const override;
  int32_t faceAni = -1;
};

// The hand only travels to the host; the slot comes from the item.
class NPCEquipItemAction final : public INPCAction {
 public:
  uint16_t getType() const override;
  void onFinished(NPC& npc, bool success) override;
  void serialize(PacketNPCActions& packet) const override;
  jvx::DaedalusItem* item = nullptr;  // not owned
  uint8_t hand = 255;
};

class NPCUnequipItemAction final : public INPCAction {
 public:
  uint16_t getType() const override;
  void onFinished(NPC& npc, bool success) override;
  void serialize(PacketNPCActions& packet) const override;
  jvx::DaedalusItem* item = nullptr;  // not owned
};

// The host reports the resulting weapon mode itself.
class NPCWeaponModeAction final : public INPCAction {
 public:
  uint16_t getType() const override;
  void onFinished(NPC&, bool) override {}
  void serialize(PacketNPCActions& packet) const override;
  int32_t weaponMode = 0;
};

class NPCDrawWeaponAction final : public INPCAction {
 public:
  uint16_t getType() const override;
  void onFinished(NPC&, bool) override {}
  void serialize(PacketNPCActions& packet) const override;
  int32_t weaponMode = 0;
};

class NPCRemoveWeaponAction final : public INPCAction {
 public:
  uint16_t getType() const override;
  void onFinished(NPC&, bool) override {}
  void serialize(PacketNPCActions& packet) const override;
};

class NPCUseItemAction final : public INPCAction {
 public:
  uint16_t getType() const override;
  void onFinished(NPC&, bool) override {}
  void serialize(PacketNPCActions& packet) const override;
  int32_t itemIndex = 0;
};

class NPCUseItemToStateAction final : public INPCAction {
 public:
  uint16_t getType() const override;
  void onFinished(NPC&, bool) override {}
  void serialize(PacketNPCActions& packet) const override;
  int32_t itemIndex = 0;
  uint8_t state = 255;
};

class NPCReadySpellAction final : public INPCAction {
 public:
  uint16_t getType() const override;
  void onFinished(NPC& npc, bool success) override;
  void serialize(PacketNPCActions& packet) const override;
  uint8_t spellSlot = 0;
  int32_t mana = 0;
};

class NPCUnreadySpellAction final : public INPCAction {
 public:
  uint16_t getType() const override;
  void onFinished(NPC& npc, bool success) override;
  void serialize(PacketNPCActions& packet) const override;
};

// Attack kind, value and flag mean something to the client only.
class NPCAttackMeleeAction final : public INPCAction {
 public:
  uint16_t getType() const override;
  void onFinished(NPC&, bool) override {}
  void serialize(PacketNPCActions& packet) const override;
  int32_t attackKind = 0;
  int32_t targetId = 0;
  uint8_t attackValue = 0;
  uint8_t flag = 0;
};

class NPCAttackRangedAction final : public INPCAction {
 public:
  uint16_t getType() const override;
  void onFinished(NPC&, bool) override {}
  void serialize(PacketNPCActions& packet) const override;
  int32_t targetId = 0;
  uint8_t flag = 0;
};

class NPCSpellCastAction final : public INPCAction {
 public:
  uint16_t getType() const override;
  void onFinished(NPC&, bool) override {}
  void serialize(PacketNPCActions& packet) const override;
  int32_t targetId = 0;
  uint8_t flag = 0;
};

class NPCUseMobAction final : public INPCAction {
 public:
  uint16_t getType() const override;
  void onFinished(NPC& npc, bool success) override;
  void serialize(PacketNPCActions& packet) const override;
  std::string mobName;
  uint8_t state = 255;
};
