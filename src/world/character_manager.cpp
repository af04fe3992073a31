#include "world/character_manager.h"

#include <algorithm>
#include <new>
#include <string>
#include <unordered_set>

#include "world/world_generation.h"

CharacterManager& CharacterManager::instance() {
  static CharacterManager manager;
  return manager;
}

void CharacterManager::init(uint32_t maxSlots) {
  maxSlots_ = maxSlots;
  slots.resize(maxSlots);
}

namespace {
// Unordered removal of the first entry with this id.
template <class List>
void eraseFirst(List& list, int32_t id) {
  auto it = std::find_if(list.begin(), list.end(), [id](const auto& c) { return c->id == id; });
  if (it == list.end()) return;
  *it = std::move(list.back());
  list.pop_back();
}
}  // namespace

std::shared_ptr<RemotePlayer> CharacterManager::createPlayer(const netkit::SystemAddress& address,
                                                             jvx::DaedalusNPC* instance) {
  const uint32_t id = address.systemIndex;
  // One character per slot: a second player on a connection is refused.
  if (!instance || id >= maxSlots_ || id >= slots.size() || slots[id]) return {};
  auto player = std::make_shared<RemotePlayer>(address, instance);
  players.push_back(player);  // first: a shortage leaves no half-made entry
  slots[id] = player;
  WorldGeneration::advance();
  return player;
}

std::shared_ptr<RemoteNPC> CharacterManager::createNpc(jvx::DaedalusNPC* instance) {
  if (!instance || npcs.size() >= static_cast<size_t>(kMaxNpcs)) return {};
  const bool reuse = !freeNpcIds.empty();
  if (!reuse && slots.size() >= static_cast<size_t>(INT32_MAX)) return {};
  const int32_t id = reuse ? freeNpcIds.front() : static_cast<int32_t>(slots.size());
  // Whatever needs memory first: a shortage leaves the tables as they were.
  auto npc = std::make_shared<RemoteNPC>(id, instance);
  if (npcs.size() == npcs.capacity()) npcs.reserve(std::max<size_t>(8, npcs.size() * 2));
  if (reuse)
    freeNpcIds.pop_front();
  else
    slots.emplace_back();
  slots[id] = npc;
  npcs.push_back(npc);
  WorldGeneration::advance();
  return npc;
}

bool CharacterManager::remove(int32_t id) {
  if (id < 0 || static_cast<size_t>(id) >= slots.size() || !slots[id]) return false;
  if (slots[id]->kind() == CharacterKind::kNpc) {
    // Out whatever the free list meets: without memory for its entry the id
    // is not handed out again, and a later NPC takes a new one.
    try {
      freeNpcIds.push_back(id);
    } catch (const std::bad_alloc&) {
    }
    eraseFirst(npcs, id);
  } else {
    eraseFirst(players, id);
  }
  slots[id].reset();
  WorldGeneration::advance();
  return true;
}

std::shared_ptr<NPC> CharacterManager::get(int32_t id) const {
  if (id < 0 || static_cast<size_t>(id) >= slots.size()) return {};
  return slots[id];
}

RemotePlayer* CharacterManager::peekPlayer(int32_t id) const {
  NPC* character = peek(id);
  return character && character->kind() == CharacterKind::kPlayer ? static_cast<RemotePlayer*>(character) : nullptr;
}

RemoteNPC* CharacterManager::peekNpc(int32_t id) const {
  NPC* character = peek(id);
  return character && character->kind() == CharacterKind::kNpc ? static_cast<RemoteNPC*>(character) : nullptr;
}

std::shared_ptr<RemotePlayer> CharacterManager::getPlayer(int32_t id) const {
  if (!peekPlayer(id)) return {};
  return std::static_pointer_cast<RemotePlayer>(slots[static_cast<size_t>(id)]);
}

std::shared_ptr<RemoteNPC> CharacterManager::getNpc(int32_t id) const {
  if (!peekNpc(id)) return {};
  return std::static_pointer_cast<RemoteNPC>(slots[static_cast<size_t>(id)]);
}

void CharacterManager::clear() {
  slots.clear();
  players.clear();
  npcs.clear();
  WorldGeneration::advance();
  // The freed ids named slots that are gone now.
  freeNpcIds.clear();
}

uint32_t CharacterManager::countUniquePlayers() const {
  std::unordered_set<std::string> keys;
  for (const auto& player : players)
    keys.insert(player->systemAddress.toString() + player->clientInfo.serial + player->clientInfo.uid);
  return static_cast<uint32_t>(keys.size());
}

bool CharacterManager::findPlayer(int32_t id, netkit::SystemAddress& address, bool& spawned) const {
  if (id < 0 || static_cast<uint32_t>(id) >= maxSlots_ || static_cast<size_t>(id) >= slots.size()) return false;
  const auto& character = slots[id];
  if (!character || character->kind() != CharacterKind::kPlayer) return false;
  address = character->getSystemAddress();
  spawned = character->spawned;
  return true;
}
