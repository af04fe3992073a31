#pragma once
// The thread that writes the ban file, so that a change never waits for a
// whole large list to be written.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "server/ban.h"

class BanFile;

// One step from the list the writer last saw to the list now. Bans are
// named by the ids the list gave them, which never change.
struct BanChange {
  enum Kind { kAppend, kErase, kPurge, kReset, kRewrite };
  BanChange(Kind k) : kind(k) {}  // NOLINT: a change is its kind with the fields it uses
  Kind kind;
  uint64_t id = 0;                              // kAppend: the new ban's
  Ban ban;                                      // kAppend
  std::vector<uint64_t> ids;                    // kErase: the bans removed
  uint32_t seconds = 0;                         // kPurge: bans that ended before it
  std::vector<std::pair<uint64_t, Ban>> bans;   // kReset: the whole list, in order
};

// Writes the list on a thread of its own. It keeps its own copy of the list,
// brought up to date with the changes handed to it, so the main thread never
// copies or writes the whole list; changes that arrive while it writes go
// into the next write together. A change it cannot apply leaves its copy
// unfit to write: every write fails, and the outcome says so, until the
// whole list is handed over. A write the disk refuses leaves the copy fit:
// the next hand-over needs no more than the changes since.
class BanWriter {
 public:
  explicit BanWriter(BanFile& file);
  // What was handed over is written first.
  ~BanWriter();
  BanWriter(const BanWriter&) = delete;
  BanWriter& operator=(const BanWriter&) = delete;

  // Hands over `changes`, which bring the list to the number `upTo` (see
  // BanList: every ban added or removed takes the next number).
  void hand(std::vector<BanChange>&& changes, uint64_t upTo);
  // Whether all handed over is done; `written` is then the highest number
  // the file holds the list at, and `fit` whether the copy holds every
  // change handed over (else only the whole list makes it fit again).
  bool idle(uint64_t& written, bool& fit);
  // Waits until it is; true when the last write went well.
  bool waitIdle();

 private:
  friend struct BanListAccess;  // tests: a failure while changes are applied

  void run();
  // Brings the copy up to date; false when a change did not fit it.
  bool apply(std::list<BanChange>& batch, bool& write);
  bool writeCopy(bool failing);

  BanFile& file_;
  std::map<uint64_t, Ban> bans_;  // the writer's own copy, by id (ids grow in list order)
  bool intact_ = true;            // on the writer's thread; fit_ tells the list
  // Called before each change is applied; tests make it throw, as running
  // out of memory there would. Set only while the writer is idle.
  std::function<void(const BanChange&)> applying_;
  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  // Changes that pile up during a long write never move: a vector growing
  // here would copy them all in one hand-over, on the main thread.
  std::list<BanChange> queue_;
  uint64_t handed_ = 0, done_ = 0;  // hand-overs made and done
  uint64_t reaching_ = 0;           // the number the changes handed over reach
  uint64_t written_ = 0;            // the number the file holds the list at
  bool saved_ = true;               // the last write went well
  bool fit_ = true;                 // intact_ as the last write left it
  bool stop_ = false;
  std::thread thread_;  // last: starts once the rest is made
};
