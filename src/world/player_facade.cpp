#include "world/player_facade.h"

#include "network/network.h"
#include "network/packets/player_sync_packets.h"
#include "network/packets/script_channel_packets.h"
#include "world/after_change.h"
#include "world/daedalus_registry.h"
#include "world/ground_items.h"
#include "world/item_ground_handlers.h"
#include "world/remote_player.h"
#include "world/world_services.h"

namespace {

const std::string kNoInstance;

bool fitsName(const std::string& s) { return s.size() <= packets::kNameChars; }

int32_t itemIndex(const jvx::DaedalusItem* item) { return item ? item->index : -1; }

// Commands to the own client go nowhere without a network.
template <packets::PacketRecord R>
void sendToOwnClient(const RemotePlayer& p, const R& record,
                     const packets::Delivery& d = packets::delivery::kPlayerCommand) {
  Network* network = worldServices().network;
  if (!network) return;
  packets::sendPacket(record, d, [&](NetStream& s, auto priority, auto reliability, uint8_t channel) {
    return network->send(s, priority, reliability, channel, p.systemAddress);
  });
}

// The same after the player's record was changed: the change stands whatever
// the command meets (said apart), and its next state update carries it.
template <packets::PacketRecord R>
void tellOwnClient(const RemotePlayer& p, const R& record) {
  afterChange("Telling its client a change of the player ", IdText(p.id).view(), [&] { sendToOwnClient(p, record); });
}

// The player is in its place whatever telling it of the items there meets.
void giveGroundItemsOfPlace(const RemotePlayer& p) {
  afterChange("Giving the ground items of its place to the player ", IdText(p.id).view(),
              [&] { sendWorldGroundItems(p.id); });
}

}  // namespace

// ---- reads -----------------------------------------------------------------------

bool PlayerFacade::isSpawned() const { return player_->spawned; }
bool PlayerFacade::isDead() const { return player_->isDead(); }
bool PlayerFacade::isInvisible() const { return player_->invisible; }
bool PlayerFacade::hasCollision() const { return player_->collision; }
int PlayerFacade::getId() const { return player_->id; }
int PlayerFacade::getFocus() const { return player_->focus; }
int PlayerFacade::getRespawnTime() const { return player_->respawnTime; }
const std::string& PlayerFacade::getName() const { return player_->name; }
zCOLOR PlayerFacade::getColor() const { return player_->color; }
zVEC3 PlayerFacade::getPosition() const { return player_->position; }
float PlayerFacade::getAngle() const { return player_->angle; }
float PlayerFacade::getFatness() const { return player_->fatness; }
const CharacterVisual& PlayerFacade::getVisual() const { return player_->visual; }
zVEC3 PlayerFacade::getScale() const { return player_->scale; }
const std::string& PlayerFacade::getInstance() const {
  return player_->instance ? player_->instance->name : kNoInstance;
}
int PlayerFacade::getMana() const { return player_->attributes.mana; }
int PlayerFacade::getMaxMana() const { return player_->attributes.maxMana; }
int PlayerFacade::getHealth() const { return player_->attributes.health; }
int PlayerFacade::getMaxHealth() const { return player_->attributes.maxHealth; }
int PlayerFacade::getStrength() const { return player_->attributes.strength; }
int PlayerFacade::getDexterity() const { return player_->attributes.dexterity; }
int PlayerFacade::getMagicLevel() const { return player_->attributes.magicLevel; }
int PlayerFacade::getWeaponMode() const { return player_->weaponMode; }
int PlayerFacade::getWaterLevel() const { return player_->waterLevel; }

int PlayerFacade::getSkillWeapon(int skill) const {
  if (skill < 0 || skill > 3) return -1;
  return player_->attributes.talents[TALENT_1H + skill];
}

int PlayerFacade::getTalent(int talent) const {
  if (talent < 0 || talent >= TALENT_MAX) return -1;
  return player_->attributes.talents[talent];
}

const std::string& PlayerFacade::getWorld() const { return player_->world; }
int PlayerFacade::getVirtualWorld() const { return player_->virtualWorld; }

int PlayerFacade::getContext(int type) const {
  if (type != RemotePlayer::DAMAGE_CTX && type != RemotePlayer::EQUIPMENT_CTX) return -1;
  return player_->context[type];
}

int PlayerFacade::getAni() const { return player_->animation; }

const jvx::DaedalusItem* PlayerFacade::getEquippedItem(int slot) const {
  if (slot < 0 || slot >= NPC::kSlots) return nullptr;
  return player_->equipment[slot];
}

