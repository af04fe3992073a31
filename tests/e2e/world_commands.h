#pragma once
// The world seam of end-to-end tests: commands the running server reads from
// a file in its working folder (place a joined player, create an NPC, queue
// an action, print an NPC's position) while scripts cannot do it yet, with
// the e2e game mode on (joining players are spawned, events are logged as
// "[e2e] <event>(<args>)"). Make one before starting the server: the server
// learns both through its environment at start-up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "server_process.h"

class WorldCommands {
 public:
  static constexpr const char* kFile = "world_commands.txt";

  // standInGameMode false: the test's own scripts get the events.
  explicit WorldCommands(ServerProcess& server, bool standInGameMode = true) : server_(server) {
    ::setenv("HARROWMERE_E2E_WORLD_COMMANDS", kFile, 1);
    if (standInGameMode) ::setenv("HARROWMERE_E2E_EVENTS", "1", 1);
  }
  ~WorldCommands() {
    ::unsetenv("HARROWMERE_E2E_WORLD_COMMANDS");
    ::unsetenv("HARROWMERE_E2E_EVENTS");
  }
  WorldCommands(const WorldCommands&) = delete;
  WorldCommands& operator=(const WorldCommands&) = delete;

  // Appends the command and waits for the server's answer line; false (with
  // the console added to the failure) when it does not come.
  bool run(const std::string& command, const std::string& answer) {
    std::ofstream(server_.dir() / kFile, std::ios::app) << command << "\n";
    if (server_.waitForOutput(answer, 10000)) return true;
    ADD_FAILURE() << "no \"" << answer << "\" after \"" << command << "\"\n" << server_.output();
    return false;
  }
  bool spawn(int32_t playerId, float x, float y, float z) {
    return run("spawn " + std::to_string(playerId) + " " + number(x) + " " + number(y) + " " + number(z),
               "[e2e] spawned " + std::to_string(playerId));
  }

  static std::string number(float v) { return std::to_string(v); }

 private:
  ServerProcess& server_;
};
