/*
 * Implements NpcFacade over its RemoteNPC in three groups. Getters read the NPC's fields directly.
 * Setters check their input, store through the NPC's own setters, and then tell viewers, either by
 * marking a field on npc.sync or by running a sync call through afterChange with a label and the
 * NPC's id. Host-run operations go through queue<A>, which builds a new built-in action, fills it
 * from the arguments and pushes it onto npc.actions, and refuses when the NPC is dead. The face
 * animation calls also change the server's state at once, and clearActions skips the death check.
 */
#include "world/npc_facade.h"

#include <memory>

#include "network/packets/packet_table.h"
#include "world/after_change.h"
#include "world/character_manager.h"
#include "world/daedalus_registry.h"
#include "world/faceani_registry.h"
#include "world/npc_actions.h"
#include "world/npc_hosts.h"
#include "world/remote_npc.h"
#include "world/world_services.h"

namespace {

// getInstance returns this by reference when the NPC has no instance, so it has to outlive every
// caller.
const std::string kNoInstance;

// The limit is inclusive: a name of exactly kNameChars characters fits.
bool fitsName(const std::string& s) { return s.size() <= packets::kNameChars; }

int32_t itemIndex(const jvx::DaedalusItem* item) { return item ? item->index : -1; }

// Registry records are never changed through the NPC; the equipment keeps
// plain pointers to them.
jvx::DaedalusItem* record(const jvx::DaedalusItem* item) { return const_cast<jvx::DaedalusItem*>(item); }

// Queues a new action of type A, filled by `fill`, unless the NPC is dead.
template <class A, class Fill>
bool queue(RemoteNPC& npc, Fill&& fill) {
  // A dead NPC gets nothing queued and the caller gets false; only applyOverlay and removeOverlay
  // pass this result on.
  if (npc.isDead()) return false;
  auto action = std::make_shared<A>();
  fill(*action);
  // The action waits in the NPC's queue until it is flushed; its id is not given back to the
  // caller.
  npc.actions.push(std::move(action));
  return true;
}

template <class A>
bool queue(RemoteNPC& npc) {
  // For payloads with nothing to set, such as NoFields.
  return queue<A>(npc, [](A&) {});
}

// A counted attribute: negatives ignored, stored, then marked for viewers.
void storeAndTrack(RemoteNPC& npc, int value, void (NPC::*set)(int32_t), void (NPCRemoteSync::*track)(int32_t)) {
  // Zero passes; only negative values are skipped, before any storing or tracking.
  if (value < 0) return;
  // Holds a shared reference to the NPC, when it is shared-owned, until both calls are done.
  const auto keep = npc.weak_from_this().lock();
  (npc.*set)(value);
  (npc.sync.*track)(value);
}

}  // namespace

// ---- reads -----------------------------------------------------------------------

bool NpcFacade::isSpawned() const { return owner->spawned; }
bool NpcFacade::isDead() const { return owner->isDead(); }
bool NpcFacade::isInvisible() const { return owner->invisible; }
bool NpcFacade::hasCollision() const { return owner->collision; }
int NpcFacade::getId() const { return owner->id; }
int NpcFacade::getRespawnTime() const { return owner->respawnTime; }
const std::string& NpcFacade::getName() const { return owner->name; }
zCOLOR NpcFacade::getColor() const { return owner->color; }
zVEC3 NpcFacade::getPosition() const { return owner->position; }
float NpcFacade::getAngle() const { return owner->angle; }
float NpcFacade::getFatness() const { return owner->fatness; }
const CharacterVisual& NpcFacade::getVisual() const { return owner->visual; }
zVEC3 NpcFacade::getScale() const { return owner->scale; }
const std::string& NpcFacade::getInstance() const { return owner->instance ? owner->instance->name : kNoInstance; }
int NpcFacade::getMana() const { return owner->attributes.mana; }
int NpcFacade::getMaxMana() const { return owner->attributes.maxMana; }
int NpcFacade::getHealth() const { return owner->attributes.health; }
int NpcFacade::getMaxHealth() const { return owner->attributes.maxHealth; }
int NpcFacade::getStrength() const { return owner->attributes.strength; }
int NpcFacade::getDexterity() const { return owner->attributes.dexterity; }
int NpcFacade::getMagicLevel() const { return owner->attributes.magicLevel; }
int NpcFacade::getWeaponMode() const { return owner->weaponMode; }
int NpcFacade::getWaterLevel() const { return owner->waterLevel; }

