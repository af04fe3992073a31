#pragma once
// The server's bans: who may not connect, kept in bans.json in the working
// directory. Used on the main thread; a thread of the list's own writes the
// file, so that a change never waits for a whole large list to be written.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/ban.h"
#include "server/ban_file.h"
#include "server/ban_writer.h"
#include "server/indexed_bans.h"

class Logger;

class BanList {
 public:
  // `path` is the ban file; the list logs through `log`.
  explicit BanList(std::string path = "bans.json");
  BanList(std::string path, Logger& log);
  // close(), unless that was done.
  ~BanList();
  BanList(const BanList&) = delete;
  BanList& operator=(const BanList&) = delete;

  // Appends the bans of the file (loadBansFile); false when it could not be
  // read.
  bool load();

  // The bans in the order loaded or added (removals keep the order of the
  // rest), as copies.
  std::vector<Ban> bans() const { return bans_.list(); }
  size_t size() const { return bans_.size(); }

  // First ban sharing any non-empty text field with `query` (timestamp and
  // meta are not looked at), or null. Valid until the list changes or
  // update() runs.
  const Ban* findAny(const Ban& query) const { return bans_.findAny(query); }
  // First ban equal to `query` in every field the query sets (meta keys of
  // the query must exist with equal values), or null. An empty query
  // equals the first ban. Valid until the list changes or update() runs.
  const Ban* findEqual(const Ban& query) const { return bans_.findEqual(query); }

  // Adds `ban` unless an equal one exists or an onBan handler cancels it;
  // saves on success.
  bool add(const Ban& ban);
  // Removes bans equal to `query` (see findEqual) whose onUnban is not
  // cancelled, in list order; only the first such one when `firstOnly`.
  // Handlers may change the list meanwhile. A stop request (see
  // setStopCheck) ends the walk; the ban whose handler ran when it came
  // stays. Saves once when anything was removed; returns the count.
  uint32_t remove(const Ban& query, bool firstOnly);
  // What remove() asks whether the server is stopping.
  void setStopCheck(std::function<bool()> stopping) { stopping_ = std::move(stopping); }

  // Called every tick: learns how the writes handed over went, saves again
  // while the last save failed (first after a second, then waiting twice as
  // long each time, up to a minute), and at most once a minute drops bans
  // whose end has passed. Gaps that removals left close a step at a time.
  void update();
  // The same with the clocks given: `nowMs` on the monotonic millisecond
  // clock that never wraps (platform::nowMs64()), `nowSeconds` the
  // wall-clock time (0xFFFFFFFF = unknown).
  void update(uint64_t nowMs, uint32_t nowSeconds);

  // True while the file lags behind the list, as last learnt from the writer
  // (update and wait learn it): a write is under way or a save failed.
  bool unsaved() const { return saved_ != changed_; }
  // Waits until everything handed to the writer is written (or failed);
  // true when the file holds the list.
  bool wait();
  // The end of the list's run (the server's stop): waits for the writer,
  // with a line naming the file and how many bans it holds while a write
  // goes on, and saves once more when the last save failed. When the file
  // still lags, the list is written to a new file beside it,
  // "<path>.unsaved-YYYYMMDD-HHMMSS" (UTC), with an error line naming it;
  // when even that cannot be written, an error line says how many changes
  // are lost. True only when the file holds the list.
  bool close();

  const std::string& path() const { return file_.path(); }
  Logger& log() const { return log_; }

 private:
  friend bool loadBansFile(BanList& list);
  friend bool saveBansFile(BanList& list);
  friend struct BanListAccess;  // tests: the file operations and the list itself

  // Records a change for the writer thread. A change that cannot be
  // recorded makes the next hand-over the whole list.
  void record(BanChange&& change) noexcept;
  // Takes the ban at `slot` off the list for `removal`, counting it in
  // `removed` and numbering it; never throws (without room to note it, the
  // next hand-over is the whole list).
  void takeOff(IndexedBans::Slot slot, BanChange& removal, uint32_t& removed) noexcept;
  // save(), and the retry schedule after what it did.
  void saveChanges();
  // Takes in how the writes handed over went once it is known.
  void settle();
  // A save failed: it is tried again later. The next hand-over is the whole
  // list when the writer's copy lacks changes (`lacking`: a hand-over failed
  // or the writer could not apply a change); after a write the disk refused
  // it is only the changes since.
  void failed(bool lacking);
  // Waits for the writer, saying so while it writes.
  bool waitSaying();
  bool stopping() const { return stopping_ && stopping_(); }

