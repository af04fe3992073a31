#include "server/tick_step_report.h"

#include <cstring>

#include "foundation/logger.h"

ReportPace& TickStepReport::paceOf(const char* name) noexcept {
  for (Step& step : steps_) {
    if (!step.name) step.name = name;
    if (std::strcmp(step.name, name) == 0) return step.pace;
  }
  return steps_.back().pace;
}

void TickStepReport::report(const char* name, const char* why, uint64_t nowMs) noexcept {
  const std::optional<HeldBackText> held = takeReport(paceOf(name), static_cast<int64_t>(nowMs));
  if (!held) return;
  log_->errorFixed({"The tick's step \"", name, "\" failed (", why, "); the server goes on", held->view()});
}
