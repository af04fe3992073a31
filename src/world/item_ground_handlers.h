#pragma once
// Items dropped from and taken into a player's inventory (kItemGroundDrop,
// kItemGroundTake). The server keeps no inventories: a take only tells the
// taker's own client to add the item (kScriptChannel subtype kGiveItem, which
// the player facade also uses to give and remove items).
#include <cstdint>

#include "network/network.h"
#include "network/packets/item_ground_packets.h"
#include "network/packets/script_channel_packets.h"

using PacketPlayerItem = PacketScriptGiveItem;

// Queues the item message to one address; true when queued.
bool sendPlayerItem(Network& network, const PacketPlayerItem& item, Network::Priority priority,
                    Network::Reliability reliability, uint8_t channel, const netkit::SystemAddress& to);

void handleItemGroundDrop(const PacketItemGroundDrop& drop, NetPacketContext& ctx);
void handleItemGroundTake(const PacketItemGroundTake& take, NetPacketContext& ctx);

// Registers kItemGroundDrop, then kItemGroundTake.
void registerItemGroundHandlers(PacketHandlerRegistry& registry);
