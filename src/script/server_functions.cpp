// The server, clock, log and exit functions, and the built-in event names.
#include <string>

#include "script/api_registrations.h"
#include "script/binding.h"
#include "script/event_manager.h"
#include "script/registration.h"
#include "script/script_host.h"

namespace {

const ServerHooks& hooks() {
  static const ServerHooks kNone;
  ScriptHost* host = ScriptHost::instance();
  return host ? host->hooks : kNone;
}

int32_t int32Arg(HSQUIRRELVM v, SQInteger idx) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(sqbind::getInt64Arg(v, idx))));
}

void pushString(HSQUIRRELVM v, const std::string& s) { sq_pushstring(v, s.data(), static_cast<SQInteger>(s.size())); }

SQInteger getServerDescription(HSQUIRRELVM v) {
  pushString(v, hooks().description ? hooks().description() : std::string());
  return 1;
}

SQInteger setServerDescription(HSQUIRRELVM v) {
  sq_pushbool(v, hooks().setDescription && hooks().setDescription(sqbind::getStringArg(v, 2)));
  return 1;
}

SQInteger getServerWorld(HSQUIRRELVM v) {
  pushString(v, hooks().world ? hooks().world() : std::string());
  return 1;
}

SQInteger setServerWorld(HSQUIRRELVM v) {
  sq_pushbool(v, hooks().setWorld && hooks().setWorld(sqbind::getStringArg(v, 2)));
  return 1;
}

SQInteger getServerPublic(HSQUIRRELVM v) {
  sq_pushbool(v, hooks().isPublic && hooks().isPublic());
  return 1;
}

SQInteger setServerPublic(HSQUIRRELVM v) {
  SQBool b = SQFalse;
  sq_getbool(v, 2, &b);
  if (hooks().setPublic) hooks().setPublic(b != SQFalse);
  return 0;
}

SQInteger getTime(HSQUIRRELVM v) {
  const ScriptGameTime t = hooks().time ? hooks().time() : ScriptGameTime{};
  sq_newtable(v);
  const std::pair<const char*, int32_t> slots[] = {{"hour", t.hour}, {"min", t.minute}, {"day", t.day}};
  for (const auto& [key, value] : slots) {
    sq_pushstring(v, key, -1);
    sq_pushinteger(v, value);
    sq_newslot(v, -3, SQFalse);
  }
  return 1;
}

SQInteger setTime(HSQUIRRELVM v) {
  if (sq_gettop(v) > 4) return sq_throwerror(v, "wrong number of parameters");
  const int32_t hour = int32Arg(v, 2);
  const int32_t minute = int32Arg(v, 3);
  const int32_t day = sq_gettop(v) == 4 ? int32Arg(v, 4) : 0;
  if (hooks().setTime) hooks().setTime(day, hour, minute);
  return 0;
}

SQInteger getDayLength(HSQUIRRELVM v) {
  sq_pushfloat(v, hooks().dayLength ? hooks().dayLength() : 0.0f);
  return 1;
}

SQInteger setDayLength(HSQUIRRELVM v) {
  SQFloat ms = 0;
  sq_getfloat(v, 2, &ms);
  if (ms < 10000.0f) ms = 10000.0f;
  if (hooks().setDayLength) hooks().setDayLength(ms);
  return 0;
}

SQInteger serverLog(HSQUIRRELVM v) {
  if (hooks().logToFile) hooks().logToFile(sqbind::getStringArg(v, 2));
  return 0;
}

SQInteger exitNative(HSQUIRRELVM v) {
  if (sq_gettop(v) > 2) return sq_throwerror(v, "wrong number of parameters");
  const int32_t code = sq_gettop(v) == 2 ? int32Arg(v, 2) : 0;
  if (hooks().exit) hooks().exit(code);
  return 0;
}

constexpr const char* kBuiltinEvents[] = {
    "onInit", "onExit", "onPacket", "onTick", "onBan", "onUnban", "onTime", "onPlayerCommand", "onPlayerMessage",
    "onPlayerConnect", "onPlayerJoin", "onPlayerDisconnect", "onPlayerSpawnForPlayer", "onPlayerUnspawnForPlayer",
    "onPlayerRespawn", "onPlayerDead", "onPlayerDamage", "onPlayerEquipArmor", "onPlayerEquipMeleeWeapon",
    "onPlayerEquipRangedWeapon", "onPlayerEquipShield", "onPlayerEquipHelmet", "onPlayerEquipHandItem",
    "onPlayerEquipAmulet", "onPlayerEquipRing", "onPlayerEquipBelt", "onPlayerEquipSpell", "onPlayerChangeHealth",
    "onPlayerChangeMaxHealth", "onPlayerChangeMana", "onPlayerChangeMaxMana", "onPlayerChangeWeaponMode",
    "onPlayerToggleFaceAni", "onPlayerChangeFocus", "onPlayerChangeColor", "onPlayerEnterWorld",
    "onPlayerChangeWorld", "onPlayerTakeItem", "onPlayerDropItem", "onPlayerSpellSetup", "onPlayerSpellCast",
    "onPlayerMobInteract", "onPlayerShoot", "onPlayerTeleport", "onPlayerUseCheat", "onNpcCreated",
    "onNpcDestroyed", "onNpcChangeHostPlayer", "onNpcActionFinished", "onNpcActionSent",
};
static_assert(std::size(kBuiltinEvents) == 50);

}  // namespace

void registerServerFunctions(HSQUIRRELVM v) {
  registerFunction(v, "getServerDescription", getServerDescription, 1, nullptr);
  registerFunction(v, "setServerDescription", setServerDescription, 2, ".s");
  registerFunction(v, "getServerWorld", getServerWorld, 1, nullptr);
  registerFunction(v, "setServerWorld", setServerWorld, 2, ".s");
  registerFunction(v, "getServerPublic", getServerPublic, 1, nullptr);
  registerFunction(v, "setServerPublic", setServerPublic, 2, ".b");
  registerFunction(v, "getTime", getTime, 1, nullptr);
  registerFunction(v, "setTime", setTime, -3, ".nnn");
  registerFunction(v, "getDayLength", getDayLength, 1, nullptr);
  registerFunction(v, "setDayLength", setDayLength, 2, ".n");
  registerFunction(v, "serverLog", serverLog, 2, ".s");
  registerFunction(v, "exit", exitNative, -1, ".n");
}

void registerBuiltinEvents(EventManager& events) {
  for (const char* name : kBuiltinEvents) events.addEvent(name);
}
