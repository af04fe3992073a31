#pragma once
// A small world for the streamer and ground-item tests: the character
// manager with 8 player slots, a network whose commands are run by hand on a
// recording transport, a fake clock, and script events recorded by
// handlers that tests may replace (handlers may call back into the world).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../network/network_test_transport.h"
#include "network/network.h"
#include "world/character_manager.h"
#include "world/daedalus_records.h"
#include "world/ground_items.h"
#include "world/streamer.h"
#include "world/world_events.h"
#include "world/world_services.h"

namespace worldtest {

inline uint64_t g_now = 1000;

struct Event {
  std::string name;
  int32_t viewer;
  int32_t id;
  bool operator==(const Event&) const = default;
};

class RecordingEvents : public WorldEvents {
 public:
  bool onPlayerSpawnForPlayer(int32_t viewerId, int32_t id) override {
    events.push_back({"spawn", viewerId, id});
    return onSpawn ? onSpawn(viewerId, id) : false;
  }
  bool onPlayerUnspawnForPlayer(int32_t viewerId, int32_t id) override {
    events.push_back({"unspawn", viewerId, id});
    if (onUnspawn) onUnspawn(viewerId, id);
    return false;
  }
  std::vector<Event> events;
  std::function<bool(int32_t, int32_t)> onSpawn;
  std::function<void(int32_t, int32_t)> onUnspawn;
};

// Spawn and unspawn of either kind of character as the facades do them:
// the flag, then the sync object's command to the network thread.
inline NPCSync& syncOf(NPC& c) {
  if (c.kind() == CharacterKind::kPlayer) return static_cast<RemotePlayer&>(c).sync;
  return static_cast<RemoteNPC&>(c).sync;
}

inline void spawn(NPC& c) {
  c.markSpawned();
  syncOf(c).spawn();
}

inline void unspawn(NPC& c) {
  c.markUnspawned();
  syncOf(c).unspawn();
}

class StreamerWorld : public ::testing::Test {
 protected:
  static constexpr uint32_t kSlots = 8;
  static constexpr uint32_t kTableSize = 64;  // player slots and NPC ids

  void SetUp() override {
    CharacterManager::instance().init(kSlots);
    hero.name = "PC_HERO";
    hero.max_health = 40;
    item.name = "ITFO_APPLE";
    item.index = 1234;
    NetThreadState& state = net.threadState();
    nettest::makeState(state, transport, kTableSize);
    state.slotCount = kSlots;
    for (auto& peer : state.peers) {
      peer.connected = true;
      peer.spawned = true;
    }
    state.running = true;
    net.setCharacterDirectory(&CharacterManager::instance());
    worldServices().network = &net;
    worldServices().streamer = &streamer;
    worldServices().groundItems = &items;
    worldServices().clock = [] { return g_now; };
    setWorldEvents(&events);
  }

  void TearDown() override {
    setWorldEvents(nullptr);
    worldServices() = WorldServices{};
    CharacterManager::instance().clear();
    CharacterManager::instance().freeNpcIds.clear();
  }

  // A spawned player in slot `slot` with its camera at its position.
  std::shared_ptr<RemotePlayer> player(uint16_t slot, zVEC3 at = {}, const std::string& world = "WORLD",
                                       int32_t virtualWorld = 0) {
    auto p = CharacterManager::instance().createPlayer(nettest::slotAddress(slot), &hero);
    p->name = "P" + std::to_string(slot);
    p->world = world;
    p->virtualWorld = virtualWorld;
    p->position = at;
    p->cameraPosition = at;
    p->spawned = true;
    return p;
  }

  std::shared_ptr<RemoteNPC> npc(zVEC3 at = {}, const std::string& world = "WORLD", int32_t virtualWorld = 0) {
    auto n = CharacterManager::instance().createNpc(&hero);
    n->world = world;
    n->virtualWorld = virtualWorld;
    n->position = at;
    n->spawned = true;
    return n;
  }

  // Runs the queued commands and returns what was sent.
  std::vector<nettest::Sent> drain() {
    transport.sent.clear();
    net.runCommands();
    return transport.sent;
  }

  // The packet ids sent to one slot, in order.
  static std::vector<uint8_t> idsTo(const std::vector<nettest::Sent>& sent, uint16_t slot) {
    std::vector<uint8_t> ids;
    for (const auto& s : sent)
      if (s.to.systemIndex == slot && !s.bytes.empty()) ids.push_back(s.bytes[0]);
    return ids;
  }

  template <class Record>
  static Record decode(const nettest::Sent& sent) {
    Record r;
    NetStream s(sent.bytes.data(), sent.bytes.size(), false);
    s.setReadOffset(8);
    EXPECT_EQ(sent.bytes.at(0), Record::id);
    EXPECT_TRUE(r.read(s));
    return r;
  }

  // The player slots the network thread relays a character's packets to.
  std::vector<int32_t> relays(int32_t id) { return net.threadState().peers.at(id).streamed; }

  Network net;
  nettest::RecordingTransport transport;
  GroundItemContainer items;
  Streamer streamer{32};
  RecordingEvents events;
  jvx::DaedalusNPC hero;
  jvx::DaedalusItem item;
};

}  // namespace worldtest
