#pragma once
// The script host: the server's one Squirrel VM with everything that lives in
// it, the configured scripts and native modules, and the per-tick step.
#include <squirrel.h>

#include <memory>
#include <string>
#include <vector>

#include "script/script_records.h"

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
  // Once per main-loop tick.
  void tick();
  // The modules and scripts of the configuration, in order; false after
  // "Cannot load: " for the first that fails.
  bool loadResources();

  Logger& logger() const { return *log_; }
  // The host whose VM is open (one per process), or null.
  static ScriptHost* instance();

  // Filled by the configuration reader before init.
  std::vector<ScriptRecord> clientScripts;
  ScriptIndex clientScriptIndex;
  std::vector<ScriptRecord> serverScripts;
  ScriptIndex serverScriptIndex;
  std::vector<ModuleRecord> clientModules;
  std::vector<ModuleRecord> serverModules;
  HSQUIRRELVM vm = nullptr;

private:
  void closeVm();

  Logger* log_;
};
