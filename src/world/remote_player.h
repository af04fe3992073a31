#pragma once
// The character of one connected client: the connection, what the streamer
// and the ground items keep per viewer, the camera the client reports, the
// player's sync object, its hand items and ping. Its id is its connection
// slot. Made by the character manager when the client reports ready.
#include <array>
#include <cstdint>
#include <string>

#include "world/character_sync.h"
#include "world/npc.h"
#include "world/player_facade.h"
#include "world/speed_hack_detector.h"

class RemotePlayer : public NPC {
 public:
  static constexpr int HAND_LEFT = 0;
  static constexpr int HAND_RIGHT = 1;
  static constexpr int DAMAGE_CTX = 0;
  static constexpr int EQUIPMENT_CTX = 1;

  RemotePlayer(const netkit::SystemAddress& address, jvx::DaedalusNPC* instance);

  CharacterKind kind() const override { return CharacterKind::kPlayer; }
  zVEC3 getViewPosition() const override { return cameraPosition; }
  const netkit::SystemAddress& getSystemAddress() const override { return systemAddress; }
  using NPC::getVisibleTo;
  CharacterIdSet& getVisibleTo() override { return visibleTo; }
  const CharacterIdSet& getVisibleList() const override { return visibleList; }
  bool setInstance(jvx::DaedalusNPC* value) override;
  // Stores the world, then leaves the streamer (viewers are told); the
  // client's enter-world message brings the player back.
  void setWorld(const std::string& value) override;
  void respawn() override;
  void tick(uint64_t now) override;
  jvx::INPC* getSdkInterface() override { return &facade; }

  void setClientInfo(const ClientInfo& info) { clientInfo = info; }
  // Hand 0 or 1; raises the hand-item event on a change.
  void setHandItem(int32_t hand, jvx::DaedalusItem* item);
  void setSpellSetup(jvx::DaedalusItem* item);
  void setPing(uint32_t ms) { ping = ms; }

  CharacterIdSet visibleTo;         // players that see this player
  CharacterIdSet visibleList;       // characters this player sees
  CharacterIdSet knownGroundItems;  // ground items announced to this client
  int32_t itemContext = 0;
  std::array<int32_t, 2> context{-1, -1};  // DAMAGE_CTX, EQUIPMENT_CTX
  SpeedHackDetector speedHack;  // the heartbeat speed check
  zVEC3 cameraPosition{0, 0, 0};
  PlayerSync sync;
  netkit::SystemAddress systemAddress;
  ClientInfo clientInfo;
  uint32_t ping = 0;
  std::array<jvx::DaedalusItem*, 2> handItems{};  // not owned
  jvx::DaedalusItem* spellSetup = nullptr;         // not owned
  PlayerFacade facade{*this};
};