std::vector<uint8_t> PlayerFacade::getOverlays() const { return player_->overlays; }
int PlayerFacade::getPing() const { return static_cast<int>(player_->ping); }
zVEC3 PlayerFacade::getCameraPosition() const { return player_->cameraPosition; }
const ClientInfo& PlayerFacade::getClientInfo() const { return player_->clientInfo; }

// ---- stored, marked and commanded ------------------------------------------------

namespace {
// Stores a counted value through the character's setter (whose event may
// remove the player), marks it for the viewers and tells the own client.
template <class Command>
void storeMarkAndCommand(RemotePlayer& p, int32_t value, void (NPC::*set)(int32_t),
                         void (PlayerSync::*mark)(int32_t)) {
  const auto keep = p.weak_from_this().lock();
  (p.*set)(value);
  (p.sync.*mark)(value);
  Command command;
  command.value = static_cast<decltype(command.value)>(value);
  tellOwnClient(p, command);
}
}  // namespace

void PlayerFacade::setMaxHealth(int value) {
  if (value < 0 || value == player_->attributes.maxHealth) return;
  storeMarkAndCommand<PacketScriptSetMaxHealth>(*player_, value, &NPC::setMaxHealth, &PlayerSync::trackMaxHealth);
}

void PlayerFacade::setMaxMana(int value) {
  if (value < 0 || value == player_->attributes.maxMana) return;
  storeMarkAndCommand<PacketScriptSetMaxMana>(*player_, value, &NPC::setMaxMana, &PlayerSync::trackMaxMana);
}

void PlayerFacade::setStrength(int value) {
  if (value < 0) return;
  storeMarkAndCommand<PacketScriptSetStrength>(*player_, value, &NPC::setStrength, &PlayerSync::trackStrength);
}

void PlayerFacade::setDexterity(int value) {
  if (value < 0) return;
  storeMarkAndCommand<PacketScriptSetDexterity>(*player_, value, &NPC::setDexterity, &PlayerSync::trackDexterity);
}

// The byte on the wire is the low 8 bits.
void PlayerFacade::setMagicLevel(int value) {
  if (value < 0) return;
  storeMarkAndCommand<PacketScriptSetMagicLevel>(*player_, value, &NPC::setMagicLevel, &PlayerSync::trackMagicLevel);
}

void PlayerFacade::setSkillWeapon(int skill, int value) {
  RemotePlayer& p = *player_;
  if (static_cast<unsigned>(skill) > 3 || value < 0) return;
  p.setSkillWeapon(skill, value);
  p.sync.trackSkillWeapon(skill, value);
  PacketScriptSetSkillWeapon command;
  command.skill = static_cast<uint8_t>(skill);
  command.value = static_cast<uint8_t>(value);
  tellOwnClient(p, command);
}

void PlayerFacade::setTalent(int talent, int value) {
  RemotePlayer& p = *player_;
  if (static_cast<unsigned>(talent) >= static_cast<unsigned>(TALENT_MAX)) return;
  if (talent == TALENT_MAGE) {
    p.setMagicLevel(value);
    p.sync.trackMagicLevel(value);
  }
  p.setTalent(talent, value);
  PacketScriptSetTalent command;
  command.talent = static_cast<uint8_t>(talent);
  command.value = value;
  tellOwnClient(p, command);
}

void PlayerFacade::setFatness(float fatness) {
  RemotePlayer& p = *player_;
  p.setFatness(fatness);
  p.sync.trackFatness(fatness);
  PacketScriptSetFatness command;
  command.fatness = fatness;
  tellOwnClient(p, command);
}

void PlayerFacade::setScale(const zVEC3& scale) {
  RemotePlayer& p = *player_;
  p.setScale(scale);
  p.sync.trackScale(scale);
  PacketScriptSetScale command;
  command.scale = scale;
  tellOwnClient(p, command);
}

void PlayerFacade::setVisual(const CharacterVisual& visual) {
  RemotePlayer& p = *player_;
  PacketScriptSetVisual command;  // made first: the change stands once made
  command.visual = visual;
  p.setVisual(visual);
  p.sync.trackVisual();
  tellOwnClient(p, command);
}

void PlayerFacade::setCollision(bool enabled) {
  RemotePlayer& p = *player_;
  if (enabled == p.collision) return;
  p.setCollision(enabled);
  p.sync.trackCollision(enabled);
  PacketScriptSetCollision command;
  command.collision = enabled;
  tellOwnClient(p, command);
}

void PlayerFacade::setInstance(const std::string& instance) {
  RemotePlayer& p = *player_;
  if (instance.empty() || !fitsName(instance)) return;
  jvx::DaedalusNPC* record = DaedalusRegistry::findNpc(instance);
  PacketScriptSetInstance command;  // made first: the change stands once made
  command.instance = instance;
  if (!record || !p.setInstance(record)) return;
  p.sync.resetState();
  tellOwnClient(p, command);
}

