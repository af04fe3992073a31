#pragma once
// Chat lines (142) and chat commands (143) from players. The server relays
// no chat itself: both only raise the script event, and what others see is
// whatever the scripts send.
#include "network/packet_registry.h"
#include "network/packets/connection_packets.h"

void handleChatMessage(const PacketChatMessageClient& message, NetPacketContext& ctx);
void handleChatCommand(const PacketChatCommand& command, NetPacketContext& ctx);

// Registers 143, then 142.
void registerChatHandlers(PacketHandlerRegistry& registry);
