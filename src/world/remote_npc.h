#pragma once
// A server-side NPC as far as the character manager, the builders and the
// streamer need it: its viewers, mob, readied spell, action queue, sync
// object and host bookkeeping. The host player's client runs it.
#include <cstdint>
#include <memory>
#include <string>

#include "world/character_sync.h"
#include "world/npc.h"
#include "world/npc_action.h"
#include "world/npc_facade.h"

class RemotePlayer;

class RemoteNPC : public NPC {
 public:
  static constexpr uint8_t kNoMob = 255;
  static constexpr uint8_t kNoSpell = 255;

  RemoteNPC(int32_t id, jvx::DaedalusNPC* instance);

  CharacterKind kind() const override { return CharacterKind::kNpc; }
  zVEC3 getViewPosition() const override { return position; }
  const netkit::SystemAddress& getSystemAddress() const override { return netkit::kUnassignedAddress; }
  using NPC::getVisibleTo;
  CharacterIdSet& getVisibleTo() override { return visibleTo; }
  // One shared empty set: an NPC sees nobody.
  const CharacterIdSet& getVisibleList() const override;
  void respawn() override;
  void tick(uint64_t now) override;
  // Its dynamic type is NpcFacade: callers may use it as jvx::IRemoteNPC.
  jvx::INPC* getSdkInterface() override { return &facade; }

  void setReadiedSpell(uint8_t slot) { readiedSpell = slot; }

  CharacterIdSet visibleTo;  // players that see this NPC
  std::string mobName;
  uint8_t mobState = kNoMob;
  NpcActionQueue actions;
  NPCRemoteSync sync;
  std::weak_ptr<RemotePlayer> host;
  uint8_t hostSetByScript = 0;
  uint8_t hasHost = 0;
  // worldNow() times, set with the host; any value, 0 too, is a time.
  uint64_t hostUpdateTime = 0;
  uint64_t hostDecisionTime = 0;
  uint8_t readiedSpell = kNoSpell;
  NpcFacade facade{*this};
};
