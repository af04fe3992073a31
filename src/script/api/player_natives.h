#pragma once
// The player functions that are more than one facade operation; registered
// with the others by registerPlayerFunctions.
#include <squirrel.h>

namespace playerapi {

// Attributes.
SQInteger getPlayerMagicLevel(HSQUIRRELVM v);
SQInteger setPlayerMagicLevel(HSQUIRRELVM v);
SQInteger getPlayerSkillWeapon(HSQUIRRELVM v);
SQInteger getPlayerTalent(HSQUIRRELVM v);
SQInteger getPlayerFocus(HSQUIRRELVM v);
SQInteger getPlayerContext(HSQUIRRELVM v);
SQInteger setPlayerContext(HSQUIRRELVM v);

// Name, looks, world and place.
SQInteger setPlayerName(HSQUIRRELVM v);
SQInteger setPlayerColor(HSQUIRRELVM v);
SQInteger getPlayerVisual(HSQUIRRELVM v);
SQInteger setPlayerVisual(HSQUIRRELVM v);
SQInteger getPlayerScale(HSQUIRRELVM v);
SQInteger setPlayerScale(HSQUIRRELVM v);
SQInteger setPlayerWorld(HSQUIRRELVM v);
SQInteger setPlayerPosition(HSQUIRRELVM v);
SQInteger setPlayerAngle(HSQUIRRELVM v);
SQInteger getPlayerAtVector(HSQUIRRELVM v);

// Equipment, items and hits.
SQInteger getPlayerArmor(HSQUIRRELVM v);
SQInteger getPlayerMeleeWeapon(HSQUIRRELVM v);
SQInteger getPlayerRangedWeapon(HSQUIRRELVM v);
SQInteger getPlayerShield(HSQUIRRELVM v);
SQInteger getPlayerHelmet(HSQUIRRELVM v);
SQInteger getPlayerAmulet(HSQUIRRELVM v);
SQInteger getPlayerRing(HSQUIRRELVM v);
SQInteger getPlayerBelt(HSQUIRRELVM v);
SQInteger getPlayerSpell(HSQUIRRELVM v);
SQInteger equipItem(HSQUIRRELVM v);
SQInteger unequipItem(HSQUIRRELVM v);
SQInteger useItem(HSQUIRRELVM v);
SQInteger useItemToState(HSQUIRRELVM v);
SQInteger giveItem(HSQUIRRELVM v);
SQInteger removeItem(HSQUIRRELVM v);
SQInteger hitPlayer(HSQUIRRELVM v);

// Animations and overlays.
SQInteger playAni(HSQUIRRELVM v);
SQInteger stopAni(HSQUIRRELVM v);
SQInteger fadeOutAni(HSQUIRRELVM v);
SQInteger getPlayerAni(HSQUIRRELVM v);
SQInteger stopFaceAni(HSQUIRRELVM v);
SQInteger getPlayerFaceAnis(HSQUIRRELVM v);
SQInteger getPlayerOverlays(HSQUIRRELVM v);
SQInteger applyPlayerOverlay(HSQUIRRELVM v);
SQInteger removePlayerOverlay(HSQUIRRELVM v);

// Connection and bans.
SQInteger isPlayerConnected(HSQUIRRELVM v);
SQInteger getPlayerIP(HSQUIRRELVM v);
SQInteger getPlayerMacAddr(HSQUIRRELVM v);
SQInteger getPlayerSerial(HSQUIRRELVM v);
SQInteger getPlayerUID(HSQUIRRELVM v);
SQInteger kick(HSQUIRRELVM v);
SQInteger ban(HSQUIRRELVM v);
SQInteger addBan(HSQUIRRELVM v);
SQInteger removeBan(HSQUIRRELVM v);
SQInteger getBans(HSQUIRRELVM v);

}  // namespace playerapi
