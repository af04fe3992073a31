// The `ItemsGround` table: find, create and destroy the server's ground items.
#include <string>

#include "foundation/vector.h"
#include "script/api/item_ground_class.h"
#include "script/api_registrations.h"
#include "script/binding.h"
#include "script/native_support.h"
#include "script/registration.h"
#include "script/script_args.h"
#include "script/script_host.h"
#include "world/daedalus_registry.h"
#include "world/ground_items.h"
#include "world/world_services.h"

namespace {

SQInteger getById(HSQUIRRELVM v) {
  GroundItemContainer* items = worldServices().groundItems;
  pushItemGround(v, items ? items->find(natives::intArg(v, 2)) : nullptr);
  return 1;
}

// table[key] read as a position: a table or an instance with x, y and z (read
// through _get, so Vec3 works); a missing or non-numeric part stays 0.
zVEC3 vectorField(HSQUIRRELVM v, const char* key) {
  zVEC3 out(0, 0, 0);
  ScriptValue value;
  if (SQ_FAILED(getTableObject(v, 2, key, &value, false))) return out;
  sq_pushobject(v, value.object());
  getTableFloat(v, -1, "x", &out.x, false);
  getTableFloat(v, -1, "y", &out.y, false);
  getTableFloat(v, -1, "z", &out.z, false);
  sq_poptop(v);
  return out;
}

std::string configuredWorld() {
  ScriptHost* host = ScriptHost::instance();
  return host && host->hooks.world ? host->hooks.world() : std::string();
}

SQInteger create(HSQUIRRELVM v) {
  std::string name;
  if (SQ_FAILED(getTableString(v, 2, "instance", &name, true))) return SQ_ERROR;
  SQInteger amount = 1;
  getTableInteger(v, 2, "amount", &amount, false);
  SQBool physics = SQFalse;
  getTableBool(v, 2, "physicsEnabled", &physics, false);
  const zVEC3 position = vectorField(v, "position");
  const zVEC3 rotation = vectorField(v, "rotation");
  if (!natives::finiteArgs(v, {position.x, position.y, position.z, rotation.x, rotation.y, rotation.z}))
    return sqbind::raiseError(v);
  std::string world;
  if (SQ_FAILED(getTableString(v, 2, "world", &world, false))) world = configuredWorld();
  SQInteger virtualWorld = 0;
  getTableInteger(v, 2, "virtualWorld", &virtualWorld, false);

  const jvx::DaedalusItem* instance = DaedalusRegistry::findItem(name);
  GroundItemContainer* items = worldServices().groundItems;
  int32_t id = -1;
  if (instance && items)
    id = createGroundItem(*items, instance, static_cast<int32_t>(amount), physics != SQFalse, position, rotation,
                          world, static_cast<int32_t>(virtualWorld));
  sq_pushinteger(v, id);
  return 1;
}

SQInteger destroy(HSQUIRRELVM v) {
  if (GroundItemContainer* items = worldServices().groundItems) destroyGroundItem(*items, natives::intArg(v, 2));
  return 0;
}

}  // namespace

void registerItemsGroundTable(HSQUIRRELVM v) {
  sq_pushroottable(v);
  sq_pushstring(v, "ItemsGround", -1);
  sq_newtable(v);
  registerTableFunction(v, "getById", &sqbind::guarded<&getById>, 2, "tn");
  registerTableFunction(v, "create", &sqbind::guarded<&create>, 2, "tt");
  registerTableFunction(v, "destroy", &sqbind::guarded<&destroy>, 2, "tn");
  sq_newslot(v, -3, SQFalse);
  sq_poptop(v);
}
