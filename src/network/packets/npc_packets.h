#pragma once
// Server-side NPCs: full state on entering a view (kNPCSpawn), changed fields
// (kNPCState out), queued actions (kNPCActions), host assignment (kNPCHost),
// and from the host the NPCs' movement (kNPCSync) and action progress and state
// (kNPCState in).
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/vector.h"
#include "network/net_stream.h"
#include "network/packets/character_packets.h"
#include "network/packets/packet_table.h"
#include "network/packets/player_state_packets.h"

// Action type ids on the wire; script-defined action classes are
// kFirstScriptAction + their registry index.
enum NpcActionType : uint16_t {
  kNpcClearQueue = 0,
  kNpcApplyOverlay = 1,
  kNpcRemoveOverlay = 2,
  kNpcPlayAni = 3,
  kNpcStopAni = 4,
  kNpcFadeOutAni = 5,
  kNpcPlayFaceAni = 6,
  kNpcStopFaceAni = 7,
  kNpcEquipItem = 8,
  kNpcUnequipItem = 9,
  kNpcWeaponMode = 10,
  kNpcDrawWeapon = 11,
  kNpcRemoveWeapon = 12,
  kNpcUseItem = 13,
  kNpcUseItemToState = 14,
  kNpcReadySpell = 15,
  kNpcUnreadySpell = 16,
  kNpcAttackMelee = 17,
  kNpcAttackRanged = 18,
  kNpcSpellCast = 19,
  kNpcUseMob = 20,
  kNpcFirstScriptAction = 24,
};

// kNPCActions: an NPC id, the id of the first action, then the actions back to
// back (le16 type and body each) up to the end of the packet; no count.
struct PacketNPCActions {
  static constexpr uint8_t id = packets::kNPCActions;
  // Longest body of a script action (its length travels as be16).
  static constexpr uint32_t kMaxScriptBodyBytes = 0xFFFF;

  int32_t npcId = -1;
  int32_t firstActionId = 0;  // the next ones count up from here
  NetStream actions;          // the encoded actions

  // Bits of encoded actions so far.
  uint32_t actionBits() const { return actions.bitsUsed(); }

  void addClearQueue();
  void addApplyOverlay(uint8_t overlayId);
  void addRemoveOverlay(uint8_t overlayId);
  void addPlayAni(int32_t aniId);
  void addStopAni(int32_t aniId);
  void addFadeOutAni(int32_t aniId);
  void addPlayFaceAni(uint8_t faceAniId);
  void addStopFaceAni(uint8_t faceAniId);
  void addEquipItem(int32_t item, uint8_t slotParameter);
  void addUnequipItem(int32_t item);
  void addWeaponMode(uint8_t weaponMode);
  void addDrawWeapon(uint8_t weaponMode);
  void addRemoveWeapon();
  void addUseItem(int32_t item);
  void addUseItemToState(int32_t item, uint8_t targetState);
  void addReadySpell(uint8_t spell, uint32_t value);
  void addUnreadySpell();
  void addAttackMelee(uint8_t attack, int32_t targetId, uint8_t secondParameter, bool flag);
  void addAttackRanged(int32_t targetId, bool flag);
  void addSpellCast(int32_t targetId, bool flag);
  void addUseMob(const std::string& scheme, uint8_t targetState);
  // A script action: type, be16 length in bytes, then the body's bits padded
  // with zero bits to whole bytes. A body longer than kMaxScriptBodyBytes
  // cannot be framed: nothing is written and the result is false.
  bool addScriptAction(uint16_t type, const NetStream& body);

  // One action as decoded from `actions`; each type uses the fields its
  // body has (see the add functions), the others keep their defaults.
  struct Action {
    uint16_t type = 0;
    uint8_t byte = 0;         // overlay, face animation, slot, weapon mode, state, spell, attack
    uint8_t secondByte = 0;   // the melee attack's second parameter
    int32_t id = -1;          // animation id, item instance or target id
    uint32_t value = 0;       // the ready-spell value
    bool flag = false;
    std::string scheme;       // use-mob
    std::vector<uint8_t> body;  // script actions
    bool operator==(const Action&) const = default;
  };
  // Decodes every action up to the end (a few zero padding bits after the
  // last one are allowed). False on an unknown type or a cut action.
  bool decodeActions(std::vector<Action>& out) const;

  bool read(NetStream& s);  // the actions stay encoded in `actions`
  void write(NetStream& s) const;
};

