#pragma once
// The script host: the server's one Squirrel VM with everything that lives in
// it, the configured scripts and native modules, and the per-tick step.
#include <squirrel.h>

#include <readerwriterqueue.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/directory_watcher.h"
#include "script/event_manager.h"
#include "script/script_records.h"
#include "script/server_hooks.h"
#include "script/timer_manager.h"

class Logger;

class ScriptHost {
public:
  ScriptHost();
  explicit ScriptHost(Logger& log);  // tests: another logger
  ~ScriptHost();
  ScriptHost(const ScriptHost&) = delete;
  ScriptHost& operator=(const ScriptHost&) = delete;

  // Sets the VM up, registers the script API, loads the modules and scripts.
  // False makes start-up fail.
  bool init(bool debug);
  // Once per main-loop tick: due timers, script reloads, onTick.
  void tick();
  // Sends changed client scripts that compile (a broken one is reported and
  // the last text that compiled kept), reloads changed server scripts, and
  // rebuilds the client content cache when anything changed. A file that
  // cannot be read is told and leaves its script as it is. A record whose
  // reload runs out of memory stays pending for the next tick, as does a
  // rebuild that does.
  void processReloads();
  // The watcher's callback (its own thread): queues the changed script
  // configured as `path`. A change of its attributes alone reloads it only
  // when its last read failed and it can be read now.
  void onFileChanged(const std::string& path,
                     platform::DirectoryWatcher::Change change = platform::DirectoryWatcher::Change::kContent);
  // The modules and scripts of the configuration, in order; false after
  // "Cannot load: " for the first that fails.
  bool loadResources();

  Logger& logger() const { return *log_; }
  // The host whose VM is open (one per process), or null.
  static ScriptHost* instance();

  // The millisecond clock of timers and reloads, platform::nowMs64()'s
  // (tests give a fake one).
  std::function<uint64_t()> clock;
  // What the script API needs of the server; filled before init.
  ServerHooks hooks;
  std::unique_ptr<EventManager> eventManager;
  std::unique_ptr<TimerManager> timerManager;

  // Filled by the configuration reader before init.
  std::vector<ScriptRecord> clientScripts;
  ScriptIndex clientScriptIndex;
  std::vector<ScriptRecord> serverScripts;
  ScriptIndex serverScriptIndex;
  std::vector<ModuleRecord> clientModules;
  std::vector<ModuleRecord> serverModules;
  HSQUIRRELVM vm = nullptr;
  std::unique_ptr<platform::DirectoryWatcher> watcher;
  // A change the watcher saw: the script's path, and whether only the
  // attributes of its file (or of a folder on its way) changed.
  struct FileChange {
    std::string path;
    bool attributesOnly = false;
  };
  moodycamel::ReaderWriterQueue<FileChange> clientReloadQueue{15};
  moodycamel::ReaderWriterQueue<FileChange> serverReloadQueue{15};

  // A changed file is reloaded once it has been quiet this long.
  static constexpr uint32_t kReloadQuietMs = 250;

  // Raised each time a client script takes a new text after start; a client
  // record's `revision` is its value then (0: the start's text).
  uint64_t clientRevision() const { return clientRevision_; }

private:
  void closeVm();
  // Watches the files of the scripts marked for reloads (and says which it
  // cannot watch).
  void watchReloadableScripts();
  // Reads a changed script's file, before anything of what runs is let go.
  // False when it cannot be read: the cause is told (when `tell`) once while
  // it lasts for that file (another file put in its place is told again),
  // and the script stays as it is.
  bool readChanged(ScriptRecord& record, std::string& text, bool tell);
  // Reads, checks and sends a changed client script; true when it took the
  // new text.
  bool reloadClientScript(ScriptRecord& record);
  void rebuildCache();
  // Records changed since their last reload, waiting to be quiet: a flag per
  // record, by its position.
  static constexpr char kNotPending = 0;
  static constexpr char kPendingAttributes = 1;  // only attributes changed: read again only after a failed read
  static constexpr char kPending = 2;
  static constexpr char kPendingShortageTold = 3;  // its reload ran out of memory, and that was told
  std::vector<char> pendingClient_;
  std::vector<char> pendingServer_;
  uint64_t clientRevision_ = 0;
  // The last rebuild ran out of memory: the next tick tries again.
  bool retryRebuild_ = false;

  Logger* log_;
};
