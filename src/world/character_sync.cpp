#include "world/character_sync.h"

#include <memory>
#include <vector>

#include "network/network.h"
#include "network/packets/player_sync_packets.h"
#include "world/character_manager.h"
#include "world/npc.h"
#include "world/remote_npc.h"
#include "world/remote_player.h"
#include "world/world_events.h"
#include "world/world_generation.h"
#include "world/world_services.h"

namespace {

template <class Packet>
NetStream encode(const Packet& packet) {
  NetStream s;
  packets::writePacket(s, packet);
  return s;
}

// To the players that see the character; nothing without a network.
template <class Packet>
void sendToViewers(const NPC& character, const Packet& packet, netkit::PacketReliability reliability) {
  if (Network* network = worldServices().network)
    network->sendToStreamed(encode(packet), netkit::LOW_PRIORITY, reliability, packets::kChannelGame, character);
}

void setBit(uint64_t& mask, int bit, bool on) {
  if (on)
    mask |= 1ull << bit;
  else
    mask &= ~(1ull << bit);
}

// Adds a pending change, or cancels the opposite one still pending.
void trackToggle(std::map<uint8_t, bool>& pending, uint8_t id, bool on) {
  auto it = pending.find(id);
  if (it != pending.end() && it->second != on)
    pending.erase(it);
  else
    pending.emplace(id, on);
}

}  // namespace

void SyncSnapshot::takeFrom(const NPC& c) {
  attributes = c.attributes;
  fatness = c.fatness;
  scale = c.scale;
  collision = c.collision;
  visual = c.visual;
}

// ---- NPCSync -------------------------------------------------------------------

bool NPCSync::postSlotCommand(bool spawn) {
  Network* network = worldServices().network;
  if (!network) return false;
  std::shared_ptr<INetCommand> command;
  if (spawn)
    command = std::make_shared<NetSpawnPlayerCommand>(owner_->id);
  else
    command = std::make_shared<NetUnspawnPlayerCommand>(owner_->id);
  return network->postCommand(std::move(command));
}

bool NPCSync::spawn() {
  if (!postSlotCommand(true)) return false;
  // Viewers that kept the owner through an unspawn get its packets again.
  WorldServices& services = worldServices();
  if (services.streamer) services.streamer->renewRelays(*owner_, *services.network);
  return true;
}

bool NPCSync::unspawn() { return postSlotCommand(false); }

void NPCSync::nextGeneration() {
  ++generation;
  if (Network* network = worldServices().network) network->updateSyncContext(owner_->id, generation);
}

void NPCSync::nameChanged(const std::string& name) {
  infoFlags = name != lastName ? (infoFlags | kInfoName) : (infoFlags & ~kInfoName);
}

void NPCSync::colorChanged(const zCOLOR& color) {
  infoFlags = !(color == lastColor) ? (infoFlags | kInfoColor) : (infoFlags & ~kInfoColor);
}

void NPCSync::infoStep(uint64_t now) {
  if (infoFlags == 0 || !infoPacer_.due(now, kInfoIntervalMs)) return;
  lastName = owner_->name;
  lastColor = owner_->color;
  owner_->sendInfoChange(infoFlags);
  infoPacer_.mark(now);
  infoFlags = 0;
}

void NPCSync::sendForcedPosition(const zVEC3& position) {
  nextGeneration();
  PacketCharacterPosition packet;
  packet.characterId = owner_->id;
  packet.syncGeneration = generation;
  packet.position = position;
  sendToViewers(*owner_, packet, netkit::RELIABLE_ORDERED);
}

// ---- PlayerSync ----------------------------------------------------------------

PlayerSync::PlayerSync(RemotePlayer& owner) : NPCSync(owner) {}

RemotePlayer& PlayerSync::player() const { return static_cast<RemotePlayer&>(owner()); }

void PlayerSync::mark(int bit, bool on) { setBit(changeMask, bit, on); }

void PlayerSync::clearPending() {
  pendingOverlays.clear();
  pendingFaceAnis.clear();
}

void PlayerSync::refreshLastSent() {
  const RemotePlayer& p = player();
  lastSent.takeFrom(p);
  for (size_t i = 0; i < lastEquipment.size(); ++i) lastEquipment[i] = p.equipment[i];
  for (size_t i = 0; i < lastHandItems.size(); ++i) lastHandItems[i] = p.handItems[i];
  lastSpellSetup = p.spellSetup;
}

bool PlayerSync::unspawn() {
  const bool posted = postSlotCommand(false);
  changeMask = 0;
  clearPending();
  refreshLastSent();
  return posted;
}

void PlayerSync::resetState() {
  changeMask = (changeMask & kRespawned) | kInstanceChanged;
  clearPending();
  refreshLastSent();
}

void PlayerSync::tick(uint64_t now) {
  infoStep(now);
  RemotePlayer& p = player();
  if (!p.spawned || changeMask == 0 || !statePacer_.due(now, kStateIntervalMs)) return;
  refreshLastSent();
  // The respawn mark stays in the mask but never goes on the wire.
  p.sendPlayerState(changeMask & ~kRespawned, pendingOverlays, pendingFaceAnis);
  changeMask = 0;
  clearPending();
  statePacer_.mark(now);
}

