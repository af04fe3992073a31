#include <string>

#include "script/api_registrations.h"
#include "script/binding_class.h"
#include "script/native_support.h"
#include "world/damage_description.h"

namespace {

// node = value: any value, stored as its text; a value whose text conversion
// fails raises that failure and leaves node as it was.
SQInteger setNode(HSQUIRRELVM v) {
  DamageDescription* d = sqbind::getInstance<DamageDescription>(v, 1, false);
  if (!d) return sqbind::raiseError(v);
  std::string text;
  if (!natives::textOf(v, 2, &text)) return SQ_ERROR;
  d->node = std::move(text);
  return 0;
}

}  // namespace

// Scripts may construct and clone descriptions; numbers written to a member
// keep the member's low bits, a float being truncated toward zero first.
void registerDamageDescriptionClass(HSQUIRRELVM v) {
  sqbind::Class<DamageDescription, sqbind::DefaultAllocator, sqbind::GameRules> cls(v, "DamageDescription");
  cls.var("flags", &DamageDescription::flags);
  cls.var("damage", &DamageDescription::damage);
  cls.prop("item_instance", &DamageDescription::item_instance);
  cls.var("distance", &DamageDescription::distance);
  cls.var("spell_id", &DamageDescription::spell_id);
  cls.var("spell_level", &DamageDescription::spell_level);
  cls.prop("node", &DamageDescription::node);
  sq_newclosure(v, &sqbind::guarded<&setNode>, 0);
  sq_setnativeclosurename(v, -1, "node");
  sqbind::addSlot(v, cls.record().setTable, "node");
  cls.placeInRoot("DamageDescription");
}
