// The connection road on the main thread: the handshake's checks and reply,
// the initial state, the ready message, the ways out, and the heartbeat check.
#include "world/connection_handlers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>

#include "../foundation/test_dir.h"
#include "../support/failing_allocations.h"
#include "../support/failing_malloc.h"
#include "foundation/logger.h"
#include "network/packets/character_packets.h"
#include "world/after_change.h"
#include "world/packet_handler_registration.h"
#include "world/streamer.h"
#include "world_test_fixture.h"

namespace {

using namespace worldtest;
using packettest::decode;

class FakeServices : public ConnectionServices {
 public:
  uint8_t minimalBuild() const override { return minimal; }
  uint32_t maxSlots() const override { return slots; }
  std::string hostName() const override { return "Host"; }
  std::string downloaderUrl() const override { return url; }
  std::string downloaderGroup() const override { return group; }
  std::string world() const override { return "NEWWORLD.ZEN"; }
  std::optional<BanMatch> findBan(const BanQuery& q) const override {
    if (!bannedMac.empty() && q.mac == bannedMac) return BanMatch{1234, "cheating"};
    return std::nullopt;
  }
  void addDownloadToken(const std::string& t) override { tokens.insert(t); }
  void removeDownloadToken(const std::string& t) override { tokens.erase(t); }
  std::optional<uint64_t> finishDownload(const std::string& t) override {
    if (tokens.erase(t) == 0) return std::nullopt;
    return downloaded;
  }
  void sendChangedScripts(uint64_t revision, const RemotePlayer& p) override {
    if (trail) trail->push_back("scripts after " + std::to_string(revision) + " to " + std::to_string(p.id));
  }
  void fillInitState(PacketInitState& s) const override {
    s.hostName = "Host";
    s.archiveKey = std::string(32, 'k');
  }
  void addToStreamer(const std::shared_ptr<RemotePlayer>& p) override {
    if (streamer)
      streamer->add(p);
    else
      streamed.push_back(p->id);
  }

