// setUnloadCallback and setReloadCallback: a server script keeps a function
// to be called around its reloads.
#include <string>

#include "script/api_registrations.h"
#include "script/binding.h"
#include "script/registration.h"
#include "script/script_host.h"

namespace {

// The calling script is identified by the source of the frame at level 1. A null source is treated
// as "". For a server script, `this` (stack 1) and the closure (stack 2) replace the record's slot
// as a ScriptFunction on the host's VM. A client script's source is accepted with nothing stored,
// and an unknown source throws.
SQInteger setCallback(HSQUIRRELVM v, ScriptFunction ScriptRecord::*slot) {
  SQStackInfos caller;
  if (SQ_FAILED(sq_stackinfos(v, 1, &caller))) return sq_throwerror(v, "Unable to get caller info!");
  const std::string source = caller.source ? caller.source : "";
  ScriptHost* host = ScriptHost::instance();
  if (host) {
    auto server = host->serverScriptIndex.find(source);
    if (server != host->serverScriptIndex.end()) {
      HSQOBJECT env, func;
      sq_getstackobj(v, 1, &env);
      sq_getstackobj(v, 2, &func);
      host->serverScripts[server->second].*slot = ScriptFunction(host->vm, env, func);
      return 0;
    }
    if (host->clientScriptIndex.count(source)) return 0;
  }
  return sq_throwerror(v, ("Unable to find script \"" + source + "\"!").c_str());
}

SQInteger setUnloadCallback(HSQUIRRELVM v) { return setCallback(v, &ScriptRecord::unloadCallback); }
SQInteger setReloadCallback(HSQUIRRELVM v) { return setCallback(v, &ScriptRecord::reloadCallback); }

}  // namespace

// nparams 2 counts `this`; the mask ".c" takes any `this` and requires a closure argument.
void registerScriptCallbackFunctions(HSQUIRRELVM v) {
  registerFunction(v, "setUnloadCallback", sqbind::guarded<setUnloadCallback>, 2, ".c");
  registerFunction(v, "setReloadCallback", sqbind::guarded<setReloadCallback>, 2, ".c");
}
