// Name, looks, world, position and orientation of a character.
#include <cmath>

#include "script/api/player_function_support.h"
#include "script/api/player_natives.h"
#include "script/values/value_classes.h"

namespace playerapi {

namespace {

void setSlot(HSQUIRRELVM v, const char* key) { sq_pushstring(v, key, -1); }

void newIntegerSlot(HSQUIRRELVM v, const char* key, SQInteger value) {
  setSlot(v, key);
  sq_pushinteger(v, value);
  sq_newslot(v, -3, SQFalse);
}

void newFloatSlot(HSQUIRRELVM v, const char* key, float value) {
  setSlot(v, key);
  sq_pushfloat(v, value);
  sq_newslot(v, -3, SQFalse);
}

void newStringSlot(HSQUIRRELVM v, const char* key, const std::string& value) {
  setSlot(v, key);
  pushString(v, value);
  sq_newslot(v, -3, SQFalse);
}

zVEC3 vectorArgs(HSQUIRRELVM v, SQInteger first) {
  return zVEC3{floatArg(v, first), floatArg(v, first + 1), floatArg(v, first + 2)};
}

uint16_t shortArg(HSQUIRRELVM v, SQInteger idx) { return static_cast<uint16_t>(intArg(v, idx)); }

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
  newStringSlot(v, "bodyModel", visual.bodyModel);
  newIntegerSlot(v, "bodyTxt", visual.bodyTexture);
  newStringSlot(v, "headModel", visual.headModel);
  newIntegerSlot(v, "headTxt", visual.headTexture);
  newIntegerSlot(v, "teethTxt", visual.teethTexture);
  newIntegerSlot(v, "skinColor", visual.skinColor);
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
  newFloatSlot(v, "x", scale.x);
  newFloatSlot(v, "y", scale.y);
  newFloatSlot(v, "z", scale.z);
  return 1;
}

SQInteger setPlayerScale(HSQUIRRELVM v) {
  const zVEC3 scale = vectorArgs(v, 3);
  if (const Character c = characterArg(v)) c->setScale(scale);
  return 0;
}

SQInteger setPlayerWorld(HSQUIRRELVM v) {
  if (tooManyArgs(v, 4)) return SQ_ERROR;
  const std::string world = stringArg(v, 3);
  const std::string startPoint = sq_gettop(v) >= 4 ? stringArg(v, 4) : std::string();
  if (const Character c = characterArg(v)) c->setWorld(world, startPoint);
  return 0;
}

SQInteger setPlayerPosition(HSQUIRRELVM v) {
  const zVEC3 position = vectorArgs(v, 3);
  if (const Character c = characterArg(v)) c->setPosition(position);
  return 0;
}

SQInteger setPlayerAngle(HSQUIRRELVM v) {
  if (tooManyArgs(v, 4)) return SQ_ERROR;
  const float angle = floatArg(v, 3);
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
