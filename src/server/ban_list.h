#pragma once
// The server's bans: who may not connect, kept in bans.json in the working
// directory. Used on the main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

class Logger;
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

// End time of a ban lasting `minutes` from `nowSeconds`, computed wide and
// clamped to the largest representable time so that a long ban never wraps
// into the past (or onto 0, which would make it permanent).
uint32_t banExpiry(uint32_t nowSeconds, uint64_t minutes);

// Current wall-clock time in seconds since 1970, or 0xFFFFFFFF when the clock
// cannot be read.
uint32_t wallClockSeconds();

class BanList {
 public:
  // `path` is the ban file; the list logs through `log`.
  explicit BanList(std::string path = "bans.json");
  BanList(std::string path, Logger& log);
  BanList(const BanList&) = delete;
  BanList& operator=(const BanList&) = delete;

  // File operations as replaceable function objects (tests count saves).
  // `load` returns false when the file could not be read.
  std::function<bool()> load;
  std::function<void()> save;

  // In the order loaded or added; removals keep the order of the rest.
  std::vector<Ban> bans;

  // First ban sharing any non-empty text field with `query` (timestamp and
  // meta are not looked at), or null.
  const Ban* findAny(const Ban& query) const;
  // First ban equal to `query` in every field the query sets (meta keys of
  // the query must exist with equal values), or null. An empty query
  // equals the first ban.
  const Ban* findEqual(const Ban& query) const;

  // Adds `ban` unless an equal one exists or an onBan handler cancels it;
  // saves on success.
  bool add(const Ban& ban);
  // Removes bans equal to `query` (see findEqual) whose onUnban is not
  // cancelled; only the first such one when `firstOnly`. Saves once when
  // anything was removed; returns the count.
  uint32_t remove(const Ban& query, bool firstOnly);

  // Called every tick; at most once a minute drops bans whose end has passed.
  void update();
  // The same with the clocks given: `nowMs` on the monotonic millisecond
  // clock, `nowSeconds` the wall-clock time (0xFFFFFFFF = unknown).
  void update(uint32_t nowMs, uint32_t nowSeconds);

  const std::string& path() const { return path_; }
  Logger& log() const { return log_; }

  // Set when an unreadable ban file could not be set aside: saving would
  // destroy it, so saves are refused for the rest of the run.
  bool saveBlocked = false;

  // What the ban file held when the server last read or wrote it: no file,
  // or a hash of its bytes. Unset until the first read or write. A save that
  // finds anything else there (an owner's edit) keeps that file beside it.
  struct FileSeen {
    bool exists = false;
    size_t hash = 0;
  };
  mutable std::optional<FileSeen> fileSeen;

 private:
  std::string path_;
  Logger& log_;
  uint32_t nextPurgeTime_ = 0;
  bool purgedOnce_ = false;
};

// Appends the bans of the list's file to the list. False (with a log line)
// when the file is missing or not JSON; an unparsable file is first copied
// to "<path>.bak". A JSON document of the wrong shape (an element that is not
// an object, a text field that is not a string, a timestamp that is not a
// number) logs a line naming the file, the ban and the fault, then throws the
// int 1, which ends start-up; the bans before it stay.
bool loadBansFile(BanList& list);
// Writes the list to its file through a temporary file renamed over it, so
// the file is always either the old or the new list. A file that changed
// since the list last read or wrote it is first copied to
// "<path>.changed-YYYYMMDD-HHMMSS" (UTC) with a warning; when that copy
// cannot be made nothing is written. Never throws; failures are logged and
// the list in memory is kept.
void saveBansFile(const BanList& list);
