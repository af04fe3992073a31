#include "server/ban_list.h"

#include <algorithm>
#include <new>
#include <string>

#include "foundation/exception_text.h"
#include "foundation/logger.h"
#include "platform/clock.h"
#include "server/ban_json.h"
#include "server/server_events.h"
#include "server/startup_failure.h"

namespace {

constexpr uint32_t kPurgeIntervalMs = 60000;

// Start-up ends over a ban file that cannot be read: running without the
// bans it was meant to hold would let banned players in.
[[noreturn]] void failLoading(const BanList& list, const std::string& fault) {
  list.log().error("Failed to load bans file: ", list.path(), " (", fault, ")");
  throw StartupFailure("Failed to load bans file: " + list.path() + " (" + fault + ")");
}

}  // namespace

BanList::BanList(std::string path) : BanList(std::move(path), Logger::global()) {}

BanList::BanList(std::string path, Logger& log) : log_(log), file_(std::move(path), log) {
  load_ = [this] { return loadBansFile(*this); };
  save_ = [this] { return saveBansFile(*this); };
}

BanList::~BanList() {
  try {
    if (!closed_) close();
  } catch (...) {
    // A replaced save may throw; nothing can be done about it here.
  }
}

bool BanList::load() {
  try {
    return load_();
  } catch (...) {
    // Bans read before the failure are in the list with no record of them.
    handOverWhole_ = true;
    throw;
  }
}

void BanList::record(BanChange&& change) noexcept {
  try {
    if (change.kind == BanChange::kReset) changes_.clear();  // the list is replaced whole
    changes_.push_back(std::move(change));
  } catch (...) {
    handOverWhole_ = true;
  }
}

void BanList::saveChanges() {
  bool handed = false;
  try {
    handed = save_();
  } catch (...) {
  }
  changes_.clear();  // a replaced save takes the file over
  retryAt_.reset();  // timed from the next update
  if (handed) handed_ = changed_;
  else failed(true);  // the writer lacks what the list recorded
  settle();
}

void BanList::settle() {
  if (handed_ == saved_) return;  // no outcome awaited
  uint64_t written = handed_;     // a replaced save takes the file over
  bool fit = true;
  if (writer_ && !writer_->idle(written, fit)) return;
  const bool wrote = written >= handed_;
  saved_ = handed_ = std::max(saved_, written);
  if (!wrote) failed(!fit);
  else if (saved_ == changed_) retryDelayMs_ = 0;
}

void BanList::failed(bool lacking) {
  constexpr uint32_t kFirstRetryMs = 1000;
  constexpr uint32_t kLastRetryMs = 60000;
  if (lacking) handOverWhole_ = true;
  retryDelayMs_ = std::min(kLastRetryMs, retryDelayMs_ == 0 ? kFirstRetryMs : retryDelayMs_ * 2);
}

bool BanList::wait() {
  if (writer_) writer_->waitIdle();
  settle();
  return saved_ == changed_;
}

bool BanList::waitSaying() {
  uint64_t written = 0;
  bool fit = true;
  if (writer_ && !writer_->idle(written, fit)) {
    // A large list takes a while: say what the stop waits for.
    log_.print("Waiting for the bans file ", path(), " to be written (", bans_.size(), " bans)...");
  }
  return wait();
}

bool BanList::close() {
  closed_ = true;
  if (waitSaying()) {
    writer_.reset();
    return true;
  }
  // Once more: the disk may have room again.
  record({BanChange::kRewrite});
  saveChanges();
  const bool ok = waitSaying();
  writer_.reset();
  if (ok) return true;
  const uint64_t lagging = changed_ - saved_;
  std::string fault;
  std::string kept;
  try {
    // Straight from the list's places: no copy of the list beside it.
    kept = file_.keepUnsaved(banFileTextOf([this](const auto& put) {
                               for (size_t slot = 0; slot < bans_.slotCount(); ++slot)
                                 if (bans_.live(slot)) put(bans_.at(slot));
                             }),
                             fault);
  } catch (const std::exception& e) {
    fault = exceptionText(e);
  }
  if (!kept.empty()) {
    log_.error("Bans file ", path(), " could not be saved; the list (", lagging,
               lagging == 1 ? " change" : " changes", " newer than the file) is kept as ", kept,
               ": put it in place of ", path(), " before the next start");
  } else {
    log_.error("Bans file ", path(), " could not be saved, nor the list kept beside it (", fault, "): ", lagging,
               lagging == 1 ? " change is lost" : " changes are lost");
  }
  return false;
}

