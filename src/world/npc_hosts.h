#pragma once
// Host assignment of server-side NPCs: each NPC is run by the game client
// of one player that sees it, normally the nearest. A host keeps its NPC
// while it sees it and keeps reporting; the choice is made again after a
// period, and a host chosen by script stays while it sees and reports.
// Main thread only; the packets and the host command go out as queued
// network commands.
#include <cstdint>
#include <memory>

#include "world/npc.h"

class CharacterManager;
class Network;
class RemoteNPC;
class RemotePlayer;

struct NpcHostTimeouts {
  uint32_t silenceMs = 2000;      // a host silent for longer loses the NPC
  uint32_t reevaluateMs = 30000;  // an automatic choice is made again after this
};

// The NPC's host when it still exists as that very player of the manager;
// empty otherwise.
std::shared_ptr<RemotePlayer> currentNpcHost(const RemoteNPC& npc, const CharacterManager& characters);

// The viewer nearest to the NPC (3D, the player's own position; the first
// met wins a tie), skipping ids without a player and `excluded`. A viewer
// whose distance is NaN is taken only when no other has a distance.
std::shared_ptr<RemotePlayer> findNpcHostCandidate(const CharacterManager& characters, const RemoteNPC& npc,
                                                   const CharacterIdSet& visibleTo, const RemotePlayer* excluded);

// Makes `candidate` (or nobody) the NPC's host: on a change, kNPCHost false to
// the old host, kNPCHost true to the new one, the network's host command, the
// host fields and onNpcChangeHostPlayer. The decision time moves in any case.
void setNpcHost(const NpcHostTimeouts& timeouts, uint64_t now, Network& network, CharacterManager& characters,
                RemoteNPC& npc, const std::shared_ptr<RemotePlayer>& candidate);

// The host step of every NPC, after each streamer refresh. Walks a snapshot:
// a host-change handler may create or destroy NPCs.
void updateNpcHosts(const NpcHostTimeouts& timeouts, uint64_t now, Network& network, CharacterManager& characters);
