/*
 * Keeps the items lying on the ground and tells clients about them. GroundItemContainer owns the
 * items by id, keeps an index of ids by world and virtual world, and records in each player's
 * knownGroundItems the items that player was told of. The setters of CItemGround only mark the
 * item as changed. flushUpdates then sends one update per changed item to the spawned players in
 * its place. streamIn and streamOut send or clear a player's whole place. The free functions go
 * through worldServices().groundItems and do nothing while it is null.
 */
#include "world/ground_items.h"

#include <algorithm>
#include <utility>

#include "network/network.h"
#include "world/after_change.h"
#include "network/packets/item_ground_packets.h"
#include "world/character_manager.h"
#include "world/daedalus_records.h"
#include "world/remote_player.h"
#include "world/world_services.h"

namespace {

// For example, 23 ids are sent as packets of 10, 10 and 3 entries.
constexpr size_t kCreateBatch = 10;  // items per kItemGroundCreate packet

template <class Packet>
void sendTo(const Packet& packet, const RemotePlayer& player) {
  Network* network = worldServices().network;
  // Without a network the packet is dropped without a message.
  if (!network) return;
  NetStream s;
  packets::writePacket(s, packet);
  network->sendToPlayer(s, netkit::LOW_PRIORITY, netkit::RELIABLE_ORDERED, 0, player);
}

bool inPlaceOf(const RemotePlayer& p, const std::string& world, int32_t virtualWorld) {
  return p.spawned && p.virtualWorld == virtualWorld && p.world == world;
}

PacketItemGroundCreate::Entry entryOf(const CItemGround& item) {
  PacketItemGroundCreate::Entry e;
  e.position = item.position();
  e.rotation = item.rotation();
  // The id is cut to 16 bits for the wire, and an item without an instance is sent with instance
  // -1.
  e.itemId = static_cast<uint16_t>(item.id());
  e.instance = item.instance() ? item.instance()->index : -1;
  e.amount = item.amount();
  e.physics = item.physicsEnabled();
  return e;
}

}  // namespace

CItemGround::CItemGround(const jvx::DaedalusItem* instance, int32_t amount, bool physicsEnabled,
                         const zVEC3& position, const zVEC3& rotation, std::string world, int32_t id,
                         int32_t virtualWorld)
    : instance_(instance),
      amount_(amount),
      physicsEnabled_(physicsEnabled),
      position_(position),
      rotation_(rotation),
      world_(std::move(world)),
      id_(id),
      virtualWorld_(virtualWorld) {}

// Each setter only queues the item in pending_, so several changes before a flush give a single
// update.
void CItemGround::setPhysicsEnabled(bool value) {
  physicsEnabled_ = value;
  markGroundItemChanged(*this);
}

void CItemGround::setPosition(float x, float y, float z) {
  position_ = zVEC3(x, y, z);
  markGroundItemChanged(*this);
}

void CItemGround::setRotation(float x, float y, float z) {
  rotation_ = zVEC3(x, y, z);
  markGroundItemChanged(*this);
}

// Sent to every spawned player in the item's world and virtual world, whether or not its
// knownGroundItems has the id.
void CItemGround::sendUpdate() const {
  for (const auto& p : CharacterManager::instance().players)
    if (p && inPlaceOf(*p, world_, virtualWorld_)) sendItemGroundUpdate(*this, *p);
}

int32_t GroundItemContainer::create(const jvx::DaedalusItem* instance, int32_t amount, bool physicsEnabled,
                                    const zVEC3& position, const zVEC3& rotation, const std::string& world,
                                    int32_t virtualWorld) {
  // The limit is checked before nextId is asked for an id.
  if (count >= kMaxItems) return -1;
  const int32_t id = nextId();
  // Whatever needs memory comes before the item is stored: a shortage leaves
  // the container as it was (an index entry made for it is dropped again).
  auto item = std::make_shared<CItemGround>(instance, amount, physicsEnabled, position, rotation, world, id,
                                            virtualWorld);
  const std::vector<int32_t> ids{id};
  std::vector<int32_t>* place = nullptr;
  try {
    place = &worldIndex_[world][virtualWorld];
    // Doubling with a floor of 4 (and 16 for slots) keeps the push_back below and the add after it
    // from allocating. slots only needs room when no freed id will be reused.
    if (place->size() == place->capacity()) place->reserve(std::max<size_t>(4, place->size() * 2));
    if (freeIds.empty() && slots.size() == slots.capacity()) slots.reserve(std::max<size_t>(16, slots.size() * 2));
  } catch (...) {
    // The [] above may have created empty world or virtual-world entries; unindex drops them, so a
    // failed create leaves no empty list behind.
    unindex(world, virtualWorld, id);
    throw;
  }
  add(std::move(item));
  place->push_back(id);
  // The item exists from here on, whatever telling the players meets.
  const char* failure = nullptr;
  for (const auto& p : CharacterManager::instance().players) {
    if (!p || !inPlaceOf(*p, world, virtualWorld)) continue;
    // Known before it is sent: its removal must reach whoever may have it.
    runGuarded(
        [&] {
          p->knownGroundItems.insert(id);
          sendItemGroundCreate(*this, ids, *p);
        },
        [&](const char* why) { failure = failure ? failure : why; });
  }
  if (failure) reportAfterChange("Announcing the new ground item ", IdText(id).view(), failure);
  return id;
}

// Empty lists and maps are erased, so idsIn returns null for a place with no items rather than an
// empty list.
void GroundItemContainer::unindex(const std::string& world, int32_t virtualWorld, int32_t id) noexcept {
  auto found = worldIndex_.find(world);
  if (found == worldIndex_.end()) return;
  auto& places = found->second;
  if (auto place = places.find(virtualWorld); place != places.end()) {
    std::erase(place->second, id);
    if (place->second.empty()) places.erase(place);
  }
  if (places.empty()) worldIndex_.erase(found);
}

