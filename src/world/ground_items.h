#pragma once
// Items lying in a world. The server keeps them in one id-slot container and
// decides which clients know which items: a new item is announced to the
// spawned players of its world and virtual world, changes go out in one
// batch per flush, and a player that spawns (or leaves its virtual world) is
// given (or cleared) its world's whole set. Each player's set of announced
// items decides who hears of a removal.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/vec_container.h"
#include "foundation/vector.h"

namespace jvx {
struct DaedalusItem;
}
class RemotePlayer;

class CItemGround {
 public:
  CItemGround(const jvx::DaedalusItem* instance, int32_t amount, bool physicsEnabled, const zVEC3& position,
              const zVEC3& rotation, std::string world, int32_t id, int32_t virtualWorld);

  // Store the value and queue one update for the next flush.
  void setPhysicsEnabled(bool value);
  void setPosition(float x, float y, float z);
  void setRotation(float x, float y, float z);

  // kItemGroundUpdate to every spawned player of the item's world and virtual
  // world.
  void sendUpdate() const;

  const jvx::DaedalusItem* instance() const { return instance_; }
  int32_t amount() const { return amount_; }
  bool physicsEnabled() const { return physicsEnabled_; }
  const zVEC3& position() const { return position_; }
  const zVEC3& rotation() const { return rotation_; }
  const std::string& world() const { return world_; }
  int32_t id() const { return id_; }
  int32_t virtualWorld() const { return virtualWorld_; }

 private:
  const jvx::DaedalusItem* instance_;  // not owned
  int32_t amount_;
  bool physicsEnabled_;
  zVEC3 position_;
  zVEC3 rotation_;
  std::string world_;
  int32_t id_;
  int32_t virtualWorld_;
};

class GroundItemContainer : public VecContainer<CItemGround> {
 public:
  // Ids travel as 16 bits.
  static constexpr int32_t kMaxItems = 65535;

  // The new item's id, or -1 when the limit is reached (nothing announced).
  int32_t create(const jvx::DaedalusItem* instance, int32_t amount, bool physicsEnabled, const zVEC3& position,
                 const zVEC3& rotation, const std::string& world, int32_t virtualWorld);
  // Removes the item and tells the players that know it; an empty id does nothing.
  void destroy(int32_t id);
  // Queues one update of an item this container holds (others are ignored).
  void markChanged(CItemGround& item);
  void flushUpdates();
  // A spawned player gets (or loses) every item of its world and virtual world.
  void streamIn(int32_t playerId);
  void streamOut(int32_t playerId);

  // The item with this id, or null.
  std::shared_ptr<CItemGround> find(int32_t id) const {
    return id >= 0 && static_cast<size_t>(id) < slots.size() ? slots[id] : nullptr;
  }
  // The ids in one place, in creation order (empty when there are none).
  const std::vector<int32_t>* idsIn(const std::string& world, int32_t virtualWorld) const;
  size_t pendingCount() const { return pending_.size(); }
  size_t worldCount() const { return worldIndex_.size(); }

  void clear() override;

 private:
  // Takes the id out of its place's index entry (if there), dropping the
  // entries left empty.
  void unindex(const std::string& world, int32_t virtualWorld, int32_t id) noexcept;

  std::unordered_map<int32_t, std::shared_ptr<CItemGround>> pending_;
  // world -> virtual world -> item ids; empty entries are dropped.
  std::unordered_map<std::string, std::unordered_map<int32_t, std::vector<int32_t>>> worldIndex_;
};

// The functions by which the rest of the server reaches the ground items.
// Those without a container use the server's (world services); they do
// nothing while it is absent, as during shutdown.
int32_t createGroundItem(GroundItemContainer& items, const jvx::DaedalusItem* instance, int32_t amount,
                         bool physicsEnabled, const zVEC3& position, const zVEC3& rotation, const std::string& world,
                         int32_t virtualWorld);
void destroyGroundItem(GroundItemContainer& items, int32_t id);
void markGroundItemChanged(CItemGround& item);
void flushGroundItemUpdates();
void streamGroundItemsIn(int32_t playerId);
void streamGroundItemsOut(int32_t playerId);
// The player facade's names for the last two.
inline void sendWorldGroundItems(int32_t playerId) { streamGroundItemsIn(playerId); }
inline void clearKnownGroundItems(int32_t playerId) { streamGroundItemsOut(playerId); }

// Packet builders, each to one player: kItemGroundCreate in packets of at most
// 10 items (unknown ids are skipped), kItemGroundDestroy, kItemGroundUpdate.
void sendItemGroundCreate(const GroundItemContainer& items, const std::vector<int32_t>& ids,
                          const RemotePlayer& player);
void sendItemGroundDestroy(int32_t id, const RemotePlayer& player);
void sendItemGroundUpdate(const CItemGround& item, const RemotePlayer& player);
