/*
 * Keeps handlers by packet id and runs every handler of a received id from one start offset,
 * ANDing their results.
 */
#include "network/packet_registry.h"

PacketHandlerRegistry::PacketHandlerRegistry() : handlers_(8) { handlers_.max_load_factor(1.0f); }

void PacketHandlerRegistry::add(uint8_t id, PacketHandler handler) { handlers_[id].push_back(std::move(handler)); }

bool PacketHandlerRegistry::dispatch(uint8_t id, NetStream& stream, const netkit::SystemAddress& sender,
                                     uint32_t receivedAt) {
  auto it = handlers_.find(id);
  if (it == handlers_.end()) return true;
  NetPacketContext context{id, sender, receivedAt};
  const uint32_t start = stream.readOffset();
  bool all = true;
  for (PacketHandler& handler : it->second) {
    stream.setReadOffset(start);  // no handler sees another one's reads
    // Calling the handler to the left of && means it runs even after an earlier one failed.
    all = handler(stream, context) && all;
  }
  return all;
}
