#pragma once
// The server's bans: who may not connect, kept in bans.json in the working
// directory. Used on the main thread; a thread of the list's own writes the
// file, so that a change never waits for a whole large list to be written.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

// Whether `query` sets a text field to the same bytes as `ban` does (the
// rule of BanList::findAny for one ban).
bool sharesAnyText(const Ban& ban, const Ban& query);

// Current wall-clock time in seconds since 1970, or 0xFFFFFFFF when the clock
// cannot be read.
uint32_t wallClockSeconds();

// One step from the list the writer thread last saw to the list now.
struct BanChange {
  enum Kind { kAppend, kErase, kPurge, kReset, kRewrite };
  Kind kind = kRewrite;
  Ban ban;                 // kAppend
  size_t index = 0;        // kErase: the position it had
  uint32_t seconds = 0;    // kPurge: bans that ended before it
  std::vector<Ban> bans;   // kReset: the whole list
};

class BanList {
 public:
  // `path` is the ban file; the list logs through `log`.
  explicit BanList(std::string path = "bans.json");
  BanList(std::string path, Logger& log);
  // close(), unless that was done.
  ~BanList();
  BanList(const BanList&) = delete;
  BanList& operator=(const BanList&) = delete;

  // File operations as replaceable function objects (tests count saves).
  // `load` returns false when the file could not be read; `save` (see
  // saveBansFile) returns false when the file cannot hold the list, true
  // when it does or the changes are on their way to it.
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

  // Called every tick: learns how the writes handed over went, saves again
  // while the last save failed (first after a second, then waiting twice as
  // long each time, up to a minute), and at most once a minute drops bans
  // whose end has passed.
  void update();
  // The same with the clocks given: `nowMs` on the monotonic millisecond
  // clock, `nowSeconds` the wall-clock time (0xFFFFFFFF = unknown).
  void update(uint32_t nowMs, uint32_t nowSeconds);

  // True while the file lags behind the list: its last save failed.
  bool unsaved() const { return unsaved_; }
  // Waits until everything handed to the writer is written (or failed);
  // true when the file holds the list.
  bool wait();
  // The end of the list's run (the server's stop): waits for the writer and
  // saves once more when the last save failed. When the file still lags,
  // the list is written to a new file beside it,
  // "<path>.unsaved-YYYYMMDD-HHMMSS" (UTC), with an error line naming it;
  // when even that cannot be written, an error line says how many changes
  // are lost. True only when the file holds the list.
  bool close();

  const std::string& path() const { return path_; }
  Logger& log() const { return log_; }

  // Set when an unreadable ban file could not be set aside: saving would
  // destroy it, so saves are refused for the rest of the run.
  bool saveBlocked = false;

  // A hash of what the ban file held when the list last read or wrote it;
  // empty while the list knows of no file there. A save that finds anything
  // else there (an owner's edit) keeps that file beside it. Written by the
  // writer thread while it works.
  std::optional<size_t> fileHash;

  // Whether a save swaps the new file in with an atomic exchange of names,
  // so that an owner's file replaced at that moment comes out and is kept.
  // Cleared at the first save on a file system that cannot (a plain rename
  // then replaces the file); tests clear it to try that way.
  bool exchangeNames = true;

 private:
  class Writer;
  friend bool loadBansFile(BanList& list);
  friend bool saveBansFile(BanList& list);

  // Records a change for the writer thread.
  void record(BanChange change);
  // save(), and the retry schedule after what it did.
  void saveChanges();
  // Takes in how the last save went once it is known.
  void settle();
  void saved(bool ok);

  std::string path_;
  Logger& log_;
  // Changes not yet handed to the writer, oldest first.
  std::vector<BanChange> changes_;
  std::unique_ptr<Writer> writer_;
  // Bans added or removed since the file last held the list.
  size_t unsavedChanges_ = 0;
  uint32_t nextPurgeTime_ = 0;
  bool purgedOnce_ = false;
  bool unsaved_ = false;
  bool awaiting_ = false;  // a save was handed to the writer; its outcome is not taken in
  bool closed_ = false;
  bool retryScheduled_ = false;
  uint32_t retryDelayMs_ = 0;
  uint32_t retryAt_ = 0;
};

// The largest ban file read, far above any real list (a million and a half
// bans take about 300 MiB).
inline constexpr uint64_t kMaxBansFileBytes = uint64_t{1} << 30;

// Appends the bans of the list's file to the list. False (with a log line)
// when the file is missing or not JSON; an unparsable file is first copied
// to the first free name of "<path>.bak", "<path>.bak-2", ... A file that is not a regular file, is larger than
// kMaxBansFileBytes, cannot be read to its end, or is a JSON document of the
// wrong shape (an element that is not an object, a text field that is not a
// string, a timestamp that is not a number) logs a line naming the file and
// the fault, then throws StartupFailure; the bans before a wrong element stay.
bool loadBansFile(BanList& list);
// Hands the list's changes to its writer thread, which applies them to its
// own copy of the list and writes that: to a new temporary file beside the
// list's file, swapped in, so the file is always either the old or the new
// list. A file that changed since the list last read or wrote it is first
// kept as "<path>.changed-YYYYMMDD-HHMMSS" (UTC) with a warning, and when
// that cannot be done nothing is written; one that is put there while the
// new file goes in is kept the same way. The first failure in a row is
// logged with its reason, and a success after failures says so. Changes the
// list recorded itself (add, remove, expiry, load) are handed over at once
// and true is returned: the outcome reaches the list later (update, wait).
// With none recorded (the caller changed `bans` itself) a copy of the whole
// list is handed over and waited for: true when the file holds the list.
// Never throws.
bool saveBansFile(BanList& list);
