#pragma once
// At most one report a period, for a failure that could come often (each
// request while memory is short): the first is told at once, the rest of its
// period are counted and the next report says how many there were.
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

class ReportPace {
 public:
  explicit ReportPace(int64_t period) noexcept : period_(period) {}

  // Whether a report may be made at `now` (in the period's unit); when not,
  // this one counts as held back. Not thread-safe.
  bool due(int64_t now) noexcept {
    if (reported_ && now - last_ < period_) {
      ++held_;
      return false;
    }
    return true;
  }
  // How many were held back since the last report.
  uint64_t held() const noexcept { return held_; }
  // The report was made at `now` (a report that could not be made is not:
  // the next one is due at once and counts the same).
  void made(int64_t now) noexcept {
    reported_ = true;
    last_ = now;
    held_ = 0;
  }

 private:
  int64_t period_;
  bool reported_ = false;
  int64_t last_ = 0;
  uint64_t held_ = 0;
};

// A pace for each kind of failure, up to `N` kinds told apart by their `Key`
// (compared with ==; what it refers to must outlive this): each kind's line
// is said and held back on its own, so one kind's line never hides another's.
// Kinds beyond the N share one pace of their own, so they hide none of the
// N. Needs no memory.
template <class Key, size_t N>
class ReportPaces {
 public:
  explicit ReportPaces(int64_t period) noexcept : period_(period), beyond_(period) {}

  ReportPace& of(const Key& key) noexcept {
    for (Kind& kind : kinds_) {
      if (!kind.pace) {
        kind.key = key;
        kind.pace.emplace(period_);
      }
      if (kind.key == key) return *kind.pace;
    }
    return beyond_;
  }

 private:
  struct Kind {
    Key key{};
    std::optional<ReportPace> pace;  // none until a kind takes it
  };
  int64_t period_;
  std::array<Kind, N> kinds_{};
  ReportPace beyond_;
};

// The end of a report's fixed line that says how many failures were held
// back since the last one: " (N more failures since the last report)", or
// nothing when none were. Made in place: it needs no memory.
class HeldBackText {
 public:
  explicit HeldBackText(uint64_t held) noexcept {
    if (held == 0) return;
    static constexpr std::string_view kBefore = " (";
    static constexpr std::string_view kAfter = " more failures since the last report)";
    char* at = text_;
    std::memcpy(at, kBefore.data(), kBefore.size());
    at = std::to_chars(at + kBefore.size(), text_ + sizeof text_, held).ptr;
    std::memcpy(at, kAfter.data(), kAfter.size());
    length_ = static_cast<size_t>(at + kAfter.size() - text_);
  }
  std::string_view view() const noexcept { return {text_, length_}; }

 private:
  char text_[64];
  size_t length_ = 0;
};

// A report of `pace` at `now`, if one is due: the end of its line (the count
// held back since the last one), and it counts as made; else nothing, and it
// counts as held back. Needs no memory.
inline std::optional<HeldBackText> takeReport(ReportPace& pace, int64_t now) noexcept {
  if (!pace.due(now)) return std::nullopt;
  std::optional<HeldBackText> held(std::in_place, pace.held());
  pace.made(now);
  return held;
}
