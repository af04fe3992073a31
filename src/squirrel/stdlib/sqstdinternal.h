// Helpers shared by the standard library modules (not part of the public headers).
#pragma once

#include <squirrel.h>

namespace sqstd {

// Creates a native closure for every entry (up to the null name) with its
// parameter check (and its name, unless named is false), and adds it as a slot
// of the table or class at -1.
void registerFunctions(HSQUIRRELVM v, const SQRegFunction* funcs, bool named = true);

} // namespace sqstd
