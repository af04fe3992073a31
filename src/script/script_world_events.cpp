/*
 * Forwards each world callback as a script event of the same name through the event raisers.
 * Callbacks for changes the world has already stored go through raiseAfterChange; those whose
 * result the world may act on go through raiseEvent. Items travel as instance names (null for an
 * empty slot), ground items and packets as fresh script instances, and damage as an instance lent
 * only for the raise. holdPlayerEvents can build join and disconnect arguments ahead; a player's
 * hold ends at its disconnect, at releasePlayerEvents, or at releaseAllPlayerEvents.
 */
#include "script/script_world_events.h"

#include "script/api/item_ground_class.h"
#include "script/api/packet_class.h"
#include "script/event_raisers.h"
#include "world/daedalus_records.h"
#include "world/damage_description.h"

namespace {
// An item record as its instance name, or null for an emptied slot.
const char* instanceName(const jvx::DaedalusItem* item) { return item ? item->name.c_str() : nullptr; }

// The handlers get a new `ItemGround` instance of their own for the item.
bool raiseWithGroundItem(const char* name, int32_t id, const std::shared_ptr<CItemGround>& item) {
  // Returns false before anything is pushed when no manager is active for the event.
  if (!events::activeManager(name)) return false;
  HSQUIRRELVM v = ScriptHost::instance()->vm;
  const SQInteger top = sq_gettop(v);
  pushItemGround(v, item);
  HSQOBJECT instance;
  sq_getstackobj(v, -1, &instance);
  const bool cancelled = events::raiseEvent(name, id, instance);
  // The instance stays on the stack through the raise and is dropped only here, so it outlives
  // every handler call.
  sq_settop(v, top);
  return cancelled;
}
}  // namespace

using events::raiseAfterChange;
using events::raiseEvent;

// The events raised after the world stored a change that the result of the
// raise cannot take back (a setter, an unspawn, an action's end, a host
// change) go through raiseAfterChange: their failure is said apart, and the
// world's step goes on to tell the players. Those whose cancel is acted on
// fail with the step that raised them.

