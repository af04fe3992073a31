#pragma once
// A player's full state when it enters another player's view (kPlayerSpawn),
// its changes afterwards (kPlayerState) and its respawn (kPlayerRespawn). The
// NPC spawn (kNPCSpawn) shares the head and the attribute fields of
// kPlayerSpawn.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/vector.h"
#include "network/net_stream.h"
#include "network/packets/character_packets.h"
#include "network/packets/packet_table.h"

// The fields every spawn packet starts with, after its mask.
struct SpawnHead {
  uint8_t syncGeneration = 0;
  int32_t characterId = -1;
  int32_t instance = -1;  // Daedalus NPC instance
  int32_t health = 0;
  int32_t mana = 0;
  zVEC3 position;
  float angle = 0;
  uint8_t weaponMode = 0;
  int32_t aniId = -1;  // current animation

  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// Attributes, skills, scale, fatness and visual, in the order and with the mask
// bits 0 to 11 of the spawn packets (kPlayerSpawn and kNPCSpawn). The state
// packets (kPlayerState, kNPCState) announce them with other bits and map their
// masks onto these.
struct CharacterAttributesWire {
  enum Bit : uint32_t {
    kMaxHealth = 1u << 0,
    kMaxMana = 1u << 1,
    kStrength = 1u << 2,
    kDexterity = 1u << 3,
    kMagicLevel = 1u << 4,
    kOneHanded = 1u << 5,
    kTwoHanded = 1u << 6,
    kBow = 1u << 7,
    kCrossbow = 1u << 8,
    kScale = 1u << 9,
    kFatness = 1u << 10,
    kVisual = 1u << 11,
  };
  int32_t maxHealth = 0;
  int32_t maxMana = 0;
  int32_t strength = 0;
  int32_t dexterity = 0;
  uint8_t magicLevel = 0;
  std::array<uint8_t, 4> skills{};  // one-handed, two-handed, bow, crossbow
  zVEC3 scale{1, 1, 1};
  float fatness = 1;
  CharacterVisual visual;

  bool read(NetStream& s, uint32_t mask);
  void write(NetStream& s, uint32_t mask) const;
};

// Equipment slots are mask bits base + 0 to base + 15.
inline constexpr int kEquipmentSlots = 16;

struct PacketPlayerSpawn {
  static constexpr uint8_t id = packets::kPlayerSpawn;
  enum Bit : uint32_t {
    kSpellItem = 1u << 12,
    kLeftHandItem = 1u << 13,
    kRightHandItem = 1u << 14,
    kCollision = 1u << 15,  // the flag itself, no field
  };
  static constexpr uint32_t slotBit(int slot) { return 1u << (16 + slot); }

  uint32_t mask = kCollision;
  SpawnHead head;
  CharacterAttributesWire attributes;
  int32_t spellItem = -1;
  int32_t leftHandItem = -1;
  int32_t rightHandItem = -1;
  std::array<int32_t, kEquipmentSlots> slots;  // items of the slots in the mask
  std::vector<uint8_t> overlays;  // in the order they were applied; at most 255 written
  std::vector<uint8_t> faceAnis;  // ascending ids; at most 255 written

  PacketPlayerSpawn() { slots.fill(-1); }
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// One entry of a change list: an id and whether it was switched on.
struct StateChange {
  uint8_t id = 0;
  bool on = false;
  bool operator==(const StateChange&) const = default;
};

// kPlayerState: the fields that changed, behind a 48-bit mask.
struct PacketPlayerState {
  static constexpr uint8_t id = packets::kPlayerState;
  enum Bit : uint64_t {
    kInstance = 1ull << 0,
    kMaxHealth = 1ull << 1,
    kMaxMana = 1ull << 2,
    kStrength = 1ull << 3,
    kDexterity = 1ull << 4,
    kMagicLevel = 1ull << 5,
    kOneHanded = 1ull << 6,
    kTwoHanded = 1ull << 7,
    kBow = 1ull << 8,
    kCrossbow = 1ull << 9,
    kScale = 1ull << 10,
    kFatness = 1ull << 11,
    kVisual = 1ull << 12,
    kOverlayChanges = 1ull << 13,  // no field: the list is not empty
    kFaceAniChanges = 1ull << 14,  // no field: the list is not empty
    kCollisionChanged = 1ull << 15,
    kSpellItem = 1ull << 16,
    kLeftHandItem = 1ull << 17,
    kRightHandItem = 1ull << 18,
    kCollision = 1ull << 19,  // the flag itself, no field
  };
  static constexpr uint64_t slotBit(int slot) { return 1ull << (32 + slot); }
  // The 48 bits on the wire. Bits 20 to 31 announce no field; the writer
  // sends them as the caller's mask has them.
  static constexpr uint64_t kMaskBits = (1ull << 48) - 1;
  // Bits 1 to 12 are the attribute bits 0 to 11 moved up by one.
  static constexpr uint32_t attributeMask(uint64_t mask) { return static_cast<uint32_t>(mask >> 1) & 0xFFFu; }

  int32_t characterId = -1;
  uint64_t mask = 0;  // 48 bits are sent
  uint8_t syncGeneration = 0;
  int32_t instance = -1;
  CharacterAttributesWire attributes;  // bits 1 to 12
  int32_t spellItem = -1;  // -1: none
  int32_t leftHandItem = -1;
  int32_t rightHandItem = -1;
  std::array<int32_t, kEquipmentSlots> slots;  // -1: the slot was emptied
  // Always written, also when empty; at most 255 entries each.
  std::vector<StateChange> overlayChanges;
  std::vector<StateChange> faceAniChanges;

  PacketPlayerState() { slots.fill(-1); }
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// kPlayerRespawn: to the respawned player's own connection.
struct PacketPlayerRespawn {
  static constexpr uint8_t id = packets::kPlayerRespawn;
  uint8_t syncGeneration = 0;
  bool read(NetStream& s) { return s.readU8(syncGeneration); }
  void write(NetStream& s) const { s.writeU8(syncGeneration); }
};

namespace wire {
// A list of bytes behind a one-byte count (at most 255 written).
bool readByteList(NetStream& s, std::vector<uint8_t>& list);
void writeByteList(NetStream& s, const std::vector<uint8_t>& list);
// The slot items of mask bits base .. base + 15, ascending.
bool readSlots(NetStream& s, uint64_t mask, int base, std::array<int32_t, kEquipmentSlots>& slots);
void writeSlots(NetStream& s, uint64_t mask, int base, const std::array<int32_t, kEquipmentSlots>& slots);
}  // namespace wire
