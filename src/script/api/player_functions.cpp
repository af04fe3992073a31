// registerPlayerFunctions: every player, connection and ban function as a
// global of the root table, in a fixed order (table iteration shows it).
#include "script/api/player_function_support.h"
#include "script/api/player_natives.h"
#include "script/api_registrations.h"
#include "script/binding.h"
#include "script/registration.h"

namespace {

using jvx::INPC;
using namespace playerapi;

template <SQFUNCTION F>
void add(HSQUIRRELVM v, const char* name, SQInteger nparams, const char* typemask) {
  registerFunction(v, name, sqbind::guarded<F>, nparams, typemask);
}

}  // namespace

void registerPlayerFunctions(HSQUIRRELVM v) {
  add<kick>(v, "kick", -2, ".ns");
  add<ban>(v, "ban", -2, ".nns");
  add<addBan>(v, "addBan", 2, ".t");
  add<removeBan>(v, "removeBan", -2, ".tb");
  add<getBans>(v, "getBans", 1, nullptr);
  add<action<&INPC::spawn>>(v, "spawnPlayer", 2, ".n");
  add<action<&INPC::unspawn>>(v, "unspawnPlayer", 2, ".n");
  add<action<&INPC::respawn>>(v, "respawnPlayer", 2, ".n");
  add<isPlayerConnected>(v, "isPlayerConnected", 2, ".n");
  add<boolGetter<&INPC::isSpawned, true>>(v, "isPlayerSpawned", 2, ".n");
  add<boolGetter<&INPC::isDead, true>>(v, "isPlayerDead", 2, ".n");
  add<boolGetter<&INPC::isUnconscious, true>>(v, "isPlayerUnconscious", 2, ".n");
  add<intSetter<&INPC::setRespawnTime>>(v, "setPlayerRespawnTime", 3, ".nn");
  add<getter<&INPC::getRespawnTime>>(v, "getPlayerRespawnTime", 2, ".n");
  add<playerGetter<&jvx::IPlayer::getPing>>(v, "getPlayerPing", 2, ".n");
  add<getPlayerIP>(v, "getPlayerIP", 2, ".n");
  add<getPlayerMacAddr>(v, "getPlayerMacAddr", 2, ".n");
  add<getPlayerSerial>(v, "getPlayerSerial", 2, ".n");
  add<getPlayerUID>(v, "getPlayerUID", 2, ".n");
  add<getPlayerFocus>(v, "getPlayerFocus", 2, ".n");
  add<setPlayerName>(v, "setPlayerName", 3, ".ns");
  add<getter<&INPC::getName>>(v, "getPlayerName", 2, ".n");
  add<setPlayerColor>(v, "setPlayerColor", 5, ".nnnn");
  add<getter<&INPC::getColor>>(v, "getPlayerColor", 2, ".n");
  add<setPlayerPosition>(v, "setPlayerPosition", 5, ".nnnn");
  add<getter<&INPC::getPosition>>(v, "getPlayerPosition", 2, ".n");
  add<setPlayerAngle>(v, "setPlayerAngle", -3, ".nnb");
  add<getter<&INPC::getAngle>>(v, "getPlayerAngle", 2, ".n");
  add<getPlayerAtVector>(v, "getPlayerAtVector", 2, ".n");
  add<boolSetter<&INPC::setCollision>>(v, "setPlayerCollision", 3, ".nb");
  add<boolGetter<&INPC::hasCollision, false>>(v, "getPlayerCollision", 2, ".n");
  add<setPlayerVisual>(v, "setPlayerVisual", -6, ".nsnsnnn");
  add<getPlayerVisual>(v, "getPlayerVisual", 2, ".n");
  add<floatSetter<&INPC::setFatness>>(v, "setPlayerFatness", 3, ".nn");
  add<getter<&INPC::getFatness>>(v, "getPlayerFatness", 2, ".n");
  add<setPlayerScale>(v, "setPlayerScale", 5, ".nnnn");
  add<getPlayerScale>(v, "getPlayerScale", 2, ".n");
  add<stringSetter<&INPC::setInstance>>(v, "setPlayerInstance", 3, ".ns");
  add<getter<&INPC::getInstance>>(v, "getPlayerInstance", 2, ".n");
  add<intSetter<&INPC::setHealth, true>>(v, "setPlayerHealth", 3, ".nn");
  add<getter<&INPC::getHealth>>(v, "getPlayerHealth", 2, ".n");
  add<intSetter<&INPC::setMaxHealth, true>>(v, "setPlayerMaxHealth", 3, ".nn");
  add<getter<&INPC::getMaxHealth>>(v, "getPlayerMaxHealth", 2, ".n");
  add<intSetter<&INPC::setMana, true>>(v, "setPlayerMana", 3, ".nn");
  add<getter<&INPC::getMana>>(v, "getPlayerMana", 2, ".n");
  add<intSetter<&INPC::setMaxMana, true>>(v, "setPlayerMaxMana", 3, ".nn");
  add<getter<&INPC::getMaxMana>>(v, "getPlayerMaxMana", 2, ".n");
  add<intSetter<&INPC::setStrength>>(v, "setPlayerStrength", 3, ".nn");
  add<getter<&INPC::getStrength>>(v, "getPlayerStrength", 2, ".n");
  add<intSetter<&INPC::setDexterity>>(v, "setPlayerDexterity", 3, ".nn");
  add<getter<&INPC::getDexterity>>(v, "getPlayerDexterity", 2, ".n");
  add<setPlayerMagicLevel>(v, "setPlayerMagicLevel", 3, ".nn");
  add<getPlayerMagicLevel>(v, "getPlayerMagicLevel", 2, ".n");
  add<intSetter<&INPC::setWeaponMode>>(v, "setPlayerWeaponMode", 3, ".nn");
  add<getter<&INPC::getWeaponMode>>(v, "getPlayerWeaponMode", 2, ".n");
  add<intPairAction<&INPC::setSkillWeapon>>(v, "setPlayerSkillWeapon", 4, ".nnn");
  add<getPlayerSkillWeapon>(v, "getPlayerSkillWeapon", 3, ".nn");
  add<setPlayerWorld>(v, "setPlayerWorld", -3, ".nss");
  add<getter<&INPC::getWorld>>(v, "getPlayerWorld", 2, ".n");
  add<intSetter<&INPC::setVirtualWorld>>(v, "setPlayerVirtualWorld", 3, ".nn");
  add<getter<&INPC::getVirtualWorld>>(v, "getPlayerVirtualWorld", 2, ".n");
  add<intPairAction<&INPC::setTalent>>(v, "setPlayerTalent", 4, ".nnn");
  add<getPlayerTalent>(v, "getPlayerTalent", 3, ".nn");
  add<getPlayerOverlays>(v, "getPlayerOverlays", 2, ".n");
  add<applyPlayerOverlay>(v, "applyPlayerOverlay", 3, ".ns");
  add<removePlayerOverlay>(v, "removePlayerOverlay", 3, ".ns");
  add<playAni>(v, "playAni", 3, ".ns");
  add<stopAni>(v, "stopAni", -2, ".ns");
  add<fadeOutAni>(v, "fadeOutAni", -2, ".ns");
  add<stringSetter<&INPC::playFaceAni>>(v, "playFaceAni", 3, ".ns");
  add<stopFaceAni>(v, "stopFaceAni", -2, ".ns");
  add<getPlayerFaceAnis>(v, "getPlayerFaceAnis", 2, ".n");
  add<getPlayerAni>(v, "getPlayerAni", 2, ".n");
  add<getPlayerArmor>(v, "getPlayerArmor", 2, ".n");
  add<getPlayerMeleeWeapon>(v, "getPlayerMeleeWeapon", 2, ".n");
  add<getPlayerRangedWeapon>(v, "getPlayerRangedWeapon", 2, ".n");
  add<getPlayerHelmet>(v, "getPlayerHelmet", 2, ".n");
  add<getPlayerShield>(v, "getPlayerShield", 2, ".n");
  add<getPlayerAmulet>(v, "getPlayerAmulet", 2, ".n");
  add<getPlayerRing>(v, "getPlayerRing", 3, ".nn");
  add<getPlayerBelt>(v, "getPlayerBelt", 2, ".n");
  add<getPlayerSpell>(v, "getPlayerSpell", 3, ".nn");
  add<equipItem>(v, "equipItem", -3, ".nsn");
  add<unequipItem>(v, "unequipItem", 3, ".ns");
  add<useItem>(v, "useItem", 3, ".ns");
  add<useItemToState>(v, "useItemToState", 4, ".nsn");
  add<giveItem>(v, "giveItem", 4, ".nsn");
  add<removeItem>(v, "removeItem", 4, ".nsn");
  add<boolSetter<&INPC::setInvisible>>(v, "setPlayerInvisible", 3, ".nb");
  add<boolGetter<&INPC::isInvisible, false>>(v, "getPlayerInvisible", 2, ".n");
  add<playerGetter<&jvx::IPlayer::getCameraPosition>>(v, "getPlayerCameraPosition", 2, ".n");
  add<getPlayerContext>(v, "getPlayerContext", 3, ".nn");
  add<setPlayerContext>(v, "setPlayerContext", 4, ".nnn");
  add<getter<&INPC::getWaterLevel>>(v, "getPlayerWaterLevel", 2, ".n");
  add<intSetter<&INPC::drawWeapon>>(v, "drawWeapon", 3, ".nn");
  add<action<&INPC::removeWeapon>>(v, "removeWeapon", 2, ".n");
  add<intPairAction<&INPC::readySpell>>(v, "readySpell", 4, ".nnn");
  add<action<&INPC::unreadySpell>>(v, "unreadySpell", 2, ".n");
  add<hitPlayer>(v, "hitPlayer", 3, ".nn");
}
