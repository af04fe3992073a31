#include "script/script_records.h"

#include <sqmodule.h>
#include <sqstdio.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <string>

#include "foundation/logger.h"
#include "foundation/utilities.h"
#include "platform/dynamic_library.h"
#include "platform/small_file.h"
#include "script/binding.h"
#include "script/script_reports.h"
#include "squirrel/stdlib/sqmoduleapi.h"

bool appendScript(std::vector<ScriptRecord>& list, ScriptIndex& index, const ScriptRecord& record) {
  if (!index.emplace(record.path, list.size()).second) return false;
  list.push_back(record);
  return true;
}

// ---- Modules -----------------------------------------------------------------------

namespace {

// Made on the first module load and kept for every later one.
sq_api* moduleApiTable() {
  static std::unique_ptr<sq_api> table;
  if (!table) {
    table = std::make_unique<sq_api>();
    sqstd::fillModuleApi(*table);
  }
  return table.get();
}

using ModuleEntry = SQRESULT (*)(HSQUIRRELVM, HSQAPI);

}  // namespace

bool ModuleRecord::load(HSQUIRRELVM vm, std::string* why) const {
  // Opened as a path: a bare name must never search the system's library folders.
  const std::string file = !path.empty() && path.front() == '/' ? path : "./" + path;
  platform::DynamicLibrary library;
  auto entry = library.open(file) ? reinterpret_cast<ModuleEntry>(library.symbol("sqmodule_load")) : nullptr;
  if (!entry) {  // the library is closed again
    if (why) *why = library.error();
    return false;
  }
  library.keepLoaded();
  if (entry(vm, moduleApiTable()) >= 0) return true;
  if (why) *why = "its sqmodule_load failed";
  return false;
}

// ---- Scripts -------------------------------------------------------------------------

ScriptRecord::ScriptRecord(const ScriptRecord& other)
    : reload(other.reload),
      unloadCallback(other.unloadCallback),
      reloadCallback(other.reloadCallback),
      side(other.side),
      path(other.path),
      compiledScript(other.compiledScript),
      nextReload(other.nextReload.load()),
      unloadCalled(other.unloadCalled),
      text(other.text),
      textRead(other.textRead),
      revision(other.revision) {}

ScriptRecord& ScriptRecord::operator=(const ScriptRecord& other) {
  reload = other.reload;
  unloadCallback = other.unloadCallback;
  reloadCallback = other.reloadCallback;
  side = other.side;
  path = other.path;
  compiledScript = other.compiledScript;
  nextReload = other.nextReload.load();
  unloadCalled = other.unloadCalled;
  text = other.text;
  textRead = other.textRead;
  revision = other.revision;
  return *this;
}

namespace {

// Calls a stored callback with its environment. Runs outside any native call,
// so a problem is logged here rather than left for the next call to find.
void callCallback(HSQUIRRELVM vm, const ScriptFunction& callback) {
  if (callback.isNull()) return;
  const SQInteger top = sq_gettop(vm);
  sq_pushobject(vm, callback.func());
  if (sq_gettype(vm, -1) == OT_CLOSURE) {
    SQInteger nparams = 0, nfree = 0;
    sq_getclosureinfo(vm, -1, &nparams, &nfree);
    if (nparams != 1) {
      sq_settop(vm, top);
      scriptReportLogger().error("Script callback not called: wrong number of parameters");
      return;
    }
  }
  sq_pushobject(vm, callback.env());
  sq_call(vm, 1, SQFalse, SQTrue);  // a failure has been reported by the runtime error handler
  sq_settop(vm, top);
}

// Whether the file holds a compiled script rather than source.
bool isCompiledFile(const std::string& path) {
  unsigned char head[2] = {0, 0};
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(head), 2);
  return in && (head[0] | head[1] << 8) == SQ_BYTECODE_STREAM_TAG;
}

// Compiles the file into compiledScript, releasing what it held. A file
// that cannot be opened has no error report of its own: `why` says why.
bool compile(HSQUIRRELVM vm, ScriptRecord& record, std::string* why) {
  if (!record.compiledScript.isBound()) record.compiledScript.bind(vm);
  record.compiledScript.release();
  errno = 0;
  if (SQ_FAILED(sqstd_loadfile(vm, record.path.c_str(), SQTrue))) {
    const int openError = errno;
    const SQChar* error = nullptr;
    sq_getlasterror(vm);
    const bool cannotOpen =
        SQ_SUCCEEDED(sq_getstring(vm, -1, &error)) && error && std::strncmp(error, "cannot open", 11) == 0;
    const bool noMemory = !cannotOpen && error && std::strcmp(error, sqbind::kNoMemory) == 0;
    if (cannotOpen && why)
      *why = std::string(error) + (openError != 0 ? std::string(": ") + std::strerror(openError) : std::string());
    if (noMemory && why) *why = sqbind::kNoMemory;
    sq_poptop(vm);
    // the compiler reports a syntax error itself; a compiled file read back is not compiled
    if (!cannotOpen && !noMemory && isCompiledFile(record.path)) squirrelBytecodeError(record.path, lastErrorText(vm));
    sq_reseterror(vm);
    return false;
  }
  record.compiledScript.takeTop();
  return true;
}

}  // namespace