bool ScriptWorldEvents::onPlayerChangeFocus(int32_t id, int32_t oldFocus, int32_t newFocus) {
  return raiseAfterChange("onPlayerChangeFocus", id, oldFocus, newFocus);
}
bool ScriptWorldEvents::onPlayerChangeColor(int32_t id, uint8_t r, uint8_t g, uint8_t b) {
  // The colour bytes reach the script as three integers from 0 to 255.
  return raiseAfterChange("onPlayerChangeColor", id, int32_t{r}, int32_t{g}, int32_t{b});
}
bool ScriptWorldEvents::onPlayerChangeHealth(int32_t id, int32_t oldValue, int32_t newValue) {
  return raiseAfterChange("onPlayerChangeHealth", id, oldValue, newValue);
}
bool ScriptWorldEvents::onPlayerChangeMaxHealth(int32_t id, int32_t oldValue, int32_t newValue) {
  return raiseAfterChange("onPlayerChangeMaxHealth", id, oldValue, newValue);
}
bool ScriptWorldEvents::onPlayerChangeMana(int32_t id, int32_t oldValue, int32_t newValue) {
  return raiseAfterChange("onPlayerChangeMana", id, oldValue, newValue);
}
bool ScriptWorldEvents::onPlayerChangeMaxMana(int32_t id, int32_t oldValue, int32_t newValue) {
  return raiseAfterChange("onPlayerChangeMaxMana", id, oldValue, newValue);
}
bool ScriptWorldEvents::onPlayerChangeWeaponMode(int32_t id, int32_t oldMode, int32_t newMode) {
  return raiseAfterChange("onPlayerChangeWeaponMode", id, oldMode, newMode);
}
bool ScriptWorldEvents::onPlayerDead(int32_t id, int32_t killerId) {
  return raiseAfterChange("onPlayerDead", id, killerId);
}
bool ScriptWorldEvents::onPlayerRespawn(int32_t id) { return raiseAfterChange("onPlayerRespawn", id); }
bool ScriptWorldEvents::onPlayerEquipArmor(int32_t id, const jvx::DaedalusItem* item) {
  // An emptied slot reaches the handlers as null.
  return raiseAfterChange("onPlayerEquipArmor", id, instanceName(item));
}
bool ScriptWorldEvents::onPlayerEquipMeleeWeapon(int32_t id, const jvx::DaedalusItem* item) {
  return raiseAfterChange("onPlayerEquipMeleeWeapon", id, instanceName(item));
}
bool ScriptWorldEvents::onPlayerEquipRangedWeapon(int32_t id, const jvx::DaedalusItem* item) {
  return raiseAfterChange("onPlayerEquipRangedWeapon", id, instanceName(item));
}
bool ScriptWorldEvents::onPlayerEquipShield(int32_t id, const jvx::DaedalusItem* item) {
  return raiseAfterChange("onPlayerEquipShield", id, instanceName(item));
}
bool ScriptWorldEvents::onPlayerEquipHelmet(int32_t id, const jvx::DaedalusItem* item) {
  return raiseAfterChange("onPlayerEquipHelmet", id, instanceName(item));
}
bool ScriptWorldEvents::onPlayerEquipAmulet(int32_t id, const jvx::DaedalusItem* item) {
  return raiseAfterChange("onPlayerEquipAmulet", id, instanceName(item));
}
bool ScriptWorldEvents::onPlayerEquipRing(int32_t id, int32_t hand, const jvx::DaedalusItem* item) {
  // The hand index comes before the item, as does the spell slot below.
  return raiseAfterChange("onPlayerEquipRing", id, hand, instanceName(item));
}
bool ScriptWorldEvents::onPlayerEquipBelt(int32_t id, const jvx::DaedalusItem* item) {
  return raiseAfterChange("onPlayerEquipBelt", id, instanceName(item));
}
bool ScriptWorldEvents::onPlayerEquipSpell(int32_t id, int32_t spellSlot, const jvx::DaedalusItem* item) {
  return raiseAfterChange("onPlayerEquipSpell", id, spellSlot, instanceName(item));
}
bool ScriptWorldEvents::onPlayerEquipHandItem(int32_t id, int32_t hand, const jvx::DaedalusItem* item) {
  return raiseAfterChange("onPlayerEquipHandItem", id, hand, instanceName(item));
}
bool ScriptWorldEvents::onPlayerSpellSetup(int32_t id, const jvx::DaedalusItem* item) {
  return raiseAfterChange("onPlayerSpellSetup", id, instanceName(item));
}
bool ScriptWorldEvents::onPlayerToggleFaceAni(int32_t id, const char* name, bool on) {
  return raiseAfterChange("onPlayerToggleFaceAni", id, name, on);
}
bool ScriptWorldEvents::onPlayerSpawnForPlayer(int32_t viewerId, int32_t id) {
  // Unlike its unspawn counterpart, this one goes through raiseEvent, so the world can act on its
  // result.
  return raiseEvent("onPlayerSpawnForPlayer", viewerId, id);
}
bool ScriptWorldEvents::onPlayerUnspawnForPlayer(int32_t viewerId, int32_t id) {
  return raiseAfterChange("onPlayerUnspawnForPlayer", viewerId, id);
}
void ScriptWorldEvents::holdPlayerEvents(int32_t id) {
  ScriptHost* host = ScriptHost::instance();
  // Without a host or event manager no hold is made, and onPlayerJoin and onPlayerDisconnect then
  // build their arguments fresh.
  if (!host || !host->eventManager) return;
  HeldPlayerEvents held;
  // Both lists start with the root table and the id; the leave list gets its reason at the
  // disconnect.
  for (ScriptArgs* args : {&held.join, &held.leave}) {
    args->pushRootTable(host->vm);
    args->pushInteger(id);
  }
  // Both lists are built before held_ is touched, so a throw while building them leaves any
  // earlier hold as it was.
  host->eventManager->reserveWalk("onPlayerJoin");
  host->eventManager->reserveWalk("onPlayerDisconnect");
  // Replaces an earlier hold for the same id.
  held_.insert_or_assign(id, std::move(held));
}

// Erasing an id with no hold does nothing.
void ScriptWorldEvents::releasePlayerEvents(int32_t id) noexcept { held_.erase(id); }
void ScriptWorldEvents::releaseAllPlayerEvents() noexcept { held_.clear(); }

// With a hold, the join raises with the prepared list and keeps the hold, since the disconnect
// still needs its leave list.
bool ScriptWorldEvents::onPlayerJoin(int32_t id) {
  const auto it = held_.find(id);
  if (it == held_.end()) return raiseEvent("onPlayerJoin", id);
  return events::raiseHeld("onPlayerJoin", it->second.join);
}

