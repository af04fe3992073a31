// TEMPORARY: registrations whose script API is not built yet register nothing.
// Whoever builds one defines it in its own file and deletes its line here.
#include "script/api_registrations.h"

















