// The `ItemGround` class: read-only views of a ground item's fields, its
// physics flag, position and rotation. Setters of an item that is no longer in
// the container change only the item itself (the container ignores it).
#include "script/api/item_ground_class.h"

#include <string>

#include "foundation/vector.h"
#include "script/api_registrations.h"
#include "script/binding_class.h"
#include "script/native_support.h"
#include "world/daedalus_records.h"
#include "world/ground_items.h"

void pushItemGround(HSQUIRRELVM v, const std::shared_ptr<CItemGround>& item) {
  if (!item) {
    sq_pushnull(v);
    return;
  }
  sqbind::pushPointer(v, new SqItemGround{item}, true);
}

void registerItemGroundClass(HSQUIRRELVM v) {
  using G = const SqItemGround&;
  sqbind::Class<SqItemGround, sqbind::NoConstructor> cls(v, "ItemGround");
  cls.prop("id", [](G g) { return g.item->id(); })
      .prop("instance", [](G g) { return g.item->instance() ? g.item->instance()->name : std::string(); })
      .prop("amount", [](G g) { return g.item->amount(); })
      .prop("physicsEnabled", [](G g) { return g.item->physicsEnabled(); },
            [](SqItemGround& g, bool on) { g.item->setPhysicsEnabled(on); })
      .func("getPosition", [](G g) { return g.item->position(); })
      .func("setPosition",
            [](HSQUIRRELVM v, SqItemGround& g, float x, float y, float z) {
              if (natives::finiteArgs(v, {x, y, z})) g.item->setPosition(x, y, z);
            })
      .func("getRotation", [](G g) { return g.item->rotation(); })
      .func("setRotation",
            [](HSQUIRRELVM v, SqItemGround& g, float x, float y, float z) {
              if (natives::finiteArgs(v, {x, y, z})) g.item->setRotation(x, y, z);
            })
      .prop("world", [](G g) { return g.item->world(); })
      .prop("virtualWorld", [](G g) { return g.item->virtualWorld(); })
      .placeInRoot("ItemGround");
}
