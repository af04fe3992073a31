#pragma once
// A script host over a small world: the character manager with 8 player
// slots, the ground-item container, a network whose commands are run by hand
// on a recording transport, and a few item records.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../network/network_test_transport.h"
#include "host_fixture.h"
#include "network/network.h"
#include "world/character_manager.h"
#include "world/daedalus_registry.h"
#include "world/ground_items.h"
#include "world/world_services.h"

class ApiWorldFixture : public HostFixture {
protected:
  static constexpr uint32_t kSlots = 8;
  static constexpr const char* kWorld = "NEWWORLD\\NEWWORLD.ZEN";
  static constexpr int32_t kAppleIndex = 8702;

  void SetUp() override {
    HostFixture::SetUp();
    nettest::makeState(net.threadState(), transport, kSlots);
    net.threadState().running = true;
    CharacterManager& characters = CharacterManager::instance();
    characters.clear();
    characters.freeNpcIds.clear();
    characters.init(kSlots);
    net.setCharacterDirectory(&characters);
    worldServices() = WorldServices{};
    worldServices().network = &net;
    worldServices().groundItems = &items;
    DaedalusRegistry::clear();
    DaedalusRegistry::addDefaultHeroIfMissing();
    hero = DaedalusRegistry::findNpc("PC_HERO");
    jvx::DaedalusItem apple;
    apple.name = "ITFO_APPLE";
    apple.index = kAppleIndex;
    apple.visual = "ITFO_APPLE.3DS";
    apple.value = 8;
    apple.protection = {0, 1, 2, 3, 4, 5, 6, 7};
    apple.cond_atr = {1, 2, 0};
    apple.cond_value = {10, 20, 0};
    DaedalusRegistry::addItem(apple);
    host->hooks.world = [] { return std::string(kWorld); };
    ASSERT_TRUE(host->init(false));
  }

  void TearDown() override {
    HostFixture::TearDown();
    items.clear();
    worldServices() = WorldServices{};
    CharacterManager::instance().clear();
    CharacterManager::instance().init(0);
    DaedalusRegistry::clear();
  }

  // A joined player in slot `slot`, spawned in the configured world.
  std::shared_ptr<RemotePlayer> join(uint16_t slot) {
    auto player = CharacterManager::instance().createPlayer(nettest::slotAddress(slot), hero);
    net.threadState().peers[slot].connect(nettest::slotAddress(slot));
    net.threadState().peers[slot].spawned = true;
    player->world = kWorld;
    player->spawned = true;
    return player;
  }

  // Runs the queued commands; what they sent, in order.
  std::vector<nettest::Sent> drain() {
    transport.sent.clear();
    net.runCommands();
    return transport.sent;
  }

  Network net;
  nettest::RecordingTransport transport;
  GroundItemContainer items;
  jvx::DaedalusNPC* hero = nullptr;
};
