#include "world/npc_hosts.h"

#include <cmath>
#include <limits>
#include <vector>

#include "network/network.h"
#include "network/packets/npc_packets.h"
#include "platform/clock.h"
#include "world/character_manager.h"
#include "world/remote_npc.h"
#include "world/remote_player.h"
#include "world/world_events.h"
#include "world/world_generation.h"

namespace {

void sendHostFlag(Network& network, const RemotePlayer& player, int32_t npcId, bool isHost) {
  PacketNPCHost packet;
  packet.npcId = npcId;
  packet.isHost = isHost;
  NetStream stream;
  packets::writePacket(stream, packet);
  network.sendToPlayer(stream, netkit::LOW_PRIORITY, netkit::RELIABLE_ORDERED, 0, player);
}

// Longer than `limit` since `since` (worldNow() times). Every value, 0 too,
// is a time: whether there is one is the caller's flag. A time stamped after
// the pass read `now` (a script's choice inside the pass) is just made.
bool elapsedOver(uint64_t now, uint64_t since, uint32_t limit) { return platform::msSince(since, now) > limit; }

}  // namespace

std::shared_ptr<RemotePlayer> currentNpcHost(const RemoteNPC& npc, const CharacterManager& characters) {
  auto host = npc.host.lock();
  if (!host || !characters.holds(*host)) return {};
  return host;
}

std::shared_ptr<RemotePlayer> findNpcHostCandidate(const CharacterManager& characters, const RemoteNPC& npc,
                                                   const CharacterIdSet& visibleTo, const RemotePlayer* excluded) {
  std::shared_ptr<RemotePlayer> best;
  float bestDistance = std::numeric_limits<float>::infinity();
  for (const int32_t id : visibleTo) {
    auto player = characters.getPlayer(id);
    if (!player || player.get() == excluded) continue;
    // A NaN distance counts as farther than any number: such a viewer is
    // chosen only when no viewer has a distance. The first stays on a tie.
    float distance = zVEC3::distance(npc.position, player->position);
    if (std::isnan(distance)) distance = std::numeric_limits<float>::infinity();
    if (!best || distance < bestDistance) {
      best = std::move(player);
      bestDistance = distance;
    }
  }
  return best;
}

void setNpcHost(const NpcHostTimeouts&, uint64_t now, Network& network, CharacterManager& characters, RemoteNPC& npc,
                const std::shared_ptr<RemotePlayer>& candidate) {
  const auto keepAlive = npc.weak_from_this().lock();
  const auto old = currentNpcHost(npc, characters);
  if (candidate != old || (npc.hasHost && !old)) {
    if (old) sendHostFlag(network, *old, npc.id, false);
    if (candidate) sendHostFlag(network, *candidate, npc.id, true);
    // The network thread relays the NPC's movement only from its host.
    network.postCommand(std::make_shared<NetUpdateNpcHostCommand>(npc.id, candidate ? candidate->id : -1));
    npc.host = candidate;
    npc.hasHost = candidate ? 1 : 0;
    npc.hostUpdateTime = now;
    worldEvents().onNpcChangeHostPlayer(npc.id, candidate ? candidate->id : -1, old ? old->id : -1);
  }
  npc.hostDecisionTime = now;
}

void updateNpcHosts(const NpcHostTimeouts& timeouts, uint64_t now, Network& network, CharacterManager& characters) {
  const std::vector<std::shared_ptr<RemoteNPC>> snapshot = characters.npcs;
  const WorldWatch watch;
  for (const auto& npc : snapshot) {
    if (watch.changed() && !characters.holds(*npc)) continue;
    const auto host = currentNpcHost(*npc, characters);
    const bool sees = host && npc->visibleTo.count(host->id) != 0;
    const RemotePlayer* excluded = nullptr;
    if (sees) {
      // Seeing, the host was chosen by setNpcHost, which set both times.
      const bool silent = npc->hasHost && elapsedOver(now, npc->hostUpdateTime, timeouts.silenceMs);
      if (npc->hostSetByScript && !silent) continue;
      if (silent)
        excluded = host.get();
      else if (!npc->hasHost || !elapsedOver(now, npc->hostDecisionTime, timeouts.reevaluateMs))
        continue;
    }
    const auto candidate = findNpcHostCandidate(characters, *npc, npc->visibleTo, excluded);
    setNpcHost(timeouts, now, network, characters, *npc, candidate);
    npc->hostSetByScript = 0;
  }
}
