// A kit client whose connect id another connection of the server holds,
// from another port (ENet draws a host's ids from its memory address and
// the time: a host made where another was, within the same second, repeats
// them). Such a connect used to be dropped without a word: its client heard
// nothing until its time-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bare_end.h"
#include "netkit/peer.h"
#include "testclient/forged_connects.h"

using namespace netkit;
using namespace netkit::bare;

namespace {

const std::string kPassword = "a password every client knows";
constexpr uint32_t kServerIp = 0x7F000001;
// The server's silence limit: a connection it closes whose client says
// nothing more holds its id this long.
constexpr uint32_t kServerTimeoutMs = 4000;

struct Seen {
  uint8_t id;
  SystemAddress address;
};

// Drains a kit peer into a log of its notices.
void drain(Peer& peer, std::vector<Seen>& log) {
  Packet p;
  while (peer.receive(p)) log.push_back({p.id(), p.address});
}

size_t countOf(const std::vector<Seen>& log, uint8_t id) {
  return static_cast<size_t>(std::count_if(log.begin(), log.end(), [id](const Seen& s) { return s.id == id; }));
}

}  // namespace

// The client is asked to come again and gets in under a new id, while the
// holder is connected or while the server closes it (as it closes a banned
// player's) and its client says nothing more; once the holder has gone, its
// id is anyone's: a connect on it from elsewhere takes a place at once.
TEST(ConnectIdInUse, AClientFromAnotherPortIsAskedAgainGetsInAndTheIdGoesWithItsHolder) {
  for (const bool closedByTheServer : {false, true}) {
    SCOPED_TRACE(closedByTheServer ? "closed by the server, its client silent" : "connected");
    Peer server;
    server.setTimeoutMs(kServerTimeoutMs);
    ASSERT_EQ(server.startup(4, 0, "127.0.0.1"), StartupResult::kStarted);
    server.setMaximumIncomingConnections(4);
    server.setIncomingPassword(kPassword.data(), kPassword.size());
    const uint16_t port = server.boundPort();
    std::vector<Seen> serverLog;

    // The kit client's first connect, to a bare host, shows its id; ENet
    // counts a host's connect ids up by one.
    Peer client;
    ASSERT_EQ(client.startup(2, 0, "127.0.0.1"), StartupResult::kStarted);
    std::vector<Seen> clientLog;
    BareEnd listener;
    ASSERT_TRUE(listener.host);
    ASSERT_TRUE(client.connect("127.0.0.1", listener.port(), kPassword.data(), kPassword.size()));
    ASSERT_TRUE(pumpAll({[&] { drain(client, clientLog); }, [&] { listener.pump(); }},
                        [&] { return listener.connected; }));
    const uint32_t drawn = listener.remote->connectID;

    // The holder gets in on the id the client draws next.
    BareEnd holder;
    ASSERT_TRUE(holder.host);
    holder.host->randomSeed = drawn;
    ASSERT_TRUE(holder.connectTo(port));
    ASSERT_EQ(holder.remote->connectID, drawn + 1);
    ASSERT_TRUE(pumpAll({[&] { drain(server, serverLog); }, [&] { holder.pump(); }},
                        [&] { return !holder.received.empty(); }));
    holder.send(strangersAuth(holder.received.front(), false, {}, true, kPassword));
    ASSERT_TRUE(pumpAll({[&] { drain(server, serverLog); }, [&] { holder.pump(); }},
                        [&] { return countOf(serverLog, kNewIncomingConnection) == 1; }));
    const auto joined = std::find_if(serverLog.begin(), serverLog.end(),
                                     [](const Seen& s) { return s.id == kNewIncomingConnection; });
    if (closedByTheServer) ASSERT_TRUE(server.closeConnection(joined->address, true));
    const auto holderPump = [&] {
      if (!closedByTheServer) holder.pump();
    };

    ASSERT_TRUE(client.connect("127.0.0.1", port, kPassword.data(), kPassword.size()));
    ASSERT_TRUE(pumpAll({[&] { drain(server, serverLog); }, [&] { drain(client, clientLog); }, holderPump},
                        [&] { return countOf(clientLog, kConnectionRequestAccepted) == 1; }))
        << "no answer to a connect on an id in use";
    EXPECT_EQ(server.admissions().idsInUse, 1u);
    EXPECT_EQ(countOf(serverLog, kNewIncomingConnection), 2u);
    EXPECT_EQ(server.connectionCount(), closedByTheServer ? 1u : 2u);
    EXPECT_FALSE(holder.disconnected);

    // The holder goes: it says goodbye, or the server's close runs out.
    if (!closedByTheServer) enet_peer_disconnect(holder.remote, kCodeNotify);
    ASSERT_TRUE(pumpAll(
        {[&] { drain(server, serverLog); }, [&] { drain(client, clientLog); }, holderPump},
        [&] { return countOf(serverLog, kDisconnectionNotification) == 1; }, 2 * kServerTimeoutMs + 2000));
    testclient::ForgedConnects elsewhere;
    ASSERT_TRUE(elsewhere.ok());
    ASSERT_TRUE(elsewhere.sendRaw(0x7F000009, kServerIp, port, testclient::connectDatagram(drawn + 1)));
    ASSERT_TRUE(pumpAll({[&] { drain(server, serverLog); }, [&] { elsewhere.drain(false, kServerIp, port); }},
                        [&] { return server.unprovenCount() == 1; }));
    EXPECT_EQ(elsewhere.retriesSeen(), 0u);
    EXPECT_EQ(server.admissions().idsInUse, 1u);
    EXPECT_EQ(countOf(clientLog, kDisconnectionNotification) + countOf(clientLog, kConnectionLost), 0u);
  }
}