void PlayerSync::trackStrength(int32_t v) { mark(kStrengthBit, v != lastSent.attributes.strength); }
void PlayerSync::trackDexterity(int32_t v) { mark(kDexterityBit, v != lastSent.attributes.dexterity); }
void PlayerSync::trackMagicLevel(int32_t v) { mark(kMagicLevelBit, v != lastSent.attributes.magicLevel); }
void PlayerSync::trackSkillWeapon(int32_t index, int32_t v) {
  if (index >= 0 && index < 4) mark(kSkillWeaponBit + index, v != lastSent.skillWeapon(index));
}
void PlayerSync::trackMaxHealth(int32_t v) { mark(kMaxHealthBit, v != lastSent.attributes.maxHealth); }
void PlayerSync::trackMaxMana(int32_t v) { mark(kMaxManaBit, v != lastSent.attributes.maxMana); }
void PlayerSync::trackScale(const zVEC3& v) { mark(kScaleBit, !(v == lastSent.scale)); }
void PlayerSync::trackFatness(float v) { mark(kFatnessBit, v != lastSent.fatness); }
void PlayerSync::trackVisual() {
  mark(kVisualBit, true);
  visualSet = 1;
}
void PlayerSync::trackCollision(bool v) {
  mark(kCollisionSetBit, true);
  mark(kCollisionValueBit, v);
}
void PlayerSync::trackEquipped(int32_t slot, const jvx::DaedalusItem* item) {
  if (slot >= 0 && slot < 16) mark(kEquipmentBit + slot, item != lastEquipment[slot]);
}
void PlayerSync::trackUnequipped(int32_t slot, const jvx::DaedalusItem* old) {
  if (slot >= 0 && slot < 16) mark(kEquipmentBit + slot, old == lastEquipment[slot]);
}
void PlayerSync::trackHandItem(int32_t hand, const jvx::DaedalusItem* item) {
  if (hand == 0 || hand == 1) mark(kHandItemBit + hand, item != lastHandItems[hand]);
}
void PlayerSync::trackSpellSetup(const jvx::DaedalusItem* item) { mark(kSpellSetupBit, item != lastSpellSetup); }
void PlayerSync::trackOverlay(uint8_t id, bool add) {
  trackToggle(pendingOverlays, id, add);
  mark(kOverlaysBit, !pendingOverlays.empty());
}
void PlayerSync::trackFaceAni(uint8_t id, bool on) {
  trackToggle(pendingFaceAnis, id, on);
  mark(kFaceAnisBit, !pendingFaceAnis.empty());
}

void PlayerSync::sendPosition(const zVEC3& position) { sendForcedPosition(position); }

void PlayerSync::sendHit(const NPC& attacker, const DamageDescriptionWire& damage) {
  Network* network = worldServices().network;
  if (!network) return;
  PacketCharacterHit packet;
  packet.attackerId = attacker.id;
  packet.damage = damage;
  packet.attackerIsPlayer = attacker.kind() == CharacterKind::kPlayer;
  packet.targetDead = player().attributes.health == 0;
  network->sendToPlayer(encode(packet), netkit::HIGH_PRIORITY, netkit::RELIABLE_ORDERED, packets::kChannelGame,
                        player());
}

void PlayerSync::sendMagicCast(bool hasPosition, const zVEC3& position) {
  PacketPlayerMagicCast packet;
  packet.characterId = owner().id;
  packet.body.castValue = 1;
  packet.body.hasTarget = hasPosition;
  if (hasPosition) packet.body.target = position;
  sendToViewers(owner(), packet, netkit::RELIABLE);
}

void PlayerSync::sendUseMob(uint8_t fromState, uint8_t toState) {
  PacketPlayerUseMob packet;
  packet.characterId = owner().id;
  packet.body.fromState = fromState;
  packet.body.toState = toState;
  packet.body.position = zVEC3{0, 0, 0};
  sendToViewers(owner(), packet, netkit::RELIABLE);
}

void PlayerSync::sendTeleport(const std::string& name) {
  nextGeneration();
  PacketPlayerTeleport packet;
  packet.characterId = owner().id;
  packet.body.type = generation;
  packet.body.target = name;
  if (Network* network = worldServices().network)
    network->sendToPlayer(encode(packet), netkit::LOW_PRIORITY, netkit::RELIABLE_ORDERED, packets::kChannelGame,
                          player());
  sendToViewers(owner(), packet, netkit::RELIABLE_ORDERED);
}

// ---- NPCRemoteSync -------------------------------------------------------------

NPCRemoteSync::NPCRemoteSync(RemoteNPC& owner) : NPCSync(owner) {}

RemoteNPC& NPCRemoteSync::npc() const { return static_cast<RemoteNPC&>(owner()); }

void NPCRemoteSync::mark(int bit, bool on) {
  if (on)
    changeMask |= 1u << bit;
  else
    changeMask &= ~(1u << bit);
}

