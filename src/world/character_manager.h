#pragma once
// Owns every character and gives each its id. Players and NPCs share one id
// space: a player's id is its connection slot (0 .. max slots - 1), NPC ids
// follow the slots and are reused oldest first. It is also the network's
// view of the joined players, so the group sends reach them.
// Main thread only (the network reads it from the main thread's sends).
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "network/network.h"
#include "world/remote_npc.h"
#include "world/remote_player.h"

class CharacterManager : public NetCharacterDirectory {
 public:
  static constexpr int32_t kMaxNpcs = INT32_MAX;

  // The one manager of the process, made on first use.
  static CharacterManager& instance();

  CharacterManager() = default;
  CharacterManager(const CharacterManager&) = delete;
  CharacterManager& operator=(const CharacterManager&) = delete;

  // Sizes the slot table to the slot count (start-up).
  void init(uint32_t maxSlots);
  // Empty for a null instance, a slot beyond the player slots or a slot that
  // already holds a character.
  std::shared_ptr<RemotePlayer> createPlayer(const netkit::SystemAddress& address, jvx::DaedalusNPC* instance);
  // Empty for a null instance or a full NPC list.
  std::shared_ptr<RemoteNPC> createNpc(jvx::DaedalusNPC* instance);
  // False for an id without a character. An NPC's id becomes free for reuse.
  bool remove(int32_t id);
  std::shared_ptr<NPC> get(int32_t id) const;
  std::shared_ptr<RemotePlayer> getPlayer(int32_t id) const;
  std::shared_ptr<RemoteNPC> getNpc(int32_t id) const;
  // Releases every character and forgets the freed NPC ids (shutdown).
  void clear();
  // Players counted once per address-with-port, serial and UID.
  uint32_t countUniquePlayers() const;

  uint32_t maxSlots() const { return maxSlots_; }
  int32_t playerCount() const { return static_cast<int32_t>(players.size()); }
  size_t slotCount() const { return slots.size(); }
  // The character with the id without taking a share of it (null when
  // none): for checks in the per-tick passes, which would otherwise pay an
  // atomic count up and down a character.
  NPC* peek(int32_t id) const {
    return id < 0 || static_cast<size_t>(id) >= slots.size() ? nullptr : slots[static_cast<size_t>(id)].get();
  }
  // Whether the manager still holds this very character under its id:
  // script code may have removed it and given the id to another.
  bool holds(const NPC& character) const { return peek(character.id) == &character; }
  // The same for a player or an NPC: for steps that raise no events (an
  // event may remove the character; whoever raises one holds a share).
  RemotePlayer* peekPlayer(int32_t id) const;
  RemoteNPC* peekNpc(int32_t id) const;

  // NetCharacterDirectory.
  uint32_t playerSlots() const override { return maxSlots_; }
  bool findPlayer(int32_t id, netkit::SystemAddress& address, bool& spawned) const override;

  // Read directly by the per-tick passes; unordered (a removal moves the
  // last entry into the gap).
  std::deque<int32_t> freeNpcIds;  // oldest first
  std::vector<std::shared_ptr<RemotePlayer>> players;
  std::vector<std::shared_ptr<RemoteNPC>> npcs;
  std::vector<std::shared_ptr<NPC>> slots;  // by id

 private:
  uint32_t maxSlots_ = 0;
};
