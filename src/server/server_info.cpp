/*
 * Reads and writes of server-wide values go straight to the referenced config, game clock and
 * master server, while the player count comes from a callback. current() builds a fresh instance
 * over the server singleton at each call.
 */
#include "server/server_info.h"

#include "server/server.h"

ServerInfo::ServerInfo(ServerConfig& config, GameClock& clock, MasterServer& masterServer, PlayerCount playersCount)
    : config_(config), clock_(clock), masterServer_(masterServer), playersCount_(std::move(playersCount)) {}

ServerInfo ServerInfo::current() {
  Server& s = *Server::instance;
  // The count is fetched from the character manager each time it is asked for, not fixed when this
  // object is built.
  return ServerInfo(*s.config, *s.clock, *s.masterServer, [] { return CharacterManager::instance().playerCount(); });
}

uint16_t ServerInfo::getMaxSlots() const { return config_.maxSlots; }
// An empty callback yields 0 instead of throwing std::bad_function_call.
int32_t ServerInfo::getPlayersCount() const { return playersCount_ ? playersCount_() : 0; }
const std::string& ServerInfo::getHostname() const { return config_.hostName; }
const std::string& ServerInfo::getDescription() const { return config_.description; }
const std::string& ServerInfo::getWorld() const { return config_.world; }
bool ServerInfo::getPublic() const { return config_.isPublic; }

void ServerInfo::getTime(int32_t& day, int32_t& hour, int32_t& minute) const {
  GameTime t = clock_.getTime();
  day = t.day;
  hour = t.hour;
  minute = t.minute;
}

bool ServerInfo::setDescription(const std::string& text) { return config_.setDescription(text); }
bool ServerInfo::setWorld(const std::string& text) { return config_.setWorld(text); }

void ServerInfo::setPublic(bool isPublic) {
  config_.isPublic = isPublic;
  if (isPublic) {
    // The master URL is read from the config at each switch to public, so a changed URL applies on
    // the next start.
    masterServer_.start(config_.masterUrl);
  } else {
    masterServer_.stop();
  }
}

void ServerInfo::setTime(int32_t day, int32_t hour, int32_t minute) { clock_.setTime(day, hour, minute); }
