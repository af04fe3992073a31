// The game time reaches the players only after the clock was changed, once.
#include <gtest/gtest.h>

#include "../network/network_test_transport.h"
#include "network/packets/connection_packets.h"
#include "server/connection_services.h"
#include "server/server.h"
#include "work_dir_test.h"
#include "world/character_manager.h"
#include "world/daedalus_registry.h"

namespace {

class GameTimeSyncTest : public WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    server = std::make_unique<Server>(*log_);
    // Four slots on the recording transport; the player created below at slot 2 is the one
    // recipient the test expects.
    nettest::makeState(server->network->threadState(), transport, 4);
    server->network->threadState().running = true;
    server->network->setCharacterDirectory(&CharacterManager::instance());
    CharacterManager::instance().clear();
    CharacterManager::instance().init(4);
    DaedalusRegistry::addDefaultHeroIfMissing();
    CharacterManager::instance().createPlayer(nettest::slotAddress(2), DaedalusRegistry::findNpc("PC_HERO"));
  }
  void TearDown() override {
    CharacterManager::instance().clear();
    DaedalusRegistry::clear();
    server.reset();
    WorkDirTest::TearDown();
  }
  // Clears earlier sends, runs the network's queued commands and keeps only packets whose first
  // byte is the game-time id, so each call sees just what was sent since the last one.
  std::vector<nettest::Sent> sentGameTimes() {
    transport.sent.clear();
    server->network->runCommands();
    std::vector<nettest::Sent> out;
    for (const auto& s : transport.sent)
      if (s.bytes[0] == PacketGameTime::id) out.push_back(s);
    return out;
  }

  nettest::RecordingTransport transport;
  std::unique_ptr<Server> server;
};

TEST_F(GameTimeSyncTest, SentOnceAfterAChangeAndNotOtherwise) {
  // With no setTime the clock is unmarked, so nothing goes out.
  sendGameTime(*server);
  EXPECT_TRUE(sentGameTimes().empty()) << "the running clock alone sends nothing";
  server->clock->setTime(3, 14, 25);
  sendGameTime(*server);
  const auto sent = sentGameTimes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to.systemIndex, 2);
  EXPECT_EQ(sent[0].reliability, netkit::RELIABLE_SEQUENCED);
  // The payload starts after the one-byte packet id.
  NetStream s(sent[0].bytes.data() + 1, sent[0].bytes.size() - 1, false);
  PacketGameTime t;
  ASSERT_TRUE(t.read(s));
  EXPECT_EQ(t.day, 3);
  EXPECT_EQ(t.hour, 14);
  EXPECT_EQ(t.minute, 25);
  // A second call with no new change sends nothing more.
  sendGameTime(*server);
  EXPECT_TRUE(sentGameTimes().empty()) << "once per change";
}

}  // namespace