int NpcFacade::getSkillWeapon(int skill) const {
  // Skills 0 to 3 index the four talents starting at TALENT_1H: skill 2 reads talents[TALENT_1H +
  // 2].
  if (skill < 0 || skill > 3) return -1;
  return owner->attributes.talents[TALENT_1H + skill];
}

int NpcFacade::getTalent(int talent) const {
  if (talent < 0 || talent >= TALENT_MAX) return -1;
  return owner->attributes.talents[talent];
}

const std::string& NpcFacade::getWorld() const { return owner->world; }
int NpcFacade::getVirtualWorld() const { return owner->virtualWorld; }
int NpcFacade::getAni() const { return owner->animation; }

const jvx::DaedalusItem* NpcFacade::getEquippedItem(int slot) const {
  // A slot out of range gives null, the same as an empty slot.
  if (slot < 0 || slot >= NPC::kSlots) return nullptr;
  return owner->equipment[slot];
}

// Returns a copy, so callers cannot change the NPC's overlays through it.
std::vector<uint8_t> NpcFacade::getOverlays() const { return owner->overlays; }

// ---- stored at once and marked for the viewers --------------------------------

void NpcFacade::setInvisible(bool invisible) { owner->setInvisible(invisible); }

void NpcFacade::setCollision(bool enabled) {
  // An unchanged value stores and tracks nothing, so viewers get no update.
  if (enabled == owner->collision) return;
  owner->setCollision(enabled);
  owner->sync.trackCollision(enabled);
}

void NpcFacade::setRespawnTime(int ms) {
  // Negative times are ignored; zero is stored.
  if (ms >= 0) owner->setRespawnTime(ms);
}

bool NpcFacade::setName(const std::string& name) {
  // A name longer than kNameChars is refused with false, and nothing changes.
  if (!fitsName(name)) return false;
  owner->setName(name);
  // The sync call runs through afterChange, labelled with the step and the NPC's id.
  afterChange("Telling the players the name of the NPC ", IdText(owner->id).view(),
              [&] { owner->sync.nameChanged(name); });
  return true;
}

void NpcFacade::setColor(zCOLOR color) {
  // Keeps the NPC alive across the store and the colour update.
  const auto keep = owner->weak_from_this().lock();
  owner->setColor(color);
  afterChange("Telling the players the colour of the NPC ", IdText(owner->id).view(),
              [&] { owner->sync.colorChanged(color); });
}

void NpcFacade::setPosition(const zVEC3& position) {
  owner->setPosition(position);
  afterChange("Telling the players the position of the NPC ", IdText(owner->id).view(),
              [&] { owner->sync.sendPosition(position); });
}

void NpcFacade::setAngle(float angle, bool rotation) {
  owner->setAngle(angle);
  owner->sync.sendRotation(angle, rotation);
}

void NpcFacade::setFatness(float fatness) {
  owner->setFatness(fatness);
  owner->sync.trackFatness(fatness);
}

void NpcFacade::setVisual(const CharacterVisual& visual) {
  owner->setVisual(visual);
  owner->sync.trackVisual();
}

void NpcFacade::setScale(const zVEC3& scale) {
  owner->setScale(scale);
  owner->sync.trackScale(scale);
}

void NpcFacade::setInstance(const std::string& instance) {
  // An empty, too long or unknown name leaves the instance unchanged; a name that is found
  // replaces the instance and resets the sync state.
  if (instance.empty() || !fitsName(instance)) return;
  jvx::DaedalusNPC* found = DaedalusRegistry::findNpc(instance);
  if (!found) return;
  const auto keep = owner->weak_from_this().lock();
  owner->setInstance(found);
  owner->sync.resetState();
}

void NpcFacade::setMana(int mana) {
  const auto keep = owner->weak_from_this().lock();
  // Tracks the stored mana, not the argument, so a refused negative marks the old value again.
  owner->setMana(mana);  // ignores negatives
  owner->sync.trackMana(owner->attributes.mana);
}

void NpcFacade::setMaxMana(int value) {
  storeAndTrack(*owner, value, &NPC::setMaxMana, &NPCRemoteSync::trackMaxMana);
}

void NpcFacade::setHealth(int health) {
  // A dead NPC keeps its health; respawn is the way back from death here.
  if (owner->isDead()) return;
  const auto keep = owner->weak_from_this().lock();
  owner->setHealth(health);  // ignores negatives; at 0 the death and its event
  owner->sync.trackHealth(owner->attributes.health);
}

