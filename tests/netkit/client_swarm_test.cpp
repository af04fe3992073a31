/*
 * Runs a ClientSwarm of client connections against a single Peer server on loopback, draining the
 * server from the swarm's idle callback so both sides progress while the swarm waits. The first
 * test connects twenty clients, has each send a two-byte message the server echoes, then
 * disconnects them all and counts the server's notices. The second connects 250 clients at once
 * while draining the server only once per tick period, and expects every one accepted.
 */
#include "testclient/client_swarm.h"

#include <gtest/gtest.h>

#include "netkit/defaults.h"
#include "platform/clock.h"

using namespace netkit;

TEST(ClientSwarm, ManyClientsConnectTalkAndLeave) {
  constexpr size_t kClients = 20;
  Peer server;
  // Capacity and the incoming limit are two above the client count, so every client fits within
  // both.
  ASSERT_EQ(server.startup(kClients + 2, 0, "127.0.0.1"), StartupResult::kStarted);
  server.setMaximumIncomingConnections(kClients + 2);
  server.setIncomingPassword(kDefaultIncomingPassword.data(), kDefaultIncomingPassword.size());
  server.initializeSecurity({}, builtInServerPrivateKey());
  size_t joined = 0, left = 0, messages = 0;
  testclient::ClientSwarm::Options options;
  // Drains every waiting packet, counting joins and leaves as they arrive.
  options.idle = [&] {
    Packet p;
    while (server.receive(p)) {
      joined += p.id() == kNewIncomingConnection;
      left += p.id() == kDisconnectionNotification;
      // Packets whose id is 160, the id the hello message carries, are sent back to their sender
      // reliably and in order.
      if (p.id() == 160) {
        ++messages;
        server.send(p.data(), p.size(), IMMEDIATE_PRIORITY, RELIABLE_ORDERED, 0, p.address);  // echo
      }
    }
  };
  testclient::ClientSwarm swarm(kClients, options);
  ASSERT_EQ(swarm.connectAll("127.0.0.1", server.boundPort()), kClients);
  EXPECT_EQ(joined, kClients);

  const uint8_t hello[] = {160, 7};
  for (size_t i = 0; i < kClients; ++i) ASSERT_TRUE(swarm.send(i, hello, sizeof hello, HIGH_PRIORITY, RELIABLE_ORDERED));
  // Up to 5000 turns, each letting the server echo and the swarm read, stopping once every client
  // holds a 160 packet.
  for (int turn = 0; turn < 5000; ++turn) {
    options.idle();
    swarm.pollAll();
    size_t echoed = 0;
    for (size_t i = 0; i < kClients; ++i) echoed += swarm.received(i, 160);
    if (echoed == kClients) break;
  }
  for (size_t i = 0; i < kClients; ++i) EXPECT_EQ(swarm.received(i, 160), 1u) << i;
  EXPECT_EQ(messages, kClients);

  swarm.disconnectAll();
  // Only the server needs pumping here; the loop ends as soon as all leaves are counted.
  for (int turn = 0; turn < 2000 && left < kClients; ++turn) options.idle();
  EXPECT_EQ(left, kClients);
  for (size_t i = 0; i < kClients; ++i) EXPECT_EQ(swarm.lastNotice(i), kDisconnectionNotification);
}

// A burst of clients connecting at the same instant, with the server drained
// the way the network thread drains it: once per period of a 60 ticks/s
// server. Every handshake must complete; none may be lost to the socket's
// receive buffer overflowing between drains.
TEST(ClientSwarm, BurstOfSimultaneousConnectionsIsAllAccepted) {
  constexpr size_t kClients = 250;
  // Integer division gives 16 ms between drains.
  constexpr uint32_t kPeriodMs = 1000 / 60;
  Peer server;
  ASSERT_EQ(server.startup(kClients + 2, 0, "127.0.0.1"), StartupResult::kStarted);
  server.setMaximumIncomingConnections(kClients + 2);
  server.setIncomingPassword(kDefaultIncomingPassword.data(), kDefaultIncomingPassword.size());
  server.initializeSecurity({}, builtInServerPrivateKey());
  size_t joined = 0;
  uint32_t lastDrain = platform::nowMs();
  testclient::ClientSwarm::Options options;
  options.idle = [&] {
    const uint32_t now = platform::nowMs();
    // Unsigned subtraction keeps the interval right even when the millisecond clock wraps.
    if (now - lastDrain < kPeriodMs) return;
    lastDrain = now;
    Packet p;
    while (server.receive(p)) joined += p.id() == kNewIncomingConnection;
  };
  testclient::ClientSwarm swarm(kClients, options);
  EXPECT_EQ(swarm.connectAll("127.0.0.1", server.boundPort(), 20000), kClients);
  // Each client's last notice must be the acceptance itself.
  for (size_t i = 0; i < kClients; ++i) ASSERT_EQ(swarm.lastNotice(i), kConnectionRequestAccepted) << i;
  EXPECT_EQ(joined, kClients);
  EXPECT_EQ(server.connectionCount(), kClients);
}
