#include "server/server.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <ostream>
#include <streambuf>
#include <set>
#include <string>
#include <vector>

#include "foundation/utilities.h"
#include "script/api/script_world.h"
#include "server/build_date.h"
#include "server/script_server_events.h"
#include "server/server_events.h"
#include "server/startup_failure.h"
#include "world/daedalus_registry.h"
#include "world/world_services.h"
#include "ban_list_access.h"
#include "work_dir_test.h"
#include "../network/network_test_transport.h"
#include "../network/packets_test_util.h"
#include "../support/failing_allocations.h"
#include "../support/free_port.h"
#include "network/packets/connection_packets.h"
#include "network/packets/script_channel_packets.h"

namespace {
struct RecordingEvents : ServerEvents {
  std::vector<std::string>* steps;
  explicit RecordingEvents(std::vector<std::string>* s) : steps(s) {}
  void onInit() override { steps->push_back("onInit"); }
  void onExit() override { steps->push_back("onExit"); }
};
}  // namespace

// Outside the anonymous namespace: the Server's friend.
class ServerTest : public WorkDirTest {
protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    steps_.clear();
    seen_ = 0;
    Server::stopRequested = false;
    setServerEvents(&events_);
    server_ = std::make_unique<Server>(*log_);
    server_->tickObserver = [this](std::string_view s) { onStep(s); };
  }
  void TearDown() override {
    server_.reset();
    setServerEvents(nullptr);
    Server::stopRequested = false;
    Server::exit(0);
    Server::stopRequested = false;
    WorkDirTest::TearDown();
  }
  // What start() makes before the configuration is read.
  void prepareRun(int32_t tickRate, bool isPublic) {
    server_->config->tickRate = tickRate;
    server_->config->isPublic = isPublic;
    server_->streamer = std::make_unique<Streamer>(32);
    server_->scriptHost = std::make_unique<ScriptHost>();
  }
  // config.xml on a free port with one server script, and the script.
  void writeScriptConfig(const std::string& name, const std::string& source) {
    write("config.xml", "<server><config public=\"false\" host_name=\"h\" port=\"" +
                            std::to_string(testsupport::freePort()) + "\" max_slots=\"4\" />\n" +
                            "<master url=\"http://m\" /><script src=\"" + name + "\" type=\"server\" /></server>");
    write(name, source);
  }
  // The parts the server keeps to itself.
  CHttpServer* httpServer() const { return server_->httpServer.get(); }
  static std::unique_ptr<TickStats>& statsOf(Server& server) { return server.tickStats; }
  NpcActionRegistry* npcActionRegistry() const { return server_->npcActionRegistry.get(); }
  GroundItemContainer* groundItems() const { return server_->groundItems.get(); }
  const NpcHostTimeouts& npcHostTimeouts() const { return *server_->npcHostTimeouts; }
  void onStep(std::string_view s) {
    steps_.emplace_back(s);
    if (stopAfter_ && s == stopAfter_ && ++seen_ == stopCount_) Server::exit(exitCode_);
    // Bounded: a loop that never stops is a failure, not a hang.
    if (steps_.size() > 1000) {
      ADD_FAILURE() << "the main loop did not stop";
      Server::exit(99);
    }
  }

  std::vector<std::string> steps_;
  RecordingEvents events_{&steps_};
  std::unique_ptr<Server> server_;
  const char* stopAfter_ = nullptr;
  int stopCount_ = 0, seen_ = 0, exitCode_ = 0;
};

TEST_F(ServerTest, TickRunsItsStepsInOrderThenShutsDown) {
  struct Case { bool isPublic; const char* last; } cases[] = {{true, "master"}, {false, "world"}};
  for (auto& c : cases) {
    SetUp();
    prepareRun(1000, c.isPublic);
    stopAfter_ = c.last;
    stopCount_ = 2;
    exitCode_ = 5;
    server_->run();
    std::vector<std::string> tick = {"clock", "packets", "scripts", "bans", "sync", "world"};
    if (c.isPublic) tick.push_back("master");
    std::vector<std::string> want = {"clock", "packets", "scripts", "bans", "sync", "world",
                                     "world.refresh", "world.hosts"};
    if (c.isPublic) want.push_back("master");
    want.insert(want.end(), tick.begin(), tick.end());  // the world step is not due again at once
    want.push_back("onExit");
    EXPECT_EQ(steps_, want);
    EXPECT_EQ(Server::getExitCode(), 5);
    EXPECT_EQ(console(), "-== Shutting down ==-\n");
    // Shutdown released these; the HTTP server and network stay, stopped.
    EXPECT_FALSE(groundItems());
    EXPECT_FALSE(npcActionRegistry());
    EXPECT_FALSE(server_->streamer);
    EXPECT_FALSE(server_->scriptHost);
    EXPECT_FALSE(server_->masterServer);
    EXPECT_TRUE(httpServer());
    EXPECT_TRUE(server_->network);
    TearDown();
  }
}

