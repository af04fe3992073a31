// The packets that describe a character, built from its state and handed to
// the network's send functions. Every send here is LOW_PRIORITY on channel 0;
// a packet nobody is to receive is dropped silently.
#include <algorithm>
#include <vector>

#include "network/network.h"
#include "network/packets/character_packets.h"
#include "network/packets/item_ground_packets.h"
#include "network/packets/npc_packets.h"
#include "network/packets/player_state_packets.h"
#include "world/character_manager.h"
#include "world/npc.h"
#include "world/remote_npc.h"
#include "world/remote_player.h"
#include "world/world_services.h"

namespace {

constexpr auto kPriority = netkit::LOW_PRIORITY;
constexpr auto kOrdered = netkit::RELIABLE_ORDERED;
constexpr uint8_t kChannel = 0;
// A kCharacterCreate packet is sent once its entries' name lengths plus 8 each
// reach this.
constexpr size_t kCreateBatchBytes = 320;
// A kNPCActions packet takes actions while the encoded ones are below this.
constexpr uint32_t kActionBatchBytes = 128;

template <class Packet>
NetStream encode(const Packet& packet) {
  NetStream stream;
  stream.writeU8(Packet::id);
  packet.write(stream);
  return stream;
}

const NPCSync& syncOf(const NPC& c) {
  if (c.kind() == CharacterKind::kPlayer) return static_cast<const RemotePlayer&>(c).sync;
  return static_cast<const RemoteNPC&>(c).sync;
}

int32_t indexOf(const jvx::DaedalusSymbol* record) { return record ? record->index : -1; }

PacketCharacterCreate::Entry createEntry(const NPC& c) { return {c.id, c.name, c.color.r, c.color.g, c.color.b}; }

// Every attribute of the character; the record writes those its mask names.
CharacterAttributesWire attributesOf(const NPC& c) {
  CharacterAttributesWire a;
  a.maxHealth = c.attributes.maxHealth;
  a.maxMana = c.attributes.maxMana;
  a.strength = c.attributes.strength;
  a.dexterity = c.attributes.dexterity;
  a.magicLevel = static_cast<uint8_t>(c.attributes.magicLevel);
  for (int i = 0; i < 4; ++i) a.skills[i] = static_cast<uint8_t>(c.attributes.talents[TALENT_1H + i]);
  a.scale = c.scale;
  a.fatness = c.fatness;
  a.visual = c.visual;
  return a;
}

// The spawn mask bits 0 to 11: what differs from the instance's own values.
uint32_t spawnAttributeMask(const NPC& c) {
  using A = CharacterAttributesWire;
  uint32_t mask = 0;
  if (const jvx::DaedalusNPC* inst = c.instance) {
    const CharacterAttributes& at = c.attributes;
    if (at.maxHealth != inst->max_health) mask |= A::kMaxHealth;
    if (at.maxMana != inst->max_mana) mask |= A::kMaxMana;
    if (at.strength != inst->strength) mask |= A::kStrength;
    if (at.dexterity != inst->dexterity) mask |= A::kDexterity;
    if (at.magicLevel != inst->magic_level) mask |= A::kMagicLevel;
    for (int i = 0; i < 4; ++i)
      if (at.talents[TALENT_1H + i] != inst->skill_weapon[i]) mask |= A::kOneHanded << i;
  }
  // Exact comparisons: NaN counts as different.
  if (!(c.scale.x == 1.0f && c.scale.y == 1.0f && c.scale.z == 1.0f)) mask |= A::kScale;
  if (!(c.fatness == 1.0f)) mask |= A::kFatness;
  if (syncOf(c).visualSet) mask |= A::kVisual;
  return mask;
}

SpawnHead spawnHeadOf(const NPC& c) {
  SpawnHead head;
  head.syncGeneration = syncOf(c).generation;
  head.characterId = c.id;
  head.instance = indexOf(c.instance);
  head.health = c.attributes.health;
  head.mana = c.attributes.mana;
  head.position = c.position;
  head.angle = c.angle;
  head.weaponMode = static_cast<uint8_t>(c.weaponMode);
  head.aniId = c.animation;
  return head;
}

// The occupied equipment slots as spawn mask bits 16 to 31 with their items.
template <class Packet>
void fillSpawnCommon(const NPC& c, Packet& p) {
  p.head = spawnHeadOf(c);
  p.attributes = attributesOf(c);
  p.mask = spawnAttributeMask(c);
  for (int slot = 0; slot < NPC::kSlots; ++slot) {
    if (!c.equipment[slot]) continue;
    p.mask |= Packet::slotBit(slot);
    p.slots[slot] = indexOf(c.equipment[slot]);
  }
  p.overlays = c.overlays;
  p.faceAnis.clear();
  for (const auto& [layer, faceAni] : c.faceAnis) p.faceAnis.push_back(faceAni);
  std::sort(p.faceAnis.begin(), p.faceAnis.end());
}

std::vector<StateChange> changesOf(const std::map<uint8_t, bool>& changes) {
  std::vector<StateChange> list;
  list.reserve(changes.size());
  for (const auto& [changeId, on] : changes) list.push_back({changeId, on});
  return list;
}

}  // namespace

