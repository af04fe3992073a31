/*
 * Implements the character base's setters. Depending on the property, each one either just stores,
 * raises a script event when the value really changes, or advances the world generation so the
 * streamer re-evaluates visibility. Health reaching zero runs the death step once per death. Face
 * animations are tracked per layer, with their start order used for eviction. tick respawns the
 * character once its respawn time since death has passed.
 */
#include "world/npc.h"

#include <algorithm>
#include <cmath>

#include "platform/clock.h"
#include "world/faceani_registry.h"
#include "world/world_events.h"
#include "world/world_generation.h"
#include "world/world_services.h"

void CharacterAttributes::takeFrom(const jvx::DaedalusNPC& instance) {
  strength = instance.strength;
  dexterity = instance.dexterity;
  health = maxHealth = instance.max_health;
  mana = maxMana = instance.max_mana;
  magicLevel = instance.magic_level;
  talents.fill(0);
  // The instance's four weapon skills land at talents 1 to 4; talent 0 and talents 5 upward stay
  // zero.
  for (int i = 0; i < 4; ++i) talents[TALENT_1H + i] = instance.skill_weapon[i];
}

int32_t healthAfterDamage(int32_t health, int64_t damage) {
  // Example: health 30 and damage 50 gives -20, clamped to 0; health 2147483000 and damage -1000
  // gives 2147484000, clamped to INT32_MAX.
  const int64_t result = static_cast<int64_t>(health) - damage;
  return static_cast<int32_t>(std::clamp<int64_t>(result, 0, INT32_MAX));
}

namespace {
const char* faceAniName(uint8_t faceAni) {
  // Null when the registry is absent or the id has no name in it.
  const FaceAniRegistry* registry = worldServices().faceAnis;
  return registry ? registry->nameAt(faceAni) : nullptr;
}
}  // namespace

NPC::NPC(int32_t id_, jvx::DaedalusNPC* instance_) : id(id_), instance(instance_) {
  // The visual stays at its defaults until set: clients learn it only then.
  if (instance) attributes.takeFrom(*instance);
}

void NPC::setInvisible(bool value) {
  invisible = value;
  WorldGeneration::advance();
}

void NPC::setCollision(bool value) { collision = value; }

void NPC::setFocus(int32_t characterId) {
  // Setting the same target raises nothing; otherwise the event receives the old and new focus.
  if (characterId == focus) return;
  const int32_t old = focus;
  focus = characterId;
  worldEvents().onPlayerChangeFocus(id, old, characterId);
}

void NPC::setRespawnTime(int32_t ms) { respawnTime = ms; }

bool NPC::setName(const std::string& value) {
  // Always succeeds; the value is stored unchecked.
  name = value;
  return true;
}

void NPC::setColor(const zCOLOR& value) {
  if (value == color) return;
  color = value;
  worldEvents().onPlayerChangeColor(id, value.r, value.g, value.b);
}

void NPC::setPosition(const zVEC3& value) {
  position = value;
  WorldGeneration::advance();
}

void NPC::setAngle(float degrees) {
  // Example: -30 gives -30 + 360 = 330, and 725 gives 725 - 720 = 5.
  float reduced = degrees - 360.0f * std::floor(degrees / 360.0f);
  // Rounding can land exactly on 360 (tiny negative input); the range is [0, 360).
  if (!(reduced < 360.0f)) reduced = 0.0f;
  angle = reduced;
}

void NPC::setFatness(float value) { fatness = value; }

void NPC::setVisual(const CharacterVisual& value) { visual = value; }

void NPC::setScale(const zVEC3& value) {
  if (value.x != scale.x || value.y != scale.y || value.z != scale.z) scale = value;
}

bool NPC::setInstance(jvx::DaedalusNPC* value) {
  // A null instance is refused and nothing changes.
  if (!value) return false;
  // A new instance resets the character: attributes and visual come from it, overlays and
  // equipment are cleared, fatness and scale go to 1, weapon mode to 0 and animation to -1.
  instance = value;
  weaponMode = 0;
  animation = -1;
  attributes.takeFrom(*value);
  overlays.clear();
  visual.bodyModel = value->body_model;
  visual.headModel = value->head_model;
  visual.bodyTexture = static_cast<uint16_t>(value->body_tex);
  visual.headTexture = static_cast<uint16_t>(value->head_tex);
  fatness = 1.0f;
  scale = {1, 1, 1};
  equipment.fill(nullptr);
  return true;
}

