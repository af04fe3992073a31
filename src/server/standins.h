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
#include "server/server_config.h"
#include "world/character_manager.h"

// ---- Game world -------------------------------------------------------------
class NpcActionRegistry {
public:
  uint32_t count = 0;
  std::unordered_map<const void*, uint32_t> classes;
};
