#pragma once
// The synchronisation object every character carries: its sync generation
// (known to the network thread as the character's sync context), the marks
// of what changed since the last state packet with the values that packet
// told, the spawn and unspawn commands to the network thread, and the event
// packets sent at once (forced position, rotation, hit, cast, mob, teleport).
// Each character's tick runs its sync object's pass: name and colour at most
// every 500 ms, a player's state every 200 ms, an NPC's state and queued
// actions every 250 ms; only what differs from the last packet is sent.
#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "foundation/color.h"
#include "foundation/vector.h"
#include "network/packets/character_packets.h"
#include "platform/clock.h"
#include "world/npc.h"

class NPC;
class RemoteNPC;
class RemotePlayer;
namespace jvx {
struct DaedalusItem;
}

// "At least `period` ms since the last time" (worldNow() times), true
// before the first time as well.
class SyncPacer {
 public:
  bool due(uint64_t now, uint32_t period) const { return !started_ || platform::msSince(last_, now) >= period; }
  void mark(uint64_t now) {
    started_ = true;
    last_ = now;
  }

 private:
  uint64_t last_ = 0;
  bool started_ = false;
};

// The values the last state packet told about a character (the weapon
// skills are its talents 1 to 4).
struct SyncSnapshot {
  CharacterAttributes attributes;
  float fatness = 1;
  zVEC3 scale{1, 1, 1};
  bool collision = true;
  CharacterVisual visual{"", "", 0xffff, 0xffff, 0, 0};

  void takeFrom(const NPC& character);
  int32_t skillWeapon(int32_t index) const { return attributes.talents[1 + index]; }
};

class NPCSync {
 public:
  static constexpr uint32_t kInfoIntervalMs = 500;
  static constexpr uint8_t kInfoName = 1;
  static constexpr uint8_t kInfoColor = 2;

  explicit NPCSync(NPC& owner) : owner_(&owner) {}
  NPCSync(const NPCSync&) = delete;
  NPCSync& operator=(const NPCSync&) = delete;
  virtual ~NPCSync() = default;

  // Post the spawn / unspawn command of the owner; false when not posted.
  virtual bool spawn();
  virtual bool unspawn();
  // Each marks its change, or unmarks it when the value is back to the one
  // last sent.
  void nameChanged(const std::string& name);
  void colorChanged(const zCOLOR& color);
  // Advances the generation and tells the network thread.
  void nextGeneration();
  void bumpHealthGeneration() { ++healthGeneration; }
  virtual void tick(uint64_t now) {}

  NPC& owner() const { return *owner_; }

  uint8_t infoFlags = 0;  // 1 name, 2 colour changed
  std::string lastName;
  zCOLOR lastColor{0, 0, 0, 255};
  uint8_t generation = 0;
  uint8_t healthGeneration = 0;
  uint8_t visualSet = 0;  // a script set the visual: spawn packets carry it

 protected:
  bool postSlotCommand(bool spawn);
  // The first step of every tick: a pending name or colour change
  // (kCharacterInfo).
  void infoStep(uint64_t now);
  // kCharacterPosition with the advanced generation to the owner's viewers.
  void sendForcedPosition(const zVEC3& position);

 private:
  NPC* owner_;
  SyncPacer infoPacer_;
};

class PlayerSync : public NPCSync {
 public:
  static constexpr uint32_t kStateIntervalMs = 200;
  enum Bit : int {
    kInstanceBit = 0,
    kMaxHealthBit = 1,
    kMaxManaBit = 2,
    kStrengthBit = 3,
    kDexterityBit = 4,
    kMagicLevelBit = 5,
    kSkillWeaponBit = 6,  // 6..9
    kScaleBit = 10,
    kFatnessBit = 11,
    kVisualBit = 12,
    kOverlaysBit = 13,
    kFaceAnisBit = 14,
    kCollisionSetBit = 15,
    kSpellSetupBit = 16,
    kHandItemBit = 17,  // 17, 18
    kCollisionValueBit = 19,
    kRespawnedBit = 20,
    kEquipmentBit = 32,  // 32..47
  };
  static constexpr uint64_t kInstanceChanged = 1ull << kInstanceBit;
  static constexpr uint64_t kRespawned = 1ull << kRespawnedBit;

