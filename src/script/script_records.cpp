#include "script/script_records.h"

#include <sqmodule.h>
#include <sqstdio.h>

#include <cstdio>
#include <cstring>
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
      unreadable(other.unreadable),
      unreadableFile(other.unreadableFile),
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
  unreadable = other.unreadable;
  unreadableFile = other.unreadableFile;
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

// Whether a script's text is our bytecode rather than source.
bool isBytecode(const std::string& text) {
  return text.size() >= 2 &&
         (static_cast<unsigned char>(text[0]) | static_cast<unsigned char>(text[1]) << 8) == SQ_BYTECODE_STREAM_TAG;
}

// Compiles a file's text the way the loader compiles the file `name`,
// leaving the closure on the stack; false with the VM's last error set.
bool compileText(HSQUIRRELVM vm, const std::string& name, const std::string& text, bool report) {
  const FilePtr in(::fmemopen(const_cast<char*>(text.data()), text.size(), "rb"));
  if (!in) throw std::bad_alloc();
  return SQ_SUCCEEDED(sqstd_loadfilehandle(vm, in.get(), name.c_str(), report ? SQTrue : SQFalse));
}

// Whether the VM's last error is a shortage; the stack stays as it was.
bool lastErrorIsNoMemory(HSQUIRRELVM vm) {
  const SQInteger top = sq_gettop(vm);
  sq_getlasterror(vm);
  const SQChar* error = nullptr;
  const bool shortage =
      SQ_SUCCEEDED(sq_getstring(vm, -1, &error)) && error && std::strcmp(error, sqbind::kNoMemory) == 0;
  sq_settop(vm, top);
  return shortage;
}

// Compiles the file's text into compiledScript, releasing what it held.
bool compile(HSQUIRRELVM vm, ScriptRecord& record, const std::string& source, std::string* why) {
  record.compiledScript.release();
  if (!compileText(vm, record.path, source, true)) {
    if (lastErrorIsNoMemory(vm)) {
      if (why) *why = sqbind::kNoMemory;
    } else if (isBytecode(source)) {  // the compiler reports a syntax error itself
      squirrelBytecodeError(record.path, lastErrorText(vm));
    }
    sq_reseterror(vm);
    return false;
  }
  record.compiledScript.takeTop();
  return true;
}

}  // namespace

bool ScriptRecord::load(HSQUIRRELVM vm, std::string* why) {
  // Read before anything of the running script is let go.
  std::string source;
  if (std::string fault; !readScriptText(path, source, &fault)) {
    if (why) *why = "cannot open the file: " + fault;
    return false;
  }
  return run(vm, source, why);
}

bool ScriptRecord::run(HSQUIRRELVM vm, const std::string& source, std::string* why) {
  if (!compiledScript.isBound()) compiledScript.bind(vm);
  if (!unloadCalled) callCallback(vm, unloadCallback);
  unloadCalled = true;  // until the text is compiled or found broken
  std::string reason;
  const bool compiled = compile(vm, *this, source, &reason);
  if (!compiled && reason == sqbind::kNoMemory) {
    if (why) *why = std::move(reason);
    return false;
  }
  unloadCalled = false;
  if (!compiled) return false;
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
  // False with the VM's last error set; the result is dropped.
  auto compiles = [&](bool loud) {
    const bool loaded = compileText(vm, name, text, loud);
    sq_settop(vm, top);
    return loaded;
  };
  // First without a report, so that a shortage is not told as a syntax error.
  TextCheck verdict = TextCheck::kCompiles;
  if (!compiles(false)) {
    if (lastErrorIsNoMemory(vm)) {
      verdict = TextCheck::kNoMemory;
    } else if (!report || isBytecode(text)) {
      if (report) squirrelBytecodeError(name, lastErrorText(vm));
      verdict = TextCheck::kBroken;
    } else if (!compiles(true)) {  // (one that compiles now met a shortage before)
      verdict = lastErrorIsNoMemory(vm) ? TextCheck::kNoMemory : TextCheck::kBroken;
    }
  }
  sq_reseterror(vm);
  return verdict;
}
