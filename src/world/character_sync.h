#pragma once
// The synchronisation object every character carries: its sync generation
// (known to the network thread as the character's sync context), the marks
// of what changed since the last state packet, and the spawn and unspawn
// commands to the network thread. The periodic state passes build on this.
#include <cstdint>
#include <map>
#include <string>

#include "foundation/color.h"

class NPC;

class NPCSync {
 public:
  explicit NPCSync(NPC& owner) : owner_(&owner) {}
  NPCSync(const NPCSync&) = delete;
  NPCSync& operator=(const NPCSync&) = delete;
  virtual ~NPCSync() = default;

  // Post the spawn / unspawn command of the owner; false when not posted.
  virtual bool spawn();
  virtual bool unspawn();
  // Advances the generation and tells the network thread.
  void nextGeneration();
  void bumpHealthGeneration() { ++healthGeneration; }
  virtual void tick(uint32_t now) {}

  NPC& owner() const { return *owner_; }

  uint8_t infoFlags = 0;  // 1 name, 2 colour changed
  std::string lastName;
  zCOLOR lastColor{0, 0, 0, 255};
  uint32_t lastInfoTime = 0;
  uint8_t generation = 0;
  uint8_t healthGeneration = 0;
  uint8_t visualSet = 0;  // a script set the visual: spawn packets carry it

 protected:
  bool postSlotCommand(bool spawn);

 private:
  NPC* owner_;
};

class PlayerSync : public NPCSync {
 public:
  static constexpr uint64_t kInstanceChanged = 1ull << 0;
  static constexpr uint64_t kRespawned = 1ull << 20;

  using NPCSync::NPCSync;
  bool unspawn() override;
  // After an instance change or respawn: only the instance mark (and a
  // respawn mark already set) stays.
  void resetState();
  void markRespawned() { changeMask |= kRespawned; }

  uint64_t changeMask = 0;  // 48 bits, the bits of the player state packet
  std::map<uint8_t, bool> pendingOverlays;
  std::map<uint8_t, bool> pendingFaceAnis;
  uint32_t lastStateTime = 0;
};

class NPCRemoteSync : public NPCSync {
 public:
  static constexpr uint32_t kInstanceChanged = 1u << 0;
  static constexpr uint32_t kRespawned = 1u << 17;

  using NPCSync::NPCSync;
  bool unspawn() override;
  void resetState();
  void markRespawned() { changeMask |= kRespawned; }

  uint32_t changeMask = 0;  // 24 bits, the bits of the NPC state packet
  uint32_t lastStateTime = 0;
};