void NpcFacade::setMaxHealth(int value) {
  storeAndTrack(*owner, value, &NPC::setMaxHealth, &NPCRemoteSync::trackMaxHealth);
}

void NpcFacade::setStrength(int value) {
  storeAndTrack(*owner, value, &NPC::setStrength, &NPCRemoteSync::trackStrength);
}

void NpcFacade::setDexterity(int value) {
  storeAndTrack(*owner, value, &NPC::setDexterity, &NPCRemoteSync::trackDexterity);
}

void NpcFacade::setMagicLevel(int value) {
  storeAndTrack(*owner, value, &NPC::setMagicLevel, &NPCRemoteSync::trackMagicLevel);
}

void NpcFacade::setSkillWeapon(int skill, int value) {
  // The unsigned cast folds negatives into the range check: -1 becomes a huge value above 3.
  if (static_cast<unsigned>(skill) > 3 || value < 0) return;
  owner->setSkillWeapon(skill, value);
  owner->sync.trackSkillWeapon(skill, value);
}

void NpcFacade::setTalent(int talent, int value) {
  // The same unsigned cast: only talents 0 to TALENT_MAX - 1 pass.
  if (static_cast<unsigned>(talent) >= static_cast<unsigned>(TALENT_MAX)) return;
  // The mage talent also sets and tracks the magic level; the talent itself is stored but not
  // tracked for viewers.
  if (talent == TALENT_MAGE) {
    owner->setMagicLevel(value);
    owner->sync.trackMagicLevel(value);
  }
  owner->setTalent(talent, value);
}

// The start point is not used; a world name that is too long is ignored.
void NpcFacade::setWorld(const std::string& world, const std::string&) {
  if (fitsName(world)) owner->setWorld(world);
}

void NpcFacade::setVirtualWorld(int virtualWorld) { owner->setVirtualWorld(virtualWorld); }

void NpcFacade::spawn() {
  owner->markSpawned();
  // Spawned from here on, whatever telling the players of it meets.
  afterChange("Telling the players of the spawn of the NPC ", IdText(owner->id).view(), [&] { owner->sync.spawn(); });
}

void NpcFacade::unspawn() {
  const auto keep = owner->weak_from_this().lock();
  owner->markUnspawned();
  afterChange("Telling the players of the unspawn of the NPC ", IdText(owner->id).view(),
              [&] { owner->sync.unspawn(); });
}

void NpcFacade::respawn() {
  // Only a dead NPC is respawned; a living one is left as it is.
  if (owner->isDead()) owner->respawn();
}

// ---- queued for the host ---------------------------------------------------------

void NpcFacade::setWeaponMode(int mode) {
  queue<NPCWeaponModeAction>(*owner, [&](auto& a) { a.weaponMode = mode; });
}

void NpcFacade::playAni(int aniId) {
  queue<NPCPlayAniAction>(*owner, [&](auto& a) { a.animation = aniId; });
}

void NpcFacade::stopAni(int aniId) {
  queue<NPCStopAniAction>(*owner, [&](auto& a) { a.animation = aniId; });
}

void NpcFacade::fadeOutAni(int aniId) {
  queue<NPCFadeOutAniAction>(*owner, [&](auto& a) { a.animation = aniId; });
}

void NpcFacade::playFaceAni(const std::string& name) {
  const FaceAniRegistry* faceAnis = worldServices().faceAnis;
  // Refused when the NPC is dead or no face animation registry is set up, before any lookup.
  if (owner->isDead() || !faceAnis) return;
  const int32_t id = faceAnis->indexOf(name);
  // A name the registry does not know gives -1 and changes nothing.
  if (id == -1) return;
  queue<NPCPlayFaceAniAction>(*owner, [&](auto& a) { a.faceAni = id; });
  // The server's face animations change at once.
  owner->playFaceAni(static_cast<uint8_t>(id), faceAnis->layerOf(name));
}

void NpcFacade::stopFaceAni(const std::string& name) {
  const FaceAniRegistry* faceAnis = worldServices().faceAnis;
  if (owner->isDead() || !faceAnis) return;
  const int32_t id = faceAnis->indexOf(name);
  if (id == -1) return;
  queue<NPCStopFaceAniAction>(*owner, [&](auto& a) { a.faceAni = id; });
  // Queued for the host and also stopped on the server at once, as in playFaceAni.
  owner->stopFaceAni(static_cast<uint8_t>(id));
}

