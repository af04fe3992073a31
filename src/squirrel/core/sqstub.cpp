// Placeholder translation unit while the core is being brought up.
#include <squirrel.h>
SQInteger sq_getversion(void) { return SQUIRREL_VERSION_NUMBER; }
