/*
 * Declares the WorldEvents implementation that turns world callbacks into script events, and its
 * store of prepared player arguments. held_ keeps at most one entry per player id.
 * holdPlayerEvents fills an entry, onPlayerJoin reads it, and onPlayerDisconnect,
 * releasePlayerEvents and releaseAllPlayerEvents remove it.
 */
#pragma once
// The game world's events raised as script events; installed by the script
// host while its VM is open.
#include <unordered_map>

#include "script/script_args.h"
#include "world/world_events.h"

class ScriptWorldEvents : public WorldEvents {
public:
  // Builds the join and leave argument lists for id ahead of its join; holding the same id again
  // replaces the first hold.
  void holdPlayerEvents(int32_t id) override;
  // Drops the player's hold without raising anything.
  void releasePlayerEvents(int32_t id) noexcept override;
  // Lets go of every hold: their values go before the VM does.
  void releaseAllPlayerEvents() noexcept;

  // Each callback returns what its raise returns. The ones built on ground items, damage or
  // packets return false at once when no manager is active for their event.
  bool onPlayerChangeFocus(int32_t id, int32_t oldFocus, int32_t newFocus) override;
  bool onPlayerChangeColor(int32_t id, uint8_t r, uint8_t g, uint8_t b) override;
  bool onPlayerChangeHealth(int32_t id, int32_t oldValue, int32_t newValue) override;
  bool onPlayerChangeMaxHealth(int32_t id, int32_t oldValue, int32_t newValue) override;
  bool onPlayerChangeMana(int32_t id, int32_t oldValue, int32_t newValue) override;
  bool onPlayerChangeMaxMana(int32_t id, int32_t oldValue, int32_t newValue) override;
  bool onPlayerChangeWeaponMode(int32_t id, int32_t oldMode, int32_t newMode) override;
  bool onPlayerDead(int32_t id, int32_t killerId) override;
  bool onPlayerRespawn(int32_t id) override;
  bool onPlayerEquipArmor(int32_t id, const jvx::DaedalusItem* item) override;
  bool onPlayerEquipMeleeWeapon(int32_t id, const jvx::DaedalusItem* item) override;
  bool onPlayerEquipRangedWeapon(int32_t id, const jvx::DaedalusItem* item) override;
  bool onPlayerEquipShield(int32_t id, const jvx::DaedalusItem* item) override;
  bool onPlayerEquipHelmet(int32_t id, const jvx::DaedalusItem* item) override;
  bool onPlayerEquipAmulet(int32_t id, const jvx::DaedalusItem* item) override;
  bool onPlayerEquipRing(int32_t id, int32_t hand, const jvx::DaedalusItem* item) override;
  bool onPlayerEquipBelt(int32_t id, const jvx::DaedalusItem* item) override;
  bool onPlayerEquipSpell(int32_t id, int32_t spellSlot, const jvx::DaedalusItem* item) override;
  bool onPlayerEquipHandItem(int32_t id, int32_t hand, const jvx::DaedalusItem* item) override;
  bool onPlayerSpellSetup(int32_t id, const jvx::DaedalusItem* item) override;
  bool onPlayerToggleFaceAni(int32_t id, const char* name, bool on) override;
  // Uses the held list if there is one and leaves the hold in place; onPlayerDisconnect removes it
  // before raising.
  bool onPlayerJoin(int32_t id) override;
  bool onPlayerDisconnect(int32_t id, int32_t reason) override;
  bool onPlayerUseCheat(int32_t id, int32_t type) override;
  bool onNpcActionSent(int32_t npcId, int32_t type, int32_t actionId) override;
  bool onNpcActionFinished(int32_t npcId, int32_t type, int32_t actionId, bool success) override;
  bool onNpcChangeHostPlayer(int32_t npcId, int32_t newHostId, int32_t oldHostId) override;
  bool onPlayerSpawnForPlayer(int32_t viewerId, int32_t id) override;
  bool onPlayerUnspawnForPlayer(int32_t viewerId, int32_t id) override;
  bool onPlayerMessage(int32_t id, const std::string& text) override;
  bool onPlayerCommand(int32_t id, const std::string& command, const std::string& parameters) override;
  bool onPlayerDropItem(int32_t id, const std::shared_ptr<CItemGround>& item) override;
  bool onPlayerTakeItem(int32_t id, const std::shared_ptr<CItemGround>& item) override;
  bool onPlayerShoot(int32_t id, const jvx::DaedalusItem* munition) override;
  bool onPlayerChangeWorld(int32_t id, const std::string& world, const std::string& secondName) override;
  bool onPlayerEnterWorld(int32_t id, const std::string& world) override;
  bool onPlayerSpellCast(int32_t id, const jvx::DaedalusItem* spell, uint32_t castValue) override;
  bool onPlayerMobInteract(int32_t id, int32_t fromState, int32_t toState) override;
  bool onPlayerTeleport(int32_t id, const std::string& target) override;
  bool onPlayerDamage(int32_t targetId, int32_t attackerId, DamageDescription& damage) override;
  // When a manager is active, the packet is moved into the script's Packet object; otherwise the
  // caller keeps it.
  bool onPacket(int32_t id, std::unique_ptr<NetStream>& packet) override;

private:
  // The arguments of a player's onPlayerJoin and of its onPlayerDisconnect
  // (the reason pushed at the leave, into the list's first room).
  struct HeldPlayerEvents {
    // The root table and the player id.
    ScriptArgs join;
    // The root table and the player id; the reason is added at the disconnect.
    ScriptArgs leave;
  };
  // Keyed by player id.
  std::unordered_map<int32_t, HeldPlayerEvents> held_;
};
