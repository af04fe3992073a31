#pragma once
// The script value classes over the engine maths types. Each registration
// creates its class in the VM (once) and puts it into the root table; the
// script host calls them in this order, after `queue` and before
// `DamageDescription`.
#include <squirrel.h>

void registerColorClass(HSQUIRRELVM v);
void registerVec2Class(HSQUIRRELVM v);
void registerVec2iClass(HSQUIRRELVM v);
void registerVec3Class(HSQUIRRELVM v);
void registerVec4Class(HSQUIRRELVM v);
void registerMat3Class(HSQUIRRELVM v);
void registerMat4Class(HSQUIRRELVM v);
void registerQuatClass(HSQUIRRELVM v);

// All eight, in the host's order.
void registerValueClasses(HSQUIRRELVM v);

struct zVEC3;
struct zCOLOR;
// Natives hand positions and colours to scripts as new instances holding a
// copy; null when the class is not registered in v.
void pushVec3(HSQUIRRELVM v, const zVEC3& value);
void pushColor(HSQUIRRELVM v, const zCOLOR& value);