  Logger& log_;
  BanFile file_;
  IndexedBans bans_;
  // The file operations; tests replace them.
  std::function<bool()> load_;
  std::function<bool()> save_;
  std::function<bool()> stopping_;

  // The save state. Every ban added or removed takes the next number; a
  // hand-over to the writer carries the number the list has reached, and
  // the writer reports the highest number it wrote whole, and whether its
  // copy still holds every change handed over. The file holds the list when
  // that is the last number. Expiry and a load take none: a file that held
  // the list before holds it after (an ended ban is as good as gone, a load
  // reads the list from the file).
  uint64_t changed_ = 0;  // the number of the last change
  uint64_t handed_ = 0;   // the number the last hand-over carried; saved_ once its outcome is in
  uint64_t saved_ = 0;    // the file holds the list as it was at this number
  // Changes not yet handed to the writer, oldest first.
  std::vector<BanChange> changes_;
  std::unique_ptr<BanWriter> writer_;
  // The writer's copy may lack changes (a hand-over or a record failed, or
  // the writer could not apply one): the next hand-over is the whole list.
  // A write the disk refused leaves it unset: the copy is whole.
  bool handOverWhole_ = false;
  // The wait before saving again while the file lags: none until a save
  // fails, then a second, twice as long each time, up to a minute.
  uint32_t retryDelayMs_ = 0;
  // Monotonic milliseconds that never wrap (platform::nowMs64()'s).
  std::optional<uint64_t> retryAt_;  // unset: timed from the next update
  uint64_t nextPurgeTime_ = 0;
  bool purgedOnce_ = false;
  bool closed_ = false;
};

// Appends the bans of the list's file to the list. False (with a log line)
// when the file is missing or not JSON; an unparsable file is first copied
// to the first free name of "<path>.bak", "<path>.bak-2", ..., unless one of
// those names holds the same bytes already (a restart). So is a file
// with text after the list (the first JSON value), which is ignored with a
// warning naming where it starts. A file that is not a regular file, is
// larger than kMaxBansFileBytes, cannot be read to its end, or is a JSON
// document of the wrong shape (an element that is not an object, a text
// field that is not a string, a timestamp that is not a number) logs a line
// naming the file and the fault, then throws StartupFailure; the bans before
// a wrong element stay. A number a ban cannot hold (a meta integer wider
// than 32 bits, a timestamp outside 0 to 2^32-1 or with a fraction, a meta
// float beyond a float's range) is read as the nearest one it can, with a
// warning naming the ban and the field, and the file is kept as for text
// after the list; so is one holding what a ban leaves out (an owner's key,
// the labels of a list written as an object). When the file as read cannot
// be kept, no save replaces it during the run. Before the file is read,
// what a crash left beside it is settled (BanFile::settleLeftovers): a save
// finished or kept, a list a stop was keeping named, a copy whose source is
// still there removed. Every list a stop could not save, left beside the
// file ("<path>.unsaved-..."), is then named in a warning, saying whether it
// is newer than the file.
bool loadBansFile(BanList& list);
// Hands the list's changes to its writer thread with the number the list
// has reached; the writer applies them to its own copy of the list, writes
// that to the file (see BanFile::write) and reports the highest number it
// wrote whole.
// The first failure in a row is logged with its reason, and a success after
// failures says so. The changes the list recorded (add, remove, expiry,
// load) are handed over and true is returned: the outcome reaches the list
// later (update, wait). With none recorded, or when the writer's copy lacks
// changes (a change could not be recorded, a hand-over failed, or the writer
// could not apply one), a copy of the whole list is handed over instead;
// after a write the disk refused, only the changes since. False when the
// hand-over could not be made. Never throws.
bool saveBansFile(BanList& list);
