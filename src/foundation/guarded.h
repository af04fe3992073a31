#pragma once
// The guard of a thread's work: a pass of its loop, a step of the tick or of
// the stop, a request. Nothing may end a thread, so a piece that throws
// (memory short, most often) is dropped and the thread goes on.
#include "foundation/exception_text.h"

// Runs `work`; when it throws, `report` is called with the cause (see
// caughtExceptionText) and must need no memory (a Logger's fixed line).
// Whether the work ran through.
template <class Work, class Report>
bool runGuarded(Work&& work, Report&& report) noexcept {
  try {
    work();
    return true;
  } catch (...) {
    report(caughtExceptionText());
    return false;
  }
}
