#pragma once
// What a call does once its change is made (telling the players, raising the
// scripts' event of it) cannot take the change back: a failure there (memory
// short, most often) is said apart on the server's error line and never
// thrown into the caller, who goes on as done. A shortage that lasts fails
// at every call, so the line is said at most once a period and the next one
// counts those held back.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/guarded.h"

class Logger;

// The error line of one such failure: "<what><subject> failed (<why>); the
// change it follows stands". Needs no memory.
void reportAfterChange(std::string_view what, std::string_view subject, const char* why) noexcept;

// Forgets the reports made so far: the next failure is said at once (a new
// world, as in tests).
void resetAfterChangeReports() noexcept;

// Runs `work`, the telling of a change already made; whether it ran through.
template <class Work>
bool afterChange(std::string_view what, std::string_view subject, Work&& work) noexcept {
  return runGuarded(std::forward<Work>(work), [&](const char* why) { reportAfterChange(what, subject, why); });
}

// An id as text for such a line, made in place.
class IdText {
 public:
  explicit IdText(int32_t id) noexcept
      : size_(static_cast<size_t>(std::to_chars(text_, text_ + sizeof text_, id).ptr - text_)) {}
  std::string_view view() const noexcept { return {text_, size_}; }

 private:
  char text_[12];
  size_t size_;
};

// The period of the line, in the world's milliseconds (worldNow).
inline constexpr int64_t kAfterChangeReportPeriodMs = 10000;
