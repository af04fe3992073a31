#include "script/script_interrupts.h"

#include <atomic>
#include <cstring>
#include <string>

#include "foundation/logger.h"
#include "script/script_reports.h"

namespace script_interrupts {
namespace {

constexpr SQInt32 kStop = 1;
constexpr SQInt32 kPosition = 2;

// The VM reads it with a relaxed atomic load; every writer goes through atomic_ref.
alignas(std::atomic_ref<SQInt32>::required_alignment) SQInt32 g_request = 0;
std::atomic<uint32_t> g_stalledSeconds{0};

std::atomic_ref<SQInt32> request() { return std::atomic_ref<SQInt32>(g_request); }

// Where the scripts' VM names the native function it is running (the VM and
// sq_readnativecall use it atomically).
SQNativeCallSlot g_nativeCalls{};

bool isNative(const SQStackInfos& si) { return si.line == -1 && si.source && std::strcmp(si.source, "NATIVE") == 0; }

std::string functionText(const char* kind, const SQStackInfos& si) {
  return std::string("the ") + kind + " function \"" + reportText(si.funcname ? si.funcname : "unknown") + "\"";
}

std::string placeText(const SQStackInfos& si) {
  return reportText(si.source ? si.source : "unknown") + ":" + std::to_string(si.line);
}

std::string stallText() {
  return "The main loop has not finished a tick for " + std::to_string(g_stalledSeconds.load()) + " s: ";
}

// caller: the script function and line that called the native, null when none did
std::string nativeText(const SQStackInfos& native, const SQStackInfos* caller) {
  // a script instruction that runs long (a clone of a huge array), published as a native call is
  if (caller && native.source && std::strcmp(native.source, "INSTRUCTION") == 0)
    return functionText("script", *caller) + " is running a long instruction (" +
           reportText(native.funcname ? native.funcname : "unknown") + ") at " + placeText(*caller);
  std::string text = functionText("native", native) + " is running";
  if (caller) return text + ", called from " + functionText("script", *caller) + " at " + placeText(*caller);
  return text + ", called by the server, not from a script";
}

// A native function that looks at the requests (a regexp match, a read that
// waits, a call over a huge string) answers for itself: it is named, with the
// script line that called it.
void logPosition(HSQUIRRELVM v) {
  std::string text = stallText();
  SQStackInfos si;
  if (SQ_FAILED(sq_stackinfos(v, 0, &si))) {
    text += "a script is running";
  } else if (!isNative(si)) {
    text += functionText("script", si) + " is running at " + placeText(si);
  } else {
    const SQStackInfos* found = nullptr;
    SQStackInfos caller;
    for (SQInteger level = 1; !found && SQ_SUCCEEDED(sq_stackinfos(v, level, &caller)); ++level)
      if (!isNative(caller)) found = &caller;
    text += nativeText(si, found);
  }
  scriptReportLogger().warn(text);
}

SQRESULT onRequest(HSQUIRRELVM v, SQInt32 pending) {
  if ((pending & kPosition) && (request().fetch_and(~kPosition) & kPosition)) logPosition(v);
  if (pending & kStop) return sq_throwerror(v, "the server is stopping");
  return SQ_OK;
}

}  // namespace

void requestStop() { request().fetch_or(kStop); }
void clearStop() { request().fetch_and(~kStop); }
bool stopRequested() { return (request().load() & kStop) != 0; }

void requestPosition(uint32_t stalledSeconds) {
  g_stalledSeconds = stalledSeconds;
  request().fetch_or(kPosition);
}

bool withdrawPosition() { return (request().fetch_and(~kPosition) & kPosition) != 0; }

bool positionPending() { return (request().load() & kPosition) != 0; }

std::string nativePosition() {
  // the reader only copies: the native it names waits for it to return
  struct Copy {
    std::string nativeName, nativeSource, callerName, source;
    SQInteger line = 0;
    bool called = false;
  } copy;
  const auto reader = [](void* user, const SQStackInfos* native, const SQStackInfos* caller) {
    auto& c = *static_cast<Copy*>(user);
    try {
      c.nativeName = native->funcname;
      c.nativeSource = native->source;
      if (!caller) return;
      c.called = true;
      c.callerName = caller->funcname ? caller->funcname : "unknown";
      c.source = caller->source ? caller->source : "unknown";
      c.line = caller->line;
    } catch (const std::exception&) {
      // no memory for the copy: named as far as it got
    }
  };
  if (!sq_readnativecall(&g_nativeCalls, reader, &copy)) return "";
  const SQStackInfos native{copy.nativeName.c_str(), copy.nativeSource.c_str(), -1};
  const SQStackInfos caller{copy.callerName.c_str(), copy.source.c_str(), copy.line};
  return stallText() + nativeText(native, copy.called ? &caller : nullptr);
}

void install(HSQUIRRELVM vm) {
  sq_setinterrupthook(vm, &g_request, onRequest);
  sq_setnativecallslot(vm, &g_nativeCalls);
}

}  // namespace script_interrupts
