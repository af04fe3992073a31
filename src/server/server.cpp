#include "server/server.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "foundation/guarded.h"
#include "foundation/logger.h"
#include "foundation/utilities.h"
#include "platform/clock.h"
#include "platform/crash_reporter.h"
#include "script/api/script_world.h"
#include "script/script_interrupts.h"
#include "server/build_date.h"
#include "server/server_events.h"
#include "server/startup_failure.h"
#include "server/tick_stats.h"
#include "world/character_hit_handler.h"
#include "world/chat_handlers.h"
#include "world/daedalus_registry.h"
#include "world/item_ground_handlers.h"
#include "world/npc_handlers.h"
#include "world/player_handlers.h"
#include "world/world_services.h"

std::unique_ptr<Server> Server::instance;
StopRequest Server::stopRequested;
std::atomic<int32_t> Server::exitCode_{0};

namespace {
constexpr const char* kSeparator = "-========================================-";
const char* boolText(bool b) { return b ? "true" : "false"; }

// One step of the stop (or of the destructor): one that throws is reported,
// with a line that needs no memory, and the rest still run, the ban list's
// close above all.
template <class Step>
void stopStep(Logger& log, const char* name, Step&& step) noexcept {
  runGuarded(std::forward<Step>(step), [&](const char* why) {
    log.errorFixed({"Shutting down: ", name, " failed (", why, "); the stop goes on"});
  });
}
}  // namespace

Server::Server() : Server(g_logger) {}

Server::Server(Logger& log) : log_(&log) {
  config = std::make_unique<ServerConfig>(log);
  network = std::make_unique<Network>();
  downloaderAuthorization = std::make_shared<DownloaderAuthorization>();
  clock = std::make_unique<GameClock>();
  sky = std::make_unique<SkyState>([this](NetStream& s, Network::Priority p, Network::Reliability r, uint8_t c) {
    return network && network->sendToAll(s, p, r, c);
  });
  banList = std::make_unique<BanList>("bans.json", log);
  wayNet = std::make_unique<WayNet>(&log);
  mdsRegistry = std::make_unique<MdsRegistry>(&log);
  faceAniRegistry = std::make_unique<FaceAniRegistry>(&log);
  playerSync = std::make_unique<PlayerSyncHolder>(
      *network, PlayerSyncSteps{[this] { sendGameTime(*this); }, {}, [] { flushGroundItemUpdates(); }});
  httpServer = std::make_unique<CHttpServer>();
  npcHostTimeouts = std::make_unique<NpcHostTimeouts>(NpcHostTimeouts{2000, 30000});
  connectionServices = std::make_unique<ServerConnectionServices>(*this);
  connectionHandlers = std::make_unique<ConnectionHandlers>(*network, *connectionServices, log);
  npcActionRegistry = std::make_unique<NpcActionRegistry>();
  groundItems = std::make_unique<GroundItemContainer>();
  masterServer =
      std::make_unique<MasterServer>([this] { return announcementSnapshot(); }, MasterServer::kAnnouncePeriodMs, log);

  platform::CrashReporterOptions crash;
  crash.databasePath = ".sentry-native";
  crash.release = kRelease;
  if (const char* endpoint = std::getenv("HARROWMERE_CRASH_ENDPOINT")) crash.endpoint = endpoint;
  crash.debug = false;
  platform::CrashReporter::init(crash);  // without it the server just runs without reports

  cacheInternalDir = "cache/internal/";
  cacheAddonsDir = "cache/addons/";
  cachePublicDir = "cache/public/";
  addonsManifestPath = cacheInternalDir + "addons.xml";
  publicConfigPath = cachePublicDir + "config.xml";
  dataArchivePath = cacheInternalDir + "data.bin";
  archiveKey = randomString(32);
}

Server::~Server() {
  stopStep(*log_, "releasing the server's parts", [this] { release(); });
  platform::CrashReporter::close();
}

void Server::release() {
  // start() pointed the world and the scripts at our parts. The characters
  // go with them: their queued script actions hold VM references, and the
  // VM closes below.
  if (worldServices().network == network.get()) {
    worldServices() = WorldServices{};
    scriptWorld() = ScriptWorldServices{};
    CharacterManager::instance().clear();
  }
  streamer.reset();
  scriptHost.reset();
  masterServer.reset();
  groundItems.reset();
  npcActionRegistry.reset();
  watchdog.reset();
}

void Server::exit(int32_t code) {
  exitCode_ = code;
  stopRequested = true;
}

int32_t Server::getExitCode() { return exitCode_; }

MasterAnnouncement Server::announcementSnapshot() const {
  MasterAnnouncement a;
  a.players = CharacterManager::instance().playerCount();
  a.uniquePlayers = static_cast<int32_t>(CharacterManager::instance().countUniquePlayers());
  a.maxSlots = config->maxSlots;
  a.port = config->port;
  a.hostName = config->hostName;
  a.description = config->description;
  return a;
}