  uint8_t minimal = 7;
  uint32_t slots = 8;
  std::string url, group, bannedMac;
  std::set<std::string> tokens;
  std::vector<int32_t> streamed;
  uint64_t downloaded = 0;  // the revision finishDownload answers
  std::vector<std::string>* trail = nullptr;  // where the changed scripts' sends are noted
  Streamer* streamer = nullptr;  // when set, players go into it
};

class ConnectionTest : public WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    net.openSlots(kSlots);
    registerConnectionHandlers(net.registry(), handlers);
    registerCheatHandler(net.registry(), handlers);
  }

  // Dispatches one packet from a slot, as the network's step does.
  void receive(uint16_t slot, const NetStream& packet, uint32_t receivedAt = 0) {
    NetStream s(packet.data(), packet.bytesUsed(), true);
    s.setReadOffset(8);
    net.registry().dispatch(packet.data()[0], s, nettest::slotAddress(slot), receivedAt);
  }
  template <class R>
  void receive(uint16_t slot, const R& record, uint32_t receivedAt = 0) {
    receive(slot, packettest::encodeStream(record), receivedAt);
  }
  void notice(uint16_t slot, uint8_t id) {
    NetStream s;
    s.writeU8(id);
    receive(slot, s);
  }
  static PacketConnectionHandshake hello(const std::string& name, uint32_t version = 770, uint8_t build = 7) {
    PacketConnectionHandshake h;
    h.protocolVersion = version;
    h.clientBuild = build;
    h.name = name;
    h.mac = "MAC-" + name;
    h.serial = "S";
    h.uid = "U";
    return h;
  }
  // The kConnectionResult sent to a slot by the commands run so far, with
  // whether its connection was closed.
  struct Answer {
    std::vector<uint8_t> bytes;
    PacketConnectionResult result;
    bool closed = false;
  };
  Answer answerTo(uint16_t slot) {
    Answer a;
    for (const auto& s : drain())
      if (s.to.systemIndex == slot && s.bytes[0] == PacketConnectionResult::id) {
        a.bytes = s.bytes;
        EXPECT_TRUE(decode(s.bytes, a.result));
      }
    for (const auto& c : transport.closed) a.closed |= c.systemIndex == slot;
    transport.closed.clear();
    return a;
  }
  std::string logged() { return console.str(); }
  // Walks a slot through handshake, initial state and ready.
  std::shared_ptr<RemotePlayer> joinByRoad(uint16_t slot, const std::string& name) {
    receive(slot, hello(name));
    receive(slot, PacketInitStateClient{});
    net.threadState().peers[slot].connect(nettest::slotAddress(slot));
    receive(slot, PacketConnectionReady{});
    drain();
    return manager().getPlayer(slot);
  }

  // A real streamer for the world's players, with `others` joined and
  // spawned before.
  void useStreamer(std::initializer_list<uint16_t> others) {
    worldServices().streamer = &streamer;
    services.streamer = &streamer;
    for (const uint16_t slot : others) {
      auto p = joinByRoad(slot, "Other" + std::to_string(slot));
      ASSERT_TRUE(p);
      p->markSpawned();
    }
  }
  // Whether the streamer holds a character with this id in any of its lists.
  bool streamed(int32_t id) const {
    const auto has = [id](const auto& list) {
      return std::any_of(list.begin(), list.end(), [id](const auto& c) { return c->id == id; });
    };
    return has(streamer.characters) || has(streamer.players);
  }
  // Dispatches one packet from a slot with the allocation after the next `n`
  // failing (failing_allocations::failAfter; every one for n < 0): whether
  // one failed, and whether the dispatch threw.
  struct Starved {
    bool failed = false;
    bool threw = false;
  };
  Starved receiveStarved(uint16_t slot, const NetStream& packet, long n) {
    return receiveArmed(slot, packet, failing_allocations::failed, failing_allocations::disarm, [n] {
      if (n < 0)
        failing_allocations::failAbove(0);
      else
        failing_allocations::failAfter(n);
    });
  }
  // Dispatches one packet from a slot with the network's command queue at
  // the end of its room and the malloc of its next block refused: a send
  // then returns false, throwing nothing. `failed` tells whether a send was
  // refused.
  Starved receiveWithCommandsRefused(uint16_t slot, const NetStream& packet) {
    return receiveArmed(slot, packet, failing_malloc::failed, failing_malloc::disarm, [this] {
      failing_malloc::failAbove(kRefusedBlock);
      for (int i = 0; i < 100000 && net.postCommand(std::make_shared<IdleCommand>()); ++i) {
      }
      EXPECT_TRUE(failing_malloc::failed()) << "the queue took every command";
      failing_malloc::failAbove(kRefusedBlock);  // tells the packet's refusals apart
    });
  }
  // Dispatches one packet from a slot once `arm` armed a shortage that
  // `failed` tells of and `disarm` ends.
  Starved receiveArmed(uint16_t slot, const NetStream& packet, bool (*failed)(), void (*disarm)(),
                       const std::function<void()>& arm) {
    NetStream s(packet.data(), packet.bytesUsed(), true);
    s.setReadOffset(8);
    Starved out;
    arm();
    try {
      net.registry().dispatch(packet.data()[0], s, nettest::slotAddress(slot));
    } catch (const std::bad_alloc&) {
      out.threw = true;
    }
    out.failed = failed();
    disarm();
    return out;
  }
  // Fills the command queue; does nothing.
  struct IdleCommand : INetCommand {
    void execute(NetThreadState&) override {}
  };
  // Above what a handshake or an initial state takes at once, below the
  // queue's next block (room for Network::kCommandRoom commands).
  static constexpr size_t kRefusedBlock = 4096;
  // Runs `row` with each allocation failing in turn (n = 0, 1, ...) until
  // one runs with none failing, then with no memory at all (n < 0). A row
  // answers whether an allocation failed.
  void forEachShortage(const std::function<bool(long n)>& row) {
    for (long n = 0;; ++n) {
      SCOPED_TRACE(n);
      ASSERT_LT(n, 2000) << "allocations never ran out";
      if (!row(n)) break;
    }
    SCOPED_TRACE("no memory at all");
    EXPECT_TRUE(row(-1));
  }
  // The packets with this id sent to a slot by the commands run so far.
  static size_t countTo(const std::vector<nettest::Sent>& sent, uint16_t slot, uint8_t id) {
    return static_cast<size_t>(std::count_if(sent.begin(), sent.end(), [&](const nettest::Sent& s) {
      return s.to.systemIndex == slot && !s.bytes.empty() && s.bytes[0] == id;
    }));
  }

  TempDir dir;
  std::ostringstream console;
  Logger log{dir.file("server.log"), console, false};
  FakeServices services;
  ConnectionHandlers handlers{net, services, log};
  Streamer streamer{16};
};

