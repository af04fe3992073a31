// TEMPORARY: registrations whose script API is not built yet register nothing.
// Whoever builds one defines it in its own file and deletes its line here.
#include "script/api_registrations.h"

void registerDisconnectReasonConstants(HSQUIRRELVM) {}
void registerItemsGroundTable(HSQUIRRELVM) {}
void registerMdsTable(HSQUIRRELVM) {}
void registerChatFunctions(HSQUIRRELVM) {}
void registerPlayerFunctions(HSQUIRRELVM) {}
void registerNpcFunctions(HSQUIRRELVM) {}
void registerDistanceFunctions(HSQUIRRELVM) {}
void registerWaypointFunctions(HSQUIRRELVM) {}
void registerStreamerFunctions(HSQUIRRELVM) {}
void registerNpcActionClass(HSQUIRRELVM) {}
void registerPacketClass(HSQUIRRELVM) {}
void registerWayClass(HSQUIRRELVM) {}
void registerSkyObject(HSQUIRRELVM) {}
void registerDaedalusClass(HSQUIRRELVM) {}
void registerItemGroundClass(HSQUIRRELVM) {}
void registerQueueClass(HSQUIRRELVM) {}
void registerDamageDescriptionClass(HSQUIRRELVM) {}