bool BanList::add(const Ban& ban) {
  if (findEqual(ban)) return false;
  // Handlers get their own copy: a script may change the list meanwhile.
  Ban candidate = ban;
  if (serverEvents().onBan(candidate)) return false;
  // Made before the list changes: running out of memory here, or in the
  // append (which then leaves the list as it was), changes nothing.
  BanChange change{BanChange::kAppend};
  change.ban = candidate;
  change.id = bans_.append(std::move(candidate));
  ++changed_;
  record(std::move(change));
  saveChanges();
  return true;
}

void BanList::takeOff(IndexedBans::Slot slot, BanChange& removal, uint32_t& removed) noexcept {
  const uint64_t id = bans_.erase(slot);
  ++removed;
  ++changed_;
  try {
    removal.ids.push_back(id);
  } catch (...) {
    handOverWhole_ = true;  // no room to note it: the writer gets the whole list
  }
}

uint32_t BanList::remove(const Ban& query, bool firstOnly) {
  BanChange removal{BanChange::kErase};
  uint32_t removed = 0;
  // However the walk ends (a handler's failure included), the bans it took
  // off reach the writer: one change, however many bans.
  const auto handOver = [&] {
    if (removed == 0) return;
    record(std::move(removal));
    saveChanges();
  };
  try {
    // Handlers may add and remove bans while the walk goes on: places stay
    // put meanwhile, a ban removed by a handler is passed over, one appended
    // is reached in its turn.
    const IndexedBans::Hold hold(bans_);
    const IndexedBans::Group* slots = bans_.candidates(query);
    for (size_t k = 0; k < (slots ? slots->size() : bans_.slotCount()); ++k) {
      if (stopping()) break;
      const IndexedBans::Slot slot = slots ? (*slots)[k] : static_cast<IndexedBans::Slot>(k);
      if (!bans_.live(slot) || !matchesEqual(bans_.at(slot), query)) continue;
      // The handler sees a copy: it may change the list.
      const Ban victim = bans_.at(slot);
      const bool cancelled = serverEvents().onUnban(victim);
      // A stop may have cut the handler short: its answer is not known, so
      // the ban stays.
      if (stopping()) break;
      if (cancelled || !bans_.live(slot)) continue;
      takeOff(slot, removal, removed);
      if (firstOnly) break;
    }
  } catch (...) {
    handOver();
    throw;
  }
  handOver();
  bans_.compact();
  return removed;
}

void BanList::update() { update(platform::nowMs64(), wallClockSeconds()); }

void BanList::update(uint64_t nowMs, uint32_t nowSeconds) {
  settle();
  // The file lags with no write under way: save again once the wait after
  // the last failure is over.
  if (saved_ != changed_ && handed_ == saved_) {
    if (!retryAt_) {
      retryAt_ = nowMs + retryDelayMs_;
    } else if (platform::msSince(*retryAt_, nowMs) >= 0) {
      record({BanChange::kRewrite});
      saveChanges();
    }
  }
  // The monotonic clock starts anywhere, so the first call always purges;
  // later ones once the purge time is past, however long ago.
  if (!purgedOnce_ || platform::msSince(nextPurgeTime_, nowMs) > 0) {
    nextPurgeTime_ = nowMs + kPurgeIntervalMs;
    purgedOnce_ = true;
    if (nowSeconds != kWallClockError && bans_.purge(nowSeconds) > 0) {
      BanChange purge{BanChange::kPurge};
      purge.seconds = nowSeconds;
      record(std::move(purge));
    }
  }
  // Closing the gaps goes on a step each tick, also while no change comes.
  bans_.compact();
}