TEST_F(ServerTest, StopBeforeTheFirstTickRunsNoTick) {
  prepareRun(60, false);
  Server::stopRequested = true;
  server_->run();
  EXPECT_EQ(steps_, std::vector<std::string>{"onExit"});
  EXPECT_EQ(console(), "-== Shutting down ==-\n");
}

TEST_F(ServerTest, WorldStepSchedule) {
  struct Call { uint64_t now; std::vector<std::string> steps; };
  const uint64_t half = 0x80000000u, wrap = uint64_t{1} << 32;
  const std::vector<std::string> both = {"world.refresh", "world.hosts", "world.info"};
  struct Case { uint32_t refresh, info; std::vector<Call> calls; } cases[] = {
      // info 0 never sends; the first call runs the refresh whatever the clock says.
      {500, 0, {{0xF0000000u, {"world.refresh", "world.hosts"}}, {0xF0000001u, {}}, {0xF00001F4u, {"world.refresh", "world.hosts"}}}},
      // Both steps due at first; then each on its own interval, across the 32-bit wrap.
      {500, 700, {{0xFFFFFF00u, both},
                  {0xFFFFFFFFu, {}},
                  {wrap + 0xF4u, {"world.refresh", "world.hosts"}},
                  {wrap + 0x1BCu, {"world.info"}},
                  {wrap + 0x1BBu, {}}}},
      // After ticks that lasted weeks both are due at once.
      {500, 700, {{1000, both},
                  {1000 + half - 1, both},
                  {1000 + 2 * half, both},
                  {1000 + 3 * half + 1000, both},
                  {1000 + 4 * half + 2000 + wrap, both},
                  {1000 + 4 * half + 2001 + wrap, {}}}},
  };
  for (auto& c : cases) {
    server_ = std::make_unique<Server>(*log_);
    server_->tickObserver = [this](std::string_view s) { onStep(s); };
    prepareRun(60, false);
    server_->config->streamer.refreshInterval = c.refresh;
    server_->config->streamer.infoInterval = c.info;
    for (auto& call : c.calls) {
      steps_.clear();
      server_->updateWorld(call.now);
      EXPECT_EQ(steps_, call.steps) << std::hex << call.now;
    }
  }
}

TEST_F(ServerTest, BannerRowsInOrder) {
  ServerConfig& c = *server_->config;
  c.debug = true;
  c.isPublic = false;
  c.hostName = "My Server";
  c.port = 28970;
  c.maxSlots = 32;
  c.world = "NEWWORLD\\NEWWORLD.ZEN";
  c.minimalBuild = 7;
  server_->printBanner();
  const std::string sep = "-========================================-\n";
  std::string want = sep + "-= Harrowmere: Emberfall v0.3.2.1\n" + sep + "-= Build date: " + buildDate() + "\n" +
                     "-= Minimal build version: 7\n" + sep + "* Debug mode:\ttrue\n" + sep +
                     "* Public:\tfalse\n* Hostname:\tMy Server\n* Port:\t\t28970\n* Download port:\t28970 (TCP)\n"
                     "* Max slots:\t32\n"
                     "* World:\tNEWWORLD\\NEWWORLD.ZEN\n-= Synchronization =-\n* Zone:\t\t1250 cm\n"
                     "* Player:\t100 ms\n* NPC:\t\t400 ms\n* Camera:\t500 ms\n* Wear:\t\t300 ms\n-= Streamer =-\n"
                     "* Radius:\t3500 cm\n* Height:\t2000 cm\n* Refresh:\t500 ms\n-= Instances =-\n" +
                     "* NPCs:\t\t" + std::to_string(DaedalusRegistry::countNpcs()) + "\n* Items:\t" +
                     std::to_string(DaedalusRegistry::countItems()) + "\n" + sep;
  EXPECT_EQ(console(), want);
}

