/*
 * Reports the build date by returning the compiler's __DATE__ string literal.
 */
#include "server/build_date.h"

// A string literal lasts the whole run, so callers may keep the pointer.
const char* buildDate() { return __DATE__; }
