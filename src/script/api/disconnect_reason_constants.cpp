// The reasons of onPlayerDisconnect and the cheat kind of onPlayerUseCheat.
#include "script/api_registrations.h"
#include "script/registration.h"

void registerDisconnectReasonConstants(HSQUIRRELVM v) {
  registerIntegerConstant(v, "DISCONNECTED", 0, false);
  registerIntegerConstant(v, "LOST_CONNECTION", 1, false);
  registerIntegerConstant(v, "HAS_CRASHED", 2, false);
  registerIntegerConstant(v, "AC_SPEED_HACK", 0, false);
}