TEST_F(ServerTest, BannerColours) {
  std::ostringstream ansiConsole;
  Logger ansi((dir_ / "ansi.log").string(), ansiConsole, true);
  Server s(ansi);
  s.printBanner();
  std::string out = ansiConsole.str();
  EXPECT_NE(out.find("-= \033[0;96;49mHarrowmere: Emberfall v0.3.2.1\033[0m\n"), std::string::npos);
  EXPECT_NE(out.find("* \033[0;91;49mDebug mode:\t\033[0mfalse\n"), std::string::npos);
  EXPECT_NE(out.find("* \033[0;93;49mPort:\t\t\033[0m0\n"), std::string::npos);
  EXPECT_NE(out.find("\033[0;33;49m-= Streamer =-\033[0m\n"), std::string::npos);
}

TEST_F(ServerTest, ConstructionSetsPathsAndAFreshArchiveKey) {
  EXPECT_EQ(server_->cacheInternalDir, "cache/internal/");
  EXPECT_EQ(server_->cacheAddonsDir, "cache/addons/");
  EXPECT_EQ(server_->cachePublicDir, "cache/public/");
  EXPECT_EQ(server_->addonsManifestPath, "cache/internal/addons.xml");
  EXPECT_EQ(server_->publicConfigPath, "cache/public/config.xml");
  EXPECT_EQ(server_->dataArchivePath, "cache/internal/data.bin");
  EXPECT_FALSE(server_->dataArchiveReady);
  EXPECT_EQ(npcHostTimeouts().silenceMs, 2000u);
  EXPECT_EQ(npcHostTimeouts().reevaluateMs, 30000u);
  EXPECT_FALSE(server_->scriptHost);
  EXPECT_FALSE(server_->streamer);
  ASSERT_EQ(server_->archiveKey.size(), 32u);
  for (char ch : server_->archiveKey) EXPECT_NE(std::string(kRandomAlphabet).find(ch), std::string::npos);
  Server other(*log_);
  EXPECT_NE(other.archiveKey, server_->archiveKey);
}

TEST_F(ServerTest, StartFailsOnAMissingConfiguration) {
  try {
    server_->start();
    ADD_FAILURE() << "started";
  } catch (const StartupFailure& failure) {
    EXPECT_STREQ(failure.what(), "error in config.xml");
  }
  EXPECT_EQ(console().rfind("[error] Cannot load config.xml. Error: ", 0), 0u) << console();
  // A stop request ends the wait after a failed start at once.
  Server::stopRequested = true;
  server_->waitForStop();
}

