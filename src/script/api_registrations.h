#pragma once
// The registrations of the script API, called by the script host in its fixed
// order while the VM is set up. Each takes the host's VM.
#include <squirrel.h>

#include "script/values/value_classes.h"

class EventManager;

void registerConstants(HSQUIRRELVM v, bool debug);
void registerAttackConstants(HSQUIRRELVM v);
void registerActionConstants(HSQUIRRELVM v);
void registerItemConstants(HSQUIRRELVM v);
void registerDisconnectReasonConstants(HSQUIRRELVM v);
void registerItemsGroundTable(HSQUIRRELVM v);
void registerMdsTable(HSQUIRRELVM v);
void registerServerInfoFunctions(HSQUIRRELVM v);
void registerServerFunctions(HSQUIRRELVM v);
void registerChatFunctions(HSQUIRRELVM v);
void registerPlayerFunctions(HSQUIRRELVM v);
void registerNpcFunctions(HSQUIRRELVM v);
void registerEventFunctions(HSQUIRRELVM v);
void registerTimerFunctions(HSQUIRRELVM v);
void registerHashFunctions(HSQUIRRELVM v);
void registerUtilityFunctions(HSQUIRRELVM v);
void registerDistanceFunctions(HSQUIRRELVM v);
void registerWaypointFunctions(HSQUIRRELVM v);
void registerStreamerFunctions(HSQUIRRELVM v);
void registerNpcActionClass(HSQUIRRELVM v);
void registerScriptCallbackFunctions(HSQUIRRELVM v);
void registerPacketClass(HSQUIRRELVM v);
void registerWayClass(HSQUIRRELVM v);
void registerSkyObject(HSQUIRRELVM v);
void registerDaedalusClass(HSQUIRRELVM v);
void registerItemGroundClass(HSQUIRRELVM v);
void registerQueueClass(HSQUIRRELVM v);
// The eight value classes (Color to Quat): script/values/value_classes.h.
void registerDamageDescriptionClass(HSQUIRRELVM v);
// The fifty built-in event names (no VM: the host's event manager).
void registerBuiltinEvents(EventManager& events);

// The standard-library additions: the stream methods before the io and blob
// libraries are registered, the rest after all of them.
void registerStreamAdditions(HSQUIRRELVM v);
void registerStdlibAdditions(HSQUIRRELVM v);
