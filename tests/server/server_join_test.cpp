// A player's join and leave through the started server: its packets handed
// to the real handlers by hand, its network's commands run on a recording
// transport, and a game mode in the script host that hears of both.
#include <squirrel.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "server/server.h"
#include "world/after_change.h"
#include "world/world_services.h"
#include "work_dir_test.h"
#include "../network/network_test_transport.h"
#include "../network/packets_test_util.h"
#include "../support/failing_allocations.h"
#include "../support/free_port.h"
#include "network/packets/connection_packets.h"

namespace {

namespace fa = failing_allocations;

constexpr uint16_t kSlot = 1;
// Handlers the game mode adds to each event: the walk's copy of them
// (16 bytes each) is the one block above kLargeBlock a raise would take.
constexpr int kHandlers = 4000;
constexpr size_t kLargeBlock = 32000;

class ServerJoinTest : public WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    Server::stopRequested = false;
  }
  void TearDown() override {
    fa::disarm();
    Server::instance.reset();
    Server::stopRequested = false;
    WorkDirTest::TearDown();
  }

  // Starts the server of config.xml and stops its network's thread: from
  // then on the test hands it packets and runs its commands.
  void start() {
    Server::instance = std::make_unique<Server>(*log_);
    ASSERT_NO_THROW(Server::instance->start()) << console();
    Network& network = net();
    network.stop();
    nettest::makeState(network.threadState(), transport, Server::instance->config->maxSlots);
    network.threadState().running = true;
    resetAfterChangeReports();
  }
  // A config.xml on a free port with these server scripts (name, text).
  void writeGameMode(const std::vector<std::pair<std::string, std::string>>& scripts) {
    std::string config = "<server><config public=\"false\" host_name=\"h\" port=\"" +
                         std::to_string(testsupport::freePort()) + "\" max_slots=\"4\" />\n<master url=\"http://m\" />\n";
    for (const auto& [name, text] : scripts) {
      write(name, text);
      config += "<script src=\"" + name + "\" type=\"server\" />\n";
    }
    write("config.xml", config + "</server>\n");
  }
  static Network& net() { return *Server::instance->network; }

  void receive(const NetStream& packet) {
    NetStream s(packet.data(), packet.bytesUsed(), true);
    s.setReadOffset(8);
    net().registry().dispatch(packet.data()[0], s, nettest::slotAddress(kSlot));
  }
  template <class R>
  void receive(const R& record) {
    receive(packettest::encodeStream(record));
  }
  void notice(uint8_t id) { receive(noticeOf(id)); }
  // A message from the slot handed over with `shortage` armed, the
  // commands it queued run after: whether an allocation failed, and whether
  // the handler threw (the tick's step then says so).
  struct Short {
    bool failed = false;
    bool threw = false;
  };
  Short receiveShort(const std::function<void()>& shortage, const NetStream& packet) {
    NetStream s(packet.data(), packet.bytesUsed(), true);
    s.setReadOffset(8);
    Short out;
    shortage();
    try {
      net().registry().dispatch(packet.data()[0], s, nettest::slotAddress(kSlot));
    } catch (const std::bad_alloc&) {
      out.threw = true;
    }
    out.failed = fa::failed();
    fa::disarm();
    net().processPackets();  // a close that found no memory goes now
    drain();
    return out;
  }
  static NetStream noticeOf(uint8_t id) {
    NetStream s;
    s.writeU8(id);
    return s;
  }
  // The handshake and the initial state of a client named `name`.
  void patch(const std::string& name) {
    PacketConnectionHandshake hello;
    hello.protocolVersion = PacketConnectionHandshake::kProtocolVersion;
    hello.clientBuild = Server::instance->config->minimalBuild;
    hello.name = name;
    receive(hello);
    receive(PacketInitStateClient{});
    net().threadState().peers[kSlot].connect(nettest::slotAddress(kSlot));
    drain();
    console_.str("");
  }
  bool join(const std::string& name) {
    patch(name);
    receive(PacketConnectionReady{});
    drain();
    return CharacterManager::instance().getPlayer(kSlot) != nullptr;
  }
  std::vector<nettest::Sent> drain() {
    transport.sent.clear();
    transport.closed.clear();
    net().runCommands();
    return transport.sent;
  }
  // The chat lines to the slot among the sends of the commands run last.
  std::vector<std::string> chat() const {
    std::vector<std::string> lines;
    for (const nettest::Sent& s : transport.sent) {
      PacketChatMessage m;
      if (s.to.systemIndex == kSlot && s.bytes[0] == PacketChatMessage::id && packettest::decode(s.bytes, m))
        lines.push_back(m.text);
    }
    return lines;
  }
  bool closed() const {
    return std::any_of(transport.closed.begin(), transport.closed.end(),
                       [](const netkit::SystemAddress& a) { return a.systemIndex == kSlot; });
  }
  // An integer of the game mode's root table.
  static SQInteger rootInteger(const char* name) {
    HSQUIRRELVM v = Server::instance->scriptHost->vm;
    const SQInteger top = sq_gettop(v);
    SQInteger value = -1;
    sq_pushroottable(v);
    sq_pushstring(v, name, -1);
    if (SQ_SUCCEEDED(sq_get(v, -2))) sq_getinteger(v, -1, &value);
    sq_settop(v, top);
    return value;
  }
  bool said(const std::string& text) const { return console().find(text) != std::string::npos; }

  nettest::RecordingTransport transport;
};

