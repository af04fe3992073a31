#pragma once
// The base of every character the server holds: a connected player
// (RemotePlayer) or a server-side NPC (RemoteNPC). It keeps the character's
// whole game state and one virtual setter per changeable property. Setters
// only store and raise script events; packets go out through the builders
// below (and the facades, sync objects and streamer that call them).
// Main thread only.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/color.h"
#include "foundation/vector.h"
#include "netkit/system_address.h"
#include "network/packets/character_packets.h"
#include "world/character_id_set.h"
#include "world/daedalus_records.h"

#include "world/npc_action.h"

class RemotePlayer;
namespace jvx {
class INPC;
}

// Talent indexes; 1 to 4 are the weapon skills.
enum Talent : int32_t {
  TALENT_1H = 1,
  TALENT_2H = 2,
  TALENT_BOW = 3,
  TALENT_CROSSBOW = 4,
  TALENT_MAGE = 7,
  TALENT_MAX = 22,
};

// Defaults, not limits.
struct CharacterAttributes {
  int32_t strength = 10;
  int32_t dexterity = 10;
  int32_t health = 40;
  int32_t maxHealth = 40;
  int32_t mana = 10;
  int32_t maxMana = 10;
  int32_t magicLevel = 0;
  std::array<int32_t, TALENT_MAX> talents{};

  // From an instance: its values, every talent 0 but the weapon skills.
  void takeFrom(const jvx::DaedalusNPC& instance);
};

// Health after a hit of `damage` (negative damage heals), computed in 64
// bits and kept within [0, INT32_MAX].
int32_t healthAfterDamage(int32_t health, int64_t damage);

// What a character is: a connected player or a server-side NPC.
enum class CharacterKind : int32_t { kPlayer = 0, kNpc = 1 };

// Characters are always owned by shared pointers (the manager's). A setter
// that goes on after raising an event holds its own reference meanwhile: a
// handler may destroy the character.
class NPC : public std::enable_shared_from_this<NPC> {
 public:
  static constexpr uint32_t kNotInGrid = 0x800000;  // grid handle index part
  static constexpr int kSlots = 16;                 // equipment slots
  static constexpr int kFirstSpellSlot = 9;
  static constexpr int32_t kDefaultRespawnTime = 10000;

  NPC(int32_t id, jvx::DaedalusNPC* instance);
  NPC(const NPC&) = delete;
  NPC& operator=(const NPC&) = delete;
  virtual ~NPC() = default;

  // ---- kind and views ---------------------------------------------------------
  virtual CharacterKind kind() const = 0;
  // Where the streamer measures from.
  virtual zVEC3 getViewPosition() const = 0;
  // A player's connection; an NPC answers the unassigned address.
  virtual const netkit::SystemAddress& getSystemAddress() const = 0;
  // The players that have this character streamed in.
  virtual CharacterIdSet& getVisibleTo() = 0;
  const CharacterIdSet& getVisibleTo() const { return const_cast<NPC*>(this)->getVisibleTo(); }
  // The characters this player has streamed in (always empty for an NPC).
  virtual const CharacterIdSet& getVisibleList() const = 0;

  // ---- setters ---------------------------------------------------------------
  virtual void setInvisible(bool value);
  virtual void setCollision(bool value);
  virtual void setFocus(int32_t characterId);
  virtual void setRespawnTime(int32_t ms);
  virtual bool setName(const std::string& value);
  virtual void setColor(const zCOLOR& value);
  virtual void setPosition(const zVEC3& value);
  virtual void setAngle(float degrees);
  virtual void setFatness(float value);
  virtual void setVisual(const CharacterVisual& value);
  virtual void setScale(const zVEC3& value);
  virtual bool setInstance(jvx::DaedalusNPC* value);
  virtual void setMana(int32_t value);
  virtual void setMaxMana(int32_t value);
  virtual void setHealth(int32_t value);
  virtual void setMaxHealth(int32_t value);
  virtual void setStrength(int32_t value);
  virtual void setDexterity(int32_t value);
  virtual void setMagicLevel(int32_t value);
  virtual void setSyncState(uint8_t value);
  virtual void setWeaponMode(int32_t value);
  virtual void setWaterLevel(int32_t value);
  // Index 0 to 3 (one-handed, two-handed, bow, crossbow); others ignored.
  virtual void setSkillWeapon(int32_t index, int32_t value);
  // Index 0 to 21; others ignored. Negative values are stored.
  virtual void setTalent(int32_t index, int32_t value);
  virtual void setAni(int32_t value);
  virtual void setWorld(const std::string& value);
  virtual void setVirtualWorld(int32_t value);
  virtual void markSpawned();
  virtual void markUnspawned();
  virtual void respawn() = 0;
  // Slot 0 to 15; others ignored.
  virtual void equip(int32_t slot, jvx::DaedalusItem* item);
  virtual void unequip(int32_t slot);
  virtual bool applyOverlay(uint8_t overlay);
  virtual bool removeOverlay(uint8_t overlay);
  // One face animation per layer, on at most kMaxFaceAniLayers layers: one
  // started on a further layer first stops the one started longest ago.
  static constexpr size_t kMaxFaceAniLayers = 8;
  virtual bool playFaceAni(uint8_t faceAni, int32_t layer);
  virtual bool stopFaceAni(uint8_t faceAni);
  // The automatic respawn test; players and NPCs add their sync tick.
  // `now` is the world's (worldNow()).
  virtual void tick(uint64_t now);
  // Whether tick(now) respawns the character (the only part of a tick that
  // raises events).
  bool respawnDue(uint64_t now) const;
  // The module-facing facade; null for a character kind without one.
  virtual jvx::INPC* getSdkInterface() { return nullptr; }

