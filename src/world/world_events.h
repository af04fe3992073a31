#pragma once
// The script events that the game world raises. The script host implements
// this interface; until one is installed every raiser behaves as if no
// handler were registered (nothing is cancelled). Tests install recorders
// whose handlers may call back into the world, as scripts do.
//
// Every raiser returns true when a handler cancelled the event. Character
// setters ignore the result; only the streamer's spawn acts on it.
#include <cstdint>
#include <memory>
#include <string>

namespace jvx {
struct DaedalusItem;
}
class CItemGround;
class NetStream;
struct DamageDescription;

class WorldEvents {
 public:
  virtual ~WorldEvents() = default;

  // Character changes (players and NPCs alike, with the character's id).
  virtual bool onPlayerChangeFocus(int32_t id, int32_t oldFocus, int32_t newFocus) { return false; }
  virtual bool onPlayerChangeColor(int32_t id, uint8_t r, uint8_t g, uint8_t b) { return false; }
  virtual bool onPlayerChangeHealth(int32_t id, int32_t oldValue, int32_t newValue) { return false; }
  virtual bool onPlayerChangeMaxHealth(int32_t id, int32_t oldValue, int32_t newValue) { return false; }
  virtual bool onPlayerChangeMana(int32_t id, int32_t oldValue, int32_t newValue) { return false; }
  virtual bool onPlayerChangeMaxMana(int32_t id, int32_t oldValue, int32_t newValue) { return false; }
  virtual bool onPlayerChangeWeaponMode(int32_t id, int32_t oldMode, int32_t newMode) { return false; }
  virtual bool onPlayerDead(int32_t id, int32_t killerId) { return false; }
  virtual bool onPlayerRespawn(int32_t id) { return false; }

  // Equipment; `item` is the new record or null.
  virtual bool onPlayerEquipArmor(int32_t id, const jvx::DaedalusItem* item) { return false; }
  virtual bool onPlayerEquipMeleeWeapon(int32_t id, const jvx::DaedalusItem* item) { return false; }
  virtual bool onPlayerEquipRangedWeapon(int32_t id, const jvx::DaedalusItem* item) { return false; }
  virtual bool onPlayerEquipShield(int32_t id, const jvx::DaedalusItem* item) { return false; }
  virtual bool onPlayerEquipHelmet(int32_t id, const jvx::DaedalusItem* item) { return false; }
  virtual bool onPlayerEquipAmulet(int32_t id, const jvx::DaedalusItem* item) { return false; }
  virtual bool onPlayerEquipRing(int32_t id, int32_t hand, const jvx::DaedalusItem* item) { return false; }
  virtual bool onPlayerEquipBelt(int32_t id, const jvx::DaedalusItem* item) { return false; }
  virtual bool onPlayerEquipSpell(int32_t id, int32_t spellSlot, const jvx::DaedalusItem* item) { return false; }
  virtual bool onPlayerEquipHandItem(int32_t id, int32_t hand, const jvx::DaedalusItem* item) { return false; }
  virtual bool onPlayerSpellSetup(int32_t id, const jvx::DaedalusItem* item) { return false; }

  // `name` is null when the face-animation registry has no such id.
  virtual bool onPlayerToggleFaceAni(int32_t id, const char* name, bool on) { return false; }

  // A player's join and leave are heard by the game mode whatever memory is
  // left then: holdPlayerEvents, while the join can still be undone, takes
  // what raising onPlayerJoin and onPlayerDisconnect for the player needs
  // (throws when memory is short, holding nothing), and those raises then
  // need none. The leave's raise lets go of the hold; a join undone after it
  // lets go with releasePlayerEvents.
  virtual void holdPlayerEvents(int32_t id) {}
  virtual void releasePlayerEvents(int32_t id) noexcept {}

  // Connections: a player joined, left (0 disconnected, 1 lost connection,
  // 2 crashed), or was caught cheating (0 speed hack).
  virtual bool onPlayerJoin(int32_t id) { return false; }
  virtual bool onPlayerDisconnect(int32_t id, int32_t reason) { return false; }
  virtual bool onPlayerUseCheat(int32_t id, int32_t type) { return false; }

  // NPC actions: sent to the NPC's viewers, or finished by its host (success
  // false when the NPC died or was unspawned first).
  virtual bool onNpcActionSent(int32_t npcId, int32_t type, int32_t actionId) { return false; }
  virtual bool onNpcActionFinished(int32_t npcId, int32_t type, int32_t actionId, bool success) { return false; }
  // An NPC's host changed (ids of the new and the old host, -1 for none).
  virtual bool onNpcChangeHostPlayer(int32_t npcId, int32_t newHostId, int32_t oldHostId) { return false; }

  // The streamer: a viewer starts or stops seeing a character. A cancelled
  // spawn keeps the character out of the viewer's view.
  virtual bool onPlayerSpawnForPlayer(int32_t viewerId, int32_t id) { return false; }
  virtual bool onPlayerUnspawnForPlayer(int32_t viewerId, int32_t id) { return false; }

  // What a playing client reports. `damage` is the hit handler's record: a
  // handler may change it, and must not keep it past the call.
  virtual bool onPlayerDamage(int32_t targetId, int32_t attackerId, DamageDescription& damage) { return false; }
  virtual bool onPlayerMessage(int32_t id, const std::string& text) { return false; }
  virtual bool onPlayerCommand(int32_t id, const std::string& command, const std::string& parameters) {
    return false;
  }
  virtual bool onPlayerDropItem(int32_t id, const std::shared_ptr<CItemGround>& item) { return false; }
  virtual bool onPlayerTakeItem(int32_t id, const std::shared_ptr<CItemGround>& item) { return false; }
  virtual bool onPlayerShoot(int32_t id, const jvx::DaedalusItem* munition) { return false; }
  virtual bool onPlayerChangeWorld(int32_t id, const std::string& world, const std::string& secondName) {
    return false;
  }
  virtual bool onPlayerEnterWorld(int32_t id, const std::string& world) { return false; }
  virtual bool onPlayerSpellCast(int32_t id, const jvx::DaedalusItem* spell, uint32_t castValue) { return false; }
  virtual bool onPlayerMobInteract(int32_t id, int32_t fromState, int32_t toState) { return false; }
  virtual bool onPlayerTeleport(int32_t id, const std::string& target) { return false; }
  // A client script's packet: the stream starts with its header
  // (kScriptChannel, kScriptPacket) and is positioned at the payload. An active
  // event takes the stream over; otherwise it is released when the call
  // returns.
  virtual bool onPacket(int32_t id, std::unique_ptr<NetStream>& packet) { return false; }
};

// The process-wide raisers. Never null: without a script host it is an
// instance of the base class above.
WorldEvents& worldEvents();
// Installs `events` (not owned); nullptr restores the default.
void setWorldEvents(WorldEvents* events);