// The ways memory runs short while a player joins or leaves: the one large
// block of a raise refused (as many handlers make it), and each allocation
// in turn (one row each, until one runs with none failing).
struct Shortage {
  const char* label;
  std::function<void(long n)> arm;
  bool inTurn;
};
const Shortage kShortages[] = {
    {"large blocks refused", [](long) { fa::failAbove(kLargeBlock); }, false},
    {"each allocation in turn", [](long n) { fa::failAfterOnThisThread(n); }, true},
};

// The game mode counts the joins and leaves it hears of (its last handler
// of many). A join is whole and heard, or undone with its line and its
// connection closed, leaving no player counted; a leave is always heard
// (a handler that itself finds no memory says so), and the player is gone.
TEST_F(ServerJoinTest, TheGameModeHearsEveryJoinAndLeaveOrTheJoinIsUndone) {
  writeGameMode({{"count.nut", "::joins <- 0; ::leaves <- 0;\n"
                               "for (local i = 0; i < " + std::to_string(kHandlers) + "; ++i) {\n"
                               "  addEventHandler(\"onPlayerJoin\", function(pid) {});\n"
                               "  addEventHandler(\"onPlayerDisconnect\", function(pid, reason) {});\n"
                               "}\n"
                               "addEventHandler(\"onPlayerJoin\", function(pid) { ::joins++ });\n"
                               "addEventHandler(\"onPlayerDisconnect\", function(pid, reason) { ::leaves++ });\n"}});
  start();
  CharacterManager& characters = CharacterManager::instance();
  const NetStream ready = packettest::encodeStream(PacketConnectionReady{});
  const NetStream leaving = noticeOf(netkit::kDisconnectionNotification);
  for (const Shortage& shortage : kShortages) {
    SCOPED_TRACE(shortage.label);
    bool failed = true;
    long n = 0;
    for (; failed && n < 3000; ++n) {
      SCOPED_TRACE("the join, allocation " + std::to_string(n));
      const SQInteger joins = rootInteger("joins");
      patch("Ann");
      const Short tried = receiveShort([&] { shortage.arm(n); }, ready);
      EXPECT_FALSE(tried.threw);
      failed = tried.failed;
      if (characters.getPlayer(kSlot)) {
        EXPECT_TRUE(rootInteger("joins") == joins + 1 || said("Failed to call event \"onPlayerJoin\"")) << console();
        EXPECT_EQ(characters.playerCount(), 1);
        EXPECT_FALSE(closed());
        notice(netkit::kDisconnectionNotification);
      } else {
        EXPECT_TRUE(failed);
        EXPECT_EQ(rootInteger("joins"), joins);
        EXPECT_EQ(characters.playerCount(), 0);
        EXPECT_TRUE(closed());
        EXPECT_TRUE(said("[error] Ann could not join (not enough memory); the connection is closed")) << console();
        notice(netkit::kConnectionLost);
      }
      EXPECT_FALSE(characters.get(kSlot));
      if (HasFailure() || !shortage.inTurn) break;
    }
    EXPECT_TRUE(!shortage.inTurn || n > 1) << "allocations never ran out";

    failed = true;
    for (n = 0; failed && n < 3000; ++n) {
      SCOPED_TRACE("the leave, allocation " + std::to_string(n));
      ASSERT_TRUE(join("Ann"));
      const SQInteger leaves = rootInteger("leaves");
      failed = receiveShort([&] { shortage.arm(n); }, leaving).failed;
      EXPECT_TRUE(rootInteger("leaves") == leaves + 1 || said("Failed to call event \"onPlayerDisconnect\""))
          << console();
      EXPECT_FALSE(characters.get(kSlot));
      EXPECT_EQ(characters.playerCount(), 0);
      if (HasFailure() || !shortage.inTurn) break;
    }
    EXPECT_TRUE(!shortage.inTurn || n > 1) << "allocations never ran out";
  }
}

// The example game mode as shipped, with many more handlers of the leave:
// a player leaving while the raise's large block is refused takes its wolf
// along, so the next player on its id gets one of its own.
TEST_F(ServerJoinTest, TheExampleGameModesWolfLeavesWithItsPlayerWhateverMemoryIsLeft) {
  const std::filesystem::path examples = std::filesystem::path(HARROWMERE_SOURCE_DIR) / "examples";
  for (const char* folder : {"scripts", "data"})
    std::filesystem::copy(examples / folder, dir_ / folder, std::filesystem::copy_options::recursive);
  write("handlers.nut", "for (local i = 0; i < " + std::to_string(kHandlers) +
                            "; ++i) addEventHandler(\"onPlayerDisconnect\", function(pid, reason) {})\n");
  std::ifstream in(examples / "config.xml");
  std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto replace = [&](const std::string& from, const std::string& to) {
    const size_t at = config.find(from);
    ASSERT_NE(at, std::string::npos) << "the example no longer holds: " << from;
    config.replace(at, from.size(), to);
  };
  replace("port=\"28970\"", "port=\"" + std::to_string(testsupport::freePort()) + "\"");
  replace("</server>", "  <script src=\"handlers.nut\" type=\"server\" />\n</server>");
  write("config.xml", config);
  start();
  const auto npc = [&] {
    PacketChatCommand command;
    command.command = "/npc";
    receive(command);
    drain();
    return chat();
  };

  ASSERT_TRUE(join("Ann"));
  EXPECT_EQ(npc(), std::vector<std::string>{"A wolf joins you."}) << console();
  receiveShort([] { fa::failAbove(kLargeBlock); }, noticeOf(netkit::kDisconnectionNotification));
  EXPECT_FALSE(CharacterManager::instance().get(kSlot));
  ASSERT_TRUE(join("Bea"));
  EXPECT_EQ(npc(), std::vector<std::string>{"A wolf joins you."}) << console();
}

}  // namespace
