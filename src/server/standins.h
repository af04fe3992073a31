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

#include "network/network.h"
#include "script/script_records.h"
#include "server/server_config.h"
#include "world/character_manager.h"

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
