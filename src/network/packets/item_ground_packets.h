#pragma once
// Items lying in a world: announce, update, remove, and the players' take
// and drop requests. Ground-item ids fit le16: the server never holds 65,535
// or more of them.
#include <cstdint>
#include <vector>

#include "foundation/vector.h"
#include "network/net_stream.h"
#include "network/packets/connection_packets.h"
#include "network/packets/packet_table.h"

// kItemGroundCreate: at most 10 entries per packet by its builder; at most 255
// written.
struct PacketItemGroundCreate {
  static constexpr uint8_t id = packets::kItemGroundCreate;
  struct Entry {
    zVEC3 position;
    zVEC3 rotation;
    uint16_t itemId = 0;
    int32_t instance = -1;
    int32_t amount = 0;
    bool physics = false;
  };
  std::vector<Entry> entries;
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

using PacketItemGroundClear = packets::EmptyPacket<packets::kItemGroundClear>;

// kItemGroundDestroy and kItemGroundTake: one ground-item id.
template <uint8_t Id>
struct ItemGroundIdPacket {
  static constexpr uint8_t id = Id;
  uint16_t itemId = 0;
  bool read(NetStream& s) { return s.readLe16(itemId); }
  void write(NetStream& s) const { s.writeLe16(itemId); }
};
using PacketItemGroundDestroy = ItemGroundIdPacket<packets::kItemGroundDestroy>;
using PacketItemGroundTake = ItemGroundIdPacket<packets::kItemGroundTake>;

// kItemGroundUpdate: instance and amount never change and are not sent.
struct PacketItemGroundUpdate {
  static constexpr uint8_t id = packets::kItemGroundUpdate;
  zVEC3 position;
  zVEC3 rotation;
  uint16_t itemId = 0;
  bool physics = false;
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// kItemGroundDrop, client to server.
struct PacketItemGroundDrop {
  static constexpr uint8_t id = packets::kItemGroundDrop;
  zVEC3 position;
  int32_t instance = -1;
  int32_t amount = 0;
  bool read(NetStream& s);
  void write(NetStream& s) const;
};
