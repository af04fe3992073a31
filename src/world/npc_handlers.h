#pragma once
// The main-thread handlers of what an NPC's host reports: the NPC state packet
// (kNPCState: weapon mode, animation, finished actions) and the NPC sync packet
// (kNPCSync: water level, angle, position). Reports are applied only from the
// NPC's current host; the network thread relays kNPCSync from it on its own.
#include "network/packet_registry.h"
#include "network/packets/npc_packets.h"

void handleNpcState(const PacketNPCStateClient& record, NetPacketContext& context);
void handleNpcSync(const PacketNPCSyncClient& record, NetPacketContext& context);

// kNPCSync first, then kNPCState.
void registerNpcHandlers(PacketHandlerRegistry& registry);
