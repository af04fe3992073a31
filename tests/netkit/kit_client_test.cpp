/*
 * Runs a test client against a kit server that lives on the test's own thread and advances only
 * when the client's idle callback pumps it. Data sent by the client comes back unchanged, and kit
 * notices are collected so the test can check what the server saw. The three cases cover a full
 * connect, echo and leave, a refused password, and a port that never answers.
 */
#include "testclient/kit_client.h"

#include <gtest/gtest.h>

#include "netkit/defaults.h"

using namespace netkit;

namespace {

// A kit server driven by hand from the test thread.
struct EchoServer {
  // The server's peer; its port is fixed only after startup has bound it.
  Peer peer;
  uint16_t port = 0;
  EchoServer() {
    // Binds to loopback only. Port 0 lets the system choose, and boundPort reads the result back.
    peer.startup(4, 0, "127.0.0.1");
    peer.setMaximumIncomingConnections(4);
    peer.setIncomingPassword(kDefaultIncomingPassword.data(), kDefaultIncomingPassword.size());
    // An empty public key with the built-in private key. The client's default settings must expect
    // that built-in server key for the connect to succeed.
    peer.initializeSecurity({}, builtInServerPrivateKey());
    port = peer.boundPort();
  }
  // Echoes data back; returns the kit notices seen.
  std::vector<uint8_t> pump() {
    std::vector<uint8_t> notices;
    Packet p;
    // Drains everything queued. Ids below kFirstUserMessage are the kit's own notices and are only
    // recorded; anything else goes back reliably to the address it came from.
    while (peer.receive(p)) {
      if (p.id() < kFirstUserMessage) notices.push_back(p.id());
      else peer.send(p.data(), p.size(), IMMEDIATE_PRIORITY, RELIABLE_ORDERED, 0, p.address);
    }
    return notices;
  }
};

}  // namespace

TEST(KitClient, ConnectsEchoesAndLeaves) {
  EchoServer server;
  std::vector<uint8_t> serverNotices;
  testclient::KitClient::Options options;
  // The client calls this while it waits, so the server makes progress only inside the client's
  // connect, waitFor and similar calls.
  options.idle = [&] {
    for (uint8_t n : server.pump()) serverNotices.push_back(n);
  };
  testclient::KitClient client(options);
  // connect returns the kit notice that ended the attempt, so a success is
  // kConnectionRequestAccepted itself.
  ASSERT_EQ(client.connect("127.0.0.1", server.port), kConnectionRequestAccepted);
  ASSERT_TRUE(client.connected());

  const uint8_t hello[] = {134, 1, 2, 3};
  ASSERT_TRUE(client.send(hello, sizeof hello));
  // Waits up to 5000 ms for a message whose first byte matches the one sent, pumping the server
  // through idle meanwhile.
  const auto echo = client.waitFor(134, 5000);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->bytes, std::vector<uint8_t>(hello, hello + sizeof hello));

  client.disconnect();
  EXPECT_FALSE(client.connected());
  // After disconnect the client no longer pumps the server, so the test calls idle itself until
  // both notices arrive or 2000 rounds pass.
  for (int i = 0; i < 2000 && serverNotices.size() < 2; ++i) options.idle();
  EXPECT_EQ(serverNotices, (std::vector<uint8_t>{kNewIncomingConnection, kDisconnectionNotification}));
}

TEST(KitClient, WrongPasswordIsTold) {
  EchoServer server;
  testclient::KitClient::Options options;
  options.password = "wrong";
  // Pumped notices are thrown away; only the client's outcome matters here.
  options.idle = [&] { server.pump(); };
  testclient::KitClient client(options);
  EXPECT_EQ(client.connect("127.0.0.1", server.port), kInvalidPassword);
  EXPECT_FALSE(client.connected());
}

TEST(KitClient, ConnectTimesOutWithoutAServer) {
  testclient::KitClient::Options options;
  options.timeoutMs = 200;
  testclient::KitClient client(options);
  // Binds a port but never calls receive, so nothing on it answers the handshake.
  Peer silent;  // a bound port that nobody services
  silent.startup(1, 0, "127.0.0.1");
  // With no outcome before the time-out, connect returns 0 rather than a notice id.
  EXPECT_EQ(client.connect("127.0.0.1", silent.boundPort(), 50), 0);
  EXPECT_FALSE(client.connected());
}
