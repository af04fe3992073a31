#pragma once
// A test seam into the running world for end-to-end tests, enabled only when
// the environment names a command file (HARROWMERE_E2E_WORLD_COMMANDS). Each
// main-loop tick runs the lines appended to that file since the last tick
// and writes "[e2e] ..." lines to the console (the events come from the
// e2e game mode). It stands in for the script functions that place players
// and create and command NPCs; without the variable nothing of it exists.
#include <cstdint>
#include <memory>
#include <string>

class Logger;
class Network;
class Streamer;

class E2EWorldCommands {
 public:
  static constexpr const char* kEnvironment = "HARROWMERE_E2E_WORLD_COMMANDS";

  // Null unless the environment names a command file.
  static std::unique_ptr<E2EWorldCommands> fromEnvironment(Logger& log, Network& network, Streamer& streamer,
                                                           std::string world);
  E2EWorldCommands(std::string path, Logger& log, Network& network, Streamer& streamer, std::string world);

  // Runs every complete line appended since the last call:
  //   spawn <id> <x> <y> <z>         puts a joined player (or an NPC) there, spawned
  //   npc <x> <y> <z>                creates and spawns a hero NPC there
  //   playani <npcId> <animation>    queues a play-animation action
  //   where <npcId>                  prints the NPC's position
  void poll();
  void run(const std::string& line);

 private:
  std::string path_;
  uint64_t offset_ = 0;
  std::string partial_;
  Logger& log_;
  Network& network_;
  Streamer& streamer_;
  std::string world_;
};
