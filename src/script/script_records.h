#pragma once
// The scripts and native modules named by the configuration, in the order they
// are listed there. The configuration reader fills the script host's lists;
// the host loads them and the content cache hands the client ones out.
#include <squirrel.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "script/script_holders.h"

inline constexpr int32_t kSideClient = 0;
inline constexpr int32_t kSideServer = 1;
inline constexpr int32_t kSideShared = 2;  // scripts only: listed on both sides

// One <module> entry.
struct ModuleRecord {
  bool required = true;
  std::string md5;  // expected checksum; lower case for server modules, as written for client ones
  int32_t side = kSideClient;
  std::string path;  // document directory + src, backslashes turned into "/"

  ModuleRecord() = default;
  ModuleRecord(std::string path, int32_t side) : side(side), path(std::move(path)) {}

  // Loads the library (kept for the rest of the process) and runs its
  // sqmodule_load on vm; true when that returns zero or more, else `why`
  // (when given) says what failed.
  bool load(HSQUIRRELVM vm, std::string* why = nullptr) const;
};

// One <script> entry.
struct ScriptRecord {
  bool reload = false;  // may be reloaded while the server runs
  ScriptFunction unloadCallback;
  ScriptFunction reloadCallback;
  int32_t side = kSideClient;
  std::string path;  // document directory + src, backslashes turned into "/"
  CompiledScript compiledScript;
  // Monotonic ms before which a further change is ignored (0: none accepted
  // yet); written by the watcher thread only.
  std::atomic<uint64_t> nextReload{0};

  ScriptRecord() = default;
  ScriptRecord(std::string path, int32_t side) : side(side), path(std::move(path)) {}
  ScriptRecord(const ScriptRecord& other);
  ScriptRecord& operator=(const ScriptRecord& other);

  // Server scripts: unload callback, compile, run with the root table as
  // `this`, reload callback. False when it does not compile or run; when
  // it could not be read, `why` (when given) says why: the compiler and
  // the runtime report their own errors.
  bool load(HSQUIRRELVM vm, std::string* why = nullptr);
  // Client scripts: compiles and drops the result; false when it does not
  // compile (`why` as for load).
  bool check(HSQUIRRELVM vm, std::string* why = nullptr);
};

using ScriptIndex = std::unordered_map<std::string, size_t>;  // path -> position in its list

// Appends the record unless the index already holds its path; true when appended.
bool appendScript(std::vector<ScriptRecord>& list, ScriptIndex& index, const ScriptRecord& record);