namespace {
// The shared rule of the counted attributes: negatives are ignored; a
// change stores and raises.
template <class Raise>
void setCounted(int32_t& field, int32_t value, Raise&& raise) {
  // Example: with field 50, value 50 does nothing and value 30 stores 30 and raises (50, 30).
  if (value < 0 || value == field) return;
  const int32_t old = field;
  field = value;
  raise(old, value);
}
}  // namespace

void NPC::setMana(int32_t value) {
  setCounted(attributes.mana, value, [&](int32_t o, int32_t n) { worldEvents().onPlayerChangeMana(id, o, n); });
}

void NPC::setMaxMana(int32_t value) {
  setCounted(attributes.maxMana, value, [&](int32_t o, int32_t n) { worldEvents().onPlayerChangeMaxMana(id, o, n); });
}

void NPC::setMaxHealth(int32_t value) {
  setCounted(attributes.maxHealth, value,
             [&](int32_t o, int32_t n) { worldEvents().onPlayerChangeMaxHealth(id, o, n); });
}

void NPC::setHealth(int32_t value) {
  // Negative or unchanged health raises nothing.
  if (value < 0 || value == attributes.health) return;
  const int32_t old = attributes.health;
  const uint32_t deathsBefore = deaths_;
  const auto keepAlive = weak_from_this().lock();
  attributes.health = value;
  worldEvents().onPlayerChangeHealth(id, old, value);
  // A handler may have changed the health again; when it killed the
  // character itself, that death already ran.
  if (attributes.health != 0 || deaths_ != deathsBefore) return;
  // Counting before the dead event marks this death done, so an outer setHealth whose handler led
  // here skips its own death step.
  ++deaths_;
  // The stamp respawnDue measures the respawn time from.
  deathTime = worldNow();
  overlays.clear();
  worldEvents().onPlayerDead(id, lastAttacker);
  // Cleared after the event, so the next death reports no attacker unless one is set meanwhile.
  lastAttacker = -1;
}

void NPC::setStrength(int32_t value) {
  // Negative values are ignored; no event is raised.
  if (value >= 0) attributes.strength = value;
}

void NPC::setDexterity(int32_t value) {
  if (value >= 0) attributes.dexterity = value;
}

void NPC::setMagicLevel(int32_t value) {
  if (value >= 0) attributes.magicLevel = value;
}

void NPC::setSyncState(uint8_t value) {
  if (syncState != value) syncState = value;
}

void NPC::setWeaponMode(int32_t value) {
  if (value == weaponMode) return;
  const int32_t old = weaponMode;
  weaponMode = value;
  // Only the low byte of each mode reaches the event: 0x105 arrives as 5.
  worldEvents().onPlayerChangeWeaponMode(id, old & 0xFF, value & 0xFF);
}

void NPC::setWaterLevel(int32_t value) { waterLevel = value; }

void NPC::setSkillWeapon(int32_t index, int32_t value) {
  if (index < 0 || index > 3 || value < 0) return;
  attributes.talents[TALENT_1H + index] = value;
}

void NPC::setTalent(int32_t index, int32_t value) {
  // Indexes 1 to 4 are the same slots setSkillWeapon writes.
  if (index < 0 || index >= TALENT_MAX) return;
  attributes.talents[index] = value;
}

void NPC::setAni(int32_t value) { animation = value; }

void NPC::setWorld(const std::string& value) {
  world = value;
  WorldGeneration::advance();
}

void NPC::setVirtualWorld(int32_t value) {
  virtualWorld = value;
  WorldGeneration::advance();
}

void NPC::markSpawned() {
  spawned = true;
  WorldGeneration::advance();
}

void NPC::markUnspawned() {
  spawned = false;
  WorldGeneration::advance();
}

