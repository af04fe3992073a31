#pragma once
// The ban list's own parts, which only tests reach: its bans replaced whole,
// its file operations and its file.
#include <functional>
#include <memory>
#include <vector>

#include "server/ban_list.h"

struct BanListAccess {
  static void setBans(BanList& list, std::vector<Ban> bans) {
    list.bans_.assign(std::move(bans));
    // As a load does: no number, the whole list for the writer.
    list.handOverWhole_ = true;
  }
  static std::function<bool()>& save(BanList& list) { return list.save_; }
  static BanFile& file(BanList& list) { return list.file_; }
  // The list's bans, changed behind the writer's back.
  static IndexedBans& bans(BanList& list) { return list.bans_; }
  // The list's writer, made now if the list has none yet.
  static BanWriter& writer(BanList& list) {
    if (!list.writer_) list.writer_ = std::make_unique<BanWriter>(list.file_);
    return *list.writer_;
  }
  // Runs `hook` on the writer's thread before it applies each change handed
  // over from now on; it may throw. Only while the writer is idle.
  static void beforeApplying(BanList& list, std::function<void(const BanChange&)> hook) {
    writer(list).applying_ = std::move(hook);
  }
  // Saves the list (with the file operation in place) and waits for the
  // write: true when the file holds it.
  static bool saveNow(BanList& list) { return list.save_() && (!list.writer_ || list.writer_->waitIdle()); }
  // Hands `change` to the writer as if the list had made it.
  static void handOver(BanList& list, BanChange change) {
    ++list.changed_;
    list.record(std::move(change));
    list.saveChanges();
  }
};

// Replaces the bans as a whole, as a load does (the file is taken to hold
// them); the next save writes them all.
inline void setBans(BanList& list, std::vector<Ban> bans) { BanListAccess::setBans(list, std::move(bans)); }
inline std::function<bool()>& saveOf(BanList& list) { return BanListAccess::save(list); }
inline BanFile& fileOf(BanList& list) { return BanListAccess::file(list); }
inline bool saveNow(BanList& list) { return BanListAccess::saveNow(list); }
