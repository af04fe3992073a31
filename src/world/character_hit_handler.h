#pragma once
// Hits reported by clients (kCharacterHit). Combat is decided on the clients;
// the server lets the scripts see, change or cancel the hit (onPlayerDamage)
// and then applies the damage to the target's health.
#include "network/packet_registry.h"
#include "network/packets/character_packets.h"

// Only a client that takes part in the hit may report it: the attacker's or
// the target's own client, or the client hosting an NPC attacker or target.
void handleCharacterHit(const PacketCharacterHitClient& hit, NetPacketContext& ctx);

// Registers kCharacterHit.
void registerCharacterHitHandler(PacketHandlerRegistry& registry);
