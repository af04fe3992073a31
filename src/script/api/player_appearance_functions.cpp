// Name, looks, world, position and orientation of a character.
#include <cmath>

#include "script/api/player_function_support.h"
#include "script/api/player_natives.h"
#include "script/binding.h"
#include "script/values/value_classes.h"

namespace playerapi {

namespace {

using natives::setFloatSlot;
using natives::setIntSlot;
using natives::setStringSlot;

zVEC3 vectorArgs(HSQUIRRELVM v, SQInteger first) {
  return zVEC3{floatArg(v, first), floatArg(v, first + 1), floatArg(v, first + 2)};
}

uint16_t shortArg(HSQUIRRELVM v, SQInteger idx) { return static_cast<uint16_t>(intArg(v, idx)); }

// setX(id, x, y, z)
template <void (jvx::INPC::*Set)(const zVEC3&)>
SQInteger vectorSetter(HSQUIRRELVM v) {
  const zVEC3 value = vectorArgs(v, 3);
  if (!natives::finiteArgs(v, {value.x, value.y, value.z})) return sqbind::raiseError(v);
  if (const Character c = characterArg(v)) (c.facade->*Set)(value);
  return 0;
}

}  // namespace

SQInteger setPlayerName(HSQUIRRELVM v) {
  const std::string name = stringArg(v, 3);
  const Character c = characterArg(v);
  sq_pushbool(v, c && c->setName(name) ? SQTrue : SQFalse);
  return 1;
}

SQInteger setPlayerColor(HSQUIRRELVM v) {
  const zCOLOR color(static_cast<uint8_t>(intArg(v, 3)), static_cast<uint8_t>(intArg(v, 4)),
                     static_cast<uint8_t>(intArg(v, 5)), 255);
  if (const Character c = characterArg(v)) c->setColor(color);
  return 0;
}

SQInteger getPlayerVisual(HSQUIRRELVM v) {
  const Character c = characterArg(v);
  if (!c) return pushNull(v);
  const CharacterVisual& visual = c->getVisual();
  sq_newtable(v);
  setStringSlot(v, "bodyModel", visual.bodyModel);
  setIntSlot(v, "bodyTxt", visual.bodyTexture);
  setStringSlot(v, "headModel", visual.headModel);
  setIntSlot(v, "headTxt", visual.headTexture);
  setIntSlot(v, "teethTxt", visual.teethTexture);
  setIntSlot(v, "skinColor", visual.skinColor);
  return 1;
}

SQInteger setPlayerVisual(HSQUIRRELVM v) {
  if (tooManyArgs(v, 8)) return SQ_ERROR;
  const SQInteger top = sq_gettop(v);
  CharacterVisual visual;
  visual.bodyModel = stringArg(v, 3);
  visual.bodyTexture = shortArg(v, 4);
  visual.headModel = stringArg(v, 5);
  visual.headTexture = shortArg(v, 6);
  visual.teethTexture = top >= 7 ? shortArg(v, 7) : 0;
  visual.skinColor = top >= 8 ? shortArg(v, 8) : 0;
  if (const Character c = characterArg(v)) c->setVisual(visual);
  return 0;
}

SQInteger getPlayerScale(HSQUIRRELVM v) {
  const Character c = characterArg(v);
  if (!c) return pushNull(v);
  const zVEC3 scale = c->getScale();
  sq_newtable(v);
  setFloatSlot(v, "x", scale.x);
  setFloatSlot(v, "y", scale.y);
  setFloatSlot(v, "z", scale.z);
  return 1;
}

SQInteger setPlayerScale(HSQUIRRELVM v) { return vectorSetter<&jvx::INPC::setScale>(v); }

SQInteger setPlayerWorld(HSQUIRRELVM v) {
  if (tooManyArgs(v, 4)) return SQ_ERROR;
  const std::string world = stringArg(v, 3);
  const std::string startPoint = sq_gettop(v) >= 4 ? stringArg(v, 4) : std::string();
  if (const Character c = characterArg(v)) c->setWorld(world, startPoint);
  return 0;
}

SQInteger setPlayerPosition(HSQUIRRELVM v) { return vectorSetter<&jvx::INPC::setPosition>(v); }

SQInteger setPlayerAngle(HSQUIRRELVM v) {
  if (tooManyArgs(v, 4)) return SQ_ERROR;
  const float angle = floatArg(v, 3);
  if (!natives::finiteArgs(v, {angle})) return sqbind::raiseError(v);
  const bool rotation = sq_gettop(v) >= 4 ? boolArg(v, 4) : true;
  if (const Character c = characterArg(v)) c->setAngle(angle, rotation);
  return 0;
}

// From the stored angle, without asking the facade.
SQInteger getPlayerAtVector(HSQUIRRELVM v) {
  const Character c = characterArg(v);
  if (!c) return pushNull(v);
  const float radians = c.record->angle * 0.017453292f;
  pushVec3(v, zVEC3{std::sin(radians), 0.0f, std::cos(radians)});
  return 1;
}

}  // namespace playerapi
