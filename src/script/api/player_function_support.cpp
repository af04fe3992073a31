#include "script/api/player_function_support.h"

#include "script/binding.h"
#include "world/character_manager.h"

namespace playerapi {

int32_t intArg(HSQUIRRELVM v, SQInteger idx) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(sqbind::getInt64Arg(v, idx))));
}

float floatArg(HSQUIRRELVM v, SQInteger idx) { return sqbind::getFloatArg(v, idx); }
bool boolArg(HSQUIRRELVM v, SQInteger idx) { return sqbind::getBoolArg(v, idx); }
std::string stringArg(HSQUIRRELVM v, SQInteger idx) { return sqbind::getStringArg(v, idx); }

void pushString(HSQUIRRELVM v, const std::string& s) { sq_pushstring(v, s.data(), static_cast<SQInteger>(s.size())); }

SQInteger pushNull(HSQUIRRELVM v) {
  sq_pushnull(v);
  return 1;
}

bool tooManyArgs(HSQUIRRELVM v, SQInteger maxTop) {
  if (sq_gettop(v) <= maxTop) return false;
  sq_throwerror(v, "wrong number of parameters");
  return true;
}

Character findCharacter(int32_t id) {
  Character c;
  c.record = CharacterManager::instance().get(id);
  if (c.record) c.facade = c.record->getSdkInterface();
  return c;
}

Player findPlayer(int32_t id) {
  Player p;
  p.record = CharacterManager::instance().getPlayer(id);
  if (p.record) p.facade = dynamic_cast<jvx::IPlayer*>(p.record->getSdkInterface());
  return p;
}

}  // namespace playerapi
