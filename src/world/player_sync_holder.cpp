#include "world/player_sync_holder.h"

#include <algorithm>
#include <vector>

#include "network/network.h"
#include "network/packets/connection_packets.h"
#include "world/character_manager.h"
#include "world/world_generation.h"
#include "world/world_services.h"

void CPlayerSync::tick(Network& network, CharacterManager& characters, uint64_t now) {
  SyncEvent ping;
  while (network.pollSyncEvent(ping)) {
    if (auto player = characters.getPlayer(ping.id)) player->setPing(ping.value);
  }
  // Players first, then NPCs. The snapshot takes no share of anybody: once
  // the world changed, a character is ticked only when its id still names
  // it. A respawn's events may remove the character: it is held meanwhile.
  snapshot_.clear();
  for (const auto& player : characters.players) snapshot_.emplace_back(player->id, player.get());
  for (const auto& npc : characters.npcs) snapshot_.emplace_back(npc->id, npc.get());
  const WorldWatch watch;
  for (const auto& [id, character] : snapshot_) {
    if (watch.changed() && characters.peek(id) != character) continue;
    if (character->respawnDue(now)) {
      const std::shared_ptr<NPC> held = characters.slots[static_cast<size_t>(id)];
      character->tick(now);
    } else {
      character->tick(now);
    }
  }
}

void sendServerFps(Network& network, uint32_t ticks) {
  PacketServerFps packet;
  packet.ticks = static_cast<int16_t>(std::min<uint32_t>(ticks, INT16_MAX));
  packets::sendPacket(packet, [&](NetStream& s, auto p, auto r, uint8_t c) { return network.sendToAll(s, p, r, c); });
}

PlayerSyncHolder::PlayerSyncHolder(Network& network, PlayerSyncSteps steps)
    : network_(network),
      steps_(std::move(steps)),
      pass_(std::make_unique<CPlayerSync>()),
      state_(std::make_unique<PlayerSyncState>()) {
  if (!steps_.sendServerFps) steps_.sendServerFps = [this](uint32_t ticks) { sendServerFps(network_, ticks); };
}

// The tick state goes before the pass.
PlayerSyncHolder::~PlayerSyncHolder() { state_.reset(); }

void PlayerSyncHolder::tick() { tick(worldNow()); }

void PlayerSyncHolder::tick(uint64_t now) {
  pass_->tick(network_, CharacterManager::instance(), now);
  state_->tick(now, steps_);
}