  explicit PlayerSync(RemotePlayer& owner);

  bool unspawn() override;
  // After an instance change or respawn: only the instance mark (and a
  // respawn mark already set) stays.
  void resetState();
  void markRespawned() { changeMask |= kRespawned; }
  void tick(uint64_t now) override;

  void trackStrength(int32_t value);
  void trackDexterity(int32_t value);
  void trackMagicLevel(int32_t value);
  void trackSkillWeapon(int32_t index, int32_t value);
  void trackMaxHealth(int32_t value);
  void trackMaxMana(int32_t value);
  void trackScale(const zVEC3& value);
  void trackFatness(float value);
  void trackVisual();
  void trackCollision(bool value);
  void trackEquipped(int32_t slot, const jvx::DaedalusItem* item);
  void trackUnequipped(int32_t slot, const jvx::DaedalusItem* old);
  void trackHandItem(int32_t hand, const jvx::DaedalusItem* item);
  void trackSpellSetup(const jvx::DaedalusItem* item);
  void trackOverlay(uint8_t id, bool add);
  void trackFaceAni(uint8_t id, bool on);

  // Event packets.
  void sendPosition(const zVEC3& position);
  void sendHit(const NPC& attacker, const DamageDescriptionWire& damage);
  void sendMagicCast(bool hasPosition, const zVEC3& position);
  void sendUseMob(uint8_t fromState, uint8_t toState);
  void sendTeleport(const std::string& name);

  uint64_t changeMask = 0;  // 48 bits, the bits of the player state packet
  std::map<uint8_t, bool> pendingOverlays;
  std::map<uint8_t, bool> pendingFaceAnis;
  SyncSnapshot lastSent;
  std::array<const jvx::DaedalusItem*, 16> lastEquipment{};
  std::array<const jvx::DaedalusItem*, 2> lastHandItems{};
  const jvx::DaedalusItem* lastSpellSetup = nullptr;

 private:
  RemotePlayer& player() const;
  void mark(int bit, bool on);
  void refreshLastSent();
  void clearPending();
  SyncPacer statePacer_;
};

class NPCRemoteSync : public NPCSync {
 public:
  static constexpr uint32_t kStateIntervalMs = 250;
  enum Bit : int {
    kInstanceBit = 0,
    kStrengthBit = 1,
    kDexterityBit = 2,
    kMagicLevelBit = 3,
    kSkillWeaponBit = 4,  // 4..7
    kHealthBit = 8,
    kMaxHealthBit = 9,
    kManaBit = 10,
    kMaxManaBit = 11,
    kScaleBit = 12,
    kFatnessBit = 13,
    kVisualBit = 14,
    kCollisionSetBit = 15,
    kCollisionValueBit = 16,
    kRespawnedBit = 17,
  };
  static constexpr uint32_t kInstanceChanged = 1u << kInstanceBit;
  static constexpr uint32_t kRespawned = 1u << kRespawnedBit;

  explicit NPCRemoteSync(RemoteNPC& owner);

  bool unspawn() override;
  void resetState();
  void markRespawned() { changeMask |= kRespawned; }
  void tick(uint64_t now) override;
  // onNpcActionFinished(..., false) for every pending, then every waiting
  // action; the queue is left as it is.
  void failAllActions();

  void trackStrength(int32_t value);
  void trackDexterity(int32_t value);
  void trackMagicLevel(int32_t value);
  void trackSkillWeapon(int32_t index, int32_t value);
  // At 0 the NPC's actions fail and its queue is emptied.
  void trackHealth(int32_t value);
  void trackMaxHealth(int32_t value);
  void trackMana(int32_t value);
  void trackMaxMana(int32_t value);
  void trackScale(const zVEC3& value);
  void trackFatness(float value);
  void trackVisual();
  void trackCollision(bool value);

  // Event packets; both advance the generation even when nobody sees the NPC.
  void sendPosition(const zVEC3& position);
  void sendRotation(float angle, bool flag);

  uint32_t changeMask = 0;  // 24 bits, the bits of the NPC state packet
  SyncSnapshot lastSent;

 private:
  RemoteNPC& npc() const;
  void mark(int bit, bool on);
  void refreshLastSent();
  void sendWaitingActions();
  SyncPacer statePacer_;
};
