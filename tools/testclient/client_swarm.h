#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "netkit/defaults.h"
#include "netkit/peer.h"
#include "testclient/server_key.h"

namespace testclient {

// Many kit clients driven from one thread, for load tests: they connect
// concurrently, send on demand, and count what they receive by packet id.
class ClientSwarm {
 public:
  struct Options {
    std::string password{netkit::kDefaultIncomingPassword};
    // The server's public key (hex or key file); empty: expect none.
    std::string serverPublicKey = defaultServerPublicKey();
    uint32_t timeoutMs = netkit::Peer::kDefaultTimeoutMs;
    // Called on every turn of a wait, e.g. to drive a server in the same thread.
    std::function<void()> idle;
    // Called for every packet a client receives (client index, packet).
    std::function<void(size_t, const netkit::Packet&)> onPacket;
  };

  ClientSwarm(size_t count, Options options);

  // Starts every connection and waits up to waitMs; returns how many were accepted.
  size_t connectAll(const std::string& ip, uint16_t port, uint32_t waitMs = 10000);
  size_t size() const { return clients_.size(); }
  bool connected(size_t i) const { return clients_[i].connected; }
  // The last kit notice a client got (accepted, refused, lost, ...), 0 for none.
  uint8_t lastNotice(size_t i) const { return clients_[i].lastNotice; }

  bool send(size_t i, const uint8_t* bytes, size_t length, netkit::PacketPriority priority,
            netkit::PacketReliability reliability, uint8_t channel = 0);
  // Receives on every client once; returns the number of packets taken in.
  size_t pollAll();
  // Packets with this id that client i received so far.
  uint64_t received(size_t i, uint8_t id) const { return clients_[i].counts[id]; }

  // Every connected client says goodbye; waits (bounded) for the confirmations.
  void disconnectAll(uint32_t waitMs = 5000);

 private:
  struct Client {
    std::unique_ptr<netkit::Peer> peer;
    netkit::SystemAddress server;
    bool connected = false;
    bool keyUsable = false;
    uint8_t lastNotice = 0;
    uint64_t counts[256] = {};
  };
  void idleTurn();

  Options options_;
  std::vector<Client> clients_;
};

}  // namespace testclient
