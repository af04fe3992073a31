#pragma once
// The fixed lines a script call's report falls back to when it cannot be
// built (memory short). A shortage that lasts fails the same calls at every
// tick, so each kind of line is said at once and then at most once a period,
// the next one saying how many more were held back meanwhile. The period runs
// on the script host's clock. Main thread only; needs no memory.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "foundation/report_pace.h"

class Logger;

enum class FallbackLine : size_t { kRuntimeError, kTimerCall, kEventCall };

inline constexpr int64_t kFallbackLinePeriodMs = 10000;

// Whether a line of `kind` may be said now: if so, the text that ends it (how
// many were held back since the last one, maybe nothing), and it counts as
// said; if not, it counts as held back.
std::optional<HeldBackText> fallbackLineDue(FallbackLine kind) noexcept;
// One line of `kind` joined from `pieces`, said or held back as above.
void printFallbackLine(Logger& log, FallbackLine kind, std::initializer_list<std::string_view> pieces) noexcept;
// The fixed line joined from `pieces`, ending in `held` however long they are.
void printFixedWithHeldBack(Logger& log, std::initializer_list<std::string_view> pieces,
                            const HeldBackText& held) noexcept;
// Forgets every line said and held back: a new VM's reports start afresh.
void resetFallbackLines() noexcept;
