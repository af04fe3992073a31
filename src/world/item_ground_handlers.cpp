/*
 * Handles players dropping items onto the ground and taking them back. A drop creates a ground
 * item in the dropper's world and virtual world, offers it to the drop event and destroys it again
 * when that event returns true. A take checks that the item was announced to the taker where the
 * taker now is, and offers it to the take event. Unless that event returns true, the taker is sent
 * a give message and the item is destroyed. After each event, both handlers re-read the container
 * and the item under its id, since handlers may replace either.
 */
#include "world/item_ground_handlers.h"

#include "world/character_manager.h"
#include "world/client_values.h"
#include "world/daedalus_registry.h"
#include "world/ground_items.h"
#include "world/packet_handler_registration.h"
#include "world/world_events.h"
#include "world/world_services.h"

// Writes the message into a fresh stream and hands it to the network with the given delivery; the
// network's send result is returned.
bool sendPlayerItem(Network& network, const PacketPlayerItem& item, Network::Priority priority,
                    Network::Reliability reliability, uint8_t channel, const netkit::SystemAddress& to) {
  NetStream s;
  packets::writePacket(s, item);
  return network.send(s, priority, reliability, channel, to);
}

void handleItemGroundDrop(const PacketItemGroundDrop& drop, NetPacketContext& ctx) {
  // A non-finite drop position is rejected before any lookup, so no item is ever created at it.
  if (!isFinite(drop.position)) return;
  GroundItemContainer* items = worldServices().groundItems;
  auto player = CharacterManager::instance().getPlayer(ctx.slot());
  const jvx::DaedalusItem* instance = DaedalusRegistry::findItemByIndex(drop.instance);
  // A missing container, dropper or item instance ends the drop with nothing created.
  if (!items || !player || !instance) return;
  const int32_t id = createGroundItem(*items, instance, drop.amount, true, drop.position, zVEC3(0, 0, 0),
                                     player->world, player->virtualWorld);
  // -1 means the container is at its limit: nothing exists, so no event is raised.
  if (id < 0) return;
  // The pointer is kept so the later check compares this exact object, not just the id.
  const std::shared_ptr<CItemGround> item = items->find(id);
  // A false result leaves the new item on the ground; true goes on to destroy it.
  if (!worldEvents().onPlayerDropItem(player->id, item)) return;
  // A handler may have destroyed the item and made another under its id.
  if (worldServices().groundItems == items && items->find(id) == item) destroyGroundItem(*items, id);
}

namespace {
// Only what the taker's client was told of, where the taker is now.
bool mayTake(const RemotePlayer& player, const CItemGround& item) {
  return player.spawned && player.knownGroundItems.count(item.id()) != 0 && item.world() == player.world &&
         item.virtualWorld() == player.virtualWorld;
}
}  // namespace

void handleItemGroundTake(const PacketItemGroundTake& take, NetPacketContext& ctx) {
  GroundItemContainer* items = worldServices().groundItems;
  auto player = CharacterManager::instance().getPlayer(ctx.slot());
  if (!items || !player) return;
  const int32_t id = take.itemId;
  const std::shared_ptr<CItemGround> item = items->find(id);
  // An unknown id, or an item this player may not take, is ignored without reply.
  if (!item || !mayTake(*player, *item)) return;
  // True from the event stops the take and the item stays on the ground.
  if (worldEvents().onPlayerTakeItem(player->id, item)) return;
  // Handlers may have replaced the item under its id, or removed the taker
  // (the item then stays where it lies).
  if (worldServices().groundItems != items || items->find(id) != item) return;
  // Compares pointers, so a different character now holding the same id does not receive the item.
  if (CharacterManager::instance().get(player->id) != player) return;
  // Without a network the give message is skipped, but the item is still destroyed.
  if (Network* network = worldServices().network) {
    PacketPlayerItem give;
    give.operation = PacketPlayerItem::kGive;
    // An item without an instance goes out as index -1.
    give.item = item->instance() ? item->instance()->index : -1;
    give.amount = item->amount();
    const packets::Delivery& d = packets::delivery::kPlayerCommand;
    sendPlayerItem(*network, give, d.priority, d.reliability, d.channel, player->systemAddress);
  }
  destroyGroundItem(*items, id);
}

void registerItemGroundHandlers(PacketHandlerRegistry& registry) {
  registerHandler(registry, &handleItemGroundDrop);
  registerHandler(registry, &handleItemGroundTake);
}
