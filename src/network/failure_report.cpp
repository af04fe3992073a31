#include "network/failure_report.h"

#include "foundation/logger.h"

void NetworkFailureReport::report(const char* why, uint64_t nowMs) noexcept {
  const auto now = static_cast<int64_t>(nowMs);
  if (!pace_.due(now)) return;
  const HeldBackText held(pace_.held());
  pace_.made(now);
  g_logger.errorFixed({"Network: ", why, "; what the network thread was doing is dropped", held.view()});
}
