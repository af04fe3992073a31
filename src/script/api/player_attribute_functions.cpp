// Attribute reads and writes that need more than one facade operation.
#include "foundation/logger.h"
#include "script/api/player_function_support.h"
#include "script/api/player_natives.h"
#include "script/script_host.h"
#include "world/npc.h"

namespace playerapi {

namespace {

// Written at every call, before the id is looked at.
void warnDeprecated(const char* name, const char* replacement) {
  Logger& log = ScriptHost::instance() ? ScriptHost::instance()->logger() : Logger::global();
  log.warn(name, " is deprecated. ", "Use ", replacement, " instead.");
}

// The facade answers only inside its ranges; outside them the script gets null.
template <int (jvx::INPC::*Get)(int) const, int kCount>
SQInteger indexedGetter(HSQUIRRELVM v) {
  const int32_t index = intArg(v, 3);
  const Character c = characterArg(v);
  if (!c || index < 0 || index >= kCount) return pushNull(v);
  sq_pushinteger(v, (c.facade->*Get)(index));
  return 1;
}

}  // namespace

SQInteger getPlayerMagicLevel(HSQUIRRELVM v) {
  warnDeprecated("getPlayerMagicLevel", "getPlayerTalent");
  return getter<&jvx::INPC::getMagicLevel>(v);
}

SQInteger setPlayerMagicLevel(HSQUIRRELVM v) {
  warnDeprecated("setPlayerMagicLevel", "setPlayerTalent");
  return intSetter<&jvx::INPC::setMagicLevel>(v);
}

SQInteger getPlayerSkillWeapon(HSQUIRRELVM v) { return indexedGetter<&jvx::INPC::getSkillWeapon, 4>(v); }
SQInteger getPlayerTalent(HSQUIRRELVM v) { return indexedGetter<&jvx::INPC::getTalent, TALENT_MAX>(v); }

SQInteger getPlayerFocus(HSQUIRRELVM v) {
  const Character c = characterArg(v);
  sq_pushinteger(v, c ? c->getFocus() : -1);
  return 1;
}

SQInteger getPlayerContext(HSQUIRRELVM v) {
  const int32_t type = intArg(v, 3);
  const Character c = characterArg(v);
  if (!c) return pushNull(v);
  sq_pushinteger(v, c->getContext(type));
  return 1;
}

SQInteger setPlayerContext(HSQUIRRELVM v) {
  const int32_t type = intArg(v, 3);
  const int32_t value = intArg(v, 4);
  if (const Character c = characterArg(v)) c->setContext(type, value);
  return 0;
}

}  // namespace playerapi
