#pragma once
// The ban list's own parts, which only tests reach: its bans replaced whole,
// its file operations and its file.
#include <functional>
#include <vector>

#include "server/ban_list.h"

struct BanListAccess {
  static void setBans(BanList& list, std::vector<Ban> bans) {
    list.bans_.assign(std::move(bans));
    list.handOverWhole_ = true;  // the list changed without a change recorded
  }
  static std::function<bool()>& save(BanList& list) { return list.save_; }
  static BanFile& file(BanList& list) { return list.file_; }
  // Appends `ban` to the list but tells the writer it went under the id of
  // the list's first ban: a change that does not fit the writer's copy.
  static void appendMisrecorded(BanList& list, const Ban& ban) {
    const uint64_t firstId = list.bans_.withIds().front().first;
    list.bans_.append(ban);
    BanChange change{BanChange::kAppend};
    change.id = firstId;
    change.ban = ban;
    list.record(std::move(change));
    list.saveChanges();
  }
};

// Replaces the bans as a whole; the next save writes them all.
inline void setBans(BanList& list, std::vector<Ban> bans) { BanListAccess::setBans(list, std::move(bans)); }
inline std::function<bool()>& saveOf(BanList& list) { return BanListAccess::save(list); }
inline BanFile& fileOf(BanList& list) { return BanListAccess::file(list); }