void Server::failStart(const std::string& reason) {
  watchdog.reset();  // no ticks follow a failed start
  network->stop();
  throw StartupFailure(reason);
}

void Server::printBanner() {
  Logger& log = *log_;
  const ServerConfig& c = *config;
  log.print(kSeparator);
  log.print("-= ", ConsoleColor{11, defaultConsoleColor.background}, "Harrowmere: Emberfall v", kVersion);
  log.print(kSeparator);
  log.print("-= Build date: ", buildDate());
  log.print("-= Minimal build version: ", static_cast<uint32_t>(c.minimalBuild));
  log.print(kSeparator);
  log.print("* ", ColoredText("Debug mode:\t", 12), boolText(c.debug));
  log.print(kSeparator);
  log.print("* ", ColoredText("Public:\t", 14), boolText(c.isPublic));
  log.print("* ", ColoredText("Hostname:\t", 14), c.hostName);
  log.print("* ", ColoredText("Port:\t\t", 14), c.port);
  // The download server listens on the same number, over TCP.
  log.print("* ", ColoredText("Download port:\t", 14), c.port, " (TCP)");
  log.print("* ", ColoredText("Max slots:\t", 14), c.maxSlots);
  log.print("* ", ColoredText("World:\t", 14), c.world);
  log.print(ColoredText("-= Synchronization =-", 6));
  log.print("* ", ColoredText("Zone:\t\t", 14), c.synchronization.broadcastZoneDistance, " cm");
  log.print("* ", ColoredText("Player:\t", 14), c.synchronization.playerInterval, " ms");
  log.print("* ", ColoredText("NPC:\t\t", 14), c.synchronization.npcInterval, " ms");
  log.print("* ", ColoredText("Camera:\t", 14), c.synchronization.cameraInterval, " ms");
  log.print("* ", ColoredText("Wear:\t\t", 14), c.synchronization.wearInterval, " ms");
  log.print(ColoredText("-= Streamer =-", 6));
  log.print("* ", ColoredText("Radius:\t", 14), c.streamer.radius, " cm");
  log.print("* ", ColoredText("Height:\t", 14), c.streamer.height, " cm");
  log.print("* ", ColoredText("Refresh:\t", 14), c.streamer.refreshInterval, " ms");
  log.print(ColoredText("-= Instances =-", 6));
  log.print("* ", ColoredText("NPCs:\t\t", 14), DaedalusRegistry::countNpcs());
  log.print("* ", ColoredText("Items:\t", 14), DaedalusRegistry::countItems());
  log.print(kSeparator);
}

void Server::registerPacketHandlers() {
  // The client packet registrars, in this order as they arrive: connection,
  // chat, ground items, cheat, character hit, player, NPC, script packets.
  PacketHandlerRegistry& registry = network->registry();
  registerConnectionHandlers(registry, *connectionHandlers);
  registerChatHandlers(registry);
  registerItemGroundHandlers(registry);
  registerCheatHandler(registry, *connectionHandlers);
  registerCharacterHitHandler(registry);
  registerPlayerHandlers(registry);
  registerNpcHandlers(registry);
  registerScriptPacketHandler(registry);
}

void Server::startHttpServer() {
  httpServer->setRateLimit(config->rateLimit);
  httpServer->onWarning = [log = log_](const std::string& text) { log->warn(text); };
  // The hook shares the token set, so it never outlives it.
  auto downloadAccess = [this, auth = downloaderAuthorization](const HttpRequest& req, HttpResponse& res) {
    return downloadAccessCheck(*auth, dataArchiveReady, req, res);
  };
  // Which data.bin each token was sent: a player whose download predates a
  // change of a client script gets it when it enters the game.
  auto archiveServed = [auth = downloaderAuthorization](const HttpRequest& req, const HttpResponse& res) {
    noteArchiveServed(*auth, req, res);
  };
  httpServer->setProtectedMountPoint("/", cacheInternalDir, downloadAccess, archiveServed);
  httpServer->setProtectedMountPoint("/", cacheAddonsDir, downloadAccess);
  httpServer->setMountPoint("/", cachePublicDir);
  httpServer->Get("/ping", handlePing);
  // A cache file removed meanwhile is looked for at the next tick.
  httpServer->onNotFound = [this](const std::string& path) { noteCacheMiss(path); };
  if (!httpServer->start("0.0.0.0", config->port)) {
    log_->error("Cannot start the download server: ", httpServer->startError());
    failStart("the download server did not start");
  }
}

