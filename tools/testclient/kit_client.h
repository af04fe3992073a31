#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "netkit/defaults.h"
#include "netkit/peer.h"
#include "testclient/server_key.h"

namespace testclient {

// One received packet or kit notice, copied out of the peer.
struct Received {
  uint8_t id = 0;
  std::vector<uint8_t> bytes;  // including the id byte
  netkit::SystemAddress from;
};

// A client connection to a server over our kit: connect, send, wait for
// packets, leave gracefully or vanish. Every wait is bounded.
class KitClient {
 public:
  struct Options {
    std::string password{netkit::kDefaultIncomingPassword};
    // The server's public key (hex or key file); empty: expect none.
    std::string serverPublicKey = defaultServerPublicKey();
    uint32_t timeoutMs = netkit::Peer::kDefaultTimeoutMs;
    // Called on every turn of a wait, e.g. to drive a server in the same thread.
    std::function<void()> idle;
    // The local address to speak from (any when empty), e.g. 127.0.0.2.
    std::string bindIp;
  };

  KitClient();
  explicit KitClient(Options options);

  // Connects and waits for the outcome: kConnectionRequestAccepted, a failure
  // notice (kInvalidPassword, kNoFreeIncomingConnections, ...) or 0 when
  // nothing was decided within waitMs.
  uint8_t connect(const std::string& ip, uint16_t port, uint32_t waitMs = 5000);
  // Starts connecting without waiting; poll() takes the acceptance in (the
  // notice stays in the inbox).
  bool startConnect(const std::string& ip, uint16_t port);
  bool connected() const { return connected_; }
  const netkit::SystemAddress& server() const { return server_; }
  uint16_t localPort() const { return peer_.boundPort(); }

  bool send(const uint8_t* bytes, size_t length, netkit::PacketPriority priority = netkit::HIGH_PRIORITY,
            netkit::PacketReliability reliability = netkit::RELIABLE_ORDERED, uint8_t channel = 0);
  bool send(const netkit::BitStream& stream, netkit::PacketPriority priority = netkit::HIGH_PRIORITY,
            netkit::PacketReliability reliability = netkit::RELIABLE_ORDERED, uint8_t channel = 0) {
    return send(stream.data(), stream.bytesUsed(), priority, reliability, channel);
  }

  // Moves everything the peer has received into the inbox.
  void poll();
  // Waits up to waitMs for a packet with the id (any when 0), removes it from
  // the inbox and returns it. Packets with other ids stay in the inbox.
  std::optional<Received> waitFor(uint8_t id, uint32_t waitMs);
  std::deque<Received>& inbox() { return inbox_; }

  // Says goodbye and waits (bounded) until the server confirmed it.
  void disconnect(uint32_t waitMs = 2000);
  // Drops the connection without a word, as a crashed client would.
  void vanish();

  netkit::Peer& peer() { return peer_; }

 private:
  void idleTurn();

  Options options_;
  netkit::Peer peer_;
  netkit::SystemAddress server_;
  std::deque<Received> inbox_;
  bool connected_ = false;
  bool keyUsable_ = false;
};

}  // namespace testclient
