#pragma once
// Characters (players and NPCs alike): announce, remove, stream out, force
// position or rotation, change name or colour, hits, and the streamer's
// position list. Also the two value records other packets embed.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/character_visual.h"
#include "foundation/vector.h"
#include "network/net_stream.h"
#include "network/packets/packet_table.h"

// Embedded in kPlayerSpawn, kPlayerState, kNPCSpawn, kNPCState and the
// kSetVisual command.
bool readCharacterVisual(NetStream& s, CharacterVisual& visual);
void writeCharacterVisual(NetStream& s, const CharacterVisual& visual);

// The wire form of a hit's damage description (embedded in kCharacterHit). The
// item's instance name that the full description holds for scripts is not sent.
struct DamageDescriptionWire {
  uint8_t flags = 0;  // DAMAGE_ bits
  int32_t damage = 0;
  uint16_t distance = 0;
  int32_t itemInstance = -1;
  uint8_t spellId = 0;
  uint8_t spellLevel = 0;
  std::string node;  // 32

  bool read(NetStream& s);
  void write(NetStream& s) const;
  bool operator==(const DamageDescriptionWire&) const = default;
};

struct PacketCharacterCreate {
  static constexpr uint8_t id = packets::kCharacterCreate;
  struct Entry {
    int32_t characterId = -1;
    std::string name;  // 33
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Entry&) const = default;
  };
  std::vector<Entry> entries;  // at most 255 are written

  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// kCharacterDestroy and kCharacterUnstream: one character id.
template <uint8_t Id>
struct CharacterIdPacket {
  static constexpr uint8_t id = Id;
  int32_t characterId = -1;
  bool read(NetStream& s) { return s.readId32(characterId); }
  void write(NetStream& s) const { s.writeId32(characterId); }
};
using PacketCharacterDestroy = CharacterIdPacket<packets::kCharacterDestroy>;
using PacketCharacterUnstream = CharacterIdPacket<packets::kCharacterUnstream>;

// kCharacterPosition: a position forced by the server, with the advanced sync
// generation.
struct PacketCharacterPosition {
  static constexpr uint8_t id = packets::kCharacterPosition;
  int32_t characterId = -1;
  uint8_t syncGeneration = 0;
  zVEC3 position;
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// kCharacterInfo: changed name (flag 1) and/or colour (flag 2).
struct PacketCharacterInfo {
  static constexpr uint8_t id = packets::kCharacterInfo;
  static constexpr uint8_t kName = 1;
  static constexpr uint8_t kColor = 2;
  int32_t characterId = -1;
  uint8_t flags = 0;
  std::string name;  // 32, with kName
  uint8_t r = 0, g = 0, b = 0;  // with kColor
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// kCharacterRotation: a rotation forced by the server.
struct PacketCharacterRotation {
  static constexpr uint8_t id = packets::kCharacterRotation;
  int32_t characterId = -1;
  uint8_t syncGeneration = 0;
  float angle = 0;
  bool flag = false;  // given with the angle by the script call
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

struct PacketPlayerHit {
  static constexpr uint8_t id = packets::kPlayerHit;
  int32_t attackerId = -1;
  int32_t targetId = -1;
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// kCharacterHit, client to server.
struct PacketCharacterHitClient {
  static constexpr uint8_t id = packets::kCharacterHit;
  int32_t attackerId = -1;  // -1: the sending player
  int32_t targetId = -1;
  DamageDescriptionWire damage;
  uint32_t attackContext = 0;
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// kCharacterHit, server to the hit player's connection.
struct PacketCharacterHit {
  static constexpr uint8_t id = packets::kCharacterHit;
  int32_t attackerId = -1;
  DamageDescriptionWire damage;
  bool attackerIsPlayer = false;
  bool targetDead = false;
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// kStreamerInfo: the streamer's periodic position list (at most 16 entries by
// its builder; at most 255 are written).
struct PacketStreamerInfo {
  static constexpr uint8_t id = packets::kStreamerInfo;
  struct Entry {
    int32_t characterId = -1;
    zVEC3 position;
    float angle = 0;
  };
  std::vector<Entry> entries;
  bool read(NetStream& s);
  void write(NetStream& s) const;
};
