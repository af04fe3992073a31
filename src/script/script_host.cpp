#include "script/script_host.h"

#include <sqstdblob.h>
#include <sqstdio.h>
#include <sqstdmath.h>
#include <sqstdstring.h>
#include <sqstdsystem.h>

#include "foundation/logger.h"
#include "script/api_registrations.h"
#include "script/binding.h"
#include "script/script_reports.h"

namespace {
constexpr int32_t kSectionColor = 3;
ScriptHost* g_openHost = nullptr;
}  // namespace

ScriptHost* ScriptHost::instance() { return g_openHost; }

ScriptHost::ScriptHost() : ScriptHost(g_logger) {}
ScriptHost::ScriptHost(Logger& log) : log_(&log) {}

ScriptHost::~ScriptHost() { closeVm(); }

void ScriptHost::closeVm() {
  if (!vm) return;
  // Everything holding a VM reference goes before the VM.
  clientScripts.clear();
  serverScripts.clear();
  clientScriptIndex.clear();
  serverScriptIndex.clear();
  if (sqbind::defaultVM() == vm) sqbind::setDefaultVM(nullptr);
  sq_close(vm);
  vm = nullptr;
  if (&scriptReportLogger() == log_) setScriptReportLogger(nullptr);
  if (g_openHost == this) g_openHost = nullptr;
}

bool ScriptHost::init(bool debug) {
  closeVm();
  vm = sq_open(1024);
  if (!vm) return false;
  setScriptReportLogger(log_);
  g_openHost = this;

  sq_setprintfunc(vm, squirrelPrint, squirrelErrorPrint);
  sq_setcompilererrorhandler(vm, squirrelCompilerError);
  sq_newclosure(vm, squirrelRuntimeError, 0);
  sq_setnativeclosurename(vm, -1, "squirrelRuntimeError");
  sq_seterrorhandler(vm);
  sq_enabledebuginfo(vm, debug ? SQTrue : SQFalse);

  sq_pushroottable(vm);
  sqbind::setDefaultVM(vm);

  registerConstants(vm, debug);
  registerDisconnectReasonConstants(vm);
  registerItemsGroundTable(vm);
  registerMdsTable(vm);
  registerServerInfoFunctions(vm);
  registerServerFunctions(vm);
  registerChatFunctions(vm);
  registerPlayerFunctions(vm);
  registerNpcFunctions(vm);
  registerEventFunctions(vm);
  registerTimerFunctions(vm);
  registerHashFunctions(vm);
  registerUtilityFunctions(vm);
  registerDistanceFunctions(vm);
  registerWaypointFunctions(vm);
  registerStreamerFunctions(vm);
  registerNpcActionClass(vm);
  registerScriptCallbackFunctions(vm);
  registerPacketClass(vm);
  registerWayClass(vm);
  registerSkyObject(vm);
  registerDaedalusClass(vm);
  registerItemGroundClass(vm);
  registerQueueClass(vm);
  registerColorClass(vm);
  registerVec2Class(vm);
  registerVec2iClass(vm);
  registerVec3Class(vm);
  registerVec4Class(vm);
  registerMat3Class(vm);
  registerMat4Class(vm);
  registerQuatClass(vm);
  registerDamageDescriptionClass(vm);

  registerStreamAdditions(vm);
  sqstd_register_iolib(vm);
  sqstd_register_mathlib(vm);
  sqstd_register_stringlib(vm);
  sqstd_register_systemlib(vm);
  sqstd_register_bloblib(vm);
  registerStdlibAdditions(vm);

  if (!loadResources()) {
    sq_settop(vm, 0);
    return false;
  }
  sq_poptop(vm);
  return true;
}

void ScriptHost::tick() {}

bool ScriptHost::loadResources() {
  Logger& log = *log_;
  if (!serverModules.empty()) {
    log.print(ColoredText("Server modules:", kSectionColor));
    for (const ModuleRecord& module : serverModules) {
      if (module.load(vm)) {
        log.print("+ ", module.path);
      } else if (module.required) {
        log.error("Cannot load: ", module.path);
        return false;
      }
    }
  }
  if (!clientModules.empty()) {
    log.print(ColoredText("Client modules:", kSectionColor));
    for (const ModuleRecord& module : clientModules) log.print("+ ", module.path);
  }
  if (!serverScripts.empty()) {
    log.print(ColoredText("Server scripts:", kSectionColor));
    for (ScriptRecord& script : serverScripts) {
      if (!script.load(vm)) {
        log.error("Cannot load: ", script.path);
        return false;
      }
      log.print("+ ", script.path);
    }
  }
  if (!clientScripts.empty()) {
    log.print(ColoredText("Client scripts:", kSectionColor));
    for (ScriptRecord& script : clientScripts) {
      if (!script.check(vm)) {
        log.error("Cannot load: ", script.path);
        return false;
      }
      log.print("+ ", script.path);
    }
  }
  return true;
}
