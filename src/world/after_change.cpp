#include "world/after_change.h"

#include "foundation/logger.h"
#include "foundation/report_pace.h"
#include "world/world_services.h"

namespace {
ReportPace pace{kAfterChangeReportPeriodMs};
}  // namespace

void resetAfterChangeReports() noexcept { pace = ReportPace{kAfterChangeReportPeriodMs}; }

void reportAfterChange(std::string_view what, std::string_view subject, const char* why) noexcept {
  const std::optional<HeldBackText> held = takeReport(pace, static_cast<int64_t>(worldNow()));
  if (!held) return;
  Logger& log = worldServices().log ? *worldServices().log : g_logger;
  log.errorFixed({what, subject, " failed (", why, "); the change it follows stands", held->view()});
}
