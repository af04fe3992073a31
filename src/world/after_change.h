#pragma once
// What a call does once its change is made (telling the players, raising the
// scripts' event of it) cannot take the change back: a failure there (memory
// short, most often) is said apart on the server's error line and never
// thrown into the caller, who goes on as done. A shortage that lasts fails
// at every call, so each kind's line is said at most once a period and its
// next one counts those held back: a kind failing often hides no other.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/guarded.h"

class Logger;

// A kind of work that follows a change: what it does ("Announcing the new
// NPC ") and, for a kind told by a name of its own, that name (the event
// raised: "Raising " and "onNpcCreated"). Both are literals: its pace keeps
// them.
struct AfterChangeKind {
  AfterChangeKind(const char* what, std::string_view name = {}) noexcept : what(what), name(name) {}
  AfterChangeKind() noexcept = default;
  bool operator==(const AfterChangeKind&) const = default;

  std::string_view what;
  std::string_view name;
};

// The error line of one such failure: "<what><name><subject> failed (<why>);
// the change it follows stands", paced by its kind. Needs no memory.
void reportAfterChange(AfterChangeKind kind, std::string_view subject, const char* why) noexcept;

// Forgets the reports made so far: the next failure is said at once (a new
// world, as in tests).
void resetAfterChangeReports() noexcept;

// Runs `work`, the telling of a change already made; whether it ran through.
template <class Work>
bool afterChange(AfterChangeKind kind, std::string_view subject, Work&& work) noexcept {
  return runGuarded(std::forward<Work>(work), [&](const char* why) { reportAfterChange(kind, subject, why); });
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

// The period of each kind's line, in the world's milliseconds (worldNow).
inline constexpr int64_t kAfterChangeReportPeriodMs = 10000;
// More kinds than the server has (each event raised after a change is one):
// one beyond these shares the last pace.
inline constexpr size_t kAfterChangeKinds = 64;