void NpcFacade::useItem(const jvx::DaedalusItem* item) {
  // A null item goes out as index -1.
  queue<NPCUseItemAction>(*owner, [&](auto& a) { a.itemIndex = itemIndex(item); });
}

void NpcFacade::useItemToState(const jvx::DaedalusItem* item, int state) {
  queue<NPCUseItemToStateAction>(*owner, [&](auto& a) {
    a.itemIndex = itemIndex(item);
    // The state is cut to one byte: 300 goes out as 44.
    a.state = static_cast<uint8_t>(state);
  });
}

void NpcFacade::equipItem(const jvx::DaedalusItem* item, uint8_t hand) {
  queue<NPCEquipItemAction>(*owner, [&](auto& a) {
    // Stores the record pointer without const; the finish step equips this same pointer once the
    // host reports success.
    a.item = record(item);
    a.hand = hand;
  });
}

void NpcFacade::unequipItem(const jvx::DaedalusItem* item) {
  queue<NPCUnequipItemAction>(*owner, [&](auto& a) { a.item = record(item); });
}

bool NpcFacade::applyOverlay(int overlayId) {
  // Returns false when the NPC is dead. The id is cut to one byte, so 256 becomes 0.
  return queue<NPCApplyOverlayAction>(*owner, [&](auto& a) { a.overlay = static_cast<uint8_t>(overlayId); });
}

bool NpcFacade::removeOverlay(int overlayId) {
  return queue<NPCRemoveOverlayAction>(*owner, [&](auto& a) { a.overlay = static_cast<uint8_t>(overlayId); });
}

void NpcFacade::drawWeapon(int weaponMode) {
  queue<NPCDrawWeaponAction>(*owner, [&](auto& a) { a.weaponMode = weaponMode; });
}

void NpcFacade::removeWeapon() { queue<NPCRemoveWeaponAction>(*owner); }

void NpcFacade::readySpell(int slot, int value) {
  queue<NPCReadySpellAction>(*owner, [&](auto& a) {
    a.spellSlot = static_cast<uint8_t>(slot);
    a.mana = value;
  });
}

void NpcFacade::unreadySpell() { queue<NPCUnreadySpellAction>(*owner); }

// ---- the NPC's own -------------------------------------------------------------------

jvx::INPC* NpcFacade::getHostPlayer() const {
  // Null when no host is currently running this NPC.
  const auto host = currentNpcHost(*owner, CharacterManager::instance());
  return host ? host->getSdkInterface() : nullptr;
}

void NpcFacade::clearActions() {
  const auto keep = owner->weak_from_this().lock();
  // The order matters: actions are first failed on the sync side, then dropped, and clear() counts
  // every issued id as finished. The clear-queue action then gets the next id. It is pushed
  // directly, so a dead NPC gets it too.
  owner->sync.failAllActions();
  owner->actions.clear();
  owner->actions.push(std::make_shared<NPCClearQueueAction>());
}

void NpcFacade::attackMelee(jvx::INPC* target, int attackKind, uint8_t attackValue, bool flag) {
  // A null target queues nothing; the target is sent as its id.
  if (!target) return;
  queue<NPCAttackMeleeAction>(*owner, [&](auto& a) {
    a.attackKind = attackKind;
    a.targetId = target->getId();
    a.attackValue = attackValue;
    a.flag = flag ? 1 : 0;
  });
}

void NpcFacade::attackRanged(jvx::INPC* target, bool flag) {
  if (!target) return;
  queue<NPCAttackRangedAction>(*owner, [&](auto& a) {
    a.targetId = target->getId();
    a.flag = flag ? 1 : 0;
  });
}

void NpcFacade::spellCast(jvx::INPC* target, bool flag) {
  if (!target) return;
  queue<NPCSpellCastAction>(*owner, [&](auto& a) {
    a.targetId = target->getId();
    a.flag = flag ? 1 : 0;
  });
}

void NpcFacade::useClosestMob(std::string scheme, int targetState) {
  queue<NPCUseMobAction>(*owner, [&](auto& a) {
    // The scheme is moved into the action and written as the mob name.
    a.mobName = std::move(scheme);
    a.state = static_cast<uint8_t>(targetState);
  });
}
