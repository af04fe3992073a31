#pragma once
// What a player's client reports about its own character and what the
// server passes on to the other clients; plus weapon and spell commands.
#include <array>
#include <cstdint>
#include <string>

#include "foundation/vector.h"
#include "network/net_stream.h"
#include "network/packets/connection_packets.h"
#include "network/packets/packet_table.h"

// The server's copy of a client record: the character's id in front.
template <packets::PacketRecord Client>
struct WithCharacterId {
  static constexpr uint8_t id = Client::id;
  int32_t characterId = -1;
  Client body;
  bool read(NetStream& s) { return s.readId32(characterId) && body.read(s); }
  void write(NetStream& s) const {
    s.writeId32(characterId);
    body.write(s);
  }
};

// The sync body from the sync generation on: items 2 to 13 of kPlayerSync from
// the client, relayed byte for byte in the server's kPlayerSync. Every field is
// whole bytes.
struct PlayerSyncBody {
  enum Flag : uint16_t {
    kDead = 1u << 0,  // the packet ends after the flags
    kOpaquePair4 = 1u << 4,
    kOpaquePair5 = 1u << 5,
    kFocus = 1u << 7,
    kOpaque8 = 1u << 8,
  };
  static constexpr int kWaterLevelShift = 10;

  uint8_t syncGeneration = 0;
  uint16_t flags = 0;
  zVEC3 position;
  float angle = 0;
  uint8_t syncState = 0;
  uint8_t weaponMode = 0;
  int32_t health = 0;
  int32_t mana = 0;
  int32_t focusId = -1;  // with kFocus
  // Opaque values, relayed and not interpreted.
  float opaque8 = 0;                   // q16[-1, 1], with kOpaque8
  std::array<float, 2> opaque4{};      // q16[0, 1], with kOpaquePair4
  std::array<float, 2> opaque5{};      // q16[0, 1], with kOpaquePair5

  bool dead() const { return flags & kDead; }
  uint8_t waterLevel() const { return (flags >> kWaterLevelShift) & 3; }

  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// kPlayerSync, client to server.
struct PacketPlayerSyncClient {
  static constexpr uint8_t id = packets::kPlayerSync;
  // Health and mana apply only when this equals the player's.
  uint8_t healthGeneration = 0;
  PlayerSyncBody body;
  bool read(NetStream& s) { return s.readU8(healthGeneration) && body.read(s); }
  void write(NetStream& s) const {
    s.writeU8(healthGeneration);
    body.write(s);
  }
};

// kPlayerSync, server to client (the network thread builds it from the received
// bytes; the health generation is not relayed).
struct PacketPlayerSync {
  static constexpr uint8_t id = packets::kPlayerSync;
  int32_t senderId = -1;
  uint8_t rateDivisor = 0;
  PlayerSyncBody body;
  bool read(NetStream& s) { return s.readId32(senderId) && s.readU8(rateDivisor) && body.read(s); }
  void write(NetStream& s) const {
    s.writeId32(senderId);
    s.writeU8(rateDivisor);
    body.write(s);
  }
};

struct PacketPlayerCamera {
  static constexpr uint8_t id = packets::kPlayerCamera;
  uint8_t syncGeneration = 0;
  zVEC3 position;
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

struct PacketPlayerEquipment {
  static constexpr uint8_t id = packets::kPlayerEquipment;
  static constexpr uint32_t slotBit(int slot) { return 1u << slot; }
  enum Bit : uint32_t {
    kSpellItem = 1u << 16,
    kLeftHandItem = 1u << 17,
    kRightHandItem = 1u << 18,
  };
  struct Slot {
    int32_t item = -1;  // -1: emptied
    uint32_t context = 0;
    bool operator==(const Slot&) const = default;
  };

