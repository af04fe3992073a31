/*
 * Drives a set of client peers from one thread. The constructor starts one peer per client and
 * checks the expected server key. connectAll starts every usable connection and spins pollAll and
 * idleTurn until each client has a notice or time runs out. disconnectAll closes connections and
 * spins until none is connected. pollAll is the only place connected, server and lastNotice
 * change.
 */
#include "testclient/client_swarm.h"

#include <chrono>
#include <thread>

#include "platform/clock.h"

namespace testclient {

ClientSwarm::ClientSwarm(size_t count, Options options) : options_(std::move(options)), clients_(count) {
  for (Client& c : clients_) {
    c.peer = std::make_unique<netkit::Peer>();
    c.peer->setTimeoutMs(options_.timeoutMs);
    c.peer->startup(1, 0);
    c.keyUsable = expectServerKey(*c.peer, options_.serverPublicKey);
  }
}

void ClientSwarm::idleTurn() {
  if (options_.idle) options_.idle();
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

size_t ClientSwarm::connectAll(const std::string& ip, uint16_t port, uint32_t waitMs) {
  for (Client& c : clients_) {
    // A client without a usable key is marked failed, so it counts as decided without connecting.
    if (!c.keyUsable) {
      c.lastNotice = netkit::kConnectionAttemptFailed;
      continue;
    }
    c.peer->connect(ip, port, options_.password.data(), options_.password.size());
  }
  const uint32_t start = platform::nowMs();
  size_t decided = 0;
  // Unsigned subtraction keeps the elapsed time right across a wrap of nowMs.
  while (decided < clients_.size() && platform::nowMs() - start < waitMs) {
    pollAll();
    decided = 0;
    // Any notice decides a client, accepted or not.
    for (const Client& c : clients_) decided += c.lastNotice != 0;
    idleTurn();
  }
  size_t accepted = 0;
  for (const Client& c : clients_) accepted += c.connected;
  return accepted;
}

bool ClientSwarm::send(size_t i, const uint8_t* bytes, size_t length, netkit::PacketPriority priority,
                       netkit::PacketReliability reliability, uint8_t channel) {
  Client& c = clients_[i];
  return c.connected && c.peer->send(bytes, length, priority, reliability, channel, c.server);
}

size_t ClientSwarm::pollAll() {
  size_t taken = 0;
  netkit::Packet p;
  for (size_t i = 0; i < clients_.size(); ++i) {
    Client& c = clients_[i];
    while (c.peer->receive(p)) {
      ++taken;
      ++c.counts[p.id()];
      // Ids below kFirstUserMessage are kit notices; user messages are only counted.
      if (p.id() < netkit::kFirstUserMessage) {
        c.lastNotice = p.id();
        if (p.id() == netkit::kConnectionRequestAccepted) {
          c.connected = true;
          // Kept for send and closeConnection.
          c.server = p.address;
        } else {
          // Any other notice, such as refused or lost, ends the connection; disconnectAll waits
          // for these.
          c.connected = false;
        }
      }
      if (options_.onPacket) options_.onPacket(i, p);
    }
  }
  return taken;
}

void ClientSwarm::disconnectAll(uint32_t waitMs) {
  size_t leaving = 0;
  for (Client& c : clients_) {
    // Only clients whose close call succeeded are waited for.
    if (c.connected && c.peer->closeConnection(c.server, true)) ++leaving;
  }
  const uint32_t start = platform::nowMs();
  // Connected clients are recounted each turn; one whose notice never arrives holds the wait until
  // waitMs.
  while (leaving > 0 && platform::nowMs() - start < waitMs) {
    pollAll();
    leaving = 0;
    for (const Client& c : clients_) leaving += c.connected;
    idleTurn();
  }
}

}  // namespace testclient