void NPC::equip(int32_t slot, jvx::DaedalusItem* item) {
  // An out-of-range slot or the same item raises nothing; unequip passes null here, so it raises
  // the slot's event with a null item.
  if (slot < 0 || slot >= kSlots || equipment[slot] == item) return;
  equipment[slot] = item;
  WorldEvents& events = worldEvents();
  switch (slot) {
    case 0: events.onPlayerEquipArmor(id, item); break;
    case 1: events.onPlayerEquipMeleeWeapon(id, item); break;
    case 2: events.onPlayerEquipRangedWeapon(id, item); break;
    case 3: events.onPlayerEquipShield(id, item); break;
    case 4: events.onPlayerEquipHelmet(id, item); break;
    case 5: events.onPlayerEquipAmulet(id, item); break;
    case 6:
    // Slots 6 and 7 are rings 0 and 1 for the event; slots 9 to 15 are spells 0 to 6.
    case 7: events.onPlayerEquipRing(id, slot - 6, item); break;
    case 8: events.onPlayerEquipBelt(id, item); break;
    default: events.onPlayerEquipSpell(id, slot - kFirstSpellSlot, item); break;
  }
}

void NPC::unequip(int32_t slot) { equip(slot, nullptr); }

bool NPC::applyOverlay(uint8_t overlay) {
  if (std::find(overlays.begin(), overlays.end(), overlay) != overlays.end()) return false;
  overlays.push_back(overlay);
  return true;
}

bool NPC::removeOverlay(uint8_t overlay) {
  auto it = std::find(overlays.begin(), overlays.end(), overlay);
  if (it == overlays.end()) return false;
  *it = overlays.back();
  overlays.pop_back();
  return true;
}

bool NPC::playFaceAni(uint8_t faceAni, int32_t layer) {
  auto it = faceAnis.find(layer);
  const bool replaced = it != faceAnis.end();
  const auto keepAlive = weak_from_this().lock();
  // An animation already on this layer is reported stopped first; its map entry is overwritten
  // below rather than erased.
  if (replaced) worldEvents().onPlayerToggleFaceAni(id, faceAniName(it->second), false);
  // Checked again after each event: its handlers may start others.
  while (faceAnis.size() >= kMaxFaceAniLayers && !faceAnis.contains(layer)) stopOldestFaceAni();
  faceAnis[layer] = faceAni;
  std::erase(faceAniStarts_, layer);
  // Re-queuing the layer makes it the newest: after layers 1, 2, 3 and then 1 again, layer 2 is
  // evicted first.
  faceAniStarts_.push_back(layer);
  worldEvents().onPlayerToggleFaceAni(id, faceAniName(faceAni), true);
  return replaced;
}

void NPC::stopOldestFaceAni() {
  // Layers no longer in the map (changed without playFaceAni) are passed over.
  std::erase_if(faceAniStarts_, [this](int32_t layer) { return !faceAnis.contains(layer); });
  // Called only while the map is full; if every layer was set directly, the lowest layer number
  // goes.
  const int32_t layer = faceAniStarts_.empty() ? faceAnis.begin()->first : faceAniStarts_.front();
  const auto it = faceAnis.find(layer);
  const uint8_t faceAni = it->second;
  faceAnis.erase(it);
  std::erase(faceAniStarts_, layer);
  worldEvents().onPlayerToggleFaceAni(id, faceAniName(faceAni), false);
}

bool NPC::stopFaceAni(uint8_t faceAni) {
  // Stops only the first layer in layer order playing this animation, returning right after, so
  // the erased iterator is never advanced.
  for (auto it = faceAnis.begin(); it != faceAnis.end(); ++it) {
    if (it->second != faceAni) continue;
    std::erase(faceAniStarts_, it->first);
    faceAnis.erase(it);
    worldEvents().onPlayerToggleFaceAni(id, faceAniName(faceAni), false);
    return true;
  }
  return false;
}

bool NPC::respawnDue(uint64_t now) const {
  // Signed: a death stamped inside the pass that read `now` is not yet due.
  return attributes.health == 0 && respawnTime > 0 && platform::msSince(deathTime, now) >= respawnTime;
}

void NPC::tick(uint64_t now) {
  // respawn is supplied by each character kind.
  if (respawnDue(now)) respawn();
}
