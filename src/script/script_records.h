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

#include "platform/file_identity.h"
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
  // Server scripts: the unload callback ran for a load that ran out of
  // memory before its file compiled; the load taken again does not call it.
  bool unloadCalled = false;
  // Main thread: why its file could not be read at the last change ("" once
  // it was read), and which file that was, so that a cause that lasts is
  // told once for each file.
  std::string unreadable;
  platform::FileInstance unreadableFile;
  // Client scripts, main thread: the file's last text that compiled, read
  // once at start, which the content cache ships and the players run, and
  // the host's client revision at which it was taken (0: at start).
  std::string text;
  bool textRead = false;
  uint64_t revision = 0;

  ScriptRecord() = default;
  ScriptRecord(std::string path, int32_t side) : side(side), path(std::move(path)) {}
  ScriptRecord(const ScriptRecord& other);
  ScriptRecord& operator=(const ScriptRecord& other);

  // Server scripts: reads the file, then runs its text as run() does. A
  // file that cannot be read leaves everything as it was, `why` (when
  // given) saying why ("cannot open the file: " and the cause).
  bool load(HSQUIRRELVM vm, std::string* why = nullptr);
  // Server scripts, with the file's text read already: unload callback,
  // compile, run with the root table as `this`, reload callback. False when
  // it does not compile or run; when memory ran out compiling it, `why`
  // (when given) says so ("not enough memory"): the compiler and the
  // runtime report their own errors.
  bool run(HSQUIRRELVM vm, const std::string& source, std::string* why = nullptr);
  // Client scripts: reads the file into `text` unless it was read already;
  // false when it cannot be read, `why` (when given) saying why (the
  // system's reason, "it is a folder", ...).
  bool readText(std::string* why = nullptr);
  // Client scripts: reads the text (unless the content cache did) and
  // compiles it, dropping the result; false when it cannot be read or does
  // not compile (`why` as for load, or "not enough memory").
  bool check(HSQUIRRELVM vm, std::string* why = nullptr);
};

// Reads a client script's file whole; false when it cannot be read, with the
// system's reason (or "it is a folder", ...) in `why`. Never waits on a named
// pipe.
bool readScriptText(const std::string& path, std::string& text, std::string* why = nullptr);

// Whether `text` compiles as the script file `name` would (source with or
// without a byte-order mark, or our bytecode); the result is dropped. A text
// that does not is reported as the file's would be ("Syntax error: " and
// where) unless `report` is false; running out of memory is no verdict on
// the text and is not reported.
enum class TextCheck { kCompiles, kBroken, kNoMemory };
TextCheck checkScriptText(HSQUIRRELVM vm, const std::string& name, const std::string& text, bool report = true);

using ScriptIndex = std::unordered_map<std::string, size_t>;  // path -> position in its list

// Appends the record unless the index already holds its path; true when appended.
bool appendScript(std::vector<ScriptRecord>& list, ScriptIndex& index, const ScriptRecord& record);
