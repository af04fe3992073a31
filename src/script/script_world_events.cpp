#include "script/script_world_events.h"

#include "script/event_raisers.h"
#include "world/daedalus_records.h"

namespace {
// An item record as its instance name, or null for an emptied slot.
const char* instanceName(const jvx::DaedalusItem* item) { return item ? item->name.c_str() : nullptr; }
}  // namespace

using events::raiseEvent;

bool ScriptWorldEvents::onPlayerChangeFocus(int32_t id, int32_t oldFocus, int32_t newFocus) {
  return raiseEvent("onPlayerChangeFocus", id, oldFocus, newFocus);
}
bool ScriptWorldEvents::onPlayerChangeColor(int32_t id, uint8_t r, uint8_t g, uint8_t b) {
  return raiseEvent("onPlayerChangeColor", id, int32_t{r}, int32_t{g}, int32_t{b});
}
bool ScriptWorldEvents::onPlayerChangeHealth(int32_t id, int32_t oldValue, int32_t newValue) {
  return raiseEvent("onPlayerChangeHealth", id, oldValue, newValue);
}
bool ScriptWorldEvents::onPlayerChangeMaxHealth(int32_t id, int32_t oldValue, int32_t newValue) {
  return raiseEvent("onPlayerChangeMaxHealth", id, oldValue, newValue);
}
bool ScriptWorldEvents::onPlayerChangeMana(int32_t id, int32_t oldValue, int32_t newValue) {
  return raiseEvent("onPlayerChangeMana", id, oldValue, newValue);
}
bool ScriptWorldEvents::onPlayerChangeMaxMana(int32_t id, int32_t oldValue, int32_t newValue) {
  return raiseEvent("onPlayerChangeMaxMana", id, oldValue, newValue);
}
bool ScriptWorldEvents::onPlayerChangeWeaponMode(int32_t id, int32_t oldMode, int32_t newMode) {
  return raiseEvent("onPlayerChangeWeaponMode", id, oldMode, newMode);
}
bool ScriptWorldEvents::onPlayerDead(int32_t id, int32_t killerId) { return raiseEvent("onPlayerDead", id, killerId); }
bool ScriptWorldEvents::onPlayerRespawn(int32_t id) { return raiseEvent("onPlayerRespawn", id); }
bool ScriptWorldEvents::onPlayerEquipArmor(int32_t id, const jvx::DaedalusItem* item) {
  return raiseEvent("onPlayerEquipArmor", id, instanceName(item));
}
bool ScriptWorldEvents::onPlayerEquipMeleeWeapon(int32_t id, const jvx::DaedalusItem* item) {
  return raiseEvent("onPlayerEquipMeleeWeapon", id, instanceName(item));
}
bool ScriptWorldEvents::onPlayerEquipRangedWeapon(int32_t id, const jvx::DaedalusItem* item) {
  return raiseEvent("onPlayerEquipRangedWeapon", id, instanceName(item));
}
bool ScriptWorldEvents::onPlayerEquipShield(int32_t id, const jvx::DaedalusItem* item) {
  return raiseEvent("onPlayerEquipShield", id, instanceName(item));
}
bool ScriptWorldEvents::onPlayerEquipHelmet(int32_t id, const jvx::DaedalusItem* item) {
  return raiseEvent("onPlayerEquipHelmet", id, instanceName(item));
}
bool ScriptWorldEvents::onPlayerEquipAmulet(int32_t id, const jvx::DaedalusItem* item) {
  return raiseEvent("onPlayerEquipAmulet", id, instanceName(item));
}
bool ScriptWorldEvents::onPlayerEquipRing(int32_t id, int32_t hand, const jvx::DaedalusItem* item) {
  return raiseEvent("onPlayerEquipRing", id, hand, instanceName(item));
}
bool ScriptWorldEvents::onPlayerEquipBelt(int32_t id, const jvx::DaedalusItem* item) {
  return raiseEvent("onPlayerEquipBelt", id, instanceName(item));
}
bool ScriptWorldEvents::onPlayerEquipSpell(int32_t id, int32_t spellSlot, const jvx::DaedalusItem* item) {
  return raiseEvent("onPlayerEquipSpell", id, spellSlot, instanceName(item));
}
bool ScriptWorldEvents::onPlayerEquipHandItem(int32_t id, int32_t hand, const jvx::DaedalusItem* item) {
  return raiseEvent("onPlayerEquipHandItem", id, hand, instanceName(item));
}
bool ScriptWorldEvents::onPlayerSpellSetup(int32_t id, const jvx::DaedalusItem* item) {
  return raiseEvent("onPlayerSpellSetup", id, instanceName(item));
}
bool ScriptWorldEvents::onPlayerToggleFaceAni(int32_t id, const char* name, bool on) {
  return raiseEvent("onPlayerToggleFaceAni", id, name, on);
}
bool ScriptWorldEvents::onPlayerSpawnForPlayer(int32_t viewerId, int32_t id) {
  return raiseEvent("onPlayerSpawnForPlayer", viewerId, id);
}
bool ScriptWorldEvents::onPlayerUnspawnForPlayer(int32_t viewerId, int32_t id) {
  return raiseEvent("onPlayerUnspawnForPlayer", viewerId, id);
}