TEST_F(ServerTest, StartRunsItsStepsAndRaisesOnInitLast) {
  // A free port: the real network and download server bind it.
  write("config.xml", "<server><config public=\"true\" host_name=\"h\" port=\"" +
                          std::to_string(testsupport::freePort()) + "\" max_slots=\"4\" />\n" +
                          R"(<master url="http://m" /><downloader><group>g</group></downloader></server>)");
  server_->start();
  std::string out = console();
  const char* order[] = {"-= Harrowmere: Emberfall v", "-= File Patcher =-", "Group: g\n", "Loading bans...\n",
                         "Connecting with Master Server...\n", "\n\nServer has successfully started...\n"};
  size_t pos = 0;
  for (const char* line : order) {
    size_t at = out.find(line, pos);
    EXPECT_NE(at, std::string::npos) << line << "\n" << out;
    pos = at == std::string::npos ? pos : at;
  }
  EXPECT_EQ(steps_.back(), "onInit");
  EXPECT_TRUE(server_->streamer);
  EXPECT_TRUE(server_->scriptHost);
}

TEST_F(ServerTest, StartSizesTheCharactersAndShutdownReleasesThem) {
  write("config.xml", "<server><config public=\"false\" host_name=\"h\" port=\"" + std::to_string(testsupport::freePort()) +
                          "\" max_slots=\"4\" />\n" +
                          R"(<master url="http://m" /><downloader><group>g</group></downloader></server>)");
  server_->start();
  CharacterManager& characters = CharacterManager::instance();
  EXPECT_EQ(characters.maxSlots(), 4u);
  EXPECT_EQ(characters.slotCount(), 4u);
  EXPECT_EQ(worldServices().network, server_->network.get());
  auto npc = characters.createNpc(DaedalusRegistry::findNpc("PC_HERO"));
  ASSERT_TRUE(npc);
  EXPECT_EQ(npc->id, 4);
  server_->shutdown();
  EXPECT_EQ(characters.slotCount(), 0u);
  EXPECT_TRUE(characters.npcs.empty());
  EXPECT_EQ(worldServices().network, nullptr);
  characters.freeNpcIds.clear();
}

TEST_F(ServerTest, TheWorldStepDrivesTheStreamerAndShutdownLetsGoOfTheWorld) {
  write("config.xml", "<server><config public=\"false\" host_name=\"h\" port=\"" + std::to_string(testsupport::freePort()) +
                          "\" max_slots=\"4\" />\n" +
                          R"(<master url="http://m" /><downloader><group>g</group></downloader></server>)");
  server_->start();
  EXPECT_EQ(worldServices().streamer, server_->streamer.get());
  EXPECT_EQ(worldServices().groundItems, groundItems());
  CharacterManager& characters = CharacterManager::instance();
  jvx::DaedalusNPC* hero = DaedalusRegistry::findNpc("PC_HERO");
  auto player = characters.createPlayer({0x7F000001u, 50000, 0}, hero);
  auto npc = characters.createNpc(hero);
  ASSERT_TRUE(player && npc);
  for (NPC* c : std::initializer_list<NPC*>{player.get(), npc.get()}) {
    c->world = server_->config->world;
    c->spawned = true;
  }
  npc->position = zVEC3(100, 0, 100);
  server_->streamer->add(player);
  server_->streamer->add(npc);
  EXPECT_EQ(createGroundItem(*groundItems(), nullptr, 1, false, {}, {}, server_->config->world, 0), 0);
  // Three more players: each tick of the refresh interval updates its share.
  std::vector<std::shared_ptr<RemotePlayer>> others;
  for (uint16_t slot = 1; slot < 4; ++slot) {
    others.push_back(characters.createPlayer({0x7F000001u, static_cast<uint16_t>(50000 + slot), slot}, hero));
    others.back()->world = server_->config->world;
    others.back()->spawned = true;
    others.back()->position = others.back()->cameraPosition = zVEC3(100, 0, 100);
    server_->streamer->add(others.back());
  }
  const uint32_t interval = server_->config->streamer.refreshInterval;
  server_->updateWorld(12345);
  EXPECT_TRUE(player->visibleList.contains(npc->id));
  EXPECT_EQ(player->knownGroundItems, (CharacterIdSet{0}));
  EXPECT_TRUE(others[0]->visibleList.empty());
  EXPECT_EQ(server_->streamer->refreshPending(), 3u);
  server_->updateWorld(12345 + interval / 2);
  EXPECT_EQ(server_->streamer->refreshPending(), 1u);
  EXPECT_TRUE(others[1]->visibleList.contains(npc->id));
  server_->updateWorld(12345 + interval - 1);
  EXPECT_EQ(server_->streamer->refreshPending(), 0u);

  server_->shutdown();
  EXPECT_EQ(worldServices().streamer, nullptr);
  EXPECT_EQ(worldServices().groundItems, nullptr);
  // What a late caller reaches of the world is gone, not dangling.
  streamGroundItemsOut(0);
  flushGroundItemUpdates();
  characters.freeNpcIds.clear();
}

TEST_F(ServerTest, ShutdownAndTheDestructorLetGoOfTheSameParts) {
  // A script leaves an NPC with a queued script action: a VM reference held
  // by the world, which must go before the VM does.
  struct Case { const char* name; bool shutdown; } cases[] = {{"shutdown", true}, {"destructor", false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    writeScriptConfig("npc.nut",
                      "class Wait extends NpcAction {}\n"
                      "addEventHandler(\"onInit\", @() pushNpcAction(createNpc(\"Guard\"), Wait()));\n");
    // As main runs it: the configuration reads its script list into the
    // singleton's script host, and the server's events reach the scripts.
    setServerEvents(&scriptServerEvents());
    Server::instance = std::move(server_);
    Server& server = *Server::instance;
    ASSERT_NO_THROW(server.start()) << console();
    CharacterManager& characters = CharacterManager::instance();
    EXPECT_EQ(characters.npcs.size(), 1u) << console();
    EXPECT_EQ(scriptWorld().streamer, server.streamer.get());
    if (c.shutdown) {
      server.shutdown();
      EXPECT_FALSE(server.scriptHost);
      EXPECT_FALSE(server.streamer);
    }
    Server::instance.reset();
    EXPECT_TRUE(characters.npcs.empty());
    EXPECT_EQ(characters.slotCount(), 0u);
    EXPECT_EQ(ScriptHost::instance(), nullptr);
    EXPECT_EQ(worldServices().network, nullptr);
    EXPECT_EQ(worldServices().streamer, nullptr);
    EXPECT_EQ(worldServices().groundItems, nullptr);
    EXPECT_EQ(scriptWorld().wayNet, nullptr);
    EXPECT_EQ(scriptWorld().streamer, nullptr);
    EXPECT_EQ(scriptWorld().mds, nullptr);
    EXPECT_EQ(scriptWorld().sky, nullptr);
    characters.freeNpcIds.clear();
    TearDown();
  }
}

// A failed allocation that escapes a step of the tick costs that step: the
// loop goes on to its next tick and stops as asked, whichever allocation of
// the step failed. Each step is given work that allocates: an onTick raise
// whose walk finds no memory (scripts), players and an NPC to stream (world),
// tick stats due at once (stats). The bans step keeps its own shortages (a
// purge it cannot hand over to the writer makes the next save write the
// whole list): none escapes it, and the ended ban is purged all the same.
TEST_F(ServerTest, AStepOfTheTickThatRunsOutOfMemoryCostsThatStepOnly) {
  namespace fa = failing_allocations;
  const auto world = [](Server& server) {
    CharacterManager& characters = CharacterManager::instance();
    jvx::DaedalusNPC* hero = DaedalusRegistry::findNpc("PC_HERO");
    for (uint16_t slot = 0; slot < 2; ++slot) {
      std::shared_ptr<NPC> player = characters.createPlayer({0x7F000001u, static_cast<uint16_t>(50000 + slot), slot}, hero);
      std::shared_ptr<NPC> npc = characters.createNpc(hero);
      for (NPC* c : std::initializer_list<NPC*>{player.get(), npc.get()}) {
        c->world = server.config->world;
        c->spawned = true;
        c->position = zVEC3(100, 0, 100);
      }
      server.streamer->add(player);
      server.streamer->add(npc);
    }
  };
  struct Case {
    const char* step;
    const char* script;
    const char* bansFile;                 // "": none
    std::function<void(Server&)> prepare;  // after the start
    bool escapes;                          // a failure reaches the step's guard
  } cases[] = {
      {"scripts", "addEventHandler(\"onTick\", function() { ::made <- [1, 2, 3]; })\n", "", nullptr, true},
      {"bans", "", R"([{"name":"gone","timestamp":1},{"name":"kept"}])", nullptr, false},
      {"world", "", "", world, true},
      {"stats", "", "", [](Server& server) { statsOf(server) = std::make_unique<TickStats>(0, platform::nowUs()); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    const bool failedBefore = HasFailure();
    const std::string line =
        std::string("[error] The tick's step \"") + c.step + "\" failed (not enough memory); the server goes on\n";
    bool lineSeen = false;
    bool allocationFailed = true;
    long rows = 0;
    for (long n = 0; n < 500 && allocationFailed; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      ++rows;
      SetUp();
      writeScriptConfig("tick.nut", c.script);
      if (*c.bansFile) write("bans.json", c.bansFile);
      steps_.reserve(2000);  // the observer's own records allocate nothing
      // Armed at the step's start in the first tick; the next step ends it.
      enum { kBefore, kArmed, kDone } armed = kBefore;
      server_->tickObserver = [&, this](std::string_view s) {
        const bool inStep = s.substr(0, s.find('.')) == c.step;
        if (armed == kArmed && !inStep) {
          fa::disarm();
          armed = kDone;
        }
        onStep(s);
        if (armed == kBefore && s == c.step) {
          armed = kArmed;
          fa::failAfterOnThisThread(n);
        }
      };
      stopAfter_ = "world";
      stopCount_ = 2;
      Server::instance = std::move(server_);
      Server& server = *Server::instance;
      ASSERT_NO_THROW(server.start()) << console();
      if (c.prepare) c.prepare(server);
      EXPECT_NO_THROW(server.run());
      allocationFailed = fa::failed();
      fa::disarm();
      EXPECT_EQ(std::count(steps_.begin(), steps_.end(), "world"), 2) << "the loop went on to its next tick";
      EXPECT_EQ(std::count(steps_.begin(), steps_.end(), c.step), 2) << "the step ran again in the next tick";
      lineSeen = lineSeen || console().find(line) != std::string::npos;
      if (*c.bansFile) {
        const std::vector<Ban> left = server.banList->bans();
        EXPECT_EQ(left.size() == 1 ? left[0].name : std::to_string(left.size()) + " bans", "kept");
      }
      Server::instance.reset();
      CharacterManager::instance().freeNpcIds.clear();
      TearDown();
      if (HasFailure() && !failedBefore) break;
    }
    EXPECT_GT(rows, 1) << "no allocation of the step failed: the row tests nothing";
    EXPECT_FALSE(allocationFailed) << "the step still failed an allocation at the last row";
    EXPECT_EQ(lineSeen, c.escapes) << (c.escapes ? "no failure escaped the step: the row tests nothing"
                                                 : "a failure escaped the step");
  }
}

// Whatever fails in the stop, the ban list still closes last and its outcome
// is the exit code: here the bans file cannot be written, so 1, and so is a
// close that throws. The players are let go before the ban list closes (a
// large list takes a while), and by the stop's end whichever allocation of it
// failed: stopping the network needs no memory. A failed step's line names a
// shortage as the scripts' errors do.
TEST_F(ServerTest, AStopThatFailsOnTheWayStillClosesTheBanList) {
  namespace fa = failing_allocations;
  struct FailingExit : ServerEvents {
    std::function<void()> fail;
    void onExit() override { fail(); }
  };
  enum Throwing { kOnlyExit, kBanListClose, kEachAllocation };
  struct Case {
    const char* name;
    std::function<void()> failExit;  // null: the scripts' own handlers
    bool memoryShort;                // allocations above 1 MiB fail from the stop on
    Throwing throwing;
    std::string reported;            // the failed step's line, "" none
  } cases[] = {
      {"onExit runs out of memory", [] { throw std::bad_alloc(); }, false, kOnlyExit,
       "[error] Shutting down: the scripts' exit handlers failed (not enough memory); the stop goes on\n"},
      {"onExit throws what is no std::exception", [] { throw 7; }, false, kOnlyExit,
       "[error] Shutting down: the scripts' exit handlers failed (an unknown exception); the stop goes on\n"},
      {"memory ran short with the scripts' VM full", nullptr, true, kOnlyExit, ""},
      // Its lines cannot be built: the close throws as it would then.
      {"the ban list's close runs out of memory", [] {}, false, kBanListClose,
       "[error] Shutting down: closing the ban list failed (not enough memory); the stop goes on\n"},
      {"each allocation of the stop failing in turn", [] {}, false, kEachAllocation, ""},
  };
  // A console that refuses every line, as when no line can be built.
  struct RefusingConsole : std::streambuf {
    bool refusing = false;
    int overflow(int c) override {
      if (refusing) throw std::bad_alloc();
      return c;
    }
    std::streamsize xsputn(const char*, std::streamsize n) override {
      if (refusing) throw std::bad_alloc();
      return n;
    }
  };
  for (auto& c : cases) {
    // Each allocation from the exit handlers on fails in turn, until the
    // stop makes no more.
    bool allocationFailed = true;
    for (long n = 0; n < 2000 && allocationFailed; ++n) {
      SCOPED_TRACE(c.throwing == kEachAllocation ? std::string(c.name) + ", allocation " + std::to_string(n) : c.name);
      SetUp();
      // Some hundred thousand objects: closing the VM once listed them all.
      // (Not for each allocation in turn: that would take minutes.)
      writeScriptConfig("fill.nut", c.throwing == kEachAllocation
                                        ? ""
                                        : "::keep <- [];\nfor (local i = 0; i < 200000; i++) keep.append({n = i});\n");
      FailingExit failing;
      failing.fail = c.throwing == kEachAllocation ? [n] { fa::failAfterOnThisThread(n); } : c.failExit;
      setServerEvents(c.failExit ? static_cast<ServerEvents*>(&failing) : &scriptServerEvents());
      RefusingConsole refusing;
      std::ostream banConsole(&refusing);
      banConsole.exceptions(std::ios::badbit);
      Logger banLog((dir_ / "bans.log").string(), banConsole, false);
      if (c.throwing == kBanListClose) server_->banList = std::make_unique<BanList>("bans.json", banLog);
      Server::instance = std::move(server_);
      Server& server = *Server::instance;
      ASSERT_NO_THROW(server.start()) << console();
      std::filesystem::remove(dir_ / "bans.json");
      std::filesystem::create_directory(dir_ / "bans.json");
      Ban ban;
      ban.name = "griefer";
      ASSERT_TRUE(server.banList->add(ban));
      // The close saves once more (the file lags): whether the players are
      // let go by then.
      bool stopping = false;
      std::optional<bool> networkAtClose;
      saveOf(*server.banList) = [&, save = saveOf(*server.banList)] {
        if (stopping) {
          networkAtClose = server.network->running();
          refusing.refusing = c.throwing == kBanListClose;
        }
        return save();
      };
      stopping = true;
      if (c.memoryShort) fa::failAbove(size_t{1} << 20);
      EXPECT_NO_THROW(server.shutdown());
      allocationFailed = fa::failed();
      fa::disarm();
      refusing.refusing = false;
      EXPECT_EQ(Server::getExitCode(), 1);
      if (c.throwing == kOnlyExit) {
        EXPECT_NE(console().find("[error] Bans file bans.json could not be saved"), std::string::npos) << console();
      }
      if (!c.reported.empty()) {
        EXPECT_NE(console().find(c.reported), std::string::npos) << console();
      }
      EXPECT_FALSE(server.network->running()) << "players are let go by the stop";
      if (c.throwing != kEachAllocation) {
        ASSERT_TRUE(networkAtClose);
        EXPECT_FALSE(*networkAtClose) << "players are let go before the ban list closes";
      }
      EXPECT_FALSE(server.scriptHost);
      EXPECT_EQ(ScriptHost::instance(), nullptr);
      Server::instance.reset();
      TearDown();
      if (c.throwing != kEachAllocation || HasFailure()) break;
    }
  }
}

// A shortage that lasts fails the same steps at every tick: each step's line
// is said once and then held back for its period (the next line counting
// those held back), not said at every tick. Here every step's first
// allocation fails for a run of ticks: the onTick raise and the tick stats,
// due at once, fail at each.
TEST_F(ServerTest, AShortageThatLastsTellsEachFailingStepOnceAPeriod) {
  namespace fa = failing_allocations;
  constexpr int kShortTicks = 100;
  writeScriptConfig("tick.nut", "addEventHandler(\"onTick\", function() { ::made <- [1, 2, 3]; })\n");
  int tick = 0;
  bool failedInShortage = false;
  server_->tickObserver = [&](std::string_view s) {
    if (s == "clock" && ++tick == kShortTicks + 4) Server::exit(0);
    if (tick > kShortTicks) {
      fa::disarm();
      return;
    }
    // The one failure armed for the step before ran out or was not used.
    failedInShortage = failedInShortage || fa::failed();
    fa::failAfterOnThisThread(0);
  };
  Server::instance = std::move(server_);
  Server& server = *Server::instance;
  ASSERT_NO_THROW(server.start()) << console();
  server.config->tickRate = 1000;
  statsOf(server) = std::make_unique<TickStats>(0, platform::nowUs());
  const uint64_t t0 = platform::nowMs64();
  EXPECT_NO_THROW(server.run());
  const uint64_t elapsed = platform::nowMs64() - t0;
  fa::disarm();
  EXPECT_TRUE(failedInShortage);
  const std::string out = console();
  std::set<std::string> steps;
  size_t lines = 0;
  const std::string head = "[error] The tick's step \"";
  for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
    ++lines;
    const size_t from = at + head.size();
    steps.insert(out.substr(from, out.find('"', from) - from));
  }
  EXPECT_TRUE(steps.count("stats")) << out;
  // Once a step, and once more each period the run lasted.
  EXPECT_LE(lines, steps.size() * (1 + elapsed / TickStepReport::kPeriodMs)) << out;
  Server::instance.reset();
}

// A player whose download lacks a changed client script (a large one) gets
// it as it enters the game, whichever allocation of its ready message fails,
// or its join is undone with its line and its connection closed (never when
// none fails): it never plays on with the old script.
TEST_F(ServerTest, AnEnteringPlayerGetsTheClientScriptsItsDownloadLacksOrIsNotLetIn) {
  namespace fa = failing_allocations;
  constexpr uint16_t kSlot = 1;
  prepareRun(60, false);
  Server& server = *server_;
  server.config->maxSlots = 4;
  Network& net = *server.network;
  nettest::RecordingTransport transport;
  nettest::makeState(net.threadState(), transport, 4);
  net.threadState().running = true;
  net.openSlots(4);
  CharacterManager& characters = CharacterManager::instance();
  characters.init(4);
  net.setCharacterDirectory(&characters);
  // The server's own: the parts go with it.
  worldServices().network = &net;
  worldServices().streamer = server.streamer.get();
  DaedalusRegistry::addDefaultHeroIfMissing();
  ScriptRecord changed("client/big.nut", kSideClient);
  changed.text = std::string(100 * 1024, 'x');
  changed.revision = 1;  // changed after the download was built
  server.scriptHost->clientScripts.push_back(changed);
  server.registerPacketHandlers();

  const auto receive = [&](const NetStream& packet) {
    NetStream s(packet.data(), packet.bytesUsed(), true);
    s.setReadOffset(8);
    net.registry().dispatch(packet.data()[0], s, nettest::slotAddress(kSlot));
  };
  const auto notice = [&](uint8_t id) {
    NetStream s;
    s.writeU8(id);
    receive(s);
  };
  PacketConnectionHandshake hello;
  hello.protocolVersion = PacketConnectionHandshake::kProtocolVersion;
  hello.clientBuild = server.config->minimalBuild;
  hello.name = "Slow";
  const NetStream ready = packettest::encodeStream(PacketConnectionReady{});
  bool allocationFailed = true;
  long n = 0;
  for (; allocationFailed && n < 2000; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    receive(packettest::encodeStream(hello));
    receive(packettest::encodeStream(PacketInitStateClient{}));
    net.threadState().peers[kSlot].connect(nettest::slotAddress(kSlot));
    net.runCommands();
    transport.sent.clear();
    console_.str("");

    NetStream s(ready.data(), ready.bytesUsed(), true);
    s.setReadOffset(8);
    fa::failAfterOnThisThread(n);
    EXPECT_NO_THROW(net.registry().dispatch(ready.data()[0], s, nettest::slotAddress(kSlot)));
    allocationFailed = fa::failed();
    fa::disarm();
    net.processPackets();  // a close that found no memory goes now
    net.runCommands();
    const size_t scripts = static_cast<size_t>(std::count_if(
        transport.sent.begin(), transport.sent.end(), [](const nettest::Sent& sent) {
          return sent.to.systemIndex == kSlot && sent.bytes.size() > 1 && sent.bytes[0] == PacketScriptReload::id &&
                 sent.bytes[1] == PacketScriptReload::subtype;
        }));
    const bool closed = std::any_of(transport.closed.begin(), transport.closed.end(),
                                    [](const netkit::SystemAddress& a) { return a.systemIndex == kSlot; });
    transport.closed.clear();
    if (characters.getPlayer(kSlot) || !allocationFailed) {
      EXPECT_EQ(scripts, 1u) << "a player without the changed script";
      EXPECT_FALSE(closed);
      notice(netkit::kDisconnectionNotification);
    } else {
      EXPECT_TRUE(closed);
      EXPECT_NE(console().find("[error] Slow could not join (not enough memory); the connection is closed"),
                std::string::npos)
          << console();
      notice(netkit::kConnectionLost);
    }
    EXPECT_FALSE(characters.get(kSlot));
    EXPECT_FALSE(net.clientInfo[kSlot]);
    if (HasFailure()) break;
  }
  EXPECT_FALSE(allocationFailed) << "allocations never ran out";
  EXPECT_GT(n, 1);
}