// kNPCSpawn: the layout of kPlayerSpawn with NPC mask bits 12 to 14.
struct PacketNPCSpawn {
  static constexpr uint8_t id = packets::kNPCSpawn;
  enum Bit : uint32_t {
    kReadiedSpell = 1u << 12,  // only in weapon mode 7
    kMob = 1u << 13,           // mob state and scheme
    kCollision = 1u << 14,     // the flag itself, no field
  };
  static constexpr uint32_t slotBit(int slot) { return 1u << (16 + slot); }

  uint32_t mask = kCollision;
  SpawnHead head;
  CharacterAttributesWire attributes;
  uint8_t readiedSpell = 255;
  uint8_t mobState = 255;
  std::string mobScheme;  // 32
  std::array<int32_t, kEquipmentSlots> slots;
  std::vector<uint8_t> overlays;
  std::vector<uint8_t> faceAnis;

  PacketNPCSpawn() { slots.fill(-1); }
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// kNPCState, server to client: the changed fields behind a 24-bit mask.
struct PacketNPCState {
  static constexpr uint8_t id = packets::kNPCState;
  enum Bit : uint32_t {
    kInstance = 1u << 0,
    kStrength = 1u << 1,
    kDexterity = 1u << 2,
    kMagicLevel = 1u << 3,
    kOneHanded = 1u << 4,
    kTwoHanded = 1u << 5,
    kBow = 1u << 6,
    kCrossbow = 1u << 7,
    kHealth = 1u << 8,
    kMaxHealth = 1u << 9,
    kMana = 1u << 10,
    kMaxMana = 1u << 11,
    kScale = 1u << 12,
    kFatness = 1u << 13,
    kVisual = 1u << 14,
    kCollisionChanged = 1u << 15,
    kCollision = 1u << 16,  // the flag itself, no field
  };
  // The 24 bits on the wire. Bits 17 to 23 announce no field; the writer
  // sends them as the caller's mask has them.
  static constexpr uint32_t kMaskBits = 0xFFFFFF;

  int32_t npcId = -1;
  uint32_t mask = 0;  // 24 bits are sent
  uint8_t syncGeneration = 0;
  int32_t instance = -1;
  int32_t health = 0;
  int32_t mana = 0;
  // Maximum health and mana (bits 9, 11), strength to visual (bits 1 to 7
  // and 12 to 14).
  CharacterAttributesWire attributes;

  // The attribute bits of strength to visual, without the maxima.
  static constexpr uint32_t attributeMask(uint32_t mask) {
    return ((mask & 0xFEu) << 1) | ((mask >> 3) & 0xE00u);
  }

  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// A finished action reported by the NPCs' host.
struct NpcFinishedAction {
  int32_t actionId = 0;
  uint8_t success = 0;  // non-zero: succeeded
  bool operator==(const NpcFinishedAction&) const = default;
};

// kNPCState, from the NPCs' host player.
struct PacketNPCStateClient {
  static constexpr uint8_t id = packets::kNPCState;
  struct Entry {
    enum Flag : uint8_t { kWeaponMode = 1, kAnimation = 2, kFinishedActions = 4 };
    int32_t npcId = -1;
    uint8_t flags = 0;
    uint8_t weaponMode = 0;
    int32_t aniId = -1;
    std::vector<NpcFinishedAction> finished;  // at most 255 written
    bool operator==(const Entry&) const = default;
  };
  std::vector<Entry> entries;  // at most 255 written
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

struct PacketNPCHost {
  static constexpr uint8_t id = packets::kNPCHost;
  int32_t npcId = -1;
  bool isHost = false;  // the receiving player now hosts the NPC
  bool read(NetStream& s) { return s.readId32(npcId) && s.readBit(isHost); }
  void write(NetStream& s) const {
    s.writeId32(npcId);
    s.writeBit(isHost);
  }
};

// One NPC's movement in kNPCSync.
struct NpcSyncEntry {
  int32_t npcId = -1;
  uint8_t flags = 0;  // bits 1 and 2: water level
  uint8_t syncGeneration = 0;
  int32_t actionId = 0;  // server form only: the action the network thread holds
  float angle = 0;
  zVEC3 position;
  uint8_t waterLevel() const { return (flags >> 1) & 3; }
};

// kNPCSync, from the host.
struct PacketNPCSyncClient {
  static constexpr uint8_t id = packets::kNPCSync;
  std::vector<NpcSyncEntry> entries;  // at most 255 written; actionId unused
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// kNPCSync, server to client (built per recipient by the network thread).
struct PacketNPCSync {
  static constexpr uint8_t id = packets::kNPCSync;
  std::vector<NpcSyncEntry> entries;  // at most 255 written
  bool read(NetStream& s);
  void write(NetStream& s) const;
};
