// What the script host needs of the server core, wired to the server's parts.
#include "foundation/logger.h"
#include "platform/file_identity.h"
#include "server/script_ban_hooks.h"
#include "server/script_sky.h"
#include "server/server.h"
#include "server/server_info.h"

// The ServerInfo hooks build a fresh ServerInfo over the singleton at each call, so none of them
// keeps references between calls. The hooks that capture this use this server's members as they
// stand when the hook runs.
void Server::connectScriptHooks() {
  ServerHooks& h = scriptHost->hooks;
  h.maxSlots = [] { return static_cast<int32_t>(ServerInfo::current().getMaxSlots()); };
  h.playersCount = [] { return ServerInfo::current().getPlayersCount(); };
  h.hostname = [] { return ServerInfo::current().getHostname(); };
  h.description = [] { return ServerInfo::current().getDescription(); };
  h.setDescription = [](const std::string& text) { return ServerInfo::current().setDescription(text); };
  h.world = [] { return ServerInfo::current().getWorld(); };
  h.setWorld = [](const std::string& text) { return ServerInfo::current().setWorld(text); };
  h.isPublic = [] { return ServerInfo::current().getPublic(); };
  h.setPublic = [](bool isPublic) { ServerInfo::current().setPublic(isPublic); };
  h.time = [] {
    ScriptGameTime t;
    ServerInfo::current().getTime(t.day, t.hour, t.minute);
    return t;
  };
  h.setTime = [](int32_t day, int32_t hour, int32_t minute) { ServerInfo::current().setTime(day, hour, minute); };
  // A game day is 24 hours of 60 minutes: with a 1000 ms minute the day lasts 1,440,000 ms, and
  // the setter divides by the same 1440 to get back to 1000 ms.
  h.dayLength = [this] { return clock->getMinuteDuration() * 60.0f * 24.0f; };
  h.setDayLength = [this](float ms) { clock->setMinuteDuration(ms / 60.0f / 24.0f); };
  h.logToFile = [this](const std::string& text) { log_->logToFile(text); };
  h.exit = [](int32_t code) { Server::exit(code); };
  h.sendClientScript = [this](const std::string& path, const std::string& content) {
    sendScriptReload(*network, path, content, nullptr);
  };
  h.rebuildScriptCache = [this] {
    // A change of no client script leaves the download as it is: the archive
    // served keeps its identity, by which a player's download is known.
    if (archiveBuilds.isNewest(platform::fileIdentity(dataArchivePath), scriptHost->clientRevision())) return;
    generateScriptCache();
  };
  // Only a raw pointer is handed over; npcActionRegistry keeps ownership.
  h.npcActionRegistry = npcActionRegistry.get();
  connectScriptBanHooks(h, *banList);
  ScriptWorldServices& world = scriptWorld();
  world.wayNet = wayNet.get();
  world.streamer = streamer.get();
  world.mds = mdsRegistry.get();
  // A new sky wrapper over the server's sky and clock replaces the previous one each time this
  // method runs.
  world.sky = std::make_shared<ServerScriptSky>(*sky, *clock);
}