  bool isDead() const { return attributes.health == 0; }

  // ---- packet builders (main thread; LOW_PRIORITY, channel 0) -----------------
  // kCharacterCreate to everyone (a player: everyone else, then every other
  // character to it).
  void sendCreate() const;
  // kCharacterDestroy to everyone.
  void sendDestroy() const;
  // kCharacterInfo with the name (flag 1) and/or colour (flag 2), RELIABLE.
  void sendInfoChange(uint8_t flags) const;
  // kCharacterUnstream to one player.
  void sendUnstreamTo(const RemotePlayer& player) const;
  // kPlayerSpawn: this player's full state to one player.
  void sendPlayerSpawnTo(const RemotePlayer& player) const;
  // kPlayerState to the players that see this player.
  void sendPlayerState(uint64_t mask, const std::map<uint8_t, bool>& overlayChanges,
                       const std::map<uint8_t, bool>& faceAniChanges) const;
  // kNPCSpawn and the pending actions (kNPCActions) to one player.
  void sendNpcSpawnTo(const RemotePlayer& player) const;
  // The same with the pending actions encoded beforehand (encodeActions):
  // their script code has run already, so nothing here runs any.
  void sendNpcSpawnTo(const RemotePlayer& player, const std::vector<NetStream>& pendingActions) const;
  // The kNPCActions batches of the actions, encoded. Script actions run script
  // code while they are written, which may change anything.
  std::vector<NetStream> encodeActions(const NpcActionList& actions) const;
  // This NPC's pending actions, encoded; none for a player.
  std::vector<NetStream> encodePendingActions() const;
  // kNPCState to the players that see this NPC.
  void sendNpcState(uint32_t mask) const;
  // kNPCActions batches to the players that see this NPC / to one player.
  void sendActions(const NpcActionList& actions) const;
  void sendActionsTo(const RemotePlayer& player, const NpcActionList& actions) const;
  // kItemGroundClear to this player.
  void sendItemGroundClear() const;

  // ---- state (read and written by the facades, sync, streamer, handlers) ------
  // What decides who sees the character (spawned, invisible, world, virtual
  // world, position) changes through its setter, which advances the world's
  // generation: the streamer's passes rely on it.
  uint32_t gridHandle = kNotInGrid;  // owned by the streamer
  int32_t lastAttacker = -1;
  int32_t id;
  jvx::DaedalusNPC* instance;  // not owned
  bool spawned = false;
  bool invisible = false;
  bool collision = true;
  int32_t respawnTime = kDefaultRespawnTime;  // <= 0: no automatic respawn
  uint64_t deathTime = 0;  // worldNow() at the death
  int32_t weaponMode = 0;
  int32_t syncState = 0;
  int32_t waterLevel = 0;
  int32_t focus = -1;
  CharacterAttributes attributes;
  std::string name;
  zCOLOR color{245, 245, 245, 255};
  int32_t virtualWorld = 0;
  std::string world;
  zVEC3 position{0, 0, 0};
  float angle = 0;  // [0, 360)
  float fatness = 1;
  zVEC3 scale{1, 1, 1};
  CharacterVisual visual{"", "", 65535, 65535, 0, 0};
  int32_t animation = -1;
  std::map<int32_t, uint8_t> faceAnis;  // layer -> face animation
  std::vector<uint8_t> overlays;         // no duplicates
  std::array<jvx::DaedalusItem*, kSlots> equipment{};  // not owned

 private:
  uint32_t deaths_ = 0;  // guards against a second death step for one death
  std::vector<int32_t> faceAniStarts_;  // layers of faceAnis, the longest-running first
  void stopOldestFaceAni();
  // The kNPCActions batches, each to the given player or, without one, to the
  // players that see this NPC.
  void sendActionBatches(const NpcActionList& actions, const RemotePlayer* to) const;
  void sendBatches(const std::vector<NetStream>& batches, const RemotePlayer* to) const;
};