  uint32_t mask = 0;
  int32_t furtherId = -1;  // not used by the server
  std::array<Slot, 16> slots{};
  int32_t spellItem = -1;
  int32_t leftHandItem = -1;
  int32_t rightHandItem = -1;
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// kPlayerAniId, both directions; from a client the id is not trusted.
struct PacketPlayerAniId {
  static constexpr uint8_t id = packets::kPlayerAniId;
  int32_t playerId = -1;
  int32_t aniId = -1;
  bool read(NetStream& s) { return s.readId32(playerId) && s.readAni16(aniId); }
  void write(NetStream& s) const {
    s.writeId32(playerId);
    s.writeAni16(aniId);
  }
};

// kPlayerFaceAni, client to server.
struct PacketPlayerFaceAni {
  static constexpr uint8_t id = packets::kPlayerFaceAni;
  uint8_t faceAniId = 0;
  uint32_t parameter = 0;
  bool start = false;
  bool read(NetStream& s) { return s.readU8(faceAniId) && s.readBe32(parameter) && s.readBit(start); }
  void write(NetStream& s) const {
    s.writeU8(faceAniId);
    s.writeBe32(parameter);
    s.writeBit(start);
  }
};

// kPlayerFaceAni, server to client: the sender's id and the client's fields.
using PacketPlayerFaceAniRelay = WithCharacterId<PacketPlayerFaceAni>;

// kPlayerShoot, client to server.
struct PacketPlayerShootClient {
  static constexpr uint8_t id = packets::kPlayerShoot;
  zVEC3 position;
  int32_t munition = -1;
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// kPlayerShoot, server to client.
using PacketPlayerShoot = WithCharacterId<PacketPlayerShootClient>;

struct PacketPlayerChangeWorld {
  static constexpr uint8_t id = packets::kPlayerChangeWorld;
  std::string world;       // 32
  std::string secondName;  // 32
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

using PacketPlayerEnterWorld = packets::EmptyPacket<packets::kPlayerEnterWorld>;

struct PacketPlayerOverlay {
  static constexpr uint8_t id = packets::kPlayerOverlay;
  uint8_t overlayId = 0;
  bool apply = false;
  bool read(NetStream& s) { return s.readU8(overlayId) && s.readBit(apply); }
  void write(NetStream& s) const {
    s.writeU8(overlayId);
    s.writeBit(apply);
  }
};

// kPlayerMagicCast, client to server. The target point has no flag: it is there
// when all three floats could be read.
struct PacketPlayerMagicCastClient {
  static constexpr uint8_t id = packets::kPlayerMagicCast;
  uint32_t castValue = 0;
  bool hasTarget = false;
  zVEC3 target;
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// kPlayerMagicCast, server to client: the caster's id first.
using PacketPlayerMagicCast = WithCharacterId<PacketPlayerMagicCastClient>;

// kPlayerUseMob, client to server.
struct PacketPlayerUseMobClient {
  static constexpr uint8_t id = packets::kPlayerUseMob;
  uint8_t fromState = 0;
  uint8_t toState = 0;
  zVEC3 position;
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// kPlayerUseMob, server to client.
using PacketPlayerUseMob = WithCharacterId<PacketPlayerUseMobClient>;

// kPlayerTeleport, client to server.
struct PacketPlayerTeleportClient {
  static constexpr uint8_t id = packets::kPlayerTeleport;
  uint8_t type = 0;
  std::string target;  // 64
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// kPlayerTeleport, server to client.
using PacketPlayerTeleport = WithCharacterId<PacketPlayerTeleportClient>;

// kPlayerWeapon, to the player's own connection.
struct PacketPlayerWeapon {
  static constexpr uint8_t id = packets::kPlayerWeapon;
  int32_t playerId = -1;
  uint8_t code = 0;
  // Bit 0 clear, the weapon mode in bits 1 to 3.
  static constexpr uint8_t drawCode(uint8_t weaponMode) { return static_cast<uint8_t>((weaponMode & 7) << 1); }
  static constexpr uint8_t kPutAway = 1;
  bool read(NetStream& s) { return s.readId32(playerId) && s.readU8(code); }
  void write(NetStream& s) const {
    s.writeId32(playerId);
    s.writeU8(code);
  }
};

// kPlayerSpell, to the players that have the player streamed in.
struct PacketPlayerSpell {
  static constexpr uint8_t id = packets::kPlayerSpell;
  int32_t playerId = -1;
  uint8_t code = 0;     // bit 0 ready, spell number in bits 1 to 3; 0 unready
  uint32_t value = 0;   // only when ready
  static constexpr uint8_t readyCode(uint8_t spell) { return static_cast<uint8_t>(1 | ((spell & 7) << 1)); }
  static constexpr uint8_t kUnready = 0;
  bool read(NetStream& s) {
    if (!s.readId32(playerId) || !s.readU8(code)) return false;
    return !(code & 1) || s.readBe32(value);
  }
  void write(NetStream& s) const {
    s.writeId32(playerId);
    s.writeU8(code);
    if (code & 1) s.writeBe32(value);
  }
};