void Server::start() {
  Logger& log = *log_;
  // The slot count is not read yet; the reservation is only a hint.
  streamer = std::make_unique<Streamer>(32);
  // Before the configuration: its reader fills the script and module lists.
  scriptHost = std::make_unique<ScriptHost>(*log_);
  config->load("config.xml");

  platform::CrashReporter::setTag("hostname", config->hostName);
  platform::CrashReporter::setTag("public", config->isPublic ? "yes" : "no");

  printBanner();
  streamer->configure(config->streamer);

  NetworkConfig netConfig;
  netConfig.maxSlots = config->maxSlots;
  netConfig.port = config->port;
  netConfig.tickRate = static_cast<uint32_t>(config->tickRate);
  netConfig.zoneDistance = config->synchronization.broadcastZoneDistance;
  registerPacketHandlers();
  publishQueryState();
  network->setRawDatagramHook(queryResponder.hook());
  network->setCharacterDirectory(&CharacterManager::instance());
  // The clients' handshake password: the built-in default unless the owner
  // gives the server (and its clients) another one.
  if (const char* password = std::getenv("HARROWMERE_INCOMING_PASSWORD"); password && *password)
    network->setIncomingPassword(password);
  // Loopback connections are exempt from the per-address connection limits
  // unless the owner asks otherwise (to try the limits out locally).
  if (const char* limit = std::getenv("HARROWMERE_LIMIT_LOOPBACK"); limit && std::string(limit) == "1")
    network->setLimitLoopback(true);
  if (!network->start(netConfig)) failStart(network->startError());
  for (const std::string& address : network->localAddresses)
    log.print(ColoredText("Listening on: ", 13), address, ":", config->port);

  log.print(kSeparator);
  log.print("-= File Patcher =-");
  if (!writePublicConfig()) failStart("the public config.xml could not be written");
  if (!preparePatcherCache()) failStart("the content cache could not be built");

  startHttpServer();

  if (!config->downloaderGroup.empty()) log.print(ColoredText("Group: ", 12), config->downloaderGroup);
  log.print(kSeparator);

  log.print(ColoredText("Loading bans...", 10));
  if (banList->load()) log.print(ColoredText("Success", 10));

  if (config->isPublic) {
    if (!masterServer->start(config->masterUrl)) failStart("the master-server announcer did not start");
    log.print(kSeparator);
    log.print(ColoredText("Connecting with Master Server...", 14));
  }
  log.print(kSeparator);

  CharacterManager::instance().init(config->maxSlots);
  worldServices().network = network.get();
  worldServices().faceAnis = faceAniRegistry.get();
  worldServices().streamer = streamer.get();
  worldServices().groundItems = groundItems.get();
  worldServices().log = log_;
  connectScriptHooks();
  // From here on scripts run: a script that never returns is reported.
  watchdog = std::make_unique<TickWatchdog>([this](uint64_t ms) { reportStall(ms); }, [] { return platform::nowMs64(); },
                                            *log_);
  watchdog->start();
  if (!scriptHost->init(config->debug)) failStart("the scripts did not load");
  tickStats = TickStats::fromEnvironment();

  log.print();
  log.print(ColoredText("Server has successfully started...", 15));
  ensureDefaultHero();
  serverEvents().onInit();
}

void Server::publishQueryState() {
  queryResponder.publishIfChanged(config->hostName, config->world, config->description,
                                  static_cast<uint16_t>(config->maxSlots));
  queryResponder.setPlayerCount(static_cast<uint32_t>(CharacterManager::instance().playerCount()));
}

void Server::ensureDefaultHero() {
  if (DaedalusRegistry::addDefaultHeroIfMissing())
    log_->warn("PC_HERO was not found in instances, creating default.");
}

template <class Body>
void Server::tickStep(const char* name, Body&& body) {
  step(name);
  guardTickPart(name, std::forward<Body>(body));
}

template <class Body>
void Server::guardTickPart(const char* name, Body&& body) {
  // A part that fails (memory short, most often) costs itself only: the
  // tick and the server go on, with a line that needs no memory.
  runGuarded(std::forward<Body>(body),
             [this, name](const char* why) { stepFailures_.report(name, why, platform::nowMs64()); });
}

