#pragma once
// Packet handlers by packet id. Filled once before the network starts; every
// received packet is dispatched by its first byte on the main thread.
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "netkit/system_address.h"
#include "network/net_stream.h"

struct NetPacketContext {
  uint8_t id = 0;
  netkit::SystemAddress sender;  // its system index is the sender's slot and player id
  // Kit-clock milliseconds when the network thread received the packet, so
  // time-based checks do not depend on when the main thread got to it.
  uint32_t receivedAt = 0;
  uint16_t slot() const { return sender.systemIndex; }
};

// True when the packet was read.
using PacketHandler = std::function<bool(NetStream&, NetPacketContext&)>;

class PacketHandlerRegistry {
 public:
  PacketHandlerRegistry();

  // Handlers of one id run in the order they were added.
  void add(uint8_t id, PacketHandler handler);
  // Runs every handler of the id, each from the stream's current read offset;
  // the AND of their results, true when the id has none.
  bool dispatch(uint8_t id, NetStream& stream, const netkit::SystemAddress& sender, uint32_t receivedAt = 0);
  bool has(uint8_t id) const { return handlers_.count(id) != 0; }

 private:
  std::unordered_map<uint8_t, std::vector<PacketHandler>> handlers_;
};
