#include "script/script_host.h"

#include <sqstdblob.h>
#include <sqstdio.h>
#include <sqstdmath.h>
#include <sqstdstring.h>
#include <sqstdsystem.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <new>
#include <utility>

#include "foundation/exception_text.h"
#include "foundation/logger.h"
#include "foundation/report_pace.h"
#include "foundation/utilities.h"
#include "platform/clock.h"
#include "platform/file_identity.h"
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
    // Everything holding a VM reference goes before the VM, as part of its
    // close: a release hook that throws meanwhile (from a destructor here)
    // stops nothing, and sq_close passes its failure on.
    sq_beginclose(vm);
    clientScripts.clear();
    serverScripts.clear();
    clientScriptIndex.clear();
    serverScriptIndex.clear();
    g_worldEvents.releaseAllPlayerEvents();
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
  // The lists are fixed from here on: marking a change needs no memory.
  pendingClient_.assign(clientScripts.size(), kNotPending);
  pendingServer_.assign(serverScripts.size(), kNotPending);
  watchReloadableScripts();
  sq_poptop(vm);
  return true;
}

void ScriptHost::watchReloadableScripts() {
  // A shared script has a record on each side, with one path.
  std::vector<std::string> paths;
  for (const auto* list : {&clientScripts, &serverScripts})
    for (const ScriptRecord& record : *list)
      if (record.reload) paths.push_back(record.path);
  if (paths.empty()) return;
  watcher = std::make_unique<platform::DirectoryWatcher>();
  const auto changed = [this](const std::string& path, platform::DirectoryWatcher::Change change) {
    onFileChanged(path, change);
  };
  const auto missed = [this](const char* why, uint64_t heldBack) {
    // Told while memory is short, most often: a line that needs none.
    log_->warnFixed({"Changes to the reloadable scripts were missed (", why,
                     "): save a changed script again to reload it", HeldBackText(heldBack).view()});
  };
  // At start, and on the watcher's thread when a change leads a path there.
  const auto unwatched = [this](const std::string& path, const char* why) {
    log_->warnFixed({"Cannot watch ", path, " (", why, "): it is not reloaded when it changes"});
  };
  if (!watcher->start(".", paths, changed, missed, unwatched))
    log_->warn("Cannot watch the reloadable scripts: changed scripts are not reloaded");
}

void ScriptHost::tick() {
  if (timerManager) timerManager->process();
  processReloads();
  events::onTick();
}

void ScriptHost::onFileChanged(const std::string& path, platform::DirectoryWatcher::Change change) {
  const uint64_t quietUntil = clock() + kReloadQuietMs;
  const bool attributesOnly = change == platform::DirectoryWatcher::Change::kAttributes;
  auto queue = [&](std::vector<ScriptRecord>& records, const ScriptIndex& index,
                   moodycamel::ReaderWriterQueue<FileChange>& target) {
    auto it = index.find(path);
    if (it == index.end() || !records[it->second].reload) return;
    records[it->second].nextReload.store(quietUntil);
    target.enqueue(FileChange{path, attributesOnly});
  };
  queue(clientScripts, clientScriptIndex, clientReloadQueue);
  queue(serverScripts, serverScriptIndex, serverReloadQueue);
}