void GroundItemContainer::destroy(int32_t id) {
  // The shared_ptr keeps the item alive after remove, so its world and virtual world can still be
  // read for unindex.
  const std::shared_ptr<CItemGround> item = find(id);
  if (!item) return;
  remove(id);  // a shortage leaves it where it was
  // A pending update is dropped, so no update goes out for an id that no longer exists.
  pending_.erase(id);
  unindex(item->world(), item->virtualWorld(), id);
  // Exactly the clients that were told of the item hear of its removal,
  // whatever they are doing now; it is gone whatever that meets.
  const char* failure = nullptr;
  for (const auto& p : CharacterManager::instance().players) {
    // erase returns whether the id was there, so only players who were told of the item get the
    // destroy packet.
    if (p && p->knownGroundItems.erase(id))
      runGuarded([&] { sendItemGroundDestroy(id, *p); }, [&](const char* why) { failure = failure ? failure : why; });
  }
  if (failure) reportAfterChange("Announcing the removal of the ground item ", IdText(id).view(), failure);
}

void GroundItemContainer::markChanged(CItemGround& item) {
  // An item a script still holds after its removal must not reach clients
  // (its id may already name another item).
  const std::shared_ptr<CItemGround> held = find(item.id());
  if (held.get() != &item) return;
  // try_emplace keeps the first entry, so marking the same item twice queues it once.
  pending_.try_emplace(item.id(), held);
}

void GroundItemContainer::flushUpdates() {
  // Each pending item is sent once, and the list is emptied afterwards.
  for (const auto& [id, item] : pending_) item->sendUpdate();
  pending_.clear();
}

const std::vector<int32_t>* GroundItemContainer::idsIn(const std::string& world, int32_t virtualWorld) const {
  auto w = worldIndex_.find(world);
  if (w == worldIndex_.end()) return nullptr;
  auto v = w->second.find(virtualWorld);
  return v == w->second.end() ? nullptr : &v->second;
}

void GroundItemContainer::streamIn(int32_t playerId) {
  const std::shared_ptr<RemotePlayer> p = CharacterManager::instance().getPlayer(playerId);
  if (!p || !p->spawned) return;
  const std::vector<int32_t>* ids = idsIn(p->world, p->virtualWorld);
  if (!ids) return;
  // Every id in the place is marked known before the batches go out, so a later destroy reaches
  // this player.
  p->knownGroundItems.insert(ids->begin(), ids->end());
  sendItemGroundCreate(*this, *ids, *p);
}

void GroundItemContainer::streamOut(int32_t playerId) {
  const std::shared_ptr<RemotePlayer> p = CharacterManager::instance().getPlayer(playerId);
  if (!p || !p->spawned) return;
  // Told first: a clear that cannot be sent leaves the player's items known.
  p->sendItemGroundClear();
  p->knownGroundItems.clear();
}

void GroundItemContainer::clear() {
  // pending_ and the index are emptied together with the items, so no entry is left pointing at a
  // removed item.
  VecContainer<CItemGround>::clear();
  pending_.clear();
  worldIndex_.clear();
}

int32_t createGroundItem(GroundItemContainer& items, const jvx::DaedalusItem* instance, int32_t amount,
                         bool physicsEnabled, const zVEC3& position, const zVEC3& rotation, const std::string& world,
                         int32_t virtualWorld) {
  return items.create(instance, amount, physicsEnabled, position, rotation, world, virtualWorld);
}

void destroyGroundItem(GroundItemContainer& items, int32_t id) { items.destroy(id); }

void markGroundItemChanged(CItemGround& item) {
  if (GroundItemContainer* items = worldServices().groundItems) items->markChanged(item);
}

void flushGroundItemUpdates() {
  if (GroundItemContainer* items = worldServices().groundItems) items->flushUpdates();
}

void streamGroundItemsIn(int32_t playerId) {
  if (GroundItemContainer* items = worldServices().groundItems) items->streamIn(playerId);
}

void streamGroundItemsOut(int32_t playerId) {
  if (GroundItemContainer* items = worldServices().groundItems) items->streamOut(playerId);
}

void sendItemGroundCreate(const GroundItemContainer& items, const std::vector<int32_t>& ids,
                          const RemotePlayer& player) {
  PacketItemGroundCreate packet;
  packet.entries.reserve(std::min(ids.size(), kCreateBatch));
  // An id with no item is skipped, so a batch can hold fewer entries than ids.
  for (const int32_t id : ids) {
    const std::shared_ptr<CItemGround> item = items.find(id);
    if (!item) continue;
    packet.entries.push_back(entryOf(*item));
    if (packet.entries.size() == kCreateBatch) {
      sendTo(packet, player);
      packet.entries.clear();
    }
  }
  if (!packet.entries.empty()) sendTo(packet, player);
}

void sendItemGroundDestroy(int32_t id, const RemotePlayer& player) {
  PacketItemGroundDestroy packet;
  // The id is cut to 16 bits, the same as in the create and update packets.
  packet.itemId = static_cast<uint16_t>(id);
  sendTo(packet, player);
}

void sendItemGroundUpdate(const CItemGround& item, const RemotePlayer& player) {
  PacketItemGroundUpdate packet;
  packet.position = item.position();
  packet.rotation = item.rotation();
  packet.itemId = static_cast<uint16_t>(item.id());
  packet.physics = item.physicsEnabled();
  sendTo(packet, player);
}
