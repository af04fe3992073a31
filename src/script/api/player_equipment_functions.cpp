// Equipment slots, item commands and hits.
#include "network/network.h"
#include "network/packets/character_packets.h"
#include "network/packets/packet_table.h"
#include "script/api/player_function_support.h"
#include "script/api/player_natives.h"
#include "world/character_manager.h"
#include "world/daedalus_registry.h"
#include "world/world_services.h"

namespace playerapi {

namespace {

// Equipment slots as the facade numbers them.
enum Slot : int64_t { kArmor, kMelee, kRanged, kShield, kHelmet, kAmulet, kLeftRing, kRightRing, kBelt, kFirstSpell };

// The instance name of the item in the slot; null for an empty slot.
SQInteger pushEquipped(HSQUIRRELVM v, const Character& c, int64_t slot) {
  if (!c || slot < INT32_MIN || slot > INT32_MAX) return pushNull(v);
  const jvx::DaedalusItem* item = c->getEquippedItem(static_cast<int>(slot));
  if (!item) return pushNull(v);
  pushString(v, item->name);
  return 1;
}

template <Slot kSlot>
SQInteger slotGetter(HSQUIRRELVM v) {
  return pushEquipped(v, characterArg(v), kSlot);
}

// The item the instance-name argument names; null when the data has none.
const jvx::DaedalusItem* itemArg(HSQUIRRELVM v, SQInteger idx) { return DaedalusRegistry::findItem(stringArg(v, idx)); }

// giveItem / removeItem: players only, and only positive amounts.
template <void (jvx::INPC::*Op)(const jvx::DaedalusItem*, int)>
SQInteger playerItemAmount(HSQUIRRELVM v) {
  const jvx::DaedalusItem* item = itemArg(v, 3);
  const int32_t amount = intArg(v, 4);
  const Player p = playerArg(v);
  if (p && item && amount > 0) (p.facade->*Op)(item, amount);
  return 0;
}

template <void (jvx::INPC::*Op)(const jvx::DaedalusItem*)>
SQInteger itemAction(HSQUIRRELVM v) {
  const jvx::DaedalusItem* item = itemArg(v, 3);
  const Character c = characterArg(v);
  if (c && item) (c.facade->*Op)(item);
  return 0;
}

}  // namespace

SQInteger getPlayerArmor(HSQUIRRELVM v) { return slotGetter<kArmor>(v); }
SQInteger getPlayerMeleeWeapon(HSQUIRRELVM v) { return slotGetter<kMelee>(v); }
SQInteger getPlayerRangedWeapon(HSQUIRRELVM v) { return slotGetter<kRanged>(v); }
SQInteger getPlayerShield(HSQUIRRELVM v) { return slotGetter<kShield>(v); }
SQInteger getPlayerHelmet(HSQUIRRELVM v) { return slotGetter<kHelmet>(v); }
SQInteger getPlayerAmulet(HSQUIRRELVM v) { return slotGetter<kAmulet>(v); }
SQInteger getPlayerBelt(HSQUIRRELVM v) { return slotGetter<kBelt>(v); }

SQInteger getPlayerRing(HSQUIRRELVM v) {
  const int32_t hand = intArg(v, 3);
  if (hand != RemotePlayer::HAND_LEFT && hand != RemotePlayer::HAND_RIGHT) return pushNull(v);
  return pushEquipped(v, characterArg(v), hand == RemotePlayer::HAND_LEFT ? kLeftRing : kRightRing);
}

SQInteger getPlayerSpell(HSQUIRRELVM v) {
  const int64_t slot = kFirstSpell + static_cast<int64_t>(intArg(v, 3));
  return pushEquipped(v, characterArg(v), slot);
}

SQInteger equipItem(HSQUIRRELVM v) {
  if (tooManyArgs(v, 4)) return SQ_ERROR;
  const jvx::DaedalusItem* item = itemArg(v, 3);
  const uint8_t hand = static_cast<uint8_t>(sq_gettop(v) >= 4 ? intArg(v, 4) : -1);
  const Character c = characterArg(v);
  if (c && item) c->equipItem(item, hand);
  return 0;
}

SQInteger unequipItem(HSQUIRRELVM v) { return itemAction<&jvx::INPC::unequipItem>(v); }
SQInteger useItem(HSQUIRRELVM v) { return itemAction<&jvx::INPC::useItem>(v); }

SQInteger useItemToState(HSQUIRRELVM v) {
  const jvx::DaedalusItem* item = itemArg(v, 3);
  const int32_t state = intArg(v, 4);
  const Character c = characterArg(v);
  if (c && item) c->useItemToState(item, state);
  return 0;
}

SQInteger giveItem(HSQUIRRELVM v) { return playerItemAmount<&jvx::INPC::giveItem>(v); }
SQInteger removeItem(HSQUIRRELVM v) { return playerItemAmount<&jvx::INPC::removeItem>(v); }

// Tells a player's client that the one character hit the other; the
// server's records stay as they are.
SQInteger hitPlayer(HSQUIRRELVM v) {
  const int32_t firstId = intArg(v, 2);
  const int32_t secondId = intArg(v, 3);
  const auto first = CharacterManager::instance().get(firstId);
  const auto second = CharacterManager::instance().get(secondId);
  if (!first || !second || (first->kind() != CharacterKind::kPlayer && second->kind() != CharacterKind::kPlayer)) {
    sq_pushbool(v, SQFalse);
    return 1;
  }
  PacketPlayerHit packet;
  packet.attackerId = secondId;
  packet.targetId = firstId;
  const NPC& to = first->kind() == CharacterKind::kPlayer ? *first : *second;
  if (Network* network = worldServices().network) {
    packets::sendPacket(packet, [&](NetStream& s, auto priority, auto reliability, uint8_t channel) {
      return network->send(s, priority, reliability, channel, to.getSystemAddress());
    });
  }
  sq_pushbool(v, SQTrue);
  return 1;
}

}  // namespace playerapi
