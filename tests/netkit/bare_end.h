#pragma once
// The ends of a handshake with the kit made without it, for tests: a bare
// ENet host with the kit's framing, and the answers a stranger makes.
#include <enet/enet.h>

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "netkit/handshake.h"
#include "netkit/handshake_message.h"
#include "netkit/peer.h"
#include "netkit/protocol.h"
#include "netkit/secure_channel.h"

namespace netkit::bare {

inline std::span<const uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// One end of the kit's transport without the kit: it sees the handshake
// messages on channel 0 and answers as the test tells it.
struct BareEnd {
  ENetHost* host = nullptr;
  ENetPeer* remote = nullptr;
  bool connected = false;
  bool disconnected = false;
  uint32_t disconnectCode = 0;
  std::vector<HandshakeMessage> received;

  explicit BareEnd(const char* ip = "127.0.0.1") {
    Peer initEnet;  // makes sure ENet is initialised
    ENetAddress local{};
    enet_address_set_host_ip(&local, ip);
    host = enet_host_create(&local, 1, kEnetChannelCount, 0, 0);
    if (host) Peer::useKitFraming(host);
  }
  ~BareEnd() {
    if (host) enet_host_destroy(host);
  }
  uint16_t port() const {
    ENetAddress a{};
    enet_socket_get_address(host->socket, &a);
    return a.port;
  }
  bool connectTo(uint16_t port) {
    ENetAddress to{};
    enet_address_set_host_ip(&to, "127.0.0.1");
    to.port = port;
    remote = enet_host_connect(host, &to, kEnetChannelCount, kKitConnectData);
    return remote != nullptr;
  }
  void pump() {
    ENetEvent event;
    while (enet_host_service(host, &event, 0) > 0) {
      if (event.type == ENET_EVENT_TYPE_CONNECT) {
        remote = event.peer;
        connected = true;
      } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
        disconnected = true;
        disconnectCode = event.data;
      } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
        if (event.channelID == 0) {
          if (auto m = parseHandshakeMessage({event.packet->data, event.packet->dataLength})) received.push_back(*m);
        }
        enet_packet_destroy(event.packet);
      }
    }
  }
  void send(const HandshakeMessage& message) {
    const std::vector<uint8_t> bytes = writeHandshakeMessage(message);
    enet_peer_send(remote, 0, enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
    enet_host_flush(host);
  }
};

// Pumps until done(), for `rounds` rounds of at least a millisecond each
// (about five seconds unless told).
inline bool pumpAll(const std::vector<std::function<void()>>& pumps, const std::function<bool()>& done,
                    int rounds = 5000) {
  for (int i = 0; i < rounds; ++i) {
    for (const auto& pump : pumps) pump();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The auth a stranger answers a challenge with: proofs made as if the
// shared secret were all zero, from a key of its choosing, for the password.
inline HandshakeMessage strangersAuth(const HandshakeMessage& challenge, bool keyed, const Key& ephemeral, bool echo,
                                      const std::string& password) {
  HandshakeMessage auth;
  auth.type = HandshakeType::kAuth;
  auth.keyed = keyed;
  auth.echo = challenge.nonce;
  if (!echo) auth.echo[0] ^= 1;
  auth.nonce = {1, 2, 3};
  auth.ephemeral = ephemeral;
  const Key transcript = handshakeTranscript(challenge.nonce, auth.nonce, keyed ? ephemeral : Key{},
                                             keyed ? builtInServerPublicKey() : Key{});
  SessionKeys keys;
  deriveSessionKeys(Key{}, transcript, keys);
  auth.keyProof = handshakeProof(keys.confirm, kKeyLabel, transcript);
  auth.passwordProof = handshakeProof(bytesOf(password), kAuthLabel, transcript);
  return auth;
}

}  // namespace netkit::bare
