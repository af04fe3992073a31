#pragma once
// The one Server object: it owns every long-lived part of the system, starts
// them in order, runs the main loop and shuts them down again.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/vec_container.h"
#include "network/network.h"
#include "platform/clock.h"
#include "platform/signals.h"
#include "script/api/npc_action_class.h"
#include "script/script_host.h"
#include "server/ban_list.h"
#include "server/connection_services.h"
#include "server/cache_upkeep.h"
#include "server/content_cache.h"
#include "server/http_server.h"
#include "server/master_server.h"
#include "server/query_responder.h"
#include "server/game_clock.h"
#include "server/sky_state.h"
#include "server/tick_stats.h"
#include "server/tick_step_report.h"
#include "server/tick_watchdog.h"
#include "server/server_config.h"
#include "server/stop_request.h"
#include "world/character_manager.h"
#include "world/connection_handlers.h"
#include "world/faceani_registry.h"
#include "world/ground_items.h"
#include "world/mds_registry.h"
#include "world/npc_hosts.h"
#include "world/player_sync_holder.h"
#include "world/streamer.h"
#include "world/waynet.h"

class Logger;

class Server {
public:
  static constexpr const char* kVersion = "0.3.2.1";
  static constexpr const char* kRelease = "jvx_server@0.3.2.1";

  // The server singleton. main sets and clears it.
  static std::unique_ptr<Server> instance;
  // Set by console control and by exit(); never cleared while the process runs.
  static StopRequest stopRequested;

  Server();
  explicit Server(Logger& log);  // tests: another logger
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Start-up; throws StartupFailure on a failure (after its messages).
  void start();
  // The main loop; returns after shutdown().
  void run();
  void shutdown();
  void updateWorld();
  void updateWorld(uint64_t now);
  // Adds the tick that began at startUs (the main thread's CPU clock at
  // cpuStartUs) to the tick stats; prints them when due.
  void recordTick(uint64_t startUs, uint64_t cpuStartUs);
  void registerPacketHandlers();
  void ensureDefaultHero();
  // Hands the values that server queries report to the query responder.
  void publishQueryState();
  // After a failed start: closes the game port, the download server and the
  // announcer, then returns once a stop was requested.
  void waitForStop();

  // The banner and the settings rows of start-up.
  void printBanner();

  // Content cache steps; false after their own message. A rebuild that runs
  // out of memory says so (once, while it lasts) and throws std::bad_alloc,
  // which the script host takes as a reason to try again at the next tick.
  bool writePublicConfig();
  bool preparePatcherCache();
  bool generateScriptCache();
  // Puts back the cache files a newcomer downloads that are missing, saying
  // so once (see cache_upkeep.h); `nowMs` is platform::nowMs64's. Memory
  // running out comes as std::bad_alloc, and the next tick looks again.
  void keepCacheWhole(uint64_t nowMs);
  // Whether a tick is to look: the download server found nothing at a
  // cache file's path since the last look, or a file that could not be made
  // is due again (a request for it waits for that).
  bool cacheLookDue(uint64_t nowMs) const;
  // A request found nothing at `path` ("/data.bin"); on the download
  // server's threads. Only a path the cache serves is looked for, so a
  // client asking for anything else costs the main thread nothing.
  void noteCacheMiss(std::string_view path) noexcept;
  // Hands the script host what its script API needs of the server.
  void connectScriptHooks();

  static void exit(int32_t code);
  static int32_t getExitCode();

  // Called before each step of a tick with the step's name ("clock",
  // "packets", "scripts", "cache" when a look is due, "bans", "sync",
  // "world", "master", and inside the
  // world step "world.refresh", "world.hosts", "world.info"; last "stats"
  // while tick stats are kept). Empty in production; tests observe the
  // order through it.
  std::function<void(std::string_view step)> tickObserver;

  Logger& logger() const { return *log_; }