void NPC::sendCreate() const {
  Network* network = worldServices().network;
  if (!network) return;
  PacketCharacterCreate own;
  own.entries.push_back(createEntry(*this));
  const NetStream stream = encode(own);
  if (kind() != CharacterKind::kPlayer) {
    network->sendToAll(stream, kPriority, kOrdered, kChannel);
    return;
  }
  network->sendToAllExcept(stream, kPriority, kOrdered, kChannel, *this);

  // Everyone already there, to the newcomer, in batches.
  PacketCharacterCreate batch;
  size_t total = 0;
  auto flush = [&] {
    if (batch.entries.empty()) return;
    network->sendToPlayer(encode(batch), kPriority, kOrdered, kChannel, *this);
    batch.entries.clear();
    total = 0;
  };
  for (const auto& other : CharacterManager::instance().slots) {
    if (!other || other.get() == this) continue;
    batch.entries.push_back(createEntry(*other));
    total += other->name.size() + 8;
    if (total >= kCreateBatchBytes) flush();
  }
  flush();
}

void NPC::sendDestroy() const {
  Network* network = worldServices().network;
  if (!network) return;
  PacketCharacterDestroy packet;
  packet.characterId = id;
  network->sendToAll(encode(packet), kPriority, kOrdered, kChannel);
}

void NPC::sendInfoChange(uint8_t flags) const {
  Network* network = worldServices().network;
  if (!network) return;
  PacketCharacterInfo packet;
  packet.characterId = id;
  packet.flags = flags;
  packet.name = name;
  packet.r = color.r;
  packet.g = color.g;
  packet.b = color.b;
  network->sendToAll(encode(packet), kPriority, netkit::RELIABLE, kChannel);
}

void NPC::sendUnstreamTo(const RemotePlayer& player) const {
  Network* network = worldServices().network;
  if (!network) return;
  PacketCharacterUnstream packet;
  packet.characterId = id;
  network->sendToPlayer(encode(packet), kPriority, kOrdered, kChannel, player);
}

void NPC::sendPlayerSpawnTo(const RemotePlayer& player) const {
  Network* network = worldServices().network;
  if (!network || kind() != CharacterKind::kPlayer) return;
  const auto& self = static_cast<const RemotePlayer&>(*this);
  PacketPlayerSpawn packet;
  fillSpawnCommon(*this, packet);
  auto item = [&](const jvx::DaedalusItem* held, uint32_t bit, int32_t& field) {
    if (!held) return;
    packet.mask |= bit;
    field = indexOf(held);
  };
  item(self.spellSetup, PacketPlayerSpawn::kSpellItem, packet.spellItem);
  item(self.handItems[RemotePlayer::HAND_LEFT], PacketPlayerSpawn::kLeftHandItem, packet.leftHandItem);
  item(self.handItems[RemotePlayer::HAND_RIGHT], PacketPlayerSpawn::kRightHandItem, packet.rightHandItem);
  if (collision) packet.mask |= PacketPlayerSpawn::kCollision;
  network->sendToPlayer(encode(packet), kPriority, kOrdered, kChannel, player);
}

void NPC::sendPlayerState(uint64_t mask, const std::map<uint8_t, bool>& overlayChanges,
                          const std::map<uint8_t, bool>& faceAniChanges) const {
  Network* network = worldServices().network;
  if (!network || kind() != CharacterKind::kPlayer) return;
  const auto& self = static_cast<const RemotePlayer&>(*this);
  PacketPlayerState packet;
  packet.characterId = id;
  packet.mask = mask;
  packet.syncGeneration = self.sync.generation;
  packet.instance = indexOf(instance);
  packet.attributes = attributesOf(*this);
  packet.spellItem = indexOf(self.spellSetup);
  packet.leftHandItem = indexOf(self.handItems[RemotePlayer::HAND_LEFT]);
  packet.rightHandItem = indexOf(self.handItems[RemotePlayer::HAND_RIGHT]);
  for (int slot = 0; slot < kSlots; ++slot) packet.slots[slot] = indexOf(equipment[slot]);
  packet.overlayChanges = changesOf(overlayChanges);
  packet.faceAniChanges = changesOf(faceAniChanges);
  network->sendToStreamed(encode(packet), kPriority, kOrdered, kChannel, *this);
}

