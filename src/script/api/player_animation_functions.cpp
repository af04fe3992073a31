// Animations, face animations and animation overlays of a character.
#include "script/api/player_function_support.h"
#include "script/api/player_natives.h"
#include "script/api/script_world.h"
#include "world/daedalus_registry.h"
#include "world/faceani_registry.h"
#include "world/mds_registry.h"
#include "world/world_services.h"

namespace playerapi {

namespace {

// The animation model of the character's instance, or null when the data
// has no such instance.
const jvx::DaedalusNPC* instanceRecord(const Character& c) { return DaedalusRegistry::findNpc(c->getInstance()); }

// The animation's id in the character's model; -1 when either is unknown.
int32_t aniIdOf(const Character& c, const std::string& name) {
  const jvx::DaedalusNPC* record = instanceRecord(c);
  return record ? AniTable::findId(record->mds, name) : -1;
}

// stopAni / fadeOutAni: the name is optional, and -1 is passed on.
template <void (jvx::INPC::*Op)(int)>
SQInteger aniStop(HSQUIRRELVM v) {
  if (tooManyArgs(v, 3)) return SQ_ERROR;
  const std::string name = sq_gettop(v) >= 3 ? stringArg(v, 3) : std::string();
  if (const Character c = characterArg(v)) (c.facade->*Op)(aniIdOf(c, name));
  return 0;
}

void pushRegistryName(HSQUIRRELVM v, const NameRegistry* registry, int32_t id) {
  const char* name = registry ? registry->nameAt(id) : nullptr;
  if (name)
    sq_pushstring(v, name, -1);
  else
    sq_pushnull(v);
}

int32_t overlayIdOf(const std::string& name) {
  const MdsRegistry* registry = scriptWorld().mds;
  return registry ? registry->indexOf(name) : -1;
}

template <bool (jvx::INPC::*Op)(int)>
SQInteger overlayOp(HSQUIRRELVM v) {
  const int32_t overlay = overlayIdOf(stringArg(v, 3));
  const Character c = characterArg(v);
  sq_pushbool(v, c && (c.facade->*Op)(overlay) ? SQTrue : SQFalse);
  return 1;
}

}  // namespace

SQInteger playAni(HSQUIRRELVM v) {
  const std::string name = stringArg(v, 3);
  const Character c = characterArg(v);
  if (!c) return 0;
  const int32_t id = aniIdOf(c, name);
  if (id != -1) c->playAni(id);
  return 0;
}

SQInteger stopAni(HSQUIRRELVM v) { return aniStop<&jvx::INPC::stopAni>(v); }
SQInteger fadeOutAni(HSQUIRRELVM v) { return aniStop<&jvx::INPC::fadeOutAni>(v); }

SQInteger getPlayerAni(HSQUIRRELVM v) {
  const Character c = characterArg(v);
  if (!c) return pushNull(v);
  const jvx::DaedalusNPC* record = instanceRecord(c);
  if (!record) return pushNull(v);
  const std::string name = AniTable::getName(record->mds, c->getAni());
  if (name.empty()) return pushNull(v);
  pushString(v, name);
  return 1;
}

SQInteger stopFaceAni(HSQUIRRELVM v) {
  if (tooManyArgs(v, 3)) return SQ_ERROR;
  const std::string name = sq_gettop(v) >= 3 ? stringArg(v, 3) : std::string();
  if (const Character c = characterArg(v)) c->stopFaceAni(name);
  return 0;
}

// Read from the character's record: the facade has no such operation.
SQInteger getPlayerFaceAnis(HSQUIRRELVM v) {
  sq_newarray(v, 0);
  const Character c = characterArg(v);
  if (!c) return 1;
  for (const auto& [layer, faceAni] : c.record->faceAnis) {
    sq_newtable(v);
    sq_pushstring(v, "aniName", -1);
    pushRegistryName(v, worldServices().faceAnis, faceAni);
    sq_newslot(v, -3, SQFalse);
    natives::setIntSlot(v, "layer", layer);
    sq_arrayappend(v, -2);
  }
  return 1;
}

SQInteger getPlayerOverlays(HSQUIRRELVM v) {
  const Character c = characterArg(v);
  if (!c) return pushNull(v);
  sq_newarray(v, 0);
  for (uint8_t overlay : c->getOverlays()) {
    pushRegistryName(v, scriptWorld().mds, overlay);
    sq_arrayappend(v, -2);
  }
  return 1;
}

SQInteger applyPlayerOverlay(HSQUIRRELVM v) { return overlayOp<&jvx::INPC::applyOverlay>(v); }
SQInteger removePlayerOverlay(HSQUIRRELVM v) { return overlayOp<&jvx::INPC::removeOverlay>(v); }

}  // namespace playerapi