bool ScriptRecord::load(HSQUIRRELVM vm, std::string* why) {
  if (!compiledScript.isBound()) compiledScript.bind(vm);
  if (!unloadCalled) callCallback(vm, unloadCallback);
  unloadCalled = true;  // until the file is compiled or found broken
  std::string reason;
  const bool compiled = compile(vm, *this, &reason);
  if (!compiled && reason == sqbind::kNoMemory) {
    if (why) *why = std::move(reason);
    return false;
  }
  unloadCalled = false;
  if (!compiled) {
    if (why) *why = std::move(reason);
    return false;
  }
  const SQInteger top = sq_gettop(vm);
  sq_pushobject(vm, compiledScript.closure());
  sq_pushroottable(vm);
  const bool ran = SQ_SUCCEEDED(sq_call(vm, 1, SQFalse, SQTrue));
  sq_settop(vm, top);
  if (!ran) return false;
  callCallback(vm, reloadCallback);
  return true;
}

bool ScriptRecord::readText(std::string* why) {
  if (textRead) return true;
  if (!readScriptText(path, text, why)) return false;
  textRead = true;
  return true;
}

bool ScriptRecord::check(HSQUIRRELVM vm, std::string* why) {
  if (std::string fault; !readText(&fault)) {
    if (why) *why = "cannot open the file: " + fault;
    return false;
  }
  switch (checkScriptText(vm, path, text)) {
    case TextCheck::kCompiles:
      return true;
    case TextCheck::kBroken:
      return false;
    case TextCheck::kNoMemory:
      break;
  }
  if (why) *why = sqbind::kNoMemory;
  return false;
}

bool readScriptText(const std::string& path, std::string& text, std::string* why) {
  // What an archive entry holds at most.
  static constexpr uint64_t kMaxScriptBytes = 0x7fffffff;
  platform::SmallFile file = platform::readSmallFile(path, kMaxScriptBytes);
  if (file.status != platform::SmallFile::kRead) {
    if (why) *why = std::move(file.fault);
    return false;
  }
  text = std::move(file.text);
  return true;
}

TextCheck checkScriptText(HSQUIRRELVM vm, const std::string& name, const std::string& text, bool report) {
  const SQInteger top = sq_gettop(vm);
  // Compiled from memory the way the loader compiles the file; false with
  // the VM's last error set.
  auto compiles = [&](bool loud) {
    const FilePtr in(::fmemopen(const_cast<char*>(text.data()), text.size(), "rb"));
    if (!in) throw std::bad_alloc();
    const bool loaded = SQ_SUCCEEDED(sqstd_loadfilehandle(vm, in.get(), name.c_str(), loud ? SQTrue : SQFalse));
    sq_settop(vm, top);
    return loaded;
  };
  auto outOfMemory = [&] {
    sq_getlasterror(vm);
    const SQChar* error = nullptr;
    const bool shortage =
        SQ_SUCCEEDED(sq_getstring(vm, -1, &error)) && error && std::strcmp(error, sqbind::kNoMemory) == 0;
    sq_settop(vm, top);
    return shortage;
  };
  // First without a report, so that a shortage is not told as a syntax error.
  TextCheck verdict = TextCheck::kCompiles;
  if (!compiles(false)) {
    const bool bytecode = text.size() >= 2 && (static_cast<unsigned char>(text[0]) |
                                               static_cast<unsigned char>(text[1]) << 8) == SQ_BYTECODE_STREAM_TAG;
    if (outOfMemory()) {
      verdict = TextCheck::kNoMemory;
    } else if (!report || bytecode) {
      if (report) squirrelBytecodeError(name, lastErrorText(vm));
      verdict = TextCheck::kBroken;
    } else if (!compiles(true)) {  // (one that compiles now met a shortage before)
      verdict = outOfMemory() ? TextCheck::kNoMemory : TextCheck::kBroken;
    }
  }
  sq_reseterror(vm);
  return verdict;
}