  // Where the content cache lives and what it holds; the download server
  // serves it, the connection road hands out the archive key.
  std::string cacheInternalDir;
  std::string cacheAddonsDir;
  std::string cachePublicDir;
  std::string addonsManifestPath;
  std::string publicConfigPath;
  std::string dataArchivePath;
  // Set by the first build; a rebuild that fails leaves the last one served.
  std::atomic<bool> dataArchiveReady{false};
  ArchiveBuilds archiveBuilds;
  std::string archiveKey;
  std::vector<AddonEntry> addons;

private:
  void startHttpServer();
  // generateScriptCache's build, the failure put in `fault` when given
  // rather than said; memory running out comes as std::bad_alloc.
  bool buildScriptCache(CacheFault* fault);
  bool writeScriptCache(CacheFault& fault);
  // The cache's files, each made once more; false with what went wrong.
  bool makePublicConfig(CacheFault& fault);
  bool makeAddonsManifest(CacheFault& fault);
  bool repackAddon(size_t index, CacheFault& fault);
  void sayCacheFault(const CacheFault& fault);
  // From the start's build on, the files that newcomers download are kept.
  void keepCacheFiles();
  void lookAfterCache(uint64_t nowMs);
  // A rebuild's shortage was said; cleared by a build that found memory.
  bool cacheShortageTold_ = false;
  // Declared before the download server, whose threads note misses in it.
  CacheUpkeep cacheUpkeep_;
  // Closes what start-up opened and throws StartupFailure with `reason`.
  [[noreturn]] void failStart(const std::string& reason);
  MasterAnnouncement announcementSnapshot() const;
  // The watchdog's stall handler: the running script names itself, else a plain warning.
  void reportStall(uint64_t stalledMs);
  void step(std::string_view name) {
    if (tickObserver) tickObserver(name);
    if (tickStats) tickStats->step(name, platform::nowUs());
  }
  // step(name), then guardTickPart(name, body).
  template <class Body>
  void tickStep(const char* name, Body&& body);
  // body(): one that throws is logged and the tick goes on.
  template <class Body>
  void guardTickPart(const char* name, Body&& body);
  // Lets go of the parts from the watchdog down, in the reverse of their
  // declaration, and of the world's and the scripts' view of them: the end
  // of shutdown() and the start of the destructor.
  void release();

  // Its tests look at the parts the server keeps to itself.
  friend class ServerTest;

  Logger* log_;
  // A step that fails at every tick (a shortage that lasts) is told at a pace.
  TickStepReport stepFailures_{*log_};
  bool worldStepped_ = false;
  bool infoStepped_ = false;
  // worldNow() times
  uint64_t nextWorldStepTime = 0;
  uint64_t nextStreamerInfoTime = 0;
  static std::atomic<int32_t> exitCode_;

  // The parts, each declared after those it uses, so they go in the reverse
  // order. Public where the rest of the server folder reaches them.

  // Answers "VQ" queries on the game port from the values published each
  // tick; declared before the network, whose thread calls it, to outlive it.
  QueryResponder queryResponder;

public:
  std::unique_ptr<ServerConfig> config;
  std::unique_ptr<Network> network;
  std::shared_ptr<DownloaderAuthorization> downloaderAuthorization;
  std::unique_ptr<GameClock> clock;
  std::unique_ptr<SkyState> sky;
  std::unique_ptr<BanList> banList;
  std::unique_ptr<WayNet> wayNet;
  std::unique_ptr<MdsRegistry> mdsRegistry;
  std::unique_ptr<FaceAniRegistry> faceAniRegistry;
  std::unique_ptr<PlayerSyncHolder> playerSync;

private:
  std::unique_ptr<CHttpServer> httpServer;
  std::unique_ptr<NpcHostTimeouts> npcHostTimeouts;
  // The client packet handlers of the connection road and their view of us.
  std::unique_ptr<ServerConnectionServices> connectionServices;
  std::unique_ptr<ConnectionHandlers> connectionHandlers;
  // Tick-time percentiles for load measurements; null unless the environment asks.
  std::unique_ptr<TickStats> tickStats;

  // shutdown() releases the parts from here down.

  // Warns when the main loop (or a script at start-up) stalls; runs from the
  // script host's start to its end.
  std::unique_ptr<TickWatchdog> watchdog;
  // The script host's hooks name it; the host lets go of its classes when
  // its VM closes.
  std::unique_ptr<NpcActionRegistry> npcActionRegistry;
  std::unique_ptr<GroundItemContainer> groundItems;

public:
  // Scripts start and stop its announcements.
  std::unique_ptr<MasterServer> masterServer;
  std::unique_ptr<ScriptHost> scriptHost;
  // Holds characters whose queued script actions hold values of the script
  // host's VM.
  std::unique_ptr<Streamer> streamer;
};

// Console events: Ctrl+C and Ctrl+Break stop the server; closing the console
// warns, waits 1.5 s, then stops it.
void consoleControlHandler(platform::ConsoleEvent event);
// After a failed start: its reason (what start-up threw, in server.log only)
// and the failure text, then wait for a stop request.
void reportStartFailure(const std::string& reason);
