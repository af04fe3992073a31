/*
 * Keeps one ReportPace per FallbackLine kind in a static array, and asks takeReport, at the host's
 * clock, whether a line may be printed now. printFallbackLine pairs that answer with
 * printFixedWithHeldBack, which builds the line in a stack buffer so no heap memory is needed.
 */
#include "script/script_fallback_lines.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "foundation/logger.h"
#include "platform/clock.h"
#include "script/script_host.h"

namespace {

struct Kind {
  ReportPace pace{kFallbackLinePeriodMs};
};
// Sized by kEventCall plus one, so each enumerator up to kEventCall indexes its own pace.
std::array<Kind, static_cast<size_t>(FallbackLine::kEventCall) + 1> g_kinds;

// The open host's clock (tests give a fake one), else the process's.
int64_t nowMs() noexcept {
  // Any exception from the host's clock falls back to the platform clock, keeping the function
  // noexcept.
  try {
    const ScriptHost* host = ScriptHost::instance();
    return static_cast<int64_t>(host && host->clock ? host->clock() : platform::nowMs64());
  } catch (...) {
    return static_cast<int64_t>(platform::nowMs64());
  }
}

}  // namespace

std::optional<HeldBackText> fallbackLineDue(FallbackLine kind) noexcept {
  return takeReport(g_kinds[static_cast<size_t>(kind)].pace, nowMs());
}

void printFallbackLine(Logger& log, FallbackLine kind, std::initializer_list<std::string_view> pieces) noexcept {
  if (const std::optional<HeldBackText> held = fallbackLineDue(kind)) printFixedWithHeldBack(log, pieces, *held);
}

void printFixedWithHeldBack(Logger& log, std::initializer_list<std::string_view> pieces,
                            const HeldBackText& held) noexcept {
  // The logger cuts a long line: the pieces leave the count its room.
  char line[Logger::kFixedLineBytes];
  // The held-back text is always kept whole, and only the pieces are cut. With a 128-byte buffer
  // and a 20-byte count, the pieces get at most 108 bytes.
  const size_t room = sizeof line - held.view().size();
  size_t used = 0;
  for (std::string_view piece : pieces) {
    // Once used reaches room, each later piece contributes 0 bytes.
    const size_t n = std::min(piece.size(), room - used);
    if (n) std::memcpy(line + used, piece.data(), n);
    used += n;
  }
  log.printFixed({std::string_view(line, used), held.view()});
}

// Assigning Kind{} gives every kind a fresh pace with the default period.
void resetFallbackLines() noexcept { g_kinds.fill(Kind{}); }
