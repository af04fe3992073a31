#pragma once
// Test clients of the whole game protocol against a ServerProcess: connect
// any number of them, each one joined (handshake, download, initial state,
// ready) or left at any step of the road.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server_process.h"
#include "testclient/game_client.h"

class GameClients {
 public:
  explicit GameClients(ServerProcess& server) : server_(server) {}

  // A client connected at the kit level (no handshake yet); null when refused.
  testclient::GameClient* connect() {
    auto client = std::make_unique<testclient::GameClient>();
    if (client->connect("127.0.0.1", server_.port()) != netkit::kConnectionRequestAccepted) return nullptr;
    clients_.push_back(std::move(client));
    return clients_.back().get();
  }

  // A connected client that walked the road up to the ready message, which
  // it has not sent (a game still loading); null (with the reason added to
  // the test's failures) when it could not.
  testclient::GameClient* prepare(const std::string& name) {
    testclient::GameClient* client = connect();
    if (!client) {
      ADD_FAILURE() << name << ": no connection";
      return nullptr;
    }
    testclient::Identity identity;
    identity.name = name;
    std::string error;
    if (!client->prepare(identity, &error)) {
      ADD_FAILURE() << name << ": " << error;
      return nullptr;
    }
    return client;
  }

  // A connected client that walked the whole road; null (with the reason
  // added to the test's failures) when it could not.
  testclient::GameClient* join(const std::string& name) {
    testclient::GameClient* client = prepare(name);
    if (!client) return nullptr;
    if (!client->sendReady()) {
      ADD_FAILURE() << name << ": ready not sent";
      return nullptr;
    }
    // Joined once the server's log says so.
    if (!server_.waitForOutput(name + " joined to the server", 10000)) {
      ADD_FAILURE() << name << ": never joined\n" << server_.output();
      return nullptr;
    }
    return client;
  }

  size_t size() const { return clients_.size(); }
  testclient::GameClient& operator[](size_t i) { return *clients_[i]; }

 private:
  ServerProcess& server_;
  std::vector<std::unique_ptr<testclient::GameClient>> clients_;
};
