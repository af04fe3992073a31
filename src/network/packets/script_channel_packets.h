#pragma once
// kScriptChannel, a channel with a subtype byte: script packets (0),
// client-script reloads (1) and commands to one player's own client (2 to 29).
// Each typed record carries its subtype; writePacket() puts id and subtype in
// front.
#include <cstdint>
#include <string>

#include "foundation/vector.h"
#include "network/net_stream.h"
#include "network/packets/character_packets.h"
#include "network/packets/packet_table.h"

namespace packets {
enum ScriptSubtype : uint8_t {
  kScriptPacket = 0,
  kScriptReload = 1,
  kSetSkillWeapon = 2,
  kSetStrength = 3,
  kSetDexterity = 4,
  kSetTalent = 5,
  kSetWorld = 6,
  kEquipItem = 9,
  kUseItem = 10,
  kUseItemToState = 11,
  kGiveItem = 12,
  kSetInstance = 13,
  kSetFatness = 14,
  kSetScale = 15,
  kSetVisual = 16,
  kSetPosition = 17,
  kSetAngle = 18,
  kPlayAni = 20,
  kPlayFaceAni = 21,
  kSetHealth = 22,
  kSetMaxHealth = 23,
  kSetMana = 24,
  kSetMaxMana = 25,
  kSetMagicLevel = 26,
  kSetWeaponMode = 27,
  kSetCollision = 28,
  kOverlay = 29,
};
}  // namespace packets

