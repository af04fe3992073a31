/*
 * Tests ServerInfo as a view over a ServerConfig, a GameClock, a MasterServer and a player-count
 * callback. The getters read the config and the clock, world and description setters enforce their
 * lengths, setPublic starts or stops the master's announcer, and setTime goes through the clock,
 * which raises onTime on the registered ServerEvents. SetUp registers the recorder and TearDown
 * stops the master and unregisters it.
 */
#include "server/server_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/logger.h"
#include "server/game_clock.h"
#include "server/master_server.h"
#include "server/server_config.h"
#include "server/server_events.h"

namespace {

class TimeEvents : public ServerEvents {
 public:
  // Packs each raised time into one number, e.g. day 6 at 23:59 becomes 62359.
  void onTime(int32_t day, int32_t hour, int32_t minute) override { raised.push_back(day * 10000 + hour * 100 + minute); }
  std::vector<int32_t> raised;
};

class ServerInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { setServerEvents(&events); }
  void TearDown() override {
    master.stop();
    setServerEvents(nullptr);
  }

  // The process id in the name keeps concurrent test runs from sharing one log file.
  std::filesystem::path logFile = std::filesystem::temp_directory_path() /
                                  ("server_info_test_" + std::to_string(::getpid()) + ".log");
  std::ostringstream console;
  Logger log{logFile.string(), console, false};
  // Members are built in declaration order, so log, config, clock and master exist before info
  // takes them.
  ServerConfig config{log};
  GameClock clock;
  // Never updated, so it never sends an announcement.
  MasterServer master{[] { return MasterAnnouncement{}; }, MasterServer::kAnnouncePeriodMs, log};
  int32_t players = 0;
  // The lambda reads players on each call, so setting players later changes getPlayersCount.
  ServerInfo info{config, clock, master, [this] { return players; }};
  TimeEvents events;
};

TEST_F(ServerInfoTest, GettersReadTheConfigurationAndTheClock) {
  config.maxSlots = 32;
  config.hostName = "Harrowmere";
  config.description = "desc";
  config.world = "NEWWORLD\\NEWWORLD.ZEN";
  config.isPublic = true;
  players = 3;
  EXPECT_EQ(info.getMaxSlots(), 32);
  EXPECT_EQ(info.getPlayersCount(), 3);
  EXPECT_EQ(info.getHostname(), "Harrowmere");
  EXPECT_EQ(info.getDescription(), "desc");
  EXPECT_EQ(info.getWorld(), "NEWWORLD\\NEWWORLD.ZEN");
  EXPECT_TRUE(info.getPublic());
  int32_t d, h, m;
  info.getTime(d, h, m);
  // A fresh clock starts at day 0, 8:00.
  EXPECT_EQ(d, 0);
  EXPECT_EQ(h, 8);
  EXPECT_EQ(m, 0);
}

TEST_F(ServerInfoTest, WorldAndDescriptionLimits) {
  config.world = "OLD.ZEN";
  EXPECT_FALSE(info.setWorld(std::string(33, 'w')));
  EXPECT_EQ(info.getWorld(), "OLD.ZEN");
  EXPECT_TRUE(info.setWorld("newworld\\\\newworld.zen"));
  EXPECT_EQ(info.getWorld(), "NEWWORLD\\NEWWORLD.ZEN");

  config.description = "old";
  EXPECT_FALSE(info.setDescription(std::string(401, 'd')));
  EXPECT_EQ(info.getDescription(), "old");
  EXPECT_TRUE(info.setDescription(std::string(400, 'd')));
  EXPECT_EQ(info.getDescription().size(), 400u);
}

TEST_F(ServerInfoTest, PublicFlagStartsAndStopsOneAnnouncer) {
  config.masterUrl = "http://127.0.0.1:1";
  info.setPublic(true);
  EXPECT_TRUE(info.getPublic());
  EXPECT_TRUE(master.isRunning());
  info.setPublic(true);  // already running: no second announcer
  EXPECT_TRUE(master.isRunning());
  info.setPublic(false);
  EXPECT_FALSE(info.getPublic());
  EXPECT_FALSE(master.isRunning());
  info.setPublic(false);  // nothing runs: the flag is stored all the same
  EXPECT_FALSE(info.getPublic());
}

TEST_F(ServerInfoTest, SetTimeGoesThroughTheClock) {
  // Setting the current time raises no event, yet the clock still reports a change.
  info.setTime(0, 8, 0);  // the current time
  EXPECT_TRUE(events.raised.empty());
  EXPECT_TRUE(clock.changed());
  // The out-of-range parts come back as day 6, 23:59, both in the raised event and from getTime.
  info.setTime(9, 30, 75);
  ASSERT_EQ(events.raised.size(), 1u);
  EXPECT_EQ(events.raised[0], 62359);
  int32_t d, h, m;
  info.getTime(d, h, m);
  EXPECT_EQ(d * 10000 + h * 100 + m, 62359);
}

}  // namespace
