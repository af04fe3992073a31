// A native module whose entry point reports a failure.
#include <sqmodule.h>

extern "C" SQMODULE_EXPORT SQRESULT sqmodule_load(HSQUIRRELVM, HSQAPI) { return -1; }
