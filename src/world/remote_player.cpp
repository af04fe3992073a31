/*
 * Player behaviour on top of NPC. A new instance empties the hand items, a world change takes the
 * player out of the streamer, and respawn resets to PC_HERO and tells the client. The hand-item
 * and spell-setup setters raise events only on a change.
 */
#include "world/remote_player.h"

#include "network/network.h"
#include "network/packets/player_state_packets.h"
#include "world/after_change.h"
#include "world/daedalus_registry.h"
#include "world/world_events.h"
#include "world/world_services.h"

RemotePlayer::RemotePlayer(const netkit::SystemAddress& address, jvx::DaedalusNPC* instance)
    : NPC(address.systemIndex, instance), sync(*this), systemAddress(address) {}

bool RemotePlayer::setInstance(jvx::DaedalusNPC* value) {
  if (!NPC::setInstance(value)) return false;
  // A refused instance keeps the hand items.
  handItems.fill(nullptr);
  return true;
}

void RemotePlayer::setWorld(const std::string& value) {
  NPC::setWorld(value);
  WorldServices& services = worldServices();
  // It is out of the streamer whatever telling its viewers meets.
  if (services.streamer && services.network)
    afterChange("Taking out of the streamer the player ", IdText(id).view(),
                [&] { services.streamer->remove(*this, *services.network, true); });
}

void RemotePlayer::respawn() {
  const bool wasSpawned = spawned;
  // Keeps the player alive through the respawn event, which may remove it.
  const auto keepAlive = weak_from_this().lock();
  setInstance(DaedalusRegistry::findNpc("PC_HERO"));
  // The new generation goes to the client in kPlayerRespawn; until the client adopts it,
  // handlePlayerSync drops its reports.
  sync.nextGeneration();
  sync.resetState();
  if (Network* network = worldServices().network) {
    PacketPlayerRespawn packet;
    packet.syncGeneration = sync.generation;
    NetStream stream;
    stream.writeU8(PacketPlayerRespawn::id);
    packet.write(stream);
    network->sendToPlayer(stream, netkit::LOW_PRIORITY, netkit::RELIABLE_ORDERED, 0, *this);
  }
  markUnspawned();
  worldEvents().onPlayerRespawn(id);
  WorldServices& services = worldServices();
  if (services.streamer && services.network) services.streamer->updateVisibleFor(*this, *services.network);
  // Only a player spawned before and left unspawned by the event is unspawned for viewers;
  // otherwise it is marked respawned.
  if (wasSpawned && !spawned)
    sync.unspawn();
  else
    sync.markRespawned();
}

void RemotePlayer::tick(uint64_t now) {
  NPC::tick(now);
  sync.tick(now);
}

void RemotePlayer::setHandItem(int32_t hand, jvx::DaedalusItem* item) {
  // Example: hand 2, or the item already held, returns without an event.
  if (hand < 0 || hand > 1 || handItems[hand] == item) return;
  handItems[hand] = item;
  worldEvents().onPlayerEquipHandItem(id, hand, item);
}

void RemotePlayer::setSpellSetup(jvx::DaedalusItem* item) {
  if (spellSetup == item) return;
  spellSetup = item;
  worldEvents().onPlayerSpellSetup(id, item);
}
