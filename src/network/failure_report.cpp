/*
 * Logs a failed network pass through ReportPace, which decides whether a line is due; the
 * held-back text it returns ends the line.
 */
#include "network/failure_report.h"

#include "foundation/logger.h"

void NetworkFailureReport::report(const char* why, uint64_t nowMs) noexcept {
  const std::optional<HeldBackText> held = takeReport(pace_, static_cast<int64_t>(nowMs));
  if (!held) return;
  g_logger.errorFixed({"Network: ", why, "; what the network thread was doing is dropped", held->view()});
}
