#pragma once
// TEMPORARY stand-ins for the services the Server owns but that are built
// elsewhere. Each one has the real class name and the calls the server core
// makes, and does as little as possible. Whoever delivers a real class deletes
// its stand-in here and includes the real header from server.h instead.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "netkit/peer.h"
#include "script/script_records.h"
#include "server/server_config.h"

// ---- Network layer (stand-in: no peer, no thread; accepts nobody) ----------
struct NetworkConfig {
  uint32_t maxSlots = 0;
  uint16_t port = 0;
  int32_t tickRate = 60;
  uint32_t broadcastZoneDistance = 1250;
};

class PacketHandlerRegistry {};

class Network {
public:
  bool start(const NetworkConfig& config) { started_ = true; (void)config; return true; }
  bool stop() { bool was = started_; started_ = false; return was; }
  void processPackets() {}
  PacketHandlerRegistry& registry() { return registry_; }
  // The real network hands this to its peer before starting it (server queries).
  void setRawDatagramHook(netkit::RawDatagramHook hook) { rawDatagramHook = std::move(hook); }
  netkit::RawDatagramHook rawDatagramHook;
  // "address" texts shown as "Listening on:" lines after a start.
  std::vector<std::string> localAddresses;

private:
  bool started_ = false;
  PacketHandlerRegistry registry_;
};

// ---- Script host (stand-in: no virtual machine, no scripts) ---------------
class ScriptHost {
public:
  bool init(bool debug) { (void)debug; return true; }
  void tick() {}

  // Filled by the configuration reader.
  std::vector<ScriptRecord> clientScripts;
  std::vector<ScriptRecord> serverScripts;
  ScriptIndex clientScriptIndex;
  ScriptIndex serverScriptIndex;
  std::vector<ModuleRecord> clientModules;
  std::vector<ModuleRecord> serverModules;
};

// ---- Game world -------------------------------------------------------------
class NpcActionRegistry {
public:
  uint32_t count = 0;
  std::unordered_map<const void*, uint32_t> classes;
};

class CItemGround {};

class Streamer {
public:
  explicit Streamer(size_t reserveNodes) { (void)reserveNodes; }
  void configure(const StreamerSettings& settings) { settings_ = settings; }
  template <class Net> void refresh(Net&) {}
  template <class Net> void sendInfo(Net&) {}

private:
  StreamerSettings settings_;
};

struct NpcHostTimeouts {
  uint32_t silenceMs = 2000;    // longest silence of a host's NPC updates
  uint32_t reevaluateMs = 30000;  // re-evaluation period of a chosen host
};

class PlayerSyncHolder {
public:
  void tick() {}
};

class CharacterManager {
public:
  static CharacterManager& instance() { static CharacterManager m; return m; }
  void init(uint16_t maxSlots) { maxSlots_ = maxSlots; }
  void clear() {}
  int32_t playerCount() const { return 0; }
  uint32_t countUniquePlayers() const { return 0; }

private:
  uint16_t maxSlots_ = 0;
};

// The NPC host step.
inline void updateNpcHosts(const NpcHostTimeouts&, uint32_t nowMs, Network&, CharacterManager&) { (void)nowMs; }