TEST_F(ConnectionTest, HandshakeChecksInOrder) {
  struct Case {
    const char* label;
    PacketConnectionHandshake handshake;
    uint16_t slot;
    int joinedBefore;   // players joined in other slots first
    bool bannedMac;     // the handshake's MAC is banned
    uint8_t result;
    const char* line;   // the log line that tells
    bool closed;
    bool stored;
  } cases[] = {
      {"accepted", hello("Ann"), 1, 0, false, 0, "[net] Ann has connected from: 10.0.0.1|5001", false, true},
      {"build equal to the minimum", hello("Bob", 770, 7), 1, 0, false, 0, "Bob has connected", false, true},
      {"build below the minimum", hello("Cid", 770, 6), 1, 0, false, 5, "Cid using incorrect version", true, false},
      {"wrong protocol", hello("Dan", 769), 1, 0, false, 5, "Dan using incorrect version", true, false},
      {"version before ban", hello("Eve", 771), 1, 0, true, 5, "Eve using incorrect version", true, false},
      {"banned", hello("Fay"), 1, 0, true, 2, "Fay is already banned", true, false},
      {"full", hello("Gus"), 0, 8, false, 4, "Gus tried to join to full server and was disconnected", true, false},
      {"extra kit slot", hello("Hal"), 8, 0, false, 4, "[net] Hal disconnected due to pending connection limit",
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    resetManager(kSlots);
    net.clientInfo.assign(kSlots, std::nullopt);
    services.tokens.clear();
    console.str("");
    for (int i = 0; i < c.joinedBefore; ++i) join(static_cast<uint16_t>(i), "x");
    services.bannedMac = c.bannedMac ? c.handshake.mac : "";
    receive(c.slot, c.handshake);
    const Answer a = answerTo(c.slot);
    EXPECT_EQ(a.result.result, c.result);
    EXPECT_EQ(a.closed, c.closed);
    EXPECT_NE(logged().find(c.line), std::string::npos) << logged();
    const bool stored = c.slot < kSlots && net.clientInfo[c.slot].has_value();
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(services.tokens.size(), c.stored ? 1u : 0u) << "a token only for stored information";
    if (c.result == 5) {
      EXPECT_EQ(a.bytes, (std::vector<uint8_t>{0x87, 0x05}));
    }
    if (c.result == 2) {
      EXPECT_EQ(a.result.banned.expiry, 1234u);
      EXPECT_EQ(a.result.banned.reason, "cheating");
    }
    if (c.result == 0) {
      EXPECT_EQ(a.result.accepted.hostName, "Host");
      EXPECT_EQ(a.result.accepted.downloadToken, net.clientInfo[c.slot]->downloadToken);
      EXPECT_EQ(a.result.accepted.downloadToken.size(), 32u);
    }
  }
}

TEST_F(ConnectionTest, DownloaderFlagsFollowTheConfiguration) {
  struct Case {
    const char* url;
    const char* group;
    uint8_t flags;
  } cases[] = {{"", "", 0}, {"http://dl", "", 1}, {"", "grp", 2}, {"http://dl", "grp", 3}};
  uint16_t slot = 0;
  for (const Case& c : cases) {
    services.url = c.url;
    services.group = c.group;
    receive(slot, hello("N"));
    const Answer a = answerTo(slot);
    EXPECT_EQ(a.result.accepted.flags, c.flags);
    EXPECT_EQ(a.result.accepted.downloaderUrl, c.url);
    EXPECT_EQ(a.result.accepted.downloaderGroup, c.group);
    ++slot;
  }
}

TEST_F(ConnectionTest, ASlotPatchingOrJoinedCannotHandshakeAgain) {
  receive(1, hello("Ann"));
  EXPECT_EQ(answerTo(1).result.result, 0);
  receive(1, hello("Ann"));
  Answer again = answerTo(1);
  EXPECT_EQ(again.result.result, 4);
  EXPECT_TRUE(again.closed);
  EXPECT_EQ(services.tokens.size(), 1u) << "the second token is never registered";

  auto player = joinByRoad(2, "Bea");
  ASSERT_TRUE(player);
  receive(2, hello("Bea"));
  again = answerTo(2);
  EXPECT_EQ(again.result.result, 4);
  EXPECT_TRUE(again.closed);
  EXPECT_FALSE(net.clientInfo[2]) << "nothing stored for a joined slot";
  EXPECT_EQ(manager().getPlayer(2), player);
}

TEST_F(ConnectionTest, TheRoadFromHandshakeToPlayerAndOut) {
  receive(3, hello("Ann"));
  const std::string token = net.clientInfo[3]->downloadToken;
  EXPECT_TRUE(services.tokens.count(token));
  drain();

  receive(3, PacketInitStateClient{});
  EXPECT_FALSE(services.tokens.count(token)) << "the token ends with the initial state";
  PacketInitState state;
  bool gotState = false;
  for (const auto& s : drain()) gotState |= s.bytes[0] == PacketInitState::id && decode(s.bytes, state);
  ASSERT_TRUE(gotState);
  EXPECT_EQ(state.playerId, 3);
  EXPECT_EQ(state.maxSlots, kSlots);
  EXPECT_NE(logged().find("[net] Ann has finished patching state."), std::string::npos);

  auto other = join(5, "Other");
  NetStream ready;
  ready.writeU8(PacketConnectionReady::id);
  ready.writeU8(1);  // trailing bytes change nothing
  ready.writeU8(2);
  receive(3, ready);
  auto player = manager().getPlayer(3);
  ASSERT_TRUE(player);
  EXPECT_EQ(player->name, "Ann");
  EXPECT_EQ(player->world, "NEWWORLD.ZEN");
  EXPECT_EQ(player->clientInfo.mac, "MAC-Ann");
  EXPECT_FALSE(net.clientInfo[3]);
  EXPECT_EQ(services.streamed, std::vector<int32_t>{3});
  EXPECT_EQ(events.seen, std::vector<std::string>{"onPlayerJoin(3)"});
  const std::string log = logged();
  EXPECT_NE(log.find("Ann joined to the server"), std::string::npos);
  bool announced = false;
  for (const auto& s : drain()) announced |= s.bytes[0] == packets::kCharacterCreate && s.to.systemIndex == 5;
  EXPECT_TRUE(announced) << "the other player learns of the newcomer";

  receive(3, PacketConnectionReady{});  // a second ready finds no information
  EXPECT_EQ(manager().playerCount(), 2);

  events.seen.clear();
  notice(3, netkit::kDisconnectionNotification);
  EXPECT_EQ(events.seen, std::vector<std::string>{"onPlayerDisconnect(3,0)"});
  EXPECT_FALSE(manager().get(3));
  EXPECT_NE(logged().find("Ann disconnected from the server"), std::string::npos);
  bool destroyed = false;
  for (const auto& s : drain()) destroyed |= s.bytes[0] == packets::kCharacterDestroy && s.to.systemIndex == 5;
  EXPECT_TRUE(destroyed);
}

TEST_F(ConnectionTest, ReadyWithoutInitialStateDropsTheToken) {
  receive(1, hello("Ann"));
  receive(1, PacketConnectionReady{});
  EXPECT_TRUE(manager().getPlayer(1));
  EXPECT_TRUE(services.tokens.empty());
}

// A player entering the game gets the client scripts changed since the
// content it downloaded, before its join event: the revision taken when it is
// done patching, or at ready when it never said so.
TEST_F(ConnectionTest, AnEnteringPlayerGetsWhatItsDownloadLacksBeforeItsJoinEvent) {
  struct Case {
    const char* name;
    bool initState;
    uint64_t atPatchingDone, atReady;
    uint64_t sentAfter;
  } cases[] = {
      {"done patching, then ready", true, 4, 9, 4},
      {"ready without the initial state", false, 4, 9, 9},
  };
  services.trail = &events.seen;
  uint16_t slot = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.seen.clear();
    receive(slot, hello("Ann"));
    services.downloaded = c.atPatchingDone;
    if (c.initState) receive(slot, PacketInitStateClient{});
    services.downloaded = c.atReady;
    net.threadState().peers[slot].connect(nettest::slotAddress(slot));
    receive(slot, PacketConnectionReady{});
    EXPECT_EQ(events.seen, (std::vector<std::string>{"scripts after " + std::to_string(c.sentAfter) + " to " +
                                                         std::to_string(slot),
                                                     "onPlayerJoin(" + std::to_string(slot) + ")"}));
    EXPECT_TRUE(services.tokens.empty());
    ++slot;
  }
}

