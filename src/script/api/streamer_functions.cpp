// Who is near a point, and who currently sees a character.
#include <string>
#include <vector>

#include "foundation/vector.h"
#include "script/api/script_world.h"
#include "script/api_registrations.h"
#include "script/binding.h"
#include "script/registration.h"
#include "script/values/value_support.h"
#include "world/character_manager.h"
#include "world/streamer.h"

namespace {

using Rules = sqbind::GameRules;

template <class Ids>
void pushIdArray(HSQUIRRELVM v, const Ids& ids) {
  sq_newarray(v, 0);
  for (const auto& id : ids) {
    sq_pushinteger(v, id);
    sq_arrayappend(v, -2);
  }
}

// findNearbyPlayers(position, radius, world[, virtualWorld])
SQInteger findNearbyPlayers(HSQUIRRELVM v) {
  if (sq_gettop(v) > 5) return sq_throwerror(v, sqbind::kWrongParameterCount);
  const zVEC3* position = values::instanceOperand<zVEC3>(v, 2);
  if (!position) return values::raiseTypeError(v, "Vec3", 2);
  StreamerQuery query;
  query.position = *position;
  query.radius = sqbind::getInt32Arg<Rules>(v, 3);
  // Compared ignoring case: a world set in lower case is found by its own name.
  query.world = sqbind::getStringArg(v, 4);
  query.virtualWorld = sq_gettop(v) == 5 ? sqbind::getInt32Arg<Rules>(v, 5) : 0;
  std::vector<int32_t> ids;
  if (const Streamer* streamer = scriptWorld().streamer)
    for (const NPC* c : streamer->findNearbyPlayers(query)) ids.push_back(c->id);
  pushIdArray(v, ids);
  return 1;
}

// getStreamedPlayersByPlayer(id) and getSpawnedPlayersForPlayer(id): the
// players that have the character streamed in.
SQInteger playersSeeing(HSQUIRRELVM v) {
  const std::shared_ptr<NPC> character = CharacterManager::instance().get(sqbind::getInt32Arg<Rules>(v, 2));
  if (!character) {
    sq_newarray(v, 0);
    return 1;
  }
  pushIdArray(v, character->getVisibleTo());
  return 1;
}

}  // namespace

void registerStreamerFunctions(HSQUIRRELVM v) {
  registerFunction(v, "findNearbyPlayers", &sqbind::guarded<&findNearbyPlayers>, -4, "..nsn");
  registerFunction(v, "getStreamedPlayersByPlayer", &sqbind::guarded<&playersSeeing>, 2, ".n");
  registerFunction(v, "getSpawnedPlayersForPlayer", &sqbind::guarded<&playersSeeing>, 2, ".n");
}