void PlayerFacade::setWorld(const std::string& world, const std::string& startPoint) {
  RemotePlayer& p = *player_;
  if (!fitsName(world)) return;
  // The setter takes the player out of the streamer; a handler there may
  // remove the player.
  const auto keep = p.weak_from_this().lock();
  PacketScriptSetWorld command;  // made first: the change stands once made
  command.world = world;
  command.secondName = startPoint;
  p.setWorld(world);
  tellOwnClient(p, command);
}

void PlayerFacade::setPosition(const zVEC3& position) {
  RemotePlayer& p = *player_;
  p.setPosition(position);
  afterChange("Telling the players the position of the player ", IdText(p.id).view(),
              [&] { p.sync.sendPosition(position); });
  PacketScriptSetPosition command;
  command.syncGeneration = p.sync.generation;
  command.position = position;
  tellOwnClient(p, command);
}

void PlayerFacade::setAngle(float angle, bool) {
  RemotePlayer& p = *player_;
  p.setAngle(angle);
  PacketScriptSetAngle command;
  command.angle = p.angle;
  tellOwnClient(p, command);
}

// ---- owned by the client: commanded only ----------------------------------------

void PlayerFacade::setHealth(int health) {
  RemotePlayer& p = *player_;
  // A dead player comes back only through respawn.
  if (health < 0 || health == p.attributes.health || p.attributes.health == 0) return;
  p.sync.bumpHealthGeneration();
  PacketScriptSetHealth command;
  command.healthGeneration = p.sync.healthGeneration;
  command.value = health;
  sendToOwnClient(p, command);
}

void PlayerFacade::setMana(int mana) {
  RemotePlayer& p = *player_;
  if (mana < 0 || mana == p.attributes.mana) return;
  p.sync.bumpHealthGeneration();
  PacketScriptSetMana command;
  command.healthGeneration = p.sync.healthGeneration;
  command.value = mana;
  sendToOwnClient(p, command);
}

void PlayerFacade::setWeaponMode(int mode) {
  PacketScriptSetWeaponMode command;
  command.value = static_cast<uint8_t>(mode);
  sendToOwnClient(*player_, command);
}

// The item commands carry an item context of 0: the server keeps none.
void PlayerFacade::equipItem(const jvx::DaedalusItem* item, uint8_t hand) {
  PacketScriptEquipItem command;
  command.item = itemIndex(item);
  command.slotParameter = hand;
  command.itemContext = 0;
  command.equip = true;
  sendToOwnClient(*player_, command);
}

void PlayerFacade::unequipItem(const jvx::DaedalusItem* item) {
  PacketScriptEquipItem command;
  command.item = itemIndex(item);
  command.slotParameter = 0;
  command.itemContext = 0;
  command.equip = false;
  sendToOwnClient(*player_, command);
}

void PlayerFacade::useItem(const jvx::DaedalusItem* item) {
  PacketScriptUseItem command;
  command.item = itemIndex(item);
  command.itemContext = 0;
  sendToOwnClient(*player_, command);
}

void PlayerFacade::useItemToState(const jvx::DaedalusItem* item, int state) {
  PacketScriptUseItemToState command;
  command.item = itemIndex(item);
  command.targetState = static_cast<uint8_t>(state);
  command.itemContext = 0;
  sendToOwnClient(*player_, command);
}

namespace {
void sendItem(const RemotePlayer& p, const jvx::DaedalusItem* item, int amount, uint8_t operation) {
  if (!item) return;
  Network* network = worldServices().network;
  if (!network) return;
  PacketPlayerItem command;
  command.operation = operation;
  command.item = item->index;
  command.amount = amount;
  const packets::Delivery& d = packets::delivery::kPlayerCommand;
  sendPlayerItem(*network, command, d.priority, d.reliability, d.channel, p.systemAddress);
}

void sendAni(const RemotePlayer& p, int aniId, uint8_t operation) {
  PacketScriptPlayAni command;
  command.operation = operation;
  command.aniId = aniId;
  sendToOwnClient(p, command);
}
}  // namespace

void PlayerFacade::giveItem(const jvx::DaedalusItem* item, int amount) {
  sendItem(*player_, item, amount, PacketPlayerItem::kGive);
}

void PlayerFacade::removeItem(const jvx::DaedalusItem* item, int amount) {
  sendItem(*player_, item, amount, PacketPlayerItem::kRemove);
}