TEST_F(ConnectionTest, LeavingWhilePatchingDropsTokenAndInformation) {
  for (uint8_t id : {uint8_t{netkit::kDisconnectionNotification}, uint8_t{netkit::kConnectionLost},
                     uint8_t{packets::kCrashReport}}) {
    receive(1, hello("Ann"));
    notice(1, id);
    EXPECT_TRUE(services.tokens.empty());
    EXPECT_FALSE(net.clientInfo[1]);
  }
  EXPECT_NE(logged().find("[net] Ann lost connection with the server"), std::string::npos);
  EXPECT_TRUE(events.seen.empty());
}

TEST_F(ConnectionTest, ReasonsAndLinesOfLeavingPlayers) {
  struct Case {
    uint8_t id;
    const char* event;
    const char* line;
  } cases[] = {{netkit::kDisconnectionNotification, "onPlayerDisconnect(1,0)", "Ann disconnected from the server"},
               {netkit::kConnectionLost, "onPlayerDisconnect(1,1)", "Ann lost connection with the server"},
               {packets::kCrashReport, "onPlayerDisconnect(1,2)", "Ann was crashed"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(joinByRoad(1, "Ann"));
    events.seen.clear();
    notice(1, c.id);
    EXPECT_EQ(events.seen, std::vector<std::string>{c.event});
    EXPECT_NE(logged().find(c.line), std::string::npos);
    EXPECT_FALSE(manager().get(1));
    drain();
  }
}

TEST_F(ConnectionTest, AfterACrashReportTheSlotIsNoLongerRelayed) {
  ASSERT_TRUE(joinByRoad(1, "Ann"));
  net.threadState().peers[1].spawn();
  net.threadState().peers[1].streamed = {2};
  notice(1, packets::kCrashReport);
  drain();
  EXPECT_FALSE(net.threadState().peers[1].spawned);
  EXPECT_TRUE(net.threadState().peers[1].streamed.empty());
  EXPECT_TRUE(transport.closed.empty()) << "the connection stays open";
  notice(1, netkit::kConnectionLost);  // its later end finds nothing
  EXPECT_EQ(events.seen.size(), 2u);
}

// Each allocation of a player's join fails in turn, and then every one: the
// join is whole, or undone (no player in the manager or the streamer, the
// others told of its end if they were told of it, a line) with its
// connection closed, at once or once memory is back. The slot keeps its
// information until the connection's end, and then takes the next player.
TEST_F(ConnectionTest, AJoinThatFindsNoMemoryIsWholeOrUndoneAndItsConnectionClosed) {
  useStreamer({2});
  const NetStream ready = packettest::encodeStream(PacketConnectionReady{});
  forEachShortage([&](long n) {
    receive(1, hello("Ann"));
    receive(1, PacketInitStateClient{});
    net.threadState().peers[1].connect(nettest::slotAddress(1));
    drain();
    console.str("");
    events.seen.clear();
    const Starved starved = receiveStarved(1, ready, n);
    if (const auto player = manager().getPlayer(1)) {
      // Whole: the join's last steps are its line and its event, which the
      // game mode hears whatever memory is left then.
      EXPECT_TRUE(streamed(1));
      EXPECT_FALSE(net.clientInfo[1]);
      EXPECT_FALSE(starved.threw);
      EXPECT_EQ(events.seen, std::vector<std::string>{"onPlayerJoin(1)"});
      EXPECT_TRUE(transport.closed.empty());
      EXPECT_GE(n, 0) << "made without memory";
      notice(1, netkit::kDisconnectionNotification);
      EXPECT_FALSE(manager().get(1));
      drain();
      return starved.failed;
    }
    EXPECT_TRUE(starved.failed);
    EXPECT_FALSE(starved.threw);
    EXPECT_FALSE(streamed(1));
    EXPECT_TRUE(events.seen.empty());
    EXPECT_NE(logged().find("[error] Ann could not join (not enough memory); the connection is closed"),
              std::string::npos)
        << logged();
    net.processPackets();  // a close that found no memory goes now
    const auto sent = drain();
    EXPECT_LE(countTo(sent, 2, packets::kCharacterCreate), countTo(sent, 2, packets::kCharacterDestroy));
    EXPECT_EQ(transport.closed, std::vector<netkit::SystemAddress>{nettest::slotAddress(1)});
    transport.closed.clear();
    EXPECT_TRUE(net.clientInfo[1]) << "kept until the connection's end";
    notice(1, netkit::kConnectionLost);
    EXPECT_FALSE(net.clientInfo[1]);
    EXPECT_TRUE(services.tokens.empty());
    return starved.failed;
  });
}

// Each allocation of a handshake (its reading too: the long name and MAC
// take memory) and of an initial-state request fails in turn, and then every
// one, and then the command queue refuses the answer (its send returns false,
// throwing nothing): the client gets its answer, or its join is undone with
// its line and its connection closed, so it never waits for an answer that
// is not coming. An undone handshake leaves the slot as it was; an undone
// initial state keeps the information until the connection's end, which
// frees the slot.
TEST_F(ConnectionTest, AHandshakeOrInitialStateThatFindsNoMemoryIsAnsweredOrUndone) {
  const PacketConnectionHandshake longName = hello("Annabelle-of-the-Mine");
  const std::string undone = " could not join (not enough memory); the connection is closed";
  struct Row {
    const char* label;
    NetStream packet;
    bool handshakeFirst;  // the handshake goes through before the starved packet
    uint8_t answerId;
    bool keptUntilTheEnd;  // an undone step leaves the information for the end
  } rows[] = {
      {"handshake", packettest::encodeStream(longName), false, PacketConnectionResult::id, false},
      {"initial state", packettest::encodeStream(PacketInitStateClient{}), true, PacketInitState::id, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The row's packet dispatched by `starve`: whether an allocation failed.
    const auto attempt = [&](const std::function<Starved()>& starve, bool madeWithoutMemory) {
      if (row.handshakeFirst) receive(1, longName);
      drain();
      transport.closed.clear();
      console.str("");
      const Starved starved = starve();
      EXPECT_FALSE(starved.threw);
      net.processPackets();  // a close that found no memory goes now
      const auto sent = drain();
      const bool closed = !transport.closed.empty();
      transport.closed.clear();
      if (!closed) {
        EXPECT_EQ(countTo(sent, 1, row.answerId), 1u) << "no answer, and the connection left open";
        EXPECT_TRUE(net.clientInfo[1]);
        EXPECT_EQ(services.tokens.size(), row.handshakeFirst ? 0u : 1u);
        EXPECT_FALSE(madeWithoutMemory) << "made without memory";
      } else {
        EXPECT_TRUE(starved.failed);
        const std::string log = logged();
        const bool named = log.find("[error] Annabelle-of-the-Mine" + undone) != std::string::npos;
        const bool unread = log.find("[error] A client at 10.0.0.1|5001" + undone) != std::string::npos;
        EXPECT_TRUE(named || (unread && !row.handshakeFirst)) << log;
        EXPECT_EQ(net.clientInfo[1].has_value(), row.keptUntilTheEnd);
        if (!row.keptUntilTheEnd) {
          EXPECT_TRUE(services.tokens.empty()) << "a token without its information";
        }
      }
      notice(1, netkit::kConnectionLost);
      EXPECT_FALSE(net.clientInfo[1]);
      EXPECT_TRUE(services.tokens.empty());
      drain();
      return starved.failed;
    };
    forEachShortage([&](long n) { return attempt([&] { return receiveStarved(1, row.packet, n); }, n < 0); });
    if (!failing_malloc::available()) continue;
    SCOPED_TRACE("the command queue refusing");
    EXPECT_TRUE(attempt([&] { return receiveWithCommandsRefused(1, row.packet); }, true));
  }
}

// Each allocation of a patching client's leaving fails in turn, and then
// every one: its information and its token are gone all the same, and its
// slot takes the next client.
TEST_F(ConnectionTest, AClientLeavingWhilePatchingFreesItsSlotWhateverFindsNoMemory) {
  NetStream lost;
  lost.writeU8(netkit::kConnectionLost);
  forEachShortage([&](long n) {
    receive(1, hello("Ann"));
    EXPECT_TRUE(net.clientInfo[1]);
    const Starved starved = receiveStarved(1, lost, n);
    EXPECT_FALSE(net.clientInfo[1]);
    EXPECT_TRUE(services.tokens.empty());
    drain();
    return starved.failed;
  });
  receive(1, hello("Next"));
  EXPECT_EQ(answerTo(1).result.result, PacketConnectionResult::kAccepted);
}

// Each allocation of a joined player's leaving fails in turn, and then
// every one: the player is out of the manager and the streamer all the
// same, nobody keeps seeing it, the game mode hears of it once (what its
// event needs was held at the join), and its slot takes the next player.
TEST_F(ConnectionTest, APlayerLeavingIsOutWhateverFindsNoMemory) {
  useStreamer({2});
  NetStream leaving;
  leaving.writeU8(netkit::kDisconnectionNotification);
  forEachShortage([&](long n) {
    const auto ann = joinByRoad(1, "Ann");
    EXPECT_TRUE(ann);
    if (!ann) return false;
    ann->markSpawned();
    streamer.refresh(net);
    const auto other = manager().getPlayer(2);
    EXPECT_TRUE(other->visibleList.contains(1) && ann->visibleList.contains(2)) << "they see each other";
    drain();
    events.seen.clear();
    const Starved starved = receiveStarved(1, leaving, n);
    EXPECT_FALSE(manager().get(1));
    EXPECT_FALSE(streamed(1));
    EXPECT_FALSE(other->visibleList.contains(1));
    EXPECT_FALSE(other->getVisibleTo().contains(1));
    EXPECT_EQ(std::count(events.seen.begin(), events.seen.end(), "onPlayerDisconnect(1,0)"), 1);
    drain();
    return starved.failed;
  });
  ASSERT_TRUE(joinByRoad(1, "Next"));
}

// A leave whose event cannot be raised all the same (its raise throws, as
// one without memory held for it may) is said, naming the player and the
// event; the player is out as ever.
TEST_F(ConnectionTest, ALeaveWhoseEventCannotBeRaisedIsSaidWithThePlayer) {
  worldServices().log = &log;
  resetAfterChangeReports();
  ASSERT_TRUE(join(1, "Ann"));
  events.handler = [](const std::string& name) {
    if (name == "onPlayerDisconnect") throw std::bad_alloc();
  };
  notice(1, netkit::kConnectionLost);
  EXPECT_FALSE(manager().get(1));
  EXPECT_NE(logged().find("[error] Raising onPlayerDisconnect for Ann failed (not enough memory); the change it "
                          "follows stands"),
            std::string::npos)
      << logged();
}

TEST_F(ConnectionTest, ClientChosenTextIsLoggedWithoutControlBytes) {
  PacketConnectionHandshake h = hello("Evil\n[net] Admin joined\x1b[2J");
  h.mac = "M\r";
  receive(1, h);
  const std::string log = logged();
  EXPECT_NE(log.find("[net] Evil?[net] Admin joined?[2J has connected"), std::string::npos) << log;
  EXPECT_NE(log.find("MAC: M? Serial"), std::string::npos) << log;
  EXPECT_EQ(net.clientInfo[1]->name, h.name) << "stored as sent";
}

TEST_F(ConnectionTest, HeartbeatsTripTheCheckOnceByTheirReceiveTime) {
  ASSERT_TRUE(joinByRoad(1, "Ann"));
  events.seen.clear();
  NetStream beat;
  beat.writeU8(packets::kHeartbeat);
  // Eight heartbeats 500 ms apart by receive time, all handled in one tick.
  for (uint32_t i = 0; i < 12; ++i) receive(1, beat, 100000 + 500 * i);
  EXPECT_EQ(events.seen, std::vector<std::string>{"onPlayerUseCheat(1,0)"});

  ASSERT_TRUE(joinByRoad(2, "Bea"));
  events.seen.clear();
  // A stall made a late first one; on time from then on, handled in a burst.
  for (uint32_t i = 0; i < 20; ++i) receive(2, beat, 5000 + 3000 * (i > 0) + 1000 * i);
  EXPECT_TRUE(events.seen.empty());
  receive(6, beat, 1);  // no player in the slot: ignored
  EXPECT_TRUE(events.seen.empty());
}

}  // namespace
