#include "script/api_registrations.h"
#include "script/binding_class.h"
#include "world/damage_description.h"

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
  cls.var("node", &DamageDescription::node);
  cls.placeInRoot("DamageDescription");
}