bool ScriptWorldEvents::onPlayerDisconnect(int32_t id, int32_t reason) {
  const auto it = held_.find(id);
  if (it == held_.end()) return raiseEvent("onPlayerDisconnect", id, reason);
  // The hold goes with this raise, whatever the raise meets.
  HeldPlayerEvents held = std::move(it->second);
  held_.erase(it);
  // The root table, the id and the reason fit in the list's first room, so pushing the reason
  // allocates nothing and cannot fail.
  static_assert(ScriptArgs::kFirstRoom >= 3, "the reason takes no memory");
  held.leave.pushInteger(reason);
  return events::raiseHeld("onPlayerDisconnect", held.leave);
}
bool ScriptWorldEvents::onPlayerUseCheat(int32_t id, int32_t type) { return raiseEvent("onPlayerUseCheat", id, type); }
bool ScriptWorldEvents::onNpcActionSent(int32_t npcId, int32_t type, int32_t actionId) {
  return raiseAfterChange("onNpcActionSent", npcId, type, actionId);
}
bool ScriptWorldEvents::onNpcActionFinished(int32_t npcId, int32_t type, int32_t actionId, bool success) {
  return raiseAfterChange("onNpcActionFinished", npcId, type, actionId, success);
}
bool ScriptWorldEvents::onNpcChangeHostPlayer(int32_t npcId, int32_t newHostId, int32_t oldHostId) {
  return raiseAfterChange("onNpcChangeHostPlayer", npcId, newHostId, oldHostId);
}
bool ScriptWorldEvents::onPlayerMessage(int32_t id, const std::string& text) {
  return raiseEvent("onPlayerMessage", id, text);
}
bool ScriptWorldEvents::onPlayerCommand(int32_t id, const std::string& command, const std::string& parameters) {
  return raiseEvent("onPlayerCommand", id, command, parameters);
}
bool ScriptWorldEvents::onPlayerDropItem(int32_t id, const std::shared_ptr<CItemGround>& item) {
  return raiseWithGroundItem("onPlayerDropItem", id, item);
}
bool ScriptWorldEvents::onPlayerTakeItem(int32_t id, const std::shared_ptr<CItemGround>& item) {
  return raiseWithGroundItem("onPlayerTakeItem", id, item);
}
bool ScriptWorldEvents::onPlayerShoot(int32_t id, const jvx::DaedalusItem* munition) {
  return raiseEvent("onPlayerShoot", id, instanceName(munition));
}
bool ScriptWorldEvents::onPlayerChangeWorld(int32_t id, const std::string& world, const std::string& secondName) {
  return raiseEvent("onPlayerChangeWorld", id, world, secondName);
}
bool ScriptWorldEvents::onPlayerEnterWorld(int32_t id, const std::string& world) {
  return raiseEvent("onPlayerEnterWorld", id, world);
}
// Script integers are 32-bit: the packet's value keeps its bits.
bool ScriptWorldEvents::onPlayerSpellCast(int32_t id, const jvx::DaedalusItem* spell, uint32_t castValue) {
  // A cast value of 0xFFFFFFFF reaches the script as -1.
  return raiseEvent("onPlayerSpellCast", id, instanceName(spell), static_cast<int32_t>(castValue));
}
bool ScriptWorldEvents::onPlayerMobInteract(int32_t id, int32_t fromState, int32_t toState) {
  return raiseEvent("onPlayerMobInteract", id, fromState, toState);
}
bool ScriptWorldEvents::onPlayerTeleport(int32_t id, const std::string& target) {
  return raiseEvent("onPlayerTeleport", id, target);
}
// The handlers work on the hit handler's own record; the script object is
// cut loose from it when the raise returns, as the record goes soon after.
bool ScriptWorldEvents::onPlayerDamage(int32_t targetId, int32_t attackerId, DamageDescription& damage) {
  // Checked before lending, so no instance is made when nobody listens.
  if (!events::activeManager("onPlayerDamage")) return false;
  // Lives until the function returns; its destruction cuts the script object loose from damage.
  sqbind::LentInstance<DamageDescription> description(ScriptHost::instance()->vm, damage);
  return raiseEvent("onPlayerDamage", targetId, attackerId, description.object());
}
// The scripts own the packet from here on; every handler reads it from the
// start of its payload.
bool ScriptWorldEvents::onPacket(int32_t id, std::unique_ptr<NetStream>& packet) {
  EventManager* manager = events::activeManager("onPacket");
  // With no manager or a null packet, the packet stays with the caller and nothing is pushed.
  if (!manager || !packet) return false;
  HSQUIRRELVM v = ScriptHost::instance()->vm;
  // Kept before the move, since pushPacket takes ownership of the packet.
  NetStream* stream = packet.get();
  pushPacket(v, std::move(packet));
  if (sq_gettype(v, -1) == OT_NULL) stream = nullptr;  // no Packet class: already freed
  HSQOBJECT object;
  sq_getstackobj(v, -1, &object);
  // The argument list is root table, id, packet object; the instance pushPacket left on the stack
  // is popped once it is in the list.
  ScriptArgs args;
  args.pushRootTable(v);
  args.pushInteger(id);
  args.pushObject(v, object);
  sq_poptop(v);
  // The lambda rewinds the stream to its payload; it does nothing when no Packet object was made.
  return manager->callEvent("onPacket", args, [stream] {
    if (stream) stream->rewindToPayload();
  });
}