// Any kScriptChannel as received: the subtype and the bits after it.
struct PacketScriptChannel {
  static constexpr uint8_t id = packets::kScriptChannel;
  uint8_t subtype = 0;
  NetStream payload;
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// Subtype 0: the bits a script wrote, no length. Sent with
// delivery::scriptPacket(the script's reliability).
struct PacketScriptPayload {
  static constexpr uint8_t id = packets::kScriptChannel;
  static constexpr uint8_t subtype = packets::kScriptPacket;
  NetStream payload;  // from its payloadStart on
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// Subtype 1: a changed client script, to every player.
struct PacketScriptReload {
  static constexpr uint8_t id = packets::kScriptChannel;
  static constexpr uint8_t subtype = packets::kScriptReload;
  static constexpr packets::Delivery delivery = packets::delivery::kScriptReload;
  std::string path;     // no limit
  std::string content;  // no limit
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// Base of the commands to a player's own client (subtypes 2 to 29).
template <uint8_t Subtype>
struct PlayerCommand {
  static constexpr uint8_t id = packets::kScriptChannel;
  static constexpr uint8_t subtype = Subtype;
  static constexpr packets::Delivery delivery = packets::delivery::kPlayerCommand;
};

// One byte.
template <uint8_t Subtype>
struct PlayerByteCommand : PlayerCommand<Subtype> {
  uint8_t value = 0;
  bool read(NetStream& s) { return s.readU8(value); }
  void write(NetStream& s) const { s.writeU8(value); }
};

// One plain 32-bit value.
template <uint8_t Subtype>
struct PlayerLe32Command : PlayerCommand<Subtype> {
  int32_t value = 0;
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// The low 16 bits of a value, big-endian.
template <uint8_t Subtype>
struct PlayerBe16Command : PlayerCommand<Subtype> {
  int32_t value = 0;  // reads back as 0..65535
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// A new health generation and a plain 32-bit value.
template <uint8_t Subtype>
struct PlayerGenerationValueCommand : PlayerCommand<Subtype> {
  uint8_t healthGeneration = 0;
  int32_t value = 0;
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

using PacketScriptSetStrength = PlayerBe16Command<packets::kSetStrength>;
using PacketScriptSetDexterity = PlayerBe16Command<packets::kSetDexterity>;
using PacketScriptSetHealth = PlayerGenerationValueCommand<packets::kSetHealth>;
using PacketScriptSetMaxHealth = PlayerLe32Command<packets::kSetMaxHealth>;
using PacketScriptSetMana = PlayerGenerationValueCommand<packets::kSetMana>;
using PacketScriptSetMaxMana = PlayerLe32Command<packets::kSetMaxMana>;
using PacketScriptSetMagicLevel = PlayerByteCommand<packets::kSetMagicLevel>;
using PacketScriptSetWeaponMode = PlayerByteCommand<packets::kSetWeaponMode>;

// 2: skill 0 to 3 (one-handed, two-handed, bow, crossbow).
struct PacketScriptSetSkillWeapon : PlayerCommand<packets::kSetSkillWeapon> {
  uint8_t skill = 0;
  uint8_t value = 0;
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// 5: talent 0 to 21.
struct PacketScriptSetTalent : PlayerCommand<packets::kSetTalent> {
  uint8_t talent = 0;
  int32_t value = 0;
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// 6: the second name is sent only when it is not empty.
struct PacketScriptSetWorld : PlayerCommand<packets::kSetWorld> {
  std::string world;       // 32
  std::string secondName;  // 32
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// 9: equip (slot parameter) or unequip (slot parameter 0).
struct PacketScriptEquipItem : PlayerCommand<packets::kEquipItem> {
  int32_t item = -1;
  uint8_t slotParameter = 0;
  uint32_t itemContext = 0;
  bool equip = false;
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// 10.
struct PacketScriptUseItem : PlayerCommand<packets::kUseItem> {
  int32_t item = -1;
  uint32_t itemContext = 0;
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// 11.
struct PacketScriptUseItemToState : PlayerCommand<packets::kUseItemToState> {
  int32_t item = -1;
  uint8_t targetState = 0;
  uint32_t itemContext = 0;
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// 12: give (0) or remove (1) an amount of an item.
struct PacketScriptGiveItem : PlayerCommand<packets::kGiveItem> {
  enum Operation : uint8_t { kGive = 0, kRemove = 1 };
  uint8_t operation = kGive;
  int32_t item = -1;
  int32_t amount = 0;
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// 13: a Daedalus NPC instance name.
struct PacketScriptSetInstance : PlayerCommand<packets::kSetInstance> {
  std::string instance;  // 32
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// 14.
struct PacketScriptSetFatness : PlayerCommand<packets::kSetFatness> {
  float fatness = 1;
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// 15.
struct PacketScriptSetScale : PlayerCommand<packets::kSetScale> {
  zVEC3 scale{1, 1, 1};
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// 16.
struct PacketScriptSetVisual : PlayerCommand<packets::kSetVisual> {
  CharacterVisual visual;
  bool read(NetStream& s) { return readCharacterVisual(s, visual); }
  void write(NetStream& s) const { writeCharacterVisual(s, visual); }
};

// 17: the player's advanced sync generation and its new position.
struct PacketScriptSetPosition : PlayerCommand<packets::kSetPosition> {
  uint8_t syncGeneration = 0;
  zVEC3 position;
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// 18.
struct PacketScriptSetAngle : PlayerCommand<packets::kSetAngle> {
  float angle = 0;
  bool read(NetStream& s) { return s.readAngle(angle); }
  void write(NetStream& s) const { s.writeAngle(angle); }
};

// 20: play (0), stop (1) or fade out (2) an animation.
struct PacketScriptPlayAni : PlayerCommand<packets::kPlayAni> {
  enum Operation : uint8_t { kPlay = 0, kStop = 1, kFadeOut = 2 };
  uint8_t operation = kPlay;
  int32_t aniId = -1;
  bool read(NetStream& s) { return s.readU8(operation) && s.readAni16(aniId); }
  void write(NetStream& s) const {
    s.writeU8(operation);
    s.writeAni16(aniId);
  }
};

// 21: play (0, with the name) or stop (1, no name) a face animation.
struct PacketScriptPlayFaceAni : PlayerCommand<packets::kPlayFaceAni> {
  enum Operation : uint8_t { kPlay = 0, kStop = 1 };
  uint8_t operation = kPlay;
  std::string name;  // 32, only for play
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// 28.
struct PacketScriptSetCollision : PlayerCommand<packets::kSetCollision> {
  bool collision = false;
  bool read(NetStream& s) { return s.readBit(collision); }
  void write(NetStream& s) const { s.writeBit(collision); }
};

// 29: apply (1) or remove (0) an overlay.
struct PacketScriptOverlay : PlayerCommand<packets::kOverlay> {
  bool apply = false;
  uint8_t overlayId = 0;
  bool read(NetStream& s) { return s.readBit(apply) && s.readU8(overlayId); }
  void write(NetStream& s) const {
    s.writeBit(apply);
    s.writeU8(overlayId);
  }
};

template <uint8_t Subtype>
bool PlayerLe32Command<Subtype>::read(NetStream& s) {
  uint32_t u;
  if (!s.readLe32(u)) return false;
  value = static_cast<int32_t>(u);
  return true;
}

template <uint8_t Subtype>
void PlayerLe32Command<Subtype>::write(NetStream& s) const {
  s.writeLe32(static_cast<uint32_t>(value));
}

template <uint8_t Subtype>
bool PlayerBe16Command<Subtype>::read(NetStream& s) {
  uint16_t u;
  if (!s.readBe16(u)) return false;
  value = u;
  return true;
}

template <uint8_t Subtype>
void PlayerBe16Command<Subtype>::write(NetStream& s) const {
  s.writeBe16(static_cast<uint16_t>(static_cast<uint32_t>(value) & 0xFFFF));
}

template <uint8_t Subtype>
bool PlayerGenerationValueCommand<Subtype>::read(NetStream& s) {
  uint32_t u;
  if (!s.readU8(healthGeneration) || !s.readLe32(u)) return false;
  value = static_cast<int32_t>(u);
  return true;
}

template <uint8_t Subtype>
void PlayerGenerationValueCommand<Subtype>::write(NetStream& s) const {
  s.writeU8(healthGeneration);
  s.writeLe32(static_cast<uint32_t>(value));
}
