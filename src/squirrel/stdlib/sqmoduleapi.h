// For hosts: fills the module API table handed to native modules' sqmodule_load.
#pragma once

#include <sqmodule.h>

namespace sqstd {

// Every slot points at this library's own functions, in the table's order.
void fillModuleApi(sq_api& api);

} // namespace sqstd
