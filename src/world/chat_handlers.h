#pragma once
// Chat lines (kChatMessage) and chat commands (kChatCommand) from players. The
// server relays no chat itself: both only raise the script event, and what
// others see is whatever the scripts send.
#include "network/packet_registry.h"
#include "network/packets/connection_packets.h"

void handleChatMessage(const PacketChatMessageClient& message, NetPacketContext& ctx);
void handleChatCommand(const PacketChatCommand& command, NetPacketContext& ctx);

// Registers kChatCommand, then kChatMessage.
void registerChatHandlers(PacketHandlerRegistry& registry);
