#include "server/e2e_world_commands.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/logger.h"
#include "network/network.h"
#include "sdk/npc_interface.h"
#include "world/character_manager.h"
#include "world/daedalus_registry.h"
#include "world/npc_lifecycle.h"
#include "world/streamer.h"

std::unique_ptr<E2EWorldCommands> E2EWorldCommands::fromEnvironment(Logger& log, Network& network, Streamer& streamer,
                                                                    std::string world) {
  const char* path = std::getenv(kEnvironment);
  if (!path || !*path) return nullptr;
  return std::make_unique<E2EWorldCommands>(path, log, network, streamer, std::move(world));
}

E2EWorldCommands::E2EWorldCommands(std::string path, Logger& log, Network& network, Streamer& streamer,
                                   std::string world)
    : path_(std::move(path)),
      log_(log),
      network_(network),
      streamer_(streamer),
      world_(std::move(world)) {
  log_.print("[e2e] world commands from ", path_);
}

void E2EWorldCommands::poll() {
  // Called every tick: opened only once it has grown.
  std::error_code error;
  const auto size = std::filesystem::file_size(path_, error);
  if (error || size <= offset_) return;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  in.seekg(static_cast<std::streamoff>(offset_));
  std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  offset_ += chunk.size();
  partial_ += chunk;
  size_t end;
  while ((end = partial_.find('\n')) != std::string::npos) {
    const std::string line = partial_.substr(0, end);
    partial_.erase(0, end + 1);
    run(line);
  }
}

void E2EWorldCommands::run(const std::string& line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  CharacterManager& characters = CharacterManager::instance();
  if (command == "spawn") {
    int32_t id;
    zVEC3 at;
    if (!(in >> id >> at.x >> at.y >> at.z)) return log_.warn("[e2e] bad line: ", line);
    // A joined player, or an NPC a script created.
    auto player = characters.get(id);
    if (!player) return log_.warn("[e2e] no character ", id);
    // The e2e game mode may have spawned it on joining already.
    player->setPosition(at);
    if (!player->spawned) player->getSdkInterface()->spawn();
    log_.print("[e2e] spawned ", id);
  } else if (command == "npc") {
    zVEC3 at;
    if (!(in >> at.x >> at.y >> at.z)) return log_.warn("[e2e] bad line: ", line);
    auto npc = createServerNpc(DaedalusRegistry::findNpc("PC_HERO"), "NPC", world_);
    if (!npc) return log_.warn("[e2e] no NPC created");
    npc->setPosition(at);
    npc->facade.spawn();
    log_.print("[e2e] npc ", npc->id, " created");
  } else if (command == "playani") {
    int32_t id, animation;
    if (!(in >> id >> animation)) return log_.warn("[e2e] bad line: ", line);
    auto npc = characters.getNpc(id);
    if (!npc) return log_.warn("[e2e] no NPC ", id);
    npc->facade.playAni(animation);
    log_.print("[e2e] queued ", npc->actions.lastId().value(), " for ", id);
  } else if (command == "where") {
    int32_t id;
    if (!(in >> id)) return log_.warn("[e2e] bad line: ", line);
    auto npc = characters.getNpc(id);
    if (!npc) return log_.warn("[e2e] no NPC ", id);
    log_.print("[e2e] npc ", id, " at ", npc->position.x, " ", npc->position.y, " ", npc->position.z);
  } else if (!command.empty()) {
    log_.warn("[e2e] unknown command: ", line);
  }
}
