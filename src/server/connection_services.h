#pragma once
// The server core's side of the connection handlers: settings, bans, download
// tokens and the initial state, read live from the server's members.
#include "network/network.h"
#include "world/connection_services.h"

class Server;

class ServerConnectionServices final : public ConnectionServices {
 public:
  explicit ServerConnectionServices(Server& server) : server_(server) {}

  uint8_t minimalBuild() const override;
  uint32_t maxSlots() const override;
  std::string hostName() const override;
  std::string downloaderUrl() const override;
  std::string downloaderGroup() const override;
  std::string world() const override;
  std::optional<BanMatch> findBan(const BanQuery& query) const override;
  void addDownloadToken(const std::string& token) override;
  void removeDownloadToken(const std::string& token) override;
  std::optional<uint64_t> finishDownload(const std::string& token) override;
  void sendChangedScripts(uint64_t revision, const RemotePlayer& player) override;
  void fillInitState(PacketInitState& state) const override;
  void addToStreamer(const std::shared_ptr<RemotePlayer>& player) override;

 private:
  Server& server_;
};

// kGameTime to every player when the game clock changed since the last one.
void sendGameTime(Server& server);

// A client script's path and text as a reload sends them: to `to`, or to
// every player in the game when null. True when queued.
bool sendScriptReload(Network& network, const std::string& path, const std::string& text,
                      const netkit::SystemAddress* to);
