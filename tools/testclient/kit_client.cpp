#include "testclient/kit_client.h"

#include <chrono>
#include <thread>

#include "platform/clock.h"

namespace testclient {

KitClient::KitClient() : KitClient(Options{}) {}

KitClient::KitClient(Options options) : options_(std::move(options)) {
  peer_.setTimeoutMs(options_.timeoutMs);
  peer_.startup(1, 0, options_.bindIp);
  keyUsable_ = expectServerKey(peer_, options_.serverPublicKey);
}

void KitClient::idleTurn() {
  if (options_.idle) options_.idle();
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

uint8_t KitClient::connect(const std::string& ip, uint16_t port, uint32_t waitMs) {
  if (!startConnect(ip, port)) {
    return netkit::kConnectionAttemptFailed;
  }
  const uint32_t start = platform::nowMs();
  while (platform::nowMs() - start < waitMs) {
    poll();
    for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
      if (it->id >= netkit::kFirstUserMessage) continue;
      const uint8_t outcome = it->id;
      if (outcome == netkit::kConnectionRequestAccepted) {
        connected_ = true;
        server_ = it->from;
      }
      inbox_.erase(it);
      return outcome;
    }
    idleTurn();
  }
  return 0;
}

bool KitClient::send(const uint8_t* bytes, size_t length, netkit::PacketPriority priority,
                     netkit::PacketReliability reliability, uint8_t channel) {
  return connected_ && peer_.send(bytes, length, priority, reliability, channel, server_);
}

bool KitClient::startConnect(const std::string& ip, uint16_t port) {
  return keyUsable_ && peer_.connect(ip, port, options_.password.data(), options_.password.size());
}

void KitClient::poll() {
  netkit::Packet p;
  while (peer_.receive(p)) {
    if (p.id() == netkit::kDisconnectionNotification || p.id() == netkit::kConnectionLost) connected_ = false;
    if (p.id() == netkit::kConnectionRequestAccepted) {
      connected_ = true;
      server_ = p.address;
    }
    inbox_.push_back(Received{p.id(), {p.data(), p.data() + p.size()}, p.address});
  }
}

std::optional<Received> KitClient::waitFor(uint8_t id, uint32_t waitMs) {
  const uint32_t start = platform::nowMs();
  for (;;) {
    poll();
    for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
      if (id != 0 && it->id != id) continue;
      Received r = std::move(*it);
      inbox_.erase(it);
      return r;
    }
    if (platform::nowMs() - start >= waitMs) return std::nullopt;
    idleTurn();
  }
}

void KitClient::disconnect(uint32_t waitMs) {
  if (!connected_) return;
  peer_.closeConnection(server_, true);
  waitFor(netkit::kDisconnectionNotification, waitMs);
  connected_ = false;
}

void KitClient::vanish() {
  if (connected_) peer_.closeConnection(server_, false);
  connected_ = false;
  poll();  // swallow our own local notice
  inbox_.clear();
}

}  // namespace testclient
