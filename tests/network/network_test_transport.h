#pragma once
// A transport that records what the network thread would send.
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "network/net_thread_state.h"

namespace nettest {

struct Sent {
  std::vector<uint8_t> bytes;
  netkit::PacketPriority priority;
  netkit::PacketReliability reliability;
  uint8_t channel;
  netkit::SystemAddress to;
};

class RecordingTransport : public NetTransport {
 public:
  bool send(const uint8_t* bytes, size_t length, netkit::PacketPriority p, netkit::PacketReliability r, uint8_t c,
            const netkit::SystemAddress& to) override {
    sent.push_back({{bytes, bytes + length}, p, r, c, to});
    ++calls;
    return true;
  }
  // Each recipient goes through send() (which tests may watch); the call counts once.
  size_t sendToMany(const uint8_t* bytes, size_t length, netkit::PacketPriority p, netkit::PacketReliability r,
                    uint8_t c, std::span<const netkit::SystemAddress> to) override {
    const size_t before = calls;
    for (const auto& a : to) send(bytes, length, p, r, c, a);
    calls = before + 1;
    return to.size();
  }
  bool closeConnection(const netkit::SystemAddress& a) override {
    closed.push_back(a);
    return true;
  }
  int lastPing(const netkit::SystemAddress& a) const override {
    auto it = pings.find(a.systemIndex);
    return it == pings.end() ? -1 : it->second;
  }

  std::vector<Sent> sent;  // one a recipient
  size_t calls = 0;        // send calls: one copy of the bytes each, however many it reaches
  std::vector<netkit::SystemAddress> closed;
  std::map<uint16_t, int> pings;
};

// Slot i's address: 10.0.0.1, port 5000 + i, system index i.
inline netkit::SystemAddress slotAddress(uint16_t i) { return {0x0A000001u, static_cast<uint16_t>(5000 + i), i}; }

// A state with `slots` player slots on the recorder.
inline void makeState(NetThreadState& state, RecordingTransport& t, uint32_t slots) {
  state.peers.clear();
  for (uint32_t i = 0; i < slots; ++i) state.peers.emplace_back(static_cast<int32_t>(i));
  state.slotCount = slots;
  state.transport = &t;
  state.zoneDistance = 1250;
}

}  // namespace nettest
