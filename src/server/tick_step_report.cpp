/*
 * Each failure goes to its step's pace, and an error line is logged only when the pace returns
 * text to append.
 */
#include "server/tick_step_report.h"

#include "foundation/logger.h"

void TickStepReport::report(const char* name, const char* why, uint64_t nowMs) noexcept {
  const std::optional<HeldBackText> held = takeReport(steps_.of(name), static_cast<int64_t>(nowMs));
  if (!held) return;
  log_->errorFixed({"The tick's step \"", name, "\" failed (", why, "); the server goes on", held->view()});
}