void NPCRemoteSync::refreshLastSent() { lastSent.takeFrom(owner()); }

void NPCRemoteSync::failAllActions() {
  // Handlers may change the queue (walk a copy) or destroy the NPC, whose
  // actions then go unreported.
  const auto keep = owner().weak_from_this().lock();
  std::vector<NpcActionHandle> all(npc().actions.pending.begin(), npc().actions.pending.end());
  all.insert(all.end(), npc().actions.waiting.begin(), npc().actions.waiting.end());
  const WorldWatch watch;
  for (const NpcActionHandle& h : all) {
    if (watch.changed() && !CharacterManager::instance().holds(owner())) return;
    worldEvents().onNpcActionFinished(owner().id, h.action ? h.action->getType() : -1, h.id.value(), false);
  }
}

bool NPCRemoteSync::unspawn() {
  const bool posted = postSlotCommand(false);
  failAllActions();
  npc().actions.clear();
  changeMask = 0;
  refreshLastSent();
  return posted;
}

void NPCRemoteSync::resetState() {
  failAllActions();
  npc().actions.clear();
  changeMask = (changeMask & kRespawned) | kInstanceChanged;
  refreshLastSent();
}

void NPCRemoteSync::sendWaitingActions() {
  RemoteNPC& n = npc();
  if (n.visibleTo.empty() || n.actions.waiting.empty()) return;
  // Writing the actions runs script code, which may destroy the NPC.
  const auto keep = n.weak_from_this().lock();
  const NpcActionList sent = n.actions.waiting;
  const WorldWatch watch;
  n.sendActions(sent);
  for (const NpcActionHandle& h : sent) {
    // A destroyed NPC's actions are dropped unreported (its id may already
    // name a new NPC); an action reported finished is never reported sent.
    if (watch.changed() && !CharacterManager::instance().holds(n)) return;
    if (n.actions.isFinished(h.id)) continue;
    worldEvents().onNpcActionSent(n.id, h.action ? h.action->getType() : -1, h.id.value());
  }
  // Only what was sent becomes pending; a handler may have changed the queue.
  NpcActionQueue& q = n.actions;
  for (const NpcActionHandle& h : sent) {
    if (q.waiting.empty() || !(q.waiting.front().id == h.id)) break;
    q.pending.push_back(std::move(q.waiting.front()));
    q.waiting.pop_front();
  }
}

void NPCRemoteSync::tick(uint64_t now) {
  infoStep(now);
  RemoteNPC& n = npc();
  if (!n.spawned || !statePacer_.due(now, kStateIntervalMs)) return;
  if (changeMask != 0) {
    refreshLastSent();
    // The respawn mark stays in the mask but never goes on the wire.
    n.sendNpcState(changeMask & ~kRespawned);
    changeMask = 0;
  }
  statePacer_.mark(now);
  // Last: writing the actions runs script code, which may destroy the NPC
  // and this sync object with it.
  sendWaitingActions();
}

void NPCRemoteSync::trackStrength(int32_t v) { mark(kStrengthBit, v != lastSent.attributes.strength); }
void NPCRemoteSync::trackDexterity(int32_t v) { mark(kDexterityBit, v != lastSent.attributes.dexterity); }
void NPCRemoteSync::trackMagicLevel(int32_t v) { mark(kMagicLevelBit, v != lastSent.attributes.magicLevel); }
void NPCRemoteSync::trackSkillWeapon(int32_t index, int32_t v) {
  if (index >= 0 && index < 4) mark(kSkillWeaponBit + index, v != lastSent.skillWeapon(index));
}
void NPCRemoteSync::trackHealth(int32_t v) {
  mark(kHealthBit, v != lastSent.attributes.health);
  if (v != 0) return;
  failAllActions();
  npc().actions.clear();
}
void NPCRemoteSync::trackMaxHealth(int32_t v) { mark(kMaxHealthBit, v != lastSent.attributes.maxHealth); }
void NPCRemoteSync::trackMana(int32_t v) { mark(kManaBit, v != lastSent.attributes.mana); }
void NPCRemoteSync::trackMaxMana(int32_t v) { mark(kMaxManaBit, v != lastSent.attributes.maxMana); }
void NPCRemoteSync::trackScale(const zVEC3& v) { mark(kScaleBit, !(v == lastSent.scale)); }
void NPCRemoteSync::trackFatness(float v) { mark(kFatnessBit, v != lastSent.fatness); }
void NPCRemoteSync::trackVisual() {
  mark(kVisualBit, true);
  visualSet = 1;
}
void NPCRemoteSync::trackCollision(bool v) {
  mark(kCollisionSetBit, true);
  mark(kCollisionValueBit, v);
}

void NPCRemoteSync::sendPosition(const zVEC3& position) { sendForcedPosition(position); }

void NPCRemoteSync::sendRotation(float angle, bool flag) {
  nextGeneration();
  PacketCharacterRotation packet;
  packet.characterId = owner().id;
  packet.syncGeneration = generation;
  packet.angle = angle;
  packet.flag = flag;
  sendToViewers(owner(), packet, netkit::RELIABLE_ORDERED);
}
