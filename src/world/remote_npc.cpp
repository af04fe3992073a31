#include "world/remote_npc.h"

#include "world/world_events.h"

RemoteNPC::RemoteNPC(int32_t id, jvx::DaedalusNPC* instance) : NPC(id, instance), sync(*this) {}

const CharacterIdSet& RemoteNPC::getVisibleList() const {
  static const CharacterIdSet none;
  return none;
}

void RemoteNPC::respawn() {
  animation = -1;
  readiedSpell = kNoSpell;
  const bool wasSpawned = spawned;
  const auto keepAlive = weak_from_this().lock();
  // Back to the NPC's own instance (full attributes, no overlays or
  // equipment): a wolf comes back as a wolf.
  setInstance(instance);
  sync.nextGeneration();
  // Reports every queued action as failed and empties the queue.
  sync.resetState();
  markUnspawned();
  worldEvents().onPlayerRespawn(id);
  if (wasSpawned && !spawned)
    sync.unspawn();
  else
    sync.markRespawned();
}

void RemoteNPC::tick(uint64_t now) {
  NPC::tick(now);
  sync.tick(now);
}
