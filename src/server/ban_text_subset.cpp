#include "server/ban_text_subset.h"

#include <string_view>
#include <unordered_set>

namespace {

// How banFileText lays a list out: "[\n", the bans (each from its "    {" to
// its closing brace) between ",\n", then "\n]"; "[]" for none. A ban's
// texts hold no line break, and its keys lie deeper, so ",\n    {" is
// found only between bans.
constexpr std::string_view kOpen = "[\n", kBetween = ",\n    {", kClose = "\n]", kEmpty = "[]";
constexpr std::string_view kBanEnd = "\n    }";

// Passes each ban's text of a list's `body` (what follows its "[\n") to
// `put(text, last)`; the last runs to the end of the body.
template <class Put>
void forEachBanText(std::string_view body, Put put) {
  for (;;) {
    const size_t between = body.find(kBetween);
    if (between == std::string_view::npos) {
      put(body, true);
      return;
    }
    put(body.substr(0, between), false);
    body.remove_prefix(between + 2);  // the next ban begins at its "    {"
  }
}

// Whether `start` is the start of a ban's text in `file` (which may run on
// past that ban's end).
bool beginsABan(std::string_view file, std::string_view start) {
  for (size_t at = file.find(start); at != std::string_view::npos; at = file.find(start, at + 1))
    if (at > 0 && file[at - 1] == '\n') return true;
  return false;
}

// Whether the last ban text of a list cut short, `last`, is one of `held`
// whole, cut off in what follows a ban (",\n    {" or "\n]").
template <class Held>
bool endsInAHeldBan(std::string_view last, const Held& held) {
  const size_t end = last.find(kBanEnd);
  if (end == std::string_view::npos) return false;
  const std::string_view after = last.substr(end + kBanEnd.size());
  const bool followed = kBetween.substr(0, after.size()) == after || kClose.substr(0, after.size()) == after;
  return followed && held.count(last.substr(0, end + kBanEnd.size())) != 0;
}

}  // namespace

bool holdsABanTheFileLacks(std::string_view list, std::string_view file) {
  // All of the file's text, or a start of it (a save of the same bans, or
  // of more added after them, cut short before they begin).
  if (file.substr(0, list.size()) == list) return false;
  if (list == kEmpty) return false;
  if (list.substr(0, kOpen.size()) != kOpen || file.substr(0, kOpen.size()) != kOpen) return true;
  std::string_view fileBody = file.substr(kOpen.size());
  if (fileBody.size() >= kClose.size() && fileBody.substr(fileBody.size() - kClose.size()) == kClose)
    fileBody.remove_suffix(kClose.size());
  std::unordered_set<std::string_view> held;
  forEachBanText(fileBody, [&held](std::string_view ban, bool) { held.insert(ban); });
  std::string_view body = list.substr(kOpen.size());
  const bool whole = body.size() >= kClose.size() && body.substr(body.size() - kClose.size()) == kClose;
  if (whole) body.remove_suffix(kClose.size());
  bool lacks = false;
  forEachBanText(body, [&](std::string_view ban, bool last) {
    if (lacks) return;
    lacks = last && !whole ? !beginsABan(file, ban) && !endsInAHeldBan(ban, held) : held.count(ban) == 0;
  });
  return lacks;
}
