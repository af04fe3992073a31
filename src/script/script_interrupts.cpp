#include "script/script_interrupts.h"

#include <atomic>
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

void logPosition(HSQUIRRELVM v) {
  std::string text =
      "The main loop has not finished a tick for " + std::to_string(g_stalledSeconds.load()) + " s: ";
  SQStackInfos si;
  if (SQ_SUCCEEDED(sq_stackinfos(v, 0, &si))) {
    text += "the script function \"" + reportText(si.funcname ? si.funcname : "unknown") + "\" is running at " +
            reportText(si.source ? si.source : "unknown") + ":" + std::to_string(si.line);
  } else {
    text += "a script is running";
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
