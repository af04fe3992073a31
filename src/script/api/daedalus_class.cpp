// The `Daedalus` object: the game's item and character instances looked up by
// name or symbol index, copied into fresh script values.
#include <array>
#include <string>

#include "script/api_registrations.h"
#include "script/binding_class.h"
#include "script/native_support.h"
#include "world/daedalus_registry.h"

namespace {

// The class's identity only: scripts never get an instance.
struct SqDaedalus {};

using natives::setIntSlot;
using natives::setStringSlot;

template <class T, size_t N>
void setArray(HSQUIRRELVM v, const char* key, const std::array<T, N>& values) {
  sq_pushstring(v, key, -1);
  sq_newarray(v, static_cast<SQInteger>(N));
  for (size_t i = 0; i < N; ++i) {
    sq_pushinteger(v, static_cast<SQInteger>(i));
    sq_pushinteger(v, static_cast<SQInteger>(values[i]));
    sq_set(v, -3);
  }
  sq_newslot(v, -3, SQFalse);
}

void pushNpcFields(HSQUIRRELVM v, const jvx::DaedalusNPC& npc) {
  setIntSlot(v, "max_health", npc.max_health);
  setIntSlot(v, "max_mana", npc.max_mana);
  setIntSlot(v, "strength", npc.strength);
  setIntSlot(v, "dexterity", npc.dexterity);
  setIntSlot(v, "magic_level", npc.magic_level);
  setStringSlot(v, "mds", npc.mds);
  sq_pushstring(v, "visual", -1);
  sq_newtable(v);
  setStringSlot(v, "body_model", npc.body_model);
  setStringSlot(v, "head_model", npc.head_model);
  setIntSlot(v, "body_tex", npc.body_tex);
  setIntSlot(v, "head_tex", npc.head_tex);
  sq_newslot(v, -3, SQFalse);
  setArray(v, "skill_weapon", npc.skill_weapon);
}

void pushItemFields(HSQUIRRELVM v, const jvx::DaedalusItem& item) {
  setIntSlot(v, "mainflag", item.mainflag);
  setIntSlot(v, "flags", item.flags);
  setStringSlot(v, "visual", item.visual);
  setIntSlot(v, "wear", item.wear);
  setIntSlot(v, "range", item.range);
  setIntSlot(v, "damage_total", item.damage_total);
  setIntSlot(v, "damage_types", item.damage_types);
  setIntSlot(v, "value", item.value);
  setIntSlot(v, "spell", item.spell);
  setIntSlot(v, "mag_circle", item.mag_circle);
  setStringSlot(v, "scemename", item.scemename);
  setArray(v, "protection", item.protection);
  setArray(v, "cond_atr", item.cond_atr);
  setArray(v, "cond_value", item.cond_value);
}

// A new table with the record's index and name; null (false) without a record.
bool pushSymbol(HSQUIRRELVM v, const jvx::DaedalusSymbol* record) {
  if (!record) {
    sq_pushnull(v);
    return false;
  }
  sq_newtable(v);
  setIntSlot(v, "index", record->index);
  setStringSlot(v, "name", record->name);
  return true;
}

std::string nameArg(HSQUIRRELVM v) { return sqbind::getStringArg(v, 2); }

SQInteger index(HSQUIRRELVM v) {
  const jvx::DaedalusSymbol* record = DaedalusRegistry::find(nameArg(v));
  sq_pushinteger(v, record ? record->index : -1);
  return 1;
}

SQInteger symbol(HSQUIRRELVM v) {
  const jvx::DaedalusSymbol* record = nullptr;
  switch (sq_gettype(v, 2)) {
    case OT_INTEGER: record = DaedalusRegistry::findByIndex(sqbind::getInt32Arg<sqbind::GameRules>(v, 2)); break;
    case OT_STRING: record = DaedalusRegistry::find(nameArg(v)); break;
    default: return sq_throwerror(v, sqbind::typeErrorText("integer|string", v, 2).c_str());
  }
  pushSymbol(v, record);
  return 1;
}

SQInteger instance(HSQUIRRELVM v) {
  const jvx::DaedalusSymbol* record = DaedalusRegistry::find(nameArg(v));
  if (!pushSymbol(v, record)) return 1;
  if (const auto* npc = dynamic_cast<const jvx::DaedalusNPC*>(record))
    pushNpcFields(v, *npc);
  else if (const auto* item = dynamic_cast<const jvx::DaedalusItem*>(record))
    pushItemFields(v, *item);
  return 1;
}

}  // namespace

void registerDaedalusClass(HSQUIRRELVM v) {
  sqbind::Class<SqDaedalus, sqbind::NoConstructor> cls(v, "Daedalus");
  cls.rawFunc("index", &sqbind::guarded<&index>, 2, ".s", true)
      .rawFunc("symbol", &sqbind::guarded<&symbol>, 2, "..", true)
      .rawFunc("instance", &sqbind::guarded<&instance>, 2, ".s", true)
      .placeInRoot("Daedalus");
}
