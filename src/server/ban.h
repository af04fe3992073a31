#pragma once
// One ban and the rules that compare bans: who may not connect, by any of
// five identifiers, with a reason, an end and free extra values.
#include <cstdint>
#include <map>
#include <string>
#include <variant>

class RemotePlayer;

// An extra value a script attached to a ban. Alternatives compare equal only
// when they hold the same alternative with equal contents (NaN never does).
using BanMetaValue = std::variant<std::string, float, int32_t, bool>;

struct Ban {
  // Empty means "not set". `ip` is an address without a port.
  std::string name;
  std::string ip;
  std::string mac;
  std::string serial;
  std::string uid;
  std::string reason;
  // End of the ban in seconds since 1970 (UTC); 0 means permanent.
  uint32_t timestamp = 0;
  std::map<std::string, BanMetaValue> meta;

  // A ban naming every identifier of a connected player (reason, end and
  // meta empty). Defined with the connected player, whose identifiers it reads.
  static Ban fromPlayer(const RemotePlayer& player);

  bool isEmpty() const;

  bool operator==(const Ban&) const = default;
};

// The text fields of a ban with their names in the file, in the file's order.
struct BanTextField {
  const char* name;
  std::string Ban::*member;
};
inline constexpr BanTextField kBanTextFields[] = {{"name", &Ban::name}, {"ip", &Ban::ip},   {"mac", &Ban::mac},
                                                  {"serial", &Ban::serial}, {"uid", &Ban::uid}, {"reason", &Ban::reason}};

// End time of a ban lasting `minutes` from `nowSeconds`, computed wide and
// clamped to the largest representable time so that a long ban never wraps
// into the past (or onto 0, which would make it permanent).
uint32_t banExpiry(uint32_t nowSeconds, uint64_t minutes);

// Whether `query` sets a text field to the same bytes as `ban` does (the
// rule of BanList::findAny for one ban).
bool sharesAnyText(const Ban& ban, const Ban& query);

// Whether `ban` equals `query` in every field the query sets (meta keys of
// the query must exist with equal values; the rule of BanList::findEqual).
bool matchesEqual(const Ban& ban, const Ban& query);

// Whether a ban with this end has ended by `nowSeconds`.
inline bool banEnded(const Ban& ban, uint32_t nowSeconds) { return ban.timestamp != 0 && ban.timestamp < nowSeconds; }

// Why a value cannot be kept by a ban, as messages say it: `value` as
// written where it came from, `key` the meta key it is under.
std::string timestampUnkept(const std::string& value);
std::string metaIntegerUnkept(const std::string& key, const std::string& value);
std::string metaFloatUnkept(const std::string& key, const std::string& value);

// Current wall-clock time in seconds since 1970, or 0xFFFFFFFF when the clock
// cannot be read.
uint32_t wallClockSeconds();
inline constexpr uint32_t kWallClockError = 0xFFFFFFFFu;
