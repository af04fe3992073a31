// The handshake against a stranger: a fake server or client made of a bare
// ENet host with the kit's framing, which says what an impostor would say.
#include <enet/enet.h>
#include <gtest/gtest.h>
#define OPENSSL_SUPPRESS_DEPRECATED  // the only way to take randomness away from RAND_bytes
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/failing_allocations.h"
#include "bare_end.h"
#include "netkit/handshake.h"
#include "netkit/handshake_message.h"
#include "netkit/peer.h"
#include "netkit/protocol.h"
#include "netkit/secure_channel.h"
#include "testclient/forged_connects.h"

using namespace netkit;
using namespace netkit::bare;

namespace {

const std::string kPassword = "the password both ends were given";

// Pumps the kit peer and the bare end until done() holds (about five
// seconds at most); the kit peer's notices go to `notices`.
bool pumpUntil(Peer& peer, BareEnd& bare, std::vector<uint8_t>& notices, const std::function<bool()>& done) {
  for (int i = 0; i < 5000; ++i) {
    Packet p;
    while (peer.receive(p)) notices.push_back(p.id());
    bare.pump();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool has(const std::vector<uint8_t>& notices, uint8_t id) {
  return std::find(notices.begin(), notices.end(), id) != notices.end();
}

}  // namespace

TEST(HandshakeWithAStranger, AServerThatCannotProveThePasswordOrTheKeyIsRefused) {
  const Key serverPrivate = builtInServerPrivateKey();
  const Key serverPublic = builtInServerPublicKey();
  KeyPair impostor;
  ASSERT_TRUE(generateKeyPair(impostor));
  struct Case {
    const char* name;
    bool keyed;
    std::string acceptPassword;  // what the server proves it knows
    bool holdsKey;               // proves the key with the expected server's key
    bool accepted;
  };
  const Case cases[] = {
      {"keyed, both proofs right", true, kPassword, true, true},
      {"keyed, wrong password proof", true, "another password", true, false},
      {"keyed, wrong key proof", true, kPassword, false, false},
      {"password only, right proof", false, kPassword, true, true},
      {"password only, wrong proof", false, "another password", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BareEnd server;
    ASSERT_TRUE(server.host);
    Peer client;
    ASSERT_EQ(client.startup(1, 0, "127.0.0.1"), StartupResult::kStarted);
    if (c.keyed) {
      ASSERT_TRUE(client.setServerPublicKey(serverPublic));
    }
    ASSERT_TRUE(client.connect("127.0.0.1", server.port(), kPassword.data(), kPassword.size()));
    std::vector<uint8_t> notices;

    ASSERT_TRUE(pumpUntil(client, server, notices, [&] { return server.connected; }));
    HandshakeMessage challenge;
    challenge.type = HandshakeType::kChallenge;
    challenge.version = kHandshakeVersion;
    challenge.security = static_cast<uint8_t>(c.keyed ? SecurityMode::kKeyPair : SecurityMode::kPasswordOnly);
    challenge.nonce = {7, 6, 5, 4, 3, 2, 1};
    server.send(challenge);

    ASSERT_TRUE(pumpUntil(client, server, notices, [&] { return !server.received.empty(); }));
    const HandshakeMessage& auth = server.received.front();
    ASSERT_EQ(auth.type, HandshakeType::kAuth);
    ASSERT_EQ(auth.keyed, c.keyed);
    const Key transcript = handshakeTranscript(challenge.nonce, auth.nonce, c.keyed ? auth.ephemeral : Key{},
                                               c.keyed ? serverPublic : Key{});
    EXPECT_EQ(auth.passwordProof, handshakeProof(bytesOf(kPassword), kAuthLabel, transcript));
    HandshakeMessage accept;
    accept.type = HandshakeType::kAccept;
    accept.keyed = c.keyed;
    accept.passwordProof = handshakeProof(bytesOf(c.acceptPassword), kAcceptLabel, transcript);
    if (c.keyed) {
      // An impostor agrees with its own key: not what the client agreed.
      Key shared;
      SessionKeys keys;
      ASSERT_TRUE(agree(c.holdsKey ? serverPrivate : impostor.privateKey, auth.ephemeral, shared));
      ASSERT_TRUE(deriveSessionKeys(shared, transcript, keys));
      if (c.holdsKey) {
        EXPECT_EQ(auth.keyProof, handshakeProof(keys.confirm, kKeyLabel, transcript));
      }
      accept.keyProof = handshakeProof(keys.confirm, kAcceptLabel, transcript);
    }
    server.send(accept);

    ASSERT_TRUE(pumpUntil(client, server, notices, [&] { return !notices.empty(); }));
    EXPECT_EQ(notices.front(), c.accepted ? kConnectionRequestAccepted : kConnectionAttemptFailed);
    if (!c.accepted) {
      EXPECT_TRUE(pumpUntil(client, server, notices, [&] { return server.disconnected; }));
    }
  }
}

TEST(HandshakeWithAStranger, AClientOfferingASmallOrderKeyIsRefused) {
  // Points of small order (and their aliases above the field's prime): each
  // forces the same all-zero secret whatever the server's key, so a client
  // offering one could prove a "shared" key without any secret.
  const char* const points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char* hex : points) {
    SCOPED_TRACE(hex);
    Key point;
    ASSERT_TRUE(keyFromHex(hex, point));
    Key shared;
    EXPECT_FALSE(agree(builtInServerPrivateKey(), point, shared));

    Peer server;
    ASSERT_EQ(server.startup(4, 0, "127.0.0.1"), StartupResult::kStarted);
    server.setMaximumIncomingConnections(4);
    server.setIncomingPassword(kPassword.data(), kPassword.size());
    ASSERT_TRUE(server.initializeSecurity(builtInServerPublicKey(), builtInServerPrivateKey()));
    BareEnd client;
    ASSERT_TRUE(client.host);
    ASSERT_TRUE(client.connectTo(server.boundPort()));
    std::vector<uint8_t> notices;
    ASSERT_TRUE(pumpUntil(server, client, notices, [&] { return !client.received.empty(); }));
    const HandshakeMessage& challenge = client.received.front();
    ASSERT_EQ(challenge.type, HandshakeType::kChallenge);

    // Every proof made as the all-zero secret allows.
    HandshakeMessage auth;
    auth.type = HandshakeType::kAuth;
    auth.keyed = true;
    auth.echo = challenge.nonce;
    auth.nonce = {1, 2, 3};
    auth.ephemeral = point;
    const Key transcript = handshakeTranscript(challenge.nonce, auth.nonce, point, builtInServerPublicKey());
    SessionKeys keys;
    ASSERT_TRUE(deriveSessionKeys(Key{}, transcript, keys));
    auth.keyProof = handshakeProof(keys.confirm, kKeyLabel, transcript);
    auth.passwordProof = handshakeProof(bytesOf(kPassword), kAuthLabel, transcript);
    client.send(auth);

    ASSERT_TRUE(pumpUntil(server, client, notices, [&] { return client.disconnected; }));
    EXPECT_EQ(client.received.size(), 1u);  // the challenge, never an accept
    EXPECT_FALSE(has(notices, kNewIncomingConnection));
    EXPECT_EQ(server.connectionCount(), 0u);
  }
}

namespace {

// A server of the kit on 127.0.0.1 whose loopback addresses count as any.
struct Doorkeeper {
  Peer peer;
  std::vector<uint8_t> notices;
  explicit Doorkeeper(bool keyed) {
    peer.setHandshakeTimeoutMs(400);
    peer.setLimitLoopback(true);
    EXPECT_EQ(peer.startup(4, 0, "127.0.0.1"), StartupResult::kStarted);
    peer.setMaximumIncomingConnections(4);
    peer.setIncomingPassword(kPassword.data(), kPassword.size());
    if (keyed) {
      EXPECT_TRUE(peer.initializeSecurity({}, builtInServerPrivateKey()));
    }
  }
  void pump() {
    Packet p;
    while (peer.receive(p)) notices.push_back(p.id());
  }
};

constexpr uint32_t kServerIp = 0x7F000001;

// A client of the kit on a loopback address of its own.
struct Stranger {
  Peer peer;
  std::vector<uint8_t> notices;
  explicit Stranger(const char* ip) { EXPECT_EQ(peer.startup(1, 0, ip), StartupResult::kStarted); }
  bool connect(uint16_t port) { return peer.connect("127.0.0.1", port, kPassword.data(), kPassword.size()); }
  void pump() {
    Packet p;
    while (peer.receive(p)) notices.push_back(p.id());
  }
};

// A doorkeeper with a room of a few places, and raw datagrams sent to it
// from any loopback address.
struct SmallRoom {
  Doorkeeper server{false};
  testclient::ForgedConnects forged;
  uint16_t port = 0;
  SmallRoom(uint32_t places, uint32_t timeoutMs) {
    server.peer.setHandshakeRoom(places);
    server.peer.setHandshakeTimeoutMs(timeoutMs);
    port = server.peer.boundPort();
    EXPECT_TRUE(forged.ok());
  }
  // Pumps the server, and reads what it sends back (connecting again with
  // the cookies of its retries, when told), until done().
  bool pumpUntil(const std::function<bool()>& done, bool answerRetries = false) {
    return pumpAll({[&] { server.pump(); }, [&] { forged.drain(answerRetries, kServerIp, port); }}, done);
  }
};

}  // namespace

TEST(HandshakeWithAStranger, EachWayAHandshakeFailsIsToldAndChargedOnlyWhenTheSenderReceivesOurReplies) {
  KeyPair other;
  ASSERT_TRUE(generateKeyPair(other));
  Key smallOrder{};
  smallOrder[0] = 1;
  enum class Client {
    kKit,            // our client, with the password and expected key below
    kBare,           // a bare ENet host answering with strangersAuth (kSilent: never)
    kForgedThenBare  // connects forged in its address's name first: its own must carry a cookie
  };
  enum class Answer { kSilent, kKeyed, kUnkeyed, kNoEcho };
  struct Row {
    const char* way;
    bool keyed;
    Client client;
    std::string password;
    std::optional<Key> expected;
    Answer answer;
    Key ephemeral;
    uint32_t told;     // the notice a kit client reports, or the code a bare one gets
    uint64_t charged;  // failures charged to the address
  } rows[] = {
      {"wrong password", true, Client::kKit, "not it", builtInServerPublicKey(), {}, {}, kInvalidPassword, 1},
      {"another server's key", true, Client::kKit, kPassword, other.publicKey, {}, {}, kPublicKeyMismatch, 1},
      {"key of small order", true, Client::kBare, "", {}, Answer::kKeyed, smallOrder, kCodeServerFailure, 1},
      {"answer of the other mode", true, Client::kBare, "", {}, Answer::kUnkeyed, {}, kCodeIncompatible, 1},
      {"challenge not echoed", true, Client::kBare, "", {}, Answer::kNoEcho, other.publicKey, kCodeIncompatible, 0},
      {"silent after the challenge", false, Client::kBare, "", {}, Answer::kSilent, {}, kCodeIncompatible, 0},
      // Four forged connects hold the address's share until their deadline
      // (charging nothing); its own connect is asked for a cookie, takes the
      // place of one of them, and its silence then counts.
      {"silent after a cookie", false, Client::kForgedThenBare, "", {}, Answer::kSilent, {}, kCodeIncompatible, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.way);
    Doorkeeper server(row.keyed);
    std::optional<uint32_t> told;
    if (row.client == Client::kKit) {
      Peer client;
      ASSERT_EQ(client.startup(1, 0, "127.0.0.5"), StartupResult::kStarted);
      if (row.expected) {
        ASSERT_TRUE(client.setServerPublicKey(*row.expected));
      }
      ASSERT_TRUE(client.connect("127.0.0.1", server.peer.boundPort(), row.password.data(), row.password.size()));
      ASSERT_TRUE(pumpAll({[&] { server.pump(); },
                           [&] {
                             Packet p;
                             while (!told && client.receive(p)) told = p.id();
                           }},
                          [&] { return told.has_value(); }));
    } else {
      testclient::ForgedConnects forged;
      if (row.client == Client::kForgedThenBare) {
        forged.send(0x7F000001, server.peer.boundPort(), 0x7F000006, 1, Peer::kUnprovenPerAddress);
        pumpAll({[&] { server.pump(); }}, [&] { return server.peer.unprovenCount() == Peer::kUnprovenPerAddress; });
      }
      BareEnd client(row.client == Client::kForgedThenBare ? "127.0.0.6" : "127.0.0.5");
      ASSERT_TRUE(client.connectTo(server.peer.boundPort()));
      bool answered = false;
      ASSERT_TRUE(pumpAll({[&] { server.pump(); }, [&] { client.pump(); }}, [&] {
        if (!answered && !client.received.empty() && row.answer != Answer::kSilent) {
          client.send(strangersAuth(client.received.front(), row.answer != Answer::kUnkeyed, row.ephemeral,
                                    row.answer != Answer::kNoEcho, kPassword));
          answered = true;
        }
        return client.disconnected;
      }));
      EXPECT_EQ(client.received.size(), 1u);  // the challenge, never an accept
      told = client.disconnectCode;
    }
    EXPECT_EQ(*told, row.told);
    EXPECT_EQ(server.peer.admissions().charged, row.charged);
    EXPECT_FALSE(has(server.notices, kNewIncomingConnection));
  }
}

TEST(HandshakeWithAStranger, WithoutRandomnessTheServerRefusesWithTheServerFailureCode) {
  Peer server;
  ASSERT_EQ(server.startup(4, 0, "127.0.0.1"), StartupResult::kStarted);
  server.setMaximumIncomingConnections(4);
  server.setIncomingPassword(kPassword.data(), kPassword.size());
  static RAND_METHOD none{};
  none.bytes = [](unsigned char*, int) { return 0; };
  none.status = [] { return 0; };
  const RAND_METHOD* system = RAND_get_rand_method();
  ASSERT_EQ(RAND_set_rand_method(&none), 1);
  BareEnd client;
  Peer another;
  const StartupResult anotherStarted = another.startup(4, 0, "127.0.0.1");
  ASSERT_TRUE(client.connectTo(server.boundPort()));
  std::vector<uint8_t> notices;
  const bool ended = pumpUntil(server, client, notices, [&] { return client.disconnected; });
  RAND_set_rand_method(system);
  ASSERT_TRUE(ended);
  // No nonce made up: no challenge, and the client learns why.
  EXPECT_TRUE(client.received.empty());
  EXPECT_EQ(client.disconnectCode, kCodeServerFailure);
  EXPECT_EQ(server.admissions().charged, 0u);
  // Nor can a peer start without randomness for its cookies.
  EXPECT_EQ(anotherStarted, StartupResult::kGuidGenerationFailed);
}

TEST(HandshakeWithAStranger, AFullRoomGivesPlacesToSendersThatReceiveAndOnlyTheirFailuresCost) {
  SmallRoom room(2, 1000);
  Doorkeeper& server = room.server;
  testclient::ForgedConnects& forged = room.forged;
  const uint16_t port = room.port;
  const auto pumpUntilTrue = [&](const std::function<bool()>& done) { return room.pumpUntil(done, true); };
  // Two connects that never answer fill the room.
  forged.send(0x7F000001, port, 0x7F000010, 2, 2);
  ASSERT_TRUE(pumpUntilTrue([&] { return server.peer.unprovenCount() == 2; }));
  // Three more, one after another, are each asked for a cookie and answer
  // it (and then never finish their transport handshakes): each takes the
  // oldest place.
  for (uint32_t i = 0; i < 3; ++i) {
    forged.send(0x7F000001, port, 0x7F000020 + i, 1, 1);
    ASSERT_TRUE(pumpUntilTrue([&] { return server.peer.admissions().evicted == i + 1; })) << i;
  }
  EXPECT_EQ(server.peer.admissions().askedForProof, 3u);
  EXPECT_EQ(server.peer.unprovenCount(), 2u);
  // Only the last eviction took the place of a sender that had shown it
  // receives our replies; the two left cost theirs at their deadline.
  EXPECT_EQ(server.peer.admissions().charged, 1u);
  ASSERT_TRUE(pumpUntilTrue([&] { return server.peer.unprovenCount() == 0; }));
  EXPECT_EQ(server.peer.admissions().charged, 3u);
}

TEST(HandshakeWithAStranger, ConnectsForgedInAnAddresssNameAndFinishedBlindDoNotKeepItOut) {
  Doorkeeper server(false);
  server.peer.setLimitIpConnectionFrequency(true);
  // The forged places must outlast the test however slowly it runs: one
  // lapsing at its deadline would let the victim in without taking a place.
  server.peer.setHandshakeTimeoutMs(60000);
  server.peer.setTimeoutMs(60000);
  const uint16_t port = server.peer.boundPort();
  const uint32_t victim = 0x7F000002;
  // Four connects in the victim's name take its share, each finished
  // without reading the server's answer: an acknowledgement of its
  // verify-connect sent to every peer slot (with the client's peer id 0x0FFF,
  // ENet checks no session). They reach the challenge, but echo nothing.
  testclient::ForgedConnects forger;
  ASSERT_TRUE(forger.ok());
  for (uint32_t id = 0x5EED0001; id <= 0x5EED0004; ++id) {
    if (id > 0x5EED0001) {  // one an address's connection frequency would let through
      const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(110);
      ASSERT_TRUE(pumpAll({[&] { server.pump(); }}, [&] { return std::chrono::steady_clock::now() >= next; }));
    }
    ASSERT_TRUE(forger.sendRaw(victim, kServerIp, port, testclient::connectDatagram(id, 0, 0x0FFF)));
    ASSERT_TRUE(pumpAll({[&] { server.pump(); }}, [&] { return server.peer.unprovenCount() == id - 0x5EED0000; }));
    for (uint16_t slot = 0; slot < 4 + Peer::kHandshakeRoom; ++slot)
      forger.sendRaw(victim, kServerIp, port, testclient::acknowledgementDatagram(slot, id));
    server.pump();
  }
  forger.drain(false, 0, 0);
  EXPECT_GE(forger.othersSeen(), 8u);  // verify-connects, then challenges: they were taken
  // The victim's own connect, at once, is asked for a cookie, and with it
  // takes the place of one of them: they used to count as answered, and the
  // victim's cookie connects were dropped unseen. Nor did they spend the
  // address's connection frequency: only senders that receive our replies do.
  Stranger player("127.0.0.2");
  ASSERT_TRUE(player.connect(port));
  ASSERT_TRUE(pumpAll({[&] { server.pump(); }, [&] { player.pump(); }, [&] { forger.drain(false, 0, 0); }},
                      [&] { return !player.notices.empty(); }));
  EXPECT_EQ(player.notices.front(), kConnectionRequestAccepted);
  EXPECT_EQ(server.peer.admissions().evicted, 1u);
  EXPECT_EQ(server.peer.admissions().charged, 0u);
}

TEST(HandshakeWithAStranger, ASenderThatEchoesTheChallengeSpendsItsAddresssConnectionFrequency) {
  Doorkeeper server(false);
  server.peer.setLimitIpConnectionFrequency(true);
  // Two senders of one address, without cookies: the room has places, so
  // neither is asked for one, and each shows it receives our replies only
  // by echoing its challenge. Their answers arrive together.
  BareEnd first("127.0.0.7"), second("127.0.0.7");
  ASSERT_TRUE(first.host && second.host);
  ASSERT_TRUE(first.connectTo(server.peer.boundPort()));
  ASSERT_TRUE(second.connectTo(server.peer.boundPort()));
  const auto pumps = std::vector<std::function<void()>>{[&] { server.pump(); }, [&] { first.pump(); },
                                                        [&] { second.pump(); }};
  ASSERT_TRUE(pumpAll(pumps, [&] { return !first.received.empty() && !second.received.empty(); }));
  for (BareEnd* end : {&first, &second}) end->send(strangersAuth(end->received.front(), false, {}, true, kPassword));
  const auto accepted = [](const BareEnd& end) {
    return end.received.size() == 2 && end.received.back().type == HandshakeType::kAccept;
  };
  ASSERT_TRUE(pumpAll(pumps, [&] {
    return (accepted(first) || first.disconnected) && (accepted(second) || second.disconnected);
  }));
  // The first answer spent the address's connection frequency; the second
  // comes too soon after it.
  EXPECT_NE(accepted(first), accepted(second));
  const BareEnd& refused = accepted(first) ? second : first;
  EXPECT_TRUE(refused.disconnected);
  EXPECT_EQ(refused.disconnectCode, kCodeIpRecentlyConnected);
  EXPECT_EQ(std::count(server.notices.begin(), server.notices.end(), kNewIncomingConnection), 1);
  EXPECT_EQ(server.peer.admissions().charged, 0u);
}

TEST(HandshakeWithAStranger, AConnectWithAnInventedCookieIsAskedForProofLikeOneWithout) {
  SmallRoom room(1, 400);
  Doorkeeper& server = room.server;
  testclient::ForgedConnects& forged = room.forged;
  const uint16_t port = room.port;
  const auto pumpUntilTrue = [&](const std::function<bool()>& done) { return room.pumpUntil(done); };
  forged.send(kServerIp, port, 0x7F000010, 1, 1);  // never answered: fills the room
  ASSERT_TRUE(pumpUntilTrue([&] { return server.peer.unprovenCount() == 1; }));
  // Cookies made up by a sender that never saw one prove nothing: each is
  // asked for a real one, takes no place and, left unanswered, costs its
  // address nothing. Taken for proof, three of them used to cost the address
  // its budget, and its next real connect was dropped unseen.
  const uint32_t cookies[] = {1, 0x12345678, 0xFFFFFFFF};
  uint32_t id = 0xC0C00001;
  for (const uint32_t cookie : cookies) {
    ASSERT_TRUE(forged.sendRaw(0x7F000003, kServerIp, port, testclient::connectDatagram(id++, cookie)));
    ASSERT_TRUE(pumpUntilTrue([&] { return forged.retriesSeen() == id - 0xC0C00001; })) << cookie;
  }
  EXPECT_EQ(server.peer.admissions().askedForProof, 3u);
  EXPECT_EQ(server.peer.admissions().evicted, 0u);
  ASSERT_TRUE(pumpUntilTrue([&] { return server.peer.unprovenCount() == 0; }));  // the first one's deadline
  EXPECT_EQ(server.peer.admissions().charged, 0u);
  Stranger player("127.0.0.3");
  ASSERT_TRUE(player.connect(port));
  ASSERT_TRUE(pumpUntilTrue([&] {
    player.pump();
    return !player.notices.empty();
  }));
  EXPECT_EQ(player.notices.front(), kConnectionRequestAccepted);
}

TEST(HandshakeWithAStranger, APlaceIsFreedAsSoonAsTheTransportLetsGoOfItsHandshake) {
  SmallRoom room(1, 30000);
  Doorkeeper& server = room.server;
  testclient::ForgedConnects& sender = room.forged;
  const uint16_t port = room.port;
  const uint32_t id = 0xD15C0001;
  ASSERT_TRUE(sender.sendRaw(0x7F000004, kServerIp, port, testclient::connectDatagram(id, 0, 0x0FFF)));
  ASSERT_TRUE(room.pumpUntil([&] { return server.peer.unprovenCount() == 1; }));
  // It leaves before finishing its transport handshake: ENet forgets it at
  // once, and so does the room (not only at its deadline, or when a newcomer
  // with a cookie takes the place).
  for (uint16_t slot = 0; slot < 4 + Peer::kHandshakeRoom; ++slot)
    sender.sendRaw(0x7F000004, kServerIp, port, testclient::disconnectDatagram(slot, id));
  EXPECT_TRUE(room.pumpUntil([&] { return server.peer.unprovenCount() == 0; }));
  // The next connect takes the place without being asked for proof.
  sender.send(kServerIp, port, 0x7F000005, 1, 1);
  EXPECT_TRUE(room.pumpUntil([&] { return server.peer.unprovenCount() == 1; }));
  EXPECT_EQ(server.peer.admissions().askedForProof, 0u);
}

// A proven newcomer to a full room takes the place of another, whose address
// holds a second place, while each allocation of its admission fails in turn:
// it gets the place, or the place stays with its holder; the shortage never
// costs both. The last place was begun by an address new to the room, so the
// newcomer's place needs the tables to be made ahead.
TEST(HandshakeWithAStranger, AnEvictionThatFindsNoMemoryCostsOnlyTheNewcomer) {
  constexpr uint32_t kTwice = 0x7F000010, kOnce = 0x7F000011, kNewcomer = 0x7F000012;
  for (long n = 0;; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 100) << "allocations never ran out";
    SmallRoom room(3, 60000);
    Doorkeeper& server = room.server;
    testclient::ForgedConnects& forged = room.forged;
    // Never answered, and far from their deadline: they hold the room.
    uint32_t places = 0;
    for (const uint32_t from : {kTwice, kTwice, kOnce}) {
      ASSERT_EQ(forged.send(kServerIp, room.port, from, 1, 1), 1u);
      ASSERT_TRUE(room.pumpUntil([&] { return server.peer.unprovenCount() == places + 1; }));
      ++places;
    }
    // The newcomer is asked for proof, and comes back with its cookie.
    ASSERT_EQ(forged.send(kServerIp, room.port, kNewcomer, 1, 1), 1u);
    ASSERT_TRUE(room.pumpUntil([&] { return forged.retriesSeen() == 1; }, true));
    ASSERT_EQ(server.peer.admissions().evicted, 0u);
    failing_allocations::failAfterOnThisThread(n);
    try {
      server.pump();
    } catch (const std::bad_alloc&) {
    }
    const bool failed = failing_allocations::failed();
    failing_allocations::disarm();
    ASSERT_TRUE(room.pumpUntil([&] { return server.peer.admissions().evicted == 1; })) << "the cookie was not seen";
    server.pump();
    EXPECT_EQ(server.peer.unprovenCount(), 3u) << (failed ? "a shortage cost two places" : "the newcomer is not in");
    if (!failed) break;
  }
}
