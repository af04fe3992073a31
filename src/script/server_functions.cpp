// The server, clock, log and exit functions, and the built-in event names.
#include <string>

#include "script/api_registrations.h"
#include "script/binding.h"
#include "script/event_manager.h"
#include "script/native_support.h"
#include "script/registration.h"
#include "script/script_host.h"

namespace {

using natives::intArg;
using natives::pushString;
using natives::tooManyArgs;

// Returns the running host's hooks. When no host exists it returns a static ServerHooks whose
// members are all empty, so each native below only has to test whether a single hook is set.
const ServerHooks& hooks() {
  static const ServerHooks kNone;
  ScriptHost* host = ScriptHost::instance();
  return host ? host->hooks : kNone;
}

SQInteger getServerDescription(HSQUIRRELVM v) {
  pushString(v, hooks().description ? hooks().description() : std::string());
  return 1;
}

SQInteger setServerDescription(HSQUIRRELVM v) {
  // Pushes false when the hook is empty or refuses the text. The string argument is read only when
  // the hook exists, because && stops at an empty hook.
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
  const bool b = natives::boolArg(v, 2);
  // The script gets no result, and with no hook the call does nothing.
  if (hooks().setPublic) hooks().setPublic(b);
  return 0;
}

SQInteger getTime(HSQUIRRELVM v) {
  // With no time hook, the table holds the zeros from ScriptGameTime's defaults.
  const ScriptGameTime t = hooks().time ? hooks().time() : ScriptGameTime{};
  sq_newtable(v);
  natives::setIntSlot(v, "hour", t.hour);
  natives::setIntSlot(v, "min", t.minute);
  natives::setIntSlot(v, "day", t.day);
  return 1;
}

SQInteger setTime(HSQUIRRELVM v) {
  // Stack slot 1 is the environment. A top of 3 means hour and minute only, a top of 4 adds the
  // day, and tooManyArgs refuses anything past slot 4.
  if (tooManyArgs(v, 4)) return SQ_ERROR;
  const int32_t hour = intArg(v, 2);
  const int32_t minute = intArg(v, 3);
  // A missing day defaults to 0.
  const int32_t day = sq_gettop(v) == 4 ? intArg(v, 4) : 0;
  // The hook takes the day first, unlike the script's argument order.
  if (hooks().setTime) hooks().setTime(day, hour, minute);
  return 0;
}

SQInteger getDayLength(HSQUIRRELVM v) {
  sq_pushfloat(v, hooks().dayLength ? hooks().dayLength() : 0.0f);
  return 1;
}

SQInteger setDayLength(HSQUIRRELVM v) {
  float ms = natives::floatArg(v, 2);
  // A non-finite length raises a script error before clamping, because NaN would pass the
  // comparison below unchanged.
  if (!natives::finiteArgs(v, {ms})) return sqbind::raiseError(v);
  // Lengths under 10000 ms are raised to 10000, so setDayLength(500) hands the hook 10000.0.
  if (ms < 10000.0f) ms = 10000.0f;
  if (hooks().setDayLength) hooks().setDayLength(ms);
  return 0;
}

SQInteger serverLog(HSQUIRRELVM v) {
  if (hooks().logToFile) hooks().logToFile(sqbind::getStringArg(v, 2));
  return 0;
}

SQInteger exitNative(HSQUIRRELVM v) {
  if (tooManyArgs(v, 2)) return SQ_ERROR;
  // The exit code is optional. With only the environment on the stack (top 1), the code is 0.
  const int32_t code = sq_gettop(v) == 2 ? intArg(v, 2) : 0;
  if (hooks().exit) hooks().exit(code);
  return 0;
}

// registerBuiltinEvents registers each of these names as an event. The static_assert keeps the
// count at 50, so adding or dropping a name fails to compile until the number is updated.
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
  // -3 requires at least the environment, hour and minute, and the mask allows a third number for
  // the day.
  registerFunction(v, "setTime", setTime, -3, ".nnn");
  registerFunction(v, "getDayLength", getDayLength, 1, nullptr);
  // Unlike the other natives here, this one is registered through sqbind::guarded.
  registerFunction(v, "setDayLength", sqbind::guarded<setDayLength>, 2, ".n");
  registerFunction(v, "serverLog", serverLog, 2, ".s");
  // -1 makes the code optional, and exitNative caps the stack at two slots.
  registerFunction(v, "exit", exitNative, -1, ".n");
}

void registerBuiltinEvents(EventManager& events) {
  // Adds the names in array order.
  for (const char* name : kBuiltinEvents) events.addEvent(name);
}
