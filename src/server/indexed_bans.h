#pragma once
// The bans of a list in order, with an index by contents beside them, so
// that finding, adding and removing a ban costs about the same in a list of
// a thousand bans as in one of half a million.
#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/ban.h"

class IndexedBans {
 public:
  // Where a ban sits. Places stay until compact() closes the gaps that
  // removals leave, which never happens while a walk holds them.
  using Slot = uint32_t;

  // Gaps are closed once there are at least `fewGaps` of them and they
  // reach half the bans; each compact() then moves at most `stepPlaces`
  // places, so that no single change or tick pays for the whole list.
  explicit IndexedBans(size_t fewGaps = 1024, size_t stepPlaces = 512)
      : fewGaps_(fewGaps), stepPlaces_(stepPlaces == 0 ? 1 : stepPlaces) {}

  // The places of the bans holding one value, in list order. While the gaps
  // are being closed, [cut_, resume_) of `places_` is left over: before it
  // the places already moved, after it those still to come.
  class Group {
   public:
    size_t size() const { return places_.size() - (resume_ - cut_); }
    Slot operator[](size_t k) const { return places_[k < cut_ ? k : k + (resume_ - cut_)]; }

   private:
    friend class IndexedBans;
    std::vector<Slot> places_;
    uint32_t cut_ = 0, resume_ = 0;
    uint32_t round_ = 0;  // the closing round that left the cut where it is
  };

  // How many bans there are.
  size_t size() const { return live_; }

  // Appends `ban`; returns the id it gets. Ids never change and grow in
  // list order.
  uint64_t append(Ban ban);
  // Replaces every ban (each gets a new id).
  void assign(std::vector<Ban> bans);
  // Removes the ban at `slot`; returns its id.
  uint64_t erase(Slot slot);
  // Removes every ban that ended before `seconds`; returns how many. Only
  // the ended ones are looked at.
  size_t purge(uint32_t seconds);

  // The first ban sharing a text with `query` (sharesAnyText), or null.
  const Ban* findAny(const Ban& query) const;
  // The first ban equal to `query` (matchesEqual), or null.
  const Ban* findEqual(const Ban& query) const;

  // The places a ban equal to `query` can be in, in list order, for a walk:
  // a group of the index (bans appended meanwhile join it), or null for
  // every place (a query that sets nothing).
  const Group* candidates(const Ban& query) const;
  size_t slotCount() const { return end_; }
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
  // Starts closing the gaps once they are many, and goes on with it by one
  // bounded step; lookups stay right between steps.
  void compact();
  // Whether gaps are being closed.
  bool compacting() const { return phase_ != kIdle; }
  // Places held in memory: the bans, the gaps and what closing them has
  // not yet given back.
  size_t places() const { return slots_.size(); }

  // The bans in order, as copies; with their ids.
  std::vector<Ban> list() const;
  std::vector<std::pair<uint64_t, Ban>> withIds() const;

 private:
  struct Entry {
    uint64_t id;
    bool live;
    // A removed ban keeps its contents until its gap is closed: they name
    // the groups its place must leave.
    Ban ban;
  };
  enum Phase { kIdle, kMoving, kTrimming };

  void indexSlot(Slot slot);
  const Group* group(uint64_t key) const;
  // Drops the leftover a finished round left at the end of `group` and
  // ties the group to this round.
  void settle(Group& group) const;
  // Moves the ban at `next_` down to `kept_`, or drops its gap.
  void moveNext();

  const size_t fewGaps_;
  const size_t stepPlaces_;
  // Places [0, end_) are the list; past end_ only leftovers of closing.
  // While moving, [kept_, next_) are emptied places between the bans
  // already moved down and those still to come.
  std::vector<Entry> slots_;
  size_t end_ = 0;
  Phase phase_ = kIdle;
  size_t kept_ = 0, next_ = 0;
  uint32_t round_ = 0;
  // For every text, end and meta value a ban holds (a hash of the field and
  // the value), the places of the bans holding it, in order. Places of
  // removed bans stay until their gaps are closed; every look checks the
  // ban itself.
  std::unordered_map<uint64_t, Group> index_;
  // How many bans end at each second (permanent ones left out): expiry
  // visits only the bans that ended.
  std::map<uint32_t, size_t> ends_;
  size_t live_ = 0;
  uint64_t nextId_ = 1;
  int holds_ = 0;
};
