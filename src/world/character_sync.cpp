#include "world/character_sync.h"

#include <memory>

#include "network/network.h"
#include "world/npc.h"
#include "world/world_services.h"

bool NPCSync::postSlotCommand(bool spawn) {
  Network* network = worldServices().network;
  if (!network) return false;
  std::shared_ptr<INetCommand> command;
  if (spawn)
    command = std::make_shared<NetSpawnPlayerCommand>(owner_->id);
  else
    command = std::make_shared<NetUnspawnPlayerCommand>(owner_->id);
  return network->postCommand(std::move(command));
}

bool NPCSync::spawn() { return postSlotCommand(true); }

bool NPCSync::unspawn() { return postSlotCommand(false); }

void NPCSync::nextGeneration() {
  ++generation;
  if (Network* network = worldServices().network) network->updateSyncContext(owner_->id, generation);
}

bool PlayerSync::unspawn() {
  const bool posted = postSlotCommand(false);
  changeMask = 0;
  pendingOverlays.clear();
  pendingFaceAnis.clear();
  return posted;
}

void PlayerSync::resetState() {
  changeMask = (changeMask & kRespawned) | kInstanceChanged;
  pendingOverlays.clear();
  pendingFaceAnis.clear();
}

bool NPCRemoteSync::unspawn() {
  const bool posted = postSlotCommand(false);
  changeMask = 0;
  return posted;
}

void NPCRemoteSync::resetState() { changeMask = (changeMask & kRespawned) | kInstanceChanged; }