bool loadBansFile(BanList& list) {
  list.wait();  // the writer is done with the file
  const std::string& path = list.path();
  list.file_.removeLeftoverCopy();
  try {
    list.file_.settleLeftovers();
  } catch (const std::bad_alloc&) {
    // What a crash left stays where it is: the first save settles it.
  }
  // An old kept list put in place of a newer file would undo the ban
  // changes made since: say which is newer, and that the warning stays
  // until the kept list is moved away. One put in place while the server
  // runs is taken for an owner's edit at the next save and not applied, so
  // the advice is said for a stopped server.
  for (const BanFile::KeptList& kept : list.file_.keptUnsaved()) {
    const std::string head = "Bans file " + kept.name + " holds a list that a stop could not save, ";
    const std::string keep = ": stop the server, then put it in place of " + path + " to keep its bans";
    const std::string tail = "; move it away once dealt with";
    switch (kept.age) {
      case BanFile::KeptList::kNewer:
        list.log().warn(head, "newer than ", path, keep, tail);
        break;
      case BanFile::KeptList::kNoFile:
        list.log().warn(head, "and there is no ", path, keep, tail);
        break;
      case BanFile::KeptList::kNotNewer:
        list.log().warn(head, "not newer than ", path,
                        ": put in its place, it would undo the ban changes saved since it was kept", tail);
        break;
    }
  }
  FileText file = list.file_.read();
  switch (file.status) {
    case FileText::kMissing:
      list.log().warn("Failed to open bans file: ", path);
      return false;
    case FileText::kUnopened:
      list.log().warn("Failed to open bans file: ", path, " (", file.fault, ")");
      return false;
    case FileText::kRefused:
      failLoading(list, file.fault);
    case FileText::kRead:
      break;
  }
  // The file as read goes under a name of its own when the list does not
  // keep all of it: the next save replaces it, and an earlier file kept
  // there stays (one of the same bytes serves). When it cannot be kept,
  // saving would destroy it: the save's error says `unsaved`.
  auto keepAsRead = [&list, &file](const char* what, const char* unsaved) {
    std::string fault;
    bool keptBefore = false;
    const std::string backup = list.file_.keepBackup(file.text, keptBefore, fault);
    if (backup.empty()) {
      list.file_.blockWrites(unsaved);
      list.log().error("Failed to back up bans file: ", list.path(), " (", fault, "); bans will not be saved");
    } else {
      list.log().warn(what, backup, keptBefore ? " (kept there before)" : "");
    }
  };
  try {
    BanFileContents contents = parseBanFile(file.text);
    if (contents.status == BanFileContents::kUnparsable) {
      list.log().error("Failed to parse bans file:", contents.fault);
      keepAsRead("Unreadable bans file kept as: ",
                 "the unreadable file there could not be backed up, so it is not replaced");
      return false;
    }
    for (Ban& ban : contents.bans) list.bans_.append(std::move(ban));
    if (contents.status == BanFileContents::kWrongShape) failLoading(list, contents.fault);
    if (contents.trailingLine != 0) {
      list.log().warn("Bans file ", path, " holds text after the list, from line ", contents.trailingLine,
                      ", column ", contents.trailingColumn, ": it was ignored");
    }
    // A hand-edited file may hold what a ban cannot (an owner's note, a
    // number out of range): the next save would leave it out or write
    // another value, so the owner is told which.
    for (const std::string& unkept : contents.unkept) list.log().warn("Bans file ", path, ": ", unkept);
    if (contents.unkeptMore > 0)
      list.log().warn("Bans file ", path, ": ", contents.unkeptMore,
                      contents.unkeptMore == 1 ? " more value" : " more values",
                      " a ban cannot keep as written, left out or read as the nearest it can");
    if (contents.trailingLine != 0 || !contents.unkept.empty())
      keepAsRead("Bans file as read kept as: ", "the file as read could not be kept, so it is not replaced");
    // The writer starts from the list as loaded.
    BanChange reset{BanChange::kReset};
    reset.bans = list.bans_.withIds();
    list.record(std::move(reset));
  } catch (const std::bad_alloc&) {
    failLoading(list, "not enough memory to read it");
  }
  return true;
}

bool saveBansFile(BanList& list) {
  try {
    const bool nothingRecorded = list.changes_.empty();
    if (nothingRecorded || list.handOverWhole_) {
      BanChange reset{BanChange::kReset};
      reset.bans = list.bans_.withIds();
      list.changes_.clear();  // not record(): a failure here must end the hand-over
      list.changes_.push_back(std::move(reset));
    }
    if (!list.writer_) list.writer_ = std::make_unique<BanWriter>(list.file_);
    list.writer_->hand(std::move(list.changes_), list.changed_);
    list.changes_.clear();
    list.handOverWhole_ = false;
    // Never waited for: the main thread never waits on a whole write, also
    // when a change could not be recorded for want of memory.
    return true;
  } catch (...) {
    list.handOverWhole_ = true;
    return false;  // no memory for the copy or no thread: the file lags
  }
}