void PlayerFacade::playAni(int aniId) { sendAni(*player_, aniId, PacketScriptPlayAni::kPlay); }
void PlayerFacade::stopAni(int aniId) { sendAni(*player_, aniId, PacketScriptPlayAni::kStop); }
void PlayerFacade::fadeOutAni(int aniId) { sendAni(*player_, aniId, PacketScriptPlayAni::kFadeOut); }

void PlayerFacade::playFaceAni(const std::string& name) {
  PacketScriptPlayFaceAni command;
  command.operation = PacketScriptPlayFaceAni::kPlay;
  command.name = name;
  sendToOwnClient(*player_, command);
}

void PlayerFacade::stopFaceAni(const std::string&) {
  PacketScriptPlayFaceAni command;
  command.operation = PacketScriptPlayFaceAni::kStop;
  sendToOwnClient(*player_, command);
}

bool PlayerFacade::applyOverlay(int overlayId) {
  PacketScriptOverlay command;
  command.apply = true;
  command.overlayId = static_cast<uint8_t>(overlayId);
  sendToOwnClient(*player_, command);
  return true;
}

bool PlayerFacade::removeOverlay(int overlayId) {
  PacketScriptOverlay command;
  command.apply = false;
  command.overlayId = static_cast<uint8_t>(overlayId);
  sendToOwnClient(*player_, command);
  return true;
}

void PlayerFacade::drawWeapon(int weaponMode) {
  PacketPlayerWeapon packet;
  packet.playerId = player_->id;
  packet.code = PacketPlayerWeapon::drawCode(static_cast<uint8_t>(weaponMode));
  sendToOwnClient(*player_, packet);
}

void PlayerFacade::removeWeapon() {
  PacketPlayerWeapon packet;
  packet.playerId = player_->id;
  packet.code = PacketPlayerWeapon::kPutAway;
  sendToOwnClient(*player_, packet);
}

namespace {
void sendSpell(const RemotePlayer& p, uint8_t code, uint32_t value) {
  Network* network = worldServices().network;
  if (!network) return;
  PacketPlayerSpell packet;
  packet.playerId = p.id;
  packet.code = code;
  packet.value = value;
  const packets::Delivery& d = packets::delivery::kPlayerCommand;
  packets::sendPacket(packet, d, [&](NetStream& s, auto priority, auto reliability, uint8_t channel) {
    return network->sendToStreamed(s, priority, reliability, channel, p);
  });
}
}  // namespace

void PlayerFacade::readySpell(int slot, int value) {
  sendSpell(*player_, PacketPlayerSpell::readyCode(static_cast<uint8_t>(slot)), static_cast<uint32_t>(value));
}

void PlayerFacade::unreadySpell() { sendSpell(*player_, PacketPlayerSpell::kUnready, 0); }

// ---- server record only -----------------------------------------------------------

void PlayerFacade::setInvisible(bool invisible) { player_->setInvisible(invisible); }

void PlayerFacade::setRespawnTime(int ms) {
  if (ms >= 0) player_->setRespawnTime(ms);
}

bool PlayerFacade::setName(const std::string& name) {
  if (!fitsName(name)) return false;
  player_->setName(name);
  afterChange("Telling the players the name of the player ", IdText(player_->id).view(),
              [&] { player_->sync.nameChanged(name); });
  return true;
}

void PlayerFacade::setColor(zCOLOR color) {
  const auto keep = player_->weak_from_this().lock();
  player_->setColor(color);
  afterChange("Telling the players the colour of the player ", IdText(player_->id).view(),
              [&] { player_->sync.colorChanged(color); });
}

void PlayerFacade::setVirtualWorld(int virtualWorld) {
  RemotePlayer& p = *player_;
  if (virtualWorld == p.virtualWorld) return;
  clearKnownGroundItems(p.id);
  p.setVirtualWorld(virtualWorld);
  giveGroundItemsOfPlace(p);
}

// ---- lifecycle ---------------------------------------------------------------------

void PlayerFacade::spawn() {
  RemotePlayer& p = *player_;
  p.markSpawned();
  // Spawned from here on, whatever telling the players of it meets.
  afterChange("Telling the players of the spawn of the player ", IdText(p.id).view(), [&] { p.sync.spawn(); });
  giveGroundItemsOfPlace(p);
}

void PlayerFacade::unspawn() {
  RemotePlayer& p = *player_;
  clearKnownGroundItems(p.id);
  p.markUnspawned();
  afterChange("Telling the players of the unspawn of the player ", IdText(p.id).view(), [&] { p.sync.unspawn(); });
}

void PlayerFacade::respawn() {
  if (player_->isDead()) player_->respawn();
}
