#include "script/script_host.h"

#include <sqstdblob.h>
#include <sqstdio.h>
#include <sqstdmath.h>
#include <sqstdstring.h>
#include <sqstdsystem.h>

#include <ctime>
#include <exception>

#include "foundation/exception_text.h"
#include "foundation/logger.h"
#include "foundation/utilities.h"
#include "platform/clock.h"
#include "script/api/npc_action_class.h"
#include "script/api_registrations.h"
#include "script/binding.h"
#include "script/event_raisers.h"
#include "script/script_interrupts.h"
#include "script/script_reports.h"
#include "script/script_world_events.h"

namespace {
constexpr int32_t kSectionColor = 3;
ScriptHost* g_openHost = nullptr;
ScriptWorldEvents g_worldEvents;

// " (why)" after a failure's name, or nothing when it was reported already.
std::string reasonText(const std::string& why) { return why.empty() ? std::string() : " (" + why + ")"; }

}  // namespace

ScriptHost* ScriptHost::instance() { return g_openHost; }

ScriptHost::ScriptHost() : ScriptHost(g_logger) {}
ScriptHost::ScriptHost(Logger& log) : clock([] { return platform::nowMs64(); }), log_(&log) {}

ScriptHost::~ScriptHost() {
  // A destructor: the line needs no memory, which may be short.
  try {
    closeVm();
  } catch (...) {
    log_->errorFixed({"Closing the scripts' VM failed (", caughtExceptionText(), ")"});
  }
}

void ScriptHost::closeVm() {
  // The watcher thread fills the queues and reads the records: it goes first.
  watcher.reset();
  if (!vm) return;
  // Whatever fails on the way, the host lets go of the VM and stops being the
  // open one; the failure is passed on after that. A VM not closed by then
  // stays open: what was not let go of yet may still hold values of it.
  std::exception_ptr failure;
  try {
    // Everything holding a VM reference goes before the VM.
    clientScripts.clear();
    serverScripts.clear();
    clientScriptIndex.clear();
    serverScriptIndex.clear();
    eventManager.reset();
    timerManager.reset();
    if (hooks.npcActionRegistry) hooks.npcActionRegistry->releaseClasses();
    if (sqbind::defaultVM() == vm) sqbind::setDefaultVM(nullptr);
    sq_close(vm);
  } catch (...) {
    failure = std::current_exception();
    if (sqbind::defaultVM() == vm) sqbind::setDefaultVM(nullptr);
  }
  vm = nullptr;
  if (&scriptReportLogger() == log_) setScriptReportLogger(nullptr);
  if (g_openHost == this) {
    g_openHost = nullptr;
    setWorldEvents(nullptr);
  }
  if (failure) std::rethrow_exception(failure);
}

bool ScriptHost::init(bool debug) {
  closeVm();
  vm = sq_open(1024);
  if (!vm) return false;
  setScriptReportLogger(log_);
  g_openHost = this;
  eventManager = std::make_unique<EventManager>(vm);
  timerManager = std::make_unique<TimerManager>(vm, clock);
  setWorldEvents(&g_worldEvents);

  sq_setprintfunc(vm, squirrelPrint, squirrelErrorPrint);
  sq_setcompilererrorhandler(vm, squirrelCompilerError);
  // Ctrl+C and the main-loop watchdog reach a script that does not return.
  script_interrupts::install(vm);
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
  registerBuiltinEvents(*eventManager);

  registerStreamAdditions(vm);
  sqstd_register_iolib(vm);
  sqstd_register_mathlib(vm);
  // Game modes get another rand() sequence on every start.
  sqstd_srand(static_cast<SQInteger>(std::time(nullptr)));
  sqstd_register_stringlib(vm);
  sqstd_register_systemlib(vm);
  sqstd_register_bloblib(vm);
  registerStdlibAdditions(vm);

  if (!loadResources()) {
    sq_settop(vm, 0);
    return false;
  }
  watcher = std::make_unique<platform::DirectoryWatcher>();
  const auto changed = [this](const std::string& path) { onFileChanged(path); };
  const auto missed = [this](const char* why) {
    // Told while memory is short, most often: a line that needs none.
    log_->warnFixed({"Changes in the working folder were missed (", why, "): save a changed script again to reload it"});
  };
  if (!watcher->start(".", changed, missed))
    log_->warn("Cannot watch the working folder: changed scripts are not reloaded");
  sq_poptop(vm);
  return true;
}

void ScriptHost::tick() {
  if (timerManager) timerManager->process();
  processReloads();
  events::onTick();
}

void ScriptHost::onFileChanged(const std::string& relativePath) {
  const uint64_t quietUntil = clock() + kReloadQuietMs;
  auto queue = [&](std::vector<ScriptRecord>& records, const ScriptIndex& index,
                   moodycamel::ReaderWriterQueue<std::string>& target) {
    auto it = index.find(relativePath);
    if (it == index.end() || !records[it->second].reload) return;
    records[it->second].nextReload.store(quietUntil);
    target.enqueue(relativePath);
  };
  queue(clientScripts, clientScriptIndex, clientReloadQueue);
  queue(serverScripts, serverScriptIndex, serverReloadQueue);
}

void ScriptHost::processReloads() {
  std::string path;
  while (clientReloadQueue.try_dequeue(path)) pendingClient_.insert(clientScriptIndex.at(path));
  while (serverReloadQueue.try_dequeue(path)) pendingServer_.insert(serverScriptIndex.at(path));
  if (pendingClient_.empty() && pendingServer_.empty()) return;
  const uint64_t now = clock();
  // A record is due once no change came for the quiet time (a change the
  // watcher stamped after `now` was read is not).
  auto quiet = [now](const ScriptRecord& r) { return platform::msSince(r.nextReload.load(), now) >= 0; };
  bool changed = false;
  for (auto it = pendingClient_.begin(); it != pendingClient_.end();) {
    const ScriptRecord& record = clientScripts[*it];
    if (!quiet(record)) {
      ++it;
      continue;
    }
    std::string content;
    if (readFile(record.path, content)) {
      if (hooks.sendClientScript) hooks.sendClientScript(record.path, content);
      changed = true;
    }
    it = pendingClient_.erase(it);
  }
  for (auto it = pendingServer_.begin(); it != pendingServer_.end();) {
    ScriptRecord& record = serverScripts[*it];
    if (!quiet(record)) {
      ++it;
      continue;
    }
    record.load(vm);
    changed = true;
    it = pendingServer_.erase(it);
  }
  if (changed && hooks.rebuildScriptCache) hooks.rebuildScriptCache();
}

bool ScriptHost::loadResources() {
  Logger& log = *log_;
  if (!serverModules.empty()) {
    log.print(ColoredText("Server modules:", kSectionColor));
    for (const ModuleRecord& module : serverModules) {
      std::string why;
      if (module.load(vm, &why)) {
        log.print("+ ", module.path);
      } else if (module.required) {
        log.error("Cannot load: ", module.path, reasonText(why));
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
      if (std::string why; !script.load(vm, &why)) {
        log.error("Cannot load: ", script.path, reasonText(why));
        return false;
      }
      log.print("+ ", script.path);
    }
  }
  if (!clientScripts.empty()) {
    log.print(ColoredText("Client scripts:", kSectionColor));
    for (ScriptRecord& script : clientScripts) {
      if (std::string why; !script.check(vm, &why)) {
        log.error("Cannot load: ", script.path, reasonText(why));
        return false;
      }
      log.print("+ ", script.path);
    }
  }
  return true;
}
