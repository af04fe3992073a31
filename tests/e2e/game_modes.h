#pragma once
// The game-mode scripts of the end-to-end tests (tests/e2e/scripts/): copied
// into the server's working folder and listed in its config, in order.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "game_clients.h"
#include "server_process.h"

namespace gamemode {

// Copies each script and returns the config lines that load them.
inline std::string scripts(ServerProcess& server, std::initializer_list<const char*> names) {
  std::string config;
  for (const std::string name : names) {
    server.writeFile(name, ServerProcess::sourceFile("tests/e2e/scripts/" + name));
    config += "  <script src=\"" + name + "\" type=\"server\" />\n";
  }
  return config;
}

// A client joined and spawned by spawn_on_join.nut; null (with the reason
// added to the test's failures) when it is not.
inline testclient::GameClient* joinSpawned(GameClients& clients, ServerProcess& server, const std::string& name) {
  testclient::GameClient* client = clients.join(name);
  if (client && !server.waitForOutput("spawned " + std::to_string(client->playerId()) + "\n", 10000)) {
    ADD_FAILURE() << name << ": never spawned\n" << server.output();
    return nullptr;
  }
  return client;
}

}  // namespace gamemode
