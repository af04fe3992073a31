/*
 * Writes each after-change failure's error line, paced per kind through one file-wide table of
 * paces that reset replaces with fresh ones.
 */
#include "world/after_change.h"

#include "foundation/logger.h"
#include "foundation/report_pace.h"
#include "world/world_services.h"

namespace {
using Paces = ReportPaces<AfterChangeKind, kAfterChangeKinds>;
Paces paces{kAfterChangeReportPeriodMs};
}  // namespace

void resetAfterChangeReports() noexcept { paces = Paces{kAfterChangeReportPeriodMs}; }

void reportAfterChange(AfterChangeKind kind, std::string_view subject, const char* why) noexcept {
  const std::optional<HeldBackText> held = takeReport(paces.of(kind), static_cast<int64_t>(worldNow()));
  if (!held) return;
  // The world's own logger when it has one, else the global one.
  Logger& log = worldServices().log ? *worldServices().log : g_logger;
  log.errorFixed({kind.what, kind.name, subject, " failed (", why, "); the change it follows stands", held->view()});
}
