#pragma once
// The bans of a list in order, with an index by contents beside them, so
// that finding, adding and removing a ban costs about the same in a list of
// a thousand bans as in one of half a million.
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/ban.h"

class IndexedBans {
 public:
  // Where a ban sits. Places stay until compact() closes the gaps that
  // removals leave, which never happens while a walk holds them.
  using Slot = uint32_t;

  // How many bans there are.
  size_t size() const { return live_; }

  // Appends `ban`; returns the id it gets. Ids never change and grow in
  // list order.
  uint64_t append(Ban ban);
  // Replaces every ban (each gets a new id).
  void assign(std::vector<Ban> bans);
  // Removes the ban at `slot`; returns its id.
  uint64_t erase(Slot slot);
  // Removes every ban that ended before `seconds`; returns how many.
  size_t purge(uint32_t seconds);

  // The first ban sharing a text with `query` (sharesAnyText), or null.
  const Ban* findAny(const Ban& query) const;
  // The first ban equal to `query` (matchesEqual), or null.
  const Ban* findEqual(const Ban& query) const;

  // The places a ban equal to `query` can be in, in list order, for a walk:
  // a group of the index (bans appended meanwhile join it), or null for
  // every place (a query that sets nothing).
  const std::vector<Slot>* candidates(const Ban& query) const;
  size_t slotCount() const { return slots_.size(); }
  bool live(Slot slot) const { return slots_[slot].live; }
  const Ban& at(Slot slot) const { return slots_[slot].ban; }

  // While a walk holds the places, compact() leaves them.
  class Hold {
   public:
    explicit Hold(IndexedBans& bans) : bans_(bans) { ++bans_.holds_; }
    ~Hold() { --bans_.holds_; }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    IndexedBans& bans_;
  };
  // Closes the gaps once they are many (each removal pays for its share).
  void compact();

  // The bans in order, as copies; with their ids.
  std::vector<Ban> list() const;
  std::vector<std::pair<uint64_t, Ban>> withIds() const;

 private:
  struct Entry {
    uint64_t id;
    bool live;
    Ban ban;
  };
  void indexSlot(Slot slot);
  const std::vector<Slot>* group(uint64_t key) const;

  std::vector<Entry> slots_;
  // For every text, end and meta value a ban holds (a hash of the field and
  // the value), the places of the bans holding it, in order. Places of
  // removed bans stay until compact(); every look checks the ban itself.
  std::unordered_map<uint64_t, std::vector<Slot>> index_;
  size_t live_ = 0;
  uint64_t nextId_ = 1;
  int holds_ = 0;
};
