#pragma once
// What the connection handlers need of the server core (settings, ban list,
// download tokens, the initial state's values). The world sits below the
// server object, so the server implements this and tests give fakes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct PacketInitState;
class RemotePlayer;

// The client's identifiers as a ban query sees them (the address without port).
struct BanQuery {
  std::string name;
  std::string ip;
  std::string mac;
  std::string serial;
  std::string uid;
};

struct BanMatch {
  uint32_t expiry = 0;  // the ban's timestamp; 0 = permanent
  std::string reason;
};

class ConnectionServices {
 public:
  virtual ~ConnectionServices() = default;

  virtual uint8_t minimalBuild() const = 0;
  virtual uint32_t maxSlots() const = 0;
  virtual std::string hostName() const = 0;
  virtual std::string downloaderUrl() const = 0;
  virtual std::string downloaderGroup() const = 0;
  virtual std::string world() const = 0;

  // The first ban sharing any one non-empty field with the query.
  virtual std::optional<BanMatch> findBan(const BanQuery& query) const = 0;

  // The download server's bearer tokens.
  virtual void addDownloadToken(const std::string& token) = 0;
  virtual void removeDownloadToken(const std::string& token) = 0;
  // Drops the token once its client is done downloading; nothing when it was
  // dropped already, else the client scripts' revision of the content it
  // downloaded (0, the scripts as at start, when none is known).
  virtual std::optional<uint64_t> finishDownload(const std::string& token) = 0;
  // To a player entering the game: every client script changed after
  // `revision`, as a reload sends it. Throws (std::bad_alloc) when one could
  // not be queued: the player would miss it for its whole session.
  virtual void sendChangedScripts(uint64_t revision, const RemotePlayer& player) = 0;

  // Fills the server's share of the initial state: host name, world, archive
  // key, game clock, sync intervals, weather and the debug settings.
  virtual void fillInitState(PacketInitState& state) const = 0;

  // Puts a new player into the streamer.
  virtual void addToStreamer(const std::shared_ptr<RemotePlayer>& player) = 0;
};