void NPC::sendNpcSpawnTo(const RemotePlayer& player) const {
  if (!worldServices().network || kind() != CharacterKind::kNpc) return;
  // Encoded first: once script code has run, this NPC may be gone.
  const auto keep = weak_from_this().lock();
  const std::vector<NetStream> pending = encodePendingActions();
  if (!CharacterManager::instance().holds(*this)) return;
  sendNpcSpawnTo(player, pending);
}

std::vector<NetStream> NPC::encodePendingActions() const {
  if (kind() != CharacterKind::kNpc) return {};
  return encodeActions(static_cast<const RemoteNPC&>(*this).actions.pending);
}

void NPC::sendNpcSpawnTo(const RemotePlayer& player, const std::vector<NetStream>& pendingActions) const {
  Network* network = worldServices().network;
  if (!network || kind() != CharacterKind::kNpc) return;
  const auto& self = static_cast<const RemoteNPC&>(*this);
  PacketNPCSpawn packet;
  fillSpawnCommon(*this, packet);
  if (weaponMode == 7) {
    packet.mask |= PacketNPCSpawn::kReadiedSpell;
    packet.readiedSpell = self.readiedSpell;
  }
  if (self.mobState != RemoteNPC::kNoMob) {
    packet.mask |= PacketNPCSpawn::kMob;
    packet.mobState = self.mobState;
    packet.mobScheme = self.mobName;
  }
  if (collision) packet.mask |= PacketNPCSpawn::kCollision;
  network->sendToPlayer(encode(packet), kPriority, kOrdered, kChannel, player);
  // The new viewer replays what the host is already doing.
  sendBatches(pendingActions, &player);
}

void NPC::sendNpcState(uint32_t mask) const {
  Network* network = worldServices().network;
  if (!network || kind() != CharacterKind::kNpc) return;
  PacketNPCState packet;
  packet.npcId = id;
  packet.mask = mask;
  packet.syncGeneration = syncOf(*this).generation;
  packet.instance = indexOf(instance);
  packet.health = attributes.health;
  packet.mana = attributes.mana;
  packet.attributes = attributesOf(*this);
  network->sendToStreamed(encode(packet), kPriority, kOrdered, kChannel, *this);
}

void NPC::sendActions(const NpcActionList& actions) const { sendActionBatches(actions, nullptr); }

void NPC::sendActionsTo(const RemotePlayer& player, const NpcActionList& actions) const {
  sendActionBatches(actions, &player);
}

void NPC::sendActionBatches(const NpcActionList& actions, const RemotePlayer* to) const {
  if (!worldServices().network) return;
  // Script actions run script code while they are written: nothing is sent
  // for an NPC that is gone then.
  const auto keep = weak_from_this().lock();
  const std::vector<NetStream> batches = encodeActions(actions);
  if (!CharacterManager::instance().holds(*this)) return;
  sendBatches(batches, to);
}

void NPC::sendBatches(const std::vector<NetStream>& batches, const RemotePlayer* to) const {
  Network* network = worldServices().network;
  if (!network) return;
  for (const NetStream& stream : batches) {
    if (to)
      network->sendToPlayer(stream, kPriority, kOrdered, kChannel, *to);
    else
      network->sendToStreamed(stream, kPriority, kOrdered, kChannel, *this);
  }
}

std::vector<NetStream> NPC::encodeActions(const NpcActionList& actions) const {
  std::vector<NetStream> batches;
  // The queue may change while the actions are written: walk a copy, and
  // keep this NPC alive.
  const auto keep = weak_from_this().lock();
  const NpcActionList snapshot = actions;
  PacketNPCActions packet;
  packet.npcId = id;
  size_t count = 0;
  auto flush = [&] {
    if (count != 0) batches.push_back(encode(packet));
    packet.actions = NetStream();
    count = 0;
  };
  for (const NpcActionHandle& handle : snapshot) {
    // The limit is tested before each action, so the one that crosses it
    // still goes in and every packet holds at least one.
    if (count != 0 && (packet.actionBits() + 7) / 8 >= kActionBatchBytes) flush();
    if (count == 0) packet.firstActionId = handle.id.value();
    const uint32_t before = packet.actionBits();
    if (handle.action) handle.action->serialize(packet);
    if (packet.actionBits() == before) {
      // An action that wrote nothing would shift the ids of the ones after
      // it: end the packet here, the next one starts after this action.
      flush();
      continue;
    }
    ++count;
  }
  flush();
  return batches;
}

void NPC::sendItemGroundClear() const {
  Network* network = worldServices().network;
  if (!network || kind() != CharacterKind::kPlayer) return;
  network->sendToPlayer(encode(PacketItemGroundClear{}), kPriority, kOrdered, kChannel, *this);
}
