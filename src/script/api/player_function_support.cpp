#include "script/api/player_function_support.h"

#include "world/character_manager.h"

namespace playerapi {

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
