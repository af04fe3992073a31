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
  // A list whose last save failed tries once more (flush).
  ~BanList();
  BanList(const BanList&) = delete;
  BanList& operator=(const BanList&) = delete;

  // File operations as replaceable function objects (tests count saves).
  // `load` returns false when the file could not be read; `save` returns
  // whether the file now holds the list.
  std::function<bool()> load;
  std::function<bool()> save;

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

  // Called every tick: saves again while the last save failed (first after
  // a second, then waiting twice as long each time, up to a minute), and at
  // most once a minute drops bans whose end has passed.
  void update();
  // The same with the clocks given: `nowMs` on the monotonic millisecond
  // clock, `nowSeconds` the wall-clock time (0xFFFFFFFF = unknown).
  void update(uint32_t nowMs, uint32_t nowSeconds);

  // True while the file lags behind the list: its last save failed.
  bool unsaved() const { return unsaved_; }
  // Saves now when the list is unsaved.
  void flush();

  const std::string& path() const { return path_; }
  Logger& log() const { return log_; }

  // Set when an unreadable ban file could not be set aside: saving would
  // destroy it, so saves are refused for the rest of the run.
  bool saveBlocked = false;

  // A hash of what the ban file held when the list last read or wrote it;
  // empty while the list knows of no file there. A save that finds anything
  // else there (an owner's edit) keeps that file beside it.
  std::optional<size_t> fileHash;

  // Whether a save swaps the new file in with an atomic exchange of names,
  // so that an owner's file replaced at that moment comes out and is kept.
  // Cleared at the first save on a file system that cannot (a plain rename
  // then replaces the file); tests clear it to try that way.
  bool exchangeNames = true;

 private:
  // save(), and the retry schedule after it.
  void saveChanges();

  std::string path_;
  Logger& log_;
  uint32_t nextPurgeTime_ = 0;
  bool purgedOnce_ = false;
  bool unsaved_ = false;
  bool retryScheduled_ = false;
  uint32_t retryDelayMs_ = 0;
  uint32_t retryAt_ = 0;
};

// The largest ban file read, far above any real list (a million and a half
// bans take about 300 MiB).
inline constexpr uint64_t kMaxBansFileBytes = uint64_t{1} << 30;

// Appends the bans of the list's file to the list. False (with a log line)
// when the file is missing or not JSON; an unparsable file is first copied
// to "<path>.bak". A file that is not a regular file, is larger than
// kMaxBansFileBytes, cannot be read to its end, or is a JSON document of the
// wrong shape (an element that is not an object, a text field that is not a
// string, a timestamp that is not a number) logs a line naming the file and
// the fault, then throws StartupFailure; the bans before a wrong element stay.
bool loadBansFile(BanList& list);
// Writes the list to a new temporary file beside its file and swaps it in,
// so the file is always either the old or the new list. A file that changed
// since the list last read or wrote it is first kept as
// "<path>.changed-YYYYMMDD-HHMMSS" (UTC) with a warning, and when that cannot
// be done nothing is written; one that is put there while the new file goes
// in is kept the same way. False when the file does not hold the list
// afterwards: the first failure in a row is logged with its reason, and a
// success after failures says so. Never throws.
bool saveBansFile(BanList& list);
