#include "world/remote_npc.h"

#include "world/daedalus_registry.h"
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
  setInstance(DaedalusRegistry::findNpc("PC_HERO"));
  sync.nextGeneration();
  sync.resetState();
  // Reporting the dropped actions to scripts comes with the NPC actions.
  actions.clear();
  spawned = false;
  worldEvents().onPlayerRespawn(id);
  if (wasSpawned && !spawned)
    sync.unspawn();
  else
    sync.markRespawned();
}

void RemoteNPC::tick(uint32_t now) {
  NPC::tick(now);
  sync.tick(now);
}
