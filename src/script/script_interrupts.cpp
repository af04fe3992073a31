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

bool isNative(const SQStackInfos& si) { return si.line == -1 && si.source && std::strcmp(si.source, "NATIVE") == 0; }

std::string functionText(const char* kind, const SQStackInfos& si) {
  return std::string("the ") + kind + " function \"" + reportText(si.funcname ? si.funcname : "unknown") + "\"";
}

std::string placeText(const SQStackInfos& si) {
  return reportText(si.source ? si.source : "unknown") + ":" + std::to_string(si.line);
}

// A native function that looks at the requests (a regexp match, a read that
// waits, a call over a huge string) answers for itself: it is named, with the
// script line that called it.
void logPosition(HSQUIRRELVM v) {
  std::string text =
      "The main loop has not finished a tick for " + std::to_string(g_stalledSeconds.load()) + " s: ";
  SQStackInfos si;
  if (SQ_FAILED(sq_stackinfos(v, 0, &si))) {
    text += "a script is running";
  } else if (!isNative(si)) {
    text += functionText("script", si) + " is running at " + placeText(si);
  } else {
    text += functionText("native", si) + " is running";
    SQStackInfos caller;
    for (SQInteger level = 1; SQ_SUCCEEDED(sq_stackinfos(v, level, &caller)); ++level) {
      if (isNative(caller)) continue;
      text += ", called from " + functionText("script", caller) + " at " + placeText(caller);
      break;
    }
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

void install(HSQUIRRELVM vm) { sq_setinterrupthook(vm, &g_request, onRequest); }

}  // namespace script_interrupts
