#pragma once
// Shared by the world benchmarks: a transport that sends nowhere, and timing.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "network/network.h"
#include "world/character_manager.h"
#include "world/world_services.h"

namespace worldbench {

// Every send succeeds at once; the benchmarks time the world, not the kit.
class NullTransport : public NetTransport {
 public:
  bool send(const uint8_t*, size_t, netkit::PacketPriority, netkit::PacketReliability, uint8_t,
            const netkit::SystemAddress&) override {
    return true;
  }
  size_t sendToMany(const uint8_t*, size_t, netkit::PacketPriority, netkit::PacketReliability, uint8_t,
                    std::span<const netkit::SystemAddress> to) override {
    return to.size();
  }
  bool closeConnection(const netkit::SystemAddress&) override { return true; }
  int lastPing(const netkit::SystemAddress&) const override { return -1; }
};

// Wires `net` to `transport` with every slot a connected, spawned peer, and
// the character manager and world services to `net`.
inline CharacterManager& connectWorld(Network& net, NullTransport& transport, uint32_t players, uint32_t npcs) {
  NetThreadState& state = net.threadState();
  state.transport = &transport;
  state.running = true;
  state.slotCount = players;
  for (uint32_t i = 0; i < players + npcs; ++i) {
    state.peers.emplace_back(static_cast<int32_t>(i));
    state.peers.back().connected = state.peers.back().spawned = true;
  }
  CharacterManager& manager = CharacterManager::instance();
  manager.init(players);
  net.setCharacterDirectory(&manager);
  worldServices().network = &net;
  return manager;
}

using Clock = std::chrono::steady_clock;

inline double microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

inline double median(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace worldbench
