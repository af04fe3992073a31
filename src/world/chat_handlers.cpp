/*
 * Hands each chat line and chat command from a joined player to the script events, keyed by the
 * player's id; a packet from a slot that holds no player is dropped unanswered.
 */
#include "world/chat_handlers.h"

#include "world/character_manager.h"
#include "world/packet_handler_registration.h"
#include "world/world_events.h"

// Texts go to the scripts exactly as received.
void handleChatMessage(const PacketChatMessageClient& message, NetPacketContext& ctx) {
  if (auto player = CharacterManager::instance().getPlayer(ctx.slot()))
    worldEvents().onPlayerMessage(player->id, message.text);
}

void handleChatCommand(const PacketChatCommand& command, NetPacketContext& ctx) {
  // A command sent without parameters reaches the scripts with an empty parameter text.
  if (auto player = CharacterManager::instance().getPlayer(ctx.slot()))
    worldEvents().onPlayerCommand(player->id, command.command, command.hasParameters ? command.parameters : "");
}

void registerChatHandlers(PacketHandlerRegistry& registry) {
  registerHandler(registry, &handleChatCommand);
  registerHandler(registry, &handleChatMessage);
}