void ScriptHost::processReloads() {
  // A flag per record, sized at init: marking a change allocates nothing.
  FileChange change;
  // A record already pending keeps its mark (whether its shortage was told,
  // whether its text may have changed).
  const auto mark = [&change](char& flag) {
    flag = std::max(flag, change.attributesOnly ? kPendingAttributes : kPending);
  };
  while (clientReloadQueue.try_dequeue(change)) mark(pendingClient_[clientScriptIndex.at(change.path)]);
  while (serverReloadQueue.try_dequeue(change)) mark(pendingServer_[serverScriptIndex.at(change.path)]);
  const auto none = [](const std::vector<char>& flags) {
    return std::all_of(flags.begin(), flags.end(), [](char flag) { return flag == kNotPending; });
  };
  if (none(pendingClient_) && none(pendingServer_) && !retryRebuild_) return;
  const uint64_t now = clock();
  // A record is due once no change came for the quiet time (a change the
  // watcher stamped after `now` was read is not).
  auto quiet = [now](const ScriptRecord& r) { return platform::msSince(r.nextReload.load(), now) >= 0; };
  bool changed = false;
  // Each record's work: it stays pending until that is done, and one that
  // ran out of memory is taken again at the next tick.
  auto reloadEach = [&](std::vector<ScriptRecord>& records, std::vector<char>& pending, auto&& reload) {
    for (size_t i = 0; i < records.size(); ++i) {
      if (!pending[i] || !quiet(records[i])) continue;
      // A chmod, chown or the like changes no text: the one last read stays,
      // unless that read failed, and the file may be readable now.
      if (pending[i] == kPendingAttributes && records[i].unreadable.empty()) {
        pending[i] = kNotPending;
        continue;
      }
      try {
        if (reload(records[i])) changed = true;
        pending[i] = kNotPending;
      } catch (const std::bad_alloc&) {
        // Told once: a shortage that lasts would tell it at every tick.
        if (pending[i] != kPendingShortageTold)
          log_->errorFixed(
              {"Reloading ", records[i].path, " failed (not enough memory); it is tried again at the next tick"});
        pending[i] = kPendingShortageTold;
      } catch (...) {
        pending[i] = kNotPending;
        log_->errorFixed({"Reloading ", records[i].path, " failed (", caughtExceptionText(), ")"});
      }
    }
  };
  reloadEach(clientScripts, pendingClient_, [this](ScriptRecord& record) { return reloadClientScript(record); });
  reloadEach(serverScripts, pendingServer_, [this](ScriptRecord& record) {
    std::string source;
    if (!readChanged(record, source, true)) return false;
    // Any other failure has been reported by the compiler or the runtime.
    if (std::string why; !record.run(vm, source, &why) && why == sqbind::kNoMemory) throw std::bad_alloc();
    return true;
  });
  if (changed || retryRebuild_) rebuildCache();
}

bool ScriptHost::readChanged(ScriptRecord& record, std::string& text, bool tell) {
  std::string fault;
  if (readScriptText(record.path, text, &fault)) {
    record.unreadable.clear();  // its file is looked at only while this is set
    return true;
  }
  // Said once while the cause lasts for one file; another file put in its
  // place (the next deploy) that cannot be read either is said again. The
  // save that mends it, or a change of its permissions, is another change.
  const platform::FileInstance file = platform::fileInstance(record.path);
  if (record.unreadable != fault || record.unreadableFile != file) {
    if (tell)
      log_->error("Cannot reload ", record.path, " (cannot open the file: ", fault, "); its last text stays in use");
    record.unreadable = std::move(fault);  // needs no memory: said once
    record.unreadableFile = file;
  }
  return false;
}

bool ScriptHost::reloadClientScript(ScriptRecord& record) {
  // A shared script's faults are reported by its server side's reload.
  const bool shared = serverScriptIndex.count(record.path) != 0;
  std::string content;
  if (!readChanged(record, content, !shared)) return false;
  switch (checkScriptText(vm, record.path, content, !shared)) {
    case TextCheck::kCompiles:
      break;
    case TextCheck::kBroken:
      return false;  // reported; the players and the download keep the last text that compiled
    case TextCheck::kNoMemory:
      throw std::bad_alloc();
  }
  if (hooks.sendClientScript) hooks.sendClientScript(record.path, content);
  record.text.swap(content);
  record.textRead = true;
  record.revision = ++clientRevision_;
  return true;
}

void ScriptHost::rebuildCache() {
  const bool retrying = std::exchange(retryRebuild_, false);
  if (!hooks.rebuildScriptCache) return;
  // A rebuild that failed otherwise was reported by the server and is tried
  // at the next change; meanwhile the last one built is served, and players
  // who join get what it lacks when they enter the game.
  try {
    hooks.rebuildScriptCache();
  } catch (const std::bad_alloc&) {
    retryRebuild_ = true;
    if (!retrying)  // told once, however long the shortage lasts
      log_->errorFixed(
          {"Rebuilding the client content failed (not enough memory); it is tried again at the next tick"});
  } catch (...) {
    log_->errorFixed({"Rebuilding the client content failed (", caughtExceptionText(), ")"});
  }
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
