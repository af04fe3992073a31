/*
 * Registers the eight value classes in turn (each skips itself if already in v) and gives natives
 * helpers that push a zVEC3 or zCOLOR.
 */
#include "script/values/value_classes.h"

#include "foundation/color.h"
#include "foundation/vector.h"
#include "script/binding.h"

void registerValueClasses(HSQUIRRELVM v) {
  registerColorClass(v);
  registerVec2Class(v);
  registerVec2iClass(v);
  registerVec3Class(v);
  registerVec4Class(v);
  registerMat3Class(v);
  registerMat4Class(v);
  registerQuatClass(v);
}

void pushVec3(HSQUIRRELVM v, const zVEC3& value) { sqbind::pushValueCopy(v, value); }
void pushColor(HSQUIRRELVM v, const zCOLOR& value) { sqbind::pushValueCopy(v, value); }
