#pragma once
// What the player functions share: the character (or player) an id names
// with its facade, and the natives made of one facade operation.
#include <squirrel.h>

#include <cstdint>
#include <memory>
#include <string>

#include "script/binding.h"
#include "script/native_support.h"
#include "script/values/value_classes.h"
#include "sdk/player_interface.h"
#include "world/remote_player.h"

namespace playerapi {

using natives::boolArg;
using natives::floatArg;
using natives::intArg;
using natives::pushNull;
using natives::pushString;
using natives::stringArg;
using natives::tooManyArgs;

// A character's facade and the reference that keeps the character alive
// while the call runs: a facade operation may raise an event whose handler
// removes it. Empty when the id names no character.
template <class Record, class Facade>
struct Found {
  std::shared_ptr<Record> record;
  Facade* facade = nullptr;
  explicit operator bool() const { return facade != nullptr; }
  Facade* operator->() const { return facade; }
};
using Character = Found<NPC, jvx::INPC>;
using Player = Found<RemotePlayer, jvx::IPlayer>;

Character findCharacter(int32_t id);
// Players only: an NPC id gives nothing.
Player findPlayer(int32_t id);
// The character named by the id argument (stack index 2).
inline Character characterArg(HSQUIRRELVM v) { return findCharacter(intArg(v, 2)); }
inline Player playerArg(HSQUIRRELVM v) { return findPlayer(intArg(v, 2)); }

// ---- natives of one facade operation -------------------------------------------

// Script values of the facade's results.
inline void push(HSQUIRRELVM v, int value) { sq_pushinteger(v, value); }
inline void push(HSQUIRRELVM v, float value) { sq_pushfloat(v, value); }
inline void push(HSQUIRRELVM v, const std::string& value) { pushString(v, value); }
inline void push(HSQUIRRELVM v, const zCOLOR& value) { pushColor(v, value); }
inline void push(HSQUIRRELVM v, const zVEC3& value) { pushVec3(v, value); }

// getX(id): the facade's value, or null for an id that names no character.
template <auto Get>
SQInteger getter(HSQUIRRELVM v) {
  const Character c = characterArg(v);
  if (!c) return pushNull(v);
  push(v, (c.facade->*Get)());
  return 1;
}

// The same for an operation of players only: an NPC id gives null.
template <auto Get>
SQInteger playerGetter(HSQUIRRELVM v) {
  const Player p = playerArg(v);
  if (!p) return pushNull(v);
  push(v, (p.facade->*Get)());
  return 1;
}

// isX(id): the flag; for a missing character null or, with missingIsFalse, false.
template <bool (jvx::INPC::*Get)() const, bool missingIsFalse>
SQInteger boolGetter(HSQUIRRELVM v) {
  const Character c = characterArg(v);
  if (!c) {
    if (!missingIsFalse) return pushNull(v);
    sq_pushbool(v, SQFalse);
    return 1;
  }
  sq_pushbool(v, (c.facade->*Get)() ? SQTrue : SQFalse);
  return 1;
}

// setX(id, value); with notNegative a negative value becomes 0 first.
template <void (jvx::INPC::*Set)(int), bool notNegative = false>
SQInteger intSetter(HSQUIRRELVM v) {
  int32_t value = intArg(v, 3);
  if (notNegative && value < 0) value = 0;
  if (const Character c = characterArg(v)) (c.facade->*Set)(value);
  return 0;
}

template <void (jvx::INPC::*Set)(bool)>
SQInteger boolSetter(HSQUIRRELVM v) {
  const bool value = boolArg(v, 3);
  if (const Character c = characterArg(v)) (c.facade->*Set)(value);
  return 0;
}

template <void (jvx::INPC::*Set)(float)>
SQInteger floatSetter(HSQUIRRELVM v) {
  const float value = floatArg(v, 3);
  if (!natives::finiteArgs(v, {value})) return sqbind::raiseError(v);
  if (const Character c = characterArg(v)) (c.facade->*Set)(value);
  return 0;
}

template <void (jvx::INPC::*Set)(const std::string&)>
SQInteger stringSetter(HSQUIRRELVM v) {
  const std::string value = stringArg(v, 3);
  if (const Character c = characterArg(v)) (c.facade->*Set)(value);
  return 0;
}

// op(id): an operation without arguments or result.
template <void (jvx::INPC::*Op)()>
SQInteger action(HSQUIRRELVM v) {
  if (const Character c = characterArg(v)) (c.facade->*Op)();
  return 0;
}

// op(id, a, b): an operation of two integers.
template <void (jvx::INPC::*Op)(int, int)>
SQInteger intPairAction(HSQUIRRELVM v) {
  const int32_t a = intArg(v, 3);
  const int32_t b = intArg(v, 4);
  if (const Character c = characterArg(v)) (c.facade->*Op)(a, b);
  return 0;
}

}  // namespace playerapi
