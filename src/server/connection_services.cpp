/*
 * Answers the connection handlers from the Server's own members (config, ban list, download
 * authorization, archive builds, clock, sky, script host), read at each call, so changes there
 * show at the next one. A join's download passes through addDownloadToken, then finishDownload
 * turns the token into the script revision of the archive it sent, and sendChangedScripts sends
 * each client script newer than that. Also sends the game-time and script-reload packets.
 */
#include "server/connection_services.h"

#include <new>

#include "network/packets/connection_packets.h"
#include "network/packets/script_channel_packets.h"
#include "server/server.h"

uint8_t ServerConnectionServices::minimalBuild() const { return server_.config->minimalBuild; }
uint32_t ServerConnectionServices::maxSlots() const { return server_.config->maxSlots; }
std::string ServerConnectionServices::hostName() const { return server_.config->hostName; }
std::string ServerConnectionServices::downloaderUrl() const { return server_.config->downloaderUrl; }
std::string ServerConnectionServices::downloaderGroup() const { return server_.config->downloaderGroup; }
std::string ServerConnectionServices::world() const { return server_.config->world; }

// The query's fields are copied into a Ban because findAny takes one; a match returns that ban's
// timestamp and reason, none returns nullopt.
std::optional<BanMatch> ServerConnectionServices::findBan(const BanQuery& q) const {
  Ban query;
  query.name = q.name;
  query.ip = q.ip;
  query.mac = q.mac;
  query.serial = q.serial;
  query.uid = q.uid;
  const Ban* ban = server_.banList->findAny(query);
  if (!ban) return std::nullopt;
  return BanMatch{ban->timestamp, ban->reason};
}

void ServerConnectionServices::addDownloadToken(const std::string& token) {
  // A newcomer downloads as soon as it has its token: what an owner removed
  // from the cache is put back first. A look that fails costs the newcomer
  // nothing: the next tick looks again.
  try {
    // Runs before the token is added, so the newcomer's download starts only after the cache files
    // were looked at and put back.
    server_.keepCacheWhole(platform::nowMs64());
  } catch (...) {
  }
  server_.downloaderAuthorization->add(token);
}

void ServerConnectionServices::removeDownloadToken(const std::string& token) {
  server_.downloaderAuthorization->remove(token);
}

std::optional<uint64_t> ServerConnectionServices::finishDownload(const std::string& token) {
  platform::FileIdentity sent;
  // An unknown token gives nullopt; a sent file that is not among the kept builds gives revision 0
  // from revisionOf.
  if (!server_.downloaderAuthorization->take(token, sent)) return std::nullopt;
  return server_.archiveBuilds.revisionOf(sent);
}

void ServerConnectionServices::sendChangedScripts(uint64_t revision, const RemotePlayer& player) {
  if (!server_.scriptHost) return;
  // Nothing sends them later: a script that cannot be queued (memory short)
  // fails the player's join, which its caller undoes.
  for (const ScriptRecord& script : server_.scriptHost->clientScripts) {
    // Only scripts strictly newer are sent: a client whose archive was built at revision 5 gets
    // those at 6 and above, and revision 0 sends every script above 0.
    if (script.revision > revision &&
        !sendScriptReload(*server_.network, script.path, script.text, &player.getSystemAddress()))
      throw std::bad_alloc();
  }
}

bool sendScriptReload(Network& network, const std::string& path, const std::string& text,
                      const netkit::SystemAddress* to) {
  const PacketScriptReload packet{path, text};
  // One lambda serves both targets: a non-null `to` sends to that address, null broadcasts.
  return packets::sendPacket(packet, [&](NetStream& s, auto priority, auto reliability, uint8_t channel) {
    return to ? network.send(s, priority, reliability, channel, *to)
              : network.broadcast(s, priority, reliability, channel);
  });
}

void ServerConnectionServices::fillInitState(PacketInitState& state) const {
  const ServerConfig& c = *server_.config;
  state.hostName = c.hostName;
  state.world = c.world;
  state.archiveKey = server_.archiveKey;
  // The time is read once, so day, hour and minute come from the same moment.
  const GameTime t = server_.clock->getTime();
  state.day = t.day;
  state.hour = t.hour;
  state.minute = t.minute;
  state.minuteDuration = server_.clock->getMinuteDuration();
  state.syncIntervals = SyncIntervals{c.synchronization.playerInterval, c.synchronization.npcInterval,
                                      c.synchronization.cameraInterval, c.synchronization.wearInterval};
  state.weather = server_.sky->values();
  state.debugMode = c.debug;
  state.codePage = c.codePage;
  state.ikarus = c.ikarus;
}

void ServerConnectionServices::addToStreamer(const std::shared_ptr<RemotePlayer>& player) {
  if (server_.streamer) server_.streamer->add(player);
}

void sendGameTime(Server& server) {
  GameClock& clock = *server.clock;
  if (!clock.changed()) return;
  PacketGameTime packet;
  const GameTime t = clock.getTime();
  packet.day = t.day;
  packet.hour = t.hour;
  packet.minute = t.minute;
  packet.minuteDuration = clock.getMinuteDuration();
  NetStream s;
  packets::writePacket(s, packet);
  server.network->sendToAll(s, netkit::LOW_PRIORITY, netkit::RELIABLE_SEQUENCED, packets::kChannelGame);
  // Cleared only after the packet is queued, so the next call sends nothing until the clock
  // changes again.
  clock.clearChanged();
}