void Server::run() {
  const auto period = static_cast<uint32_t>(1000 / config->tickRate);
  if (tickStats) tickStats->reset(platform::nowUs());
  while (!stopRequested) {
    const uint64_t t0 = platform::nowMs64();
    const uint64_t t0Us = tickStats ? platform::nowUs() : 0;
    const uint64_t cpu0Us = tickStats ? TickStats::threadCpuUs() : 0;
    tickStep("clock", [&] { clock->update(); });
    tickStep("packets", [&] {
      network->processPackets();
      publishQueryState();
    });
    tickStep("scripts", [&] { scriptHost->tick(); });
    if (cacheLookDue(platform::nowMs64())) tickStep("cache", [&] { keepCacheWhole(platform::nowMs64()); });
    tickStep("bans", [&] { banList->update(); });
    tickStep("sync", [&] { playerSync->tick(); });
    tickStep("world", [&] { updateWorld(); });
    // Read every tick: scripts may make the server public at run time.
    if (config->isPublic) tickStep("master", [&] { masterServer->update(); });
    if (tickStats) {
      if (tickObserver) tickObserver("stats");  // not a step of its own in the stats
      guardTickPart("stats", [&] { recordTick(t0Us, cpu0Us); });
    }
    if (watchdog) watchdog->tickDone();
    // What is left of the period, none after a tick that took longer,
    // however much; a stop request ends the wait.
    if (const uint32_t rest = platform::restOfPeriod(t0, platform::nowMs64(), period)) stopRequested.waitFor(rest);
  }
  shutdown();
}

void Server::recordTick(uint64_t startUs, uint64_t cpuStartUs) {
  const uint64_t now = platform::nowUs();
  tickStats->add(now - startUs, TickStats::threadCpuUs() - cpuStartUs, now);
  if (!tickStats->due(now)) return;
  log_->print(tickStats->summary(now));
  tickStats->reset(now);
}

void Server::updateWorld() { updateWorld(worldNow()); }

void Server::updateWorld(uint64_t now) {
  // A step is due once `now` is not before its time, however long ago that
  // was; both steps run on the first call whatever the clock's value.
  if (!worldStepped_ || platform::msSince(nextWorldStepTime, now) >= 0) {
    worldStepped_ = true;
    step("world.refresh");
    // Each refresh interval begins a round that updates every player once,
    // a share on each tick of the interval: no tick carries all of them.
    streamer->beginRefresh(*network, now, config->streamer.refreshInterval);
    step("world.hosts");
    updateNpcHosts(*npcHostTimeouts, now, *network, CharacterManager::instance());
    nextWorldStepTime = now + config->streamer.refreshInterval;
  } else {
    streamer->continueRefresh(*network, now);
  }
  if (config->streamer.infoInterval != 0 && (!infoStepped_ || platform::msSince(nextStreamerInfoTime, now) >= 0)) {
    infoStepped_ = true;
    step("world.info");
    streamer->sendInfo(*network);
    nextStreamerInfoTime = now + config->streamer.infoInterval;
  }
}

void Server::shutdown() {
  Logger& log = *log_;
  stopStep(log, "announcing the stop", [&log] { log.print(ColoredText("-== Shutting down ==-", 8)); });
  // A stop that ended a running script does not end the exit handlers too.
  script_interrupts::clearStop();
  if (watchdog) watchdog->tickDone();
  stopStep(log, "the scripts' exit handlers", [] { serverEvents().onExit(); });
  stopStep(log, "releasing the server's parts", [this] { release(); });
  stopStep(log, "stopping the download server", [this] { httpServer->stop(); });
  stopStep(log, "stopping the network", [this] { network->stop(); });
  // A ban list the file does not hold at the end is a failed stop (so is a
  // close that threw).
  bool bansKept = false;
  stopStep(log, "closing the ban list", [this, &bansKept] { bansKept = banList->close(); });
  if (!bansKept && exitCode_ == 0) exitCode_ = 1;
}

void Server::reportStall(uint64_t stalledMs) { warnOfStall(*log_, stalledMs); }

void Server::waitForStop() {
  // A server that failed to start takes no clients while it waits: the game
  // port and the download server close first, and nothing is announced.
  watchdog.reset();  // and no tick is missed
  httpServer->stop();
  network->stop();
  masterServer->stop();
  while (!stopRequested.waitFor(60000)) {
  }
}

void consoleControlHandler(platform::ConsoleEvent event) {
  switch (event) {
    case platform::ConsoleEvent::CtrlC:
    case platform::ConsoleEvent::CtrlBreak:
      script_interrupts::requestStop();  // even a script that never returns
      Server::stopRequested = true;
      break;
    case platform::ConsoleEvent::Close:
      // A line made beforehand: the stop that follows must come whatever
      // memory is left.
      g_logger.printFixed(ColoredText(
          "Warning! Please use CTRL + C, instead of close button to properly close the application.", 14));
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      script_interrupts::requestStop();
      Server::stopRequested = true;
      break;
  }
}

void reportStartFailure(const std::string& reason) {
  Logger& log = Server::instance ? Server::instance->logger() : g_logger;
  // In short what ended it, in the log for an owner who reads only its
  // last records; the console has said it in full already.
  log.logToFile("[error] Start-up ended: " + reason);
  log.print();
  log.print(ColoredText("Server failed to start...\n", 12));
  if (Server::instance) Server::instance->waitForStop();
}
