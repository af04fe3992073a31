#pragma once
// The server-wide values that the script API reads and changes: slots,
// players, host name, description, world, public flag and game time.
// Main thread only.
#include <cstdint>
#include <functional>
#include <string>

class GameClock;
class MasterServer;
class ServerConfig;

class ServerInfo {
 public:
  using PlayerCount = std::function<int32_t()>;

  ServerInfo(ServerConfig& config, GameClock& clock, MasterServer& masterServer, PlayerCount playersCount);
  // Over the members of the server singleton.
  static ServerInfo current();

  uint16_t getMaxSlots() const;
  // Joined players only (the character manager's player list), not NPCs.
  int32_t getPlayersCount() const;
  const std::string& getHostname() const;
  const std::string& getDescription() const;
  const std::string& getWorld() const;
  bool getPublic() const;
  void getTime(int32_t& day, int32_t& hour, int32_t& minute) const;

  // False, and nothing changed, when the text is too long (400 characters).
  bool setDescription(const std::string& text);
  // False, and nothing changed, above 32 characters; otherwise stored with
  // doubled backslashes made single, in upper case.
  bool setWorld(const std::string& text);
  // Stores the flag, then starts or stops the announcer (their results do
  // not matter: an announcer that already runs is not started twice).
  void setPublic(bool isPublic);
  // Clamps, raises onTime when the time differs and marks the clock changed.
  void setTime(int32_t day, int32_t hour, int32_t minute);

 private:
  ServerConfig& config_;
  GameClock& clock_;
  MasterServer& masterServer_;
  PlayerCount playersCount_;
};
