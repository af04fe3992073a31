#pragma once
// The bans of a list in order, with an index by contents beside them, so
// that finding, adding and removing a ban costs about the same in a list of
// a thousand bans as in one of half a million. No single change or step
// does work in proportion to the whole list: places are kept in blocks
// that never move, the index grows a bucket at a time, and a group of many
// places grows a chunk at a time.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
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
  ~IndexedBans();
  IndexedBans(const IndexedBans&) = delete;
  IndexedBans& operator=(const IndexedBans&) = delete;

  // The places of the bans holding one value, in list order. While the gaps
  // are being closed, [cut_, resume_) of the places stored is left over:
  // before it the places already moved, after it those still to come.
  class Group {
   public:
    Group() = default;
    ~Group();
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    size_t size() const { return stored_ - (resume_ - cut_); }
    Slot operator[](size_t k) const { return stored(k < cut_ ? k : k + (resume_ - cut_)); }

   private:
    friend class IndexedBans;
    // A group of up to two places (most of them) holds them itself; up to
    // kChunk in one array that doubles; past that in chunks of kChunk that
    // never move, so growing never copies more than a chunk.
    static constexpr uint32_t kChunk = 1024;
    enum Form : uint32_t { kInline, kFlat, kChunked };
    // A heap array of places holds its room in its first element; a chunk
    // has the layout of a full flat array, which becomes the first chunk.
    // The chunks' table: its first cell counts them and its room.
    union Cell {
      Slot* chunk;
      struct {
        uint32_t room, used;
      } head;
    };

    // The `i`th place stored, leftover included.
    Slot stored(size_t i) const;
    Slot& stored(size_t i);
    template <class Self>
    static auto storedIn(Self& group, size_t i) -> decltype((group.inline_[0]));
    // Room for one more place; may throw, and then the places are as they were.
    void reserveOne();
    // Appends after reserveOne(); never throws.
    void push(Slot slot) { stored(stored_++) = slot; }
    // Keeps the first `count` places, giving back chunks left empty.
    void truncate(uint32_t count);

    uint32_t stored_ = 0;
    uint32_t cut_ = 0, resume_ = 0;
    uint32_t round_ : 30 = 0;  // the closing round that left the cut where it is
    uint32_t form_ : 2 = kInline;
    union {
      Slot inline_[2] = {0, 0};
      Slot* flat_;
      Cell* table_;
    };
  };

  // How many bans there are.
  size_t size() const { return live_; }

  // Appends `ban`; returns the id it gets. Ids never change and grow in
  // list order. When an allocation fails it throws with the list as it was
  // (lookups, order, ids); it may keep spare room it made meanwhile.
  uint64_t append(Ban ban);
  // Replaces every ban (each gets a new id). When an allocation fails it
  // throws with the list holding the first of the bans.
  void assign(std::vector<Ban> bans);
  // Removes the ban at `slot`; returns its id. Allocates nothing, so never
  // throws.
  uint64_t erase(Slot slot) noexcept;
  // Removes every ban that ended before `seconds`; returns how many. Only
  // the ended ones are looked at. Allocates nothing, so never throws.
  size_t purge(uint32_t seconds) noexcept;

  // The first ban sharing a text with `query` (sharesAnyText), or null.
  const Ban* findAny(const Ban& query) const;
  // The first ban equal to `query` (matchesEqual), or null.
  const Ban* findEqual(const Ban& query) const;

  // The places a ban equal to `query` can be in, in list order, for a walk:
  // a group of the index (bans appended meanwhile join it), or null for
  // every place (a query that sets nothing).
  const Group* candidates(const Ban& query) const;
  size_t slotCount() const { return end_; }
  bool live(Slot slot) const { return entry(slot).live; }
  const Ban& at(Slot slot) const { return entry(slot).ban; }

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
  // bounded step; lookups stay right between steps. Allocates nothing, so
  // never throws.
  void compact() noexcept;
  // Whether gaps are being closed.
  bool compacting() const { return phase_ != kIdle; }
  // Places held in memory: the bans, the gaps and the room past them.
  size_t places() const { return blocks_.size() * kBlock; }
  // Groups the index holds: one for each value some ban or gap not yet
  // closed holds.
  size_t groups() const { return groups_; }
  // The most groups one bucket of the index holds: the longest walk a
  // lookup takes before it finds its group.
  size_t longestChain() const;

  // The bans in order, as copies; with their ids.
  std::vector<Ban> list() const;
  std::vector<std::pair<uint64_t, Ban>> withIds() const;

 private:
  struct Entry {
    uint64_t id = 0;
    bool live = false;
    // A removed ban keeps its contents until its gap is closed: they name
    // the groups its place must leave.
    Ban ban;
  };
  // Places come in blocks that never move once made.
  static constexpr size_t kBlockBits = 8, kBlock = size_t{1} << kBlockBits;
  Entry& entry(size_t slot) { return blocks_[slot >> kBlockBits][slot & (kBlock - 1)]; }
  const Entry& entry(size_t slot) const { return blocks_[slot >> kBlockBits][slot & (kBlock - 1)]; }

  // The index is a hash table that grows by linear hashing: one bucket is
  // split at a time as groups come, its buckets in segments that never move.
  struct Node {
    Node* next;
    uint64_t key;
    Group group;
  };
  static constexpr size_t kSegmentBits = 12, kSegment = size_t{1} << kSegmentBits;
  Node*& bucket(uint64_t key) const;
  // The link that points to the group of `key`, or to null at the end of
  // its bucket.
  Node** link(uint64_t key) const;
  Group* find(uint64_t key) const;
  // The group of `key`, made empty if there is none; may throw, and then
  // the index is as it was.
  Group& make(uint64_t key);
  // Takes the group `*at` out of the index.
  void unlink(Node** at);
  void clearIndex();

  enum Phase { kIdle, kMoving, kTrimming };

  const Group* group(uint64_t key) const;
  // Drops the leftover a finished round left at the end of `group` and
  // ties the group to this round.
  void settle(Group& group) const;
  // Moves the ban at `next_` down to `kept_`, or drops its gap.
  void moveNext();

  const size_t fewGaps_;
  const size_t stepPlaces_;
  // Places [0, end_) are the list; past end_ only room, emptied or new.
  // While moving, [kept_, next_) are emptied places between the bans
  // already moved down and those still to come.
  std::vector<std::unique_ptr<Entry[]>> blocks_;
  size_t end_ = 0;
  Phase phase_ = kIdle;
  size_t kept_ = 0, next_ = 0;
  uint32_t round_ = 0;
  // For every text, end and meta value a ban holds (a hash of the field and
  // the value), the places of the bans holding it, in order. Places of
  // removed bans stay until their gaps are closed; every look checks the
  // ban itself. Every group holds a place.
  std::vector<std::unique_ptr<Node*[]>> segments_;
  size_t level_ = kSegmentBits;  // 2^level_ buckets, and split_ more split off
  size_t split_ = 0;
  size_t groups_ = 0;
  // How many bans end at each second (permanent ones left out): expiry
  // visits only the bans that ended.
  std::map<uint32_t, size_t> ends_;
  size_t live_ = 0;
  uint64_t nextId_ = 1;
  int holds_ = 0;
};
