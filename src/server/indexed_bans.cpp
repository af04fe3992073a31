#include "server/indexed_bans.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

namespace {

uint64_t mix(uint64_t hash, uint64_t field) {
  hash ^= field * 0x9E3779B97F4A7C15ull;
  hash ^= hash >> 31;
  hash *= 0xBF58476D1CE4E5B9ull;
  return hash ^ (hash >> 29);
}

uint64_t textHash(std::string_view text) { return std::hash<std::string_view>{}(text); }

uint64_t metaHash(const BanMetaValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return textHash(*s);
  if (const auto* f = std::get_if<float>(&value)) {
    const float v = *f == 0 ? 0.0f : *f;  // -0 equals 0
    uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
  }
  if (const auto* i = std::get_if<int32_t>(&value)) return static_cast<uint32_t>(*i);
  return std::get<bool>(value) ? 1 : 0;
}

constexpr uint64_t kEndField = std::size(kBanTextFields) + 1, kMetaField = kEndField + 1;

// The key of text field `field` (an index into kBanTextFields) holding `text`.
uint64_t textKey(size_t field, std::string_view text) { return mix(textHash(text), field + 1); }
uint64_t endKey(uint32_t timestamp) { return mix(timestamp, kEndField); }

// Calls `use` with the key of every field `ban` sets: equal values of the
// same field have equal keys.
template <class Use>
void forEachKey(const Ban& ban, Use use) {
  for (size_t i = 0; i < std::size(kBanTextFields); ++i) {
    const std::string& text = ban.*kBanTextFields[i].member;
    if (!text.empty()) use(textKey(i, text));
  }
  if (ban.timestamp != 0) use(endKey(ban.timestamp));
  for (const auto& [key, value] : ban.meta) use(mix(textHash(key) ^ mix(metaHash(value), value.index()), kMetaField));
}

const IndexedBans::Group kNoGroup{};

// The allocator keeps small freed blocks aside and merges them all when a
// large block next comes or goes, which a later step freeing a big group
// would pay for every step before it. A large block asked for now merges
// just what this step freed.
void settleFrees() {
#ifdef __GLIBC__
  void* volatile block = std::malloc(4096);
  std::free(block);
#endif
}

// Rounds are counted modulo the 30 bits a group keeps for them: every group
// is passed in every round, so its round is never 2^30 rounds old.
constexpr uint32_t kRoundMask = (1u << 30) - 1;

}  // namespace

IndexedBans::Group::~Group() {
  switch (form_) {
    case kInline:
      break;
    case kFlat:
      delete[] flat_;
      break;
    case kChunked:
      for (uint32_t c = 1; c <= table_[0].head.used; ++c) delete[] table_[c].chunk;
      delete[] table_;
      break;
  }
}

template <class Self>
auto IndexedBans::Group::storedIn(Self& group, size_t i) -> decltype((group.inline_[0])) {
  switch (group.form_) {
    case kInline:
      return group.inline_[i];
    case kFlat:
      return group.flat_[1 + i];
    default:
      return group.table_[1 + i / kChunk].chunk[1 + i % kChunk];
  }
}

IndexedBans::Slot IndexedBans::Group::stored(size_t i) const { return storedIn(*this, i); }
IndexedBans::Slot& IndexedBans::Group::stored(size_t i) { return storedIn(*this, i); }

void IndexedBans::Group::reserveOne() {
  if (form_ == kInline) {
    if (stored_ < std::size(inline_)) return;
    Slot* places = new Slot[1 + 4];
    places[0] = 4;
    std::copy_n(inline_, stored_, places + 1);
    flat_ = places;
    form_ = kFlat;
    return;
  }
  if (form_ == kFlat) {
    const uint32_t room = flat_[0];
    if (stored_ < room) return;
    if (room < kChunk) {
      Slot* places = new Slot[1 + 2 * room];
      places[0] = 2 * room;
      std::copy_n(flat_ + 1, stored_, places + 1);
      delete[] flat_;
      flat_ = places;
      return;
    }
    // Full at a chunk: it becomes the first chunk of a table.
    std::unique_ptr<Slot[]> chunk(new Slot[1 + kChunk]);
    chunk[0] = kChunk;
    Cell* table = new Cell[1 + 4];
    table[0].head = {4, 2};
    table[1].chunk = flat_;
    table[2].chunk = chunk.release();
    table_ = table;
    form_ = kChunked;
    return;
  }
  const uint32_t used = table_[0].head.used;
  if (stored_ < used * kChunk) return;
  std::unique_ptr<Slot[]> chunk(new Slot[1 + kChunk]);
  chunk[0] = kChunk;
  if (used == table_[0].head.room) {
    // One pointer a chunk: growing the table copies a thousandth of the group.
    const uint32_t room = 2 * used;
    Cell* table = new Cell[1 + room];
    table[0].head = {room, used};
    std::copy_n(table_ + 1, used, table + 1);
    delete[] table_;
    table_ = table;
  }
  table_[1 + used].chunk = chunk.release();
  table_[0].head.used = used + 1;
}

void IndexedBans::Group::truncate(uint32_t count) {
  stored_ = count;
  if (form_ != kChunked) return;
  const uint32_t keep = std::max(1u, (count + kChunk - 1) / kChunk);
  for (uint32_t c = keep + 1; c <= table_[0].head.used; ++c) delete[] table_[c].chunk;
  table_[0].head.used = std::min(keep, table_[0].head.used);
}

IndexedBans::~IndexedBans() { clearIndex(); }

IndexedBans::Node*& IndexedBans::bucket(uint64_t key) const {
  size_t b = key & ((size_t{1} << level_) - 1);
  if (b < split_) b = key & ((size_t{2} << level_) - 1);
  return segments_[b >> kSegmentBits][b & (kSegment - 1)];
}

IndexedBans::Node** IndexedBans::link(uint64_t key) const {
  Node** at = &bucket(key);
  while (*at && (*at)->key != key) at = &(*at)->next;
  return at;
}

IndexedBans::Group* IndexedBans::find(uint64_t key) const {
  if (segments_.empty()) return nullptr;
  Node* node = *link(key);
  return node ? &node->group : nullptr;
}

IndexedBans::Group& IndexedBans::make(uint64_t key) {
  // Most groups hold a single place: their node is most of the index.
  static_assert(sizeof(Node) <= 40, "a group of one place takes a 48-byte block");
  if (segments_.empty()) segments_.push_back(std::make_unique<Node*[]>(kSegment));
  if (Node* node = *link(key)) return node->group;
  const size_t low = size_t{1} << level_;
  if (groups_ >= low + split_) {
    // Full: split one bucket into a new one, which may start a segment.
    const size_t to = low + split_;
    if ((to >> kSegmentBits) == segments_.size()) segments_.push_back(std::make_unique<Node*[]>(kSegment));
    Node** from = &segments_[split_ >> kSegmentBits][split_ & (kSegment - 1)];
    Node*& into = segments_[to >> kSegmentBits][to & (kSegment - 1)];
    while (Node* node = *from) {
      if (node->key & low) {
        *from = node->next;
        node->next = into;
        into = node;
      } else {
        from = &node->next;
      }
    }
    if (++split_ == low) {
      split_ = 0;
      ++level_;
    }
  }
  Node*& head = bucket(key);
  Node* node = new Node{head, key, {}};
  head = node;
  ++groups_;
  return node->group;
}

void IndexedBans::unlink(Node** at) {
  Node* node = *at;
  *at = node->next;
  delete node;
  --groups_;
}

void IndexedBans::clearIndex() {
  for (auto& segment : segments_) {
    for (size_t b = 0; b < kSegment; ++b) {
      while (Node* node = segment[b]) {
        segment[b] = node->next;
        delete node;
      }
    }
  }
  segments_.clear();
  level_ = kSegmentBits;
  split_ = groups_ = 0;
}

size_t IndexedBans::longestChain() const {
  size_t longest = 0;
  for (const auto& segment : segments_) {
    for (size_t b = 0; b < kSegment; ++b) {
      size_t length = 0;
      for (const Node* node = segment[b]; node; node = node->next) ++length;
      longest = std::max(longest, length);
    }
  }
  return longest;
}

uint64_t IndexedBans::append(Ban ban) {
  // Everything that allocates comes first; a failure there leaves only room.
  if (end_ == places()) blocks_.push_back(std::make_unique<Entry[]>(kBlock));
  const auto slot = static_cast<Slot>(end_);
  std::map<uint32_t, size_t>::iterator ending;
  try {
    forEachKey(ban, [this](uint64_t key) {
      Group& group = make(key);
      // While moving, a group this round has touched keeps its cut: the new
      // place is one still to come.
      if (phase_ != kMoving || group.round_ != round_) settle(group);
      group.reserveOne();
    });
    if (ban.timestamp != 0) ending = ends_.try_emplace(ban.timestamp, 0).first;
  } catch (...) {
    // The groups made for this ban are the empty ones.
    forEachKey(ban, [this](uint64_t key) {
      if (segments_.empty()) return;
      Node** at = link(key);
      if (*at && (*at)->group.stored_ == 0) unlink(at);
    });
    throw;
  }
  const uint64_t id = nextId_++;
  if (ban.timestamp != 0) ++ending->second;
  forEachKey(ban, [this, slot](uint64_t key) {
    Group& group = *find(key);
    // A ban holding a value twice (two meta keys alike) is in its group once.
    if (group.size() == 0 || group[group.size() - 1] != slot) group.push(slot);
  });
  Entry& entry = this->entry(slot);
  entry.id = id;
  entry.live = true;
  entry.ban = std::move(ban);
  ++live_;
  ++end_;
  return id;
}

void IndexedBans::assign(std::vector<Ban> bans) {
  clearIndex();
  blocks_.clear();
  ends_.clear();
  end_ = live_ = 0;
  phase_ = kIdle;
  for (Ban& ban : bans) append(std::move(ban));
}

uint64_t IndexedBans::erase(Slot slot) noexcept {
  Entry& entry = this->entry(slot);
  if (!entry.live) return entry.id;
  entry.live = false;
  --live_;
  if (entry.ban.timestamp != 0) {
    const auto it = ends_.find(entry.ban.timestamp);
    if (--it->second == 0) ends_.erase(it);
  }
  return entry.id;
}

size_t IndexedBans::purge(uint32_t seconds) noexcept {
  size_t purged = 0;
  while (!ends_.empty() && ends_.begin()->first < seconds) {
    const uint32_t end = ends_.begin()->first;
    const Group& ending = *group(endKey(end));
    for (size_t k = 0; k < ending.size(); ++k) {
      const Slot slot = ending[k];
      if (live(slot) && at(slot).timestamp == end) {
        erase(slot);
        ++purged;
      }
    }
    ends_.erase(end);  // gone with its last ban already, unless the counts were wrong
  }
  return purged;
}

void IndexedBans::settle(Group& group) const {
  if (group.cut_ != group.resume_) group.truncate(group.cut_);
  group.cut_ = group.resume_ = 0;
  group.round_ = round_;
}

const IndexedBans::Group* IndexedBans::group(uint64_t key) const {
  const Group* found = find(key);
  return found ? found : &kNoGroup;
}

const IndexedBans::Group* IndexedBans::candidates(const Ban& query) const {
  const Group* smallest = nullptr;
  forEachKey(query, [&](uint64_t key) {
    const Group* slots = group(key);
    if (!smallest || slots->size() < smallest->size()) smallest = slots;
  });
  return smallest;
}

const Ban* IndexedBans::findEqual(const Ban& query) const {
  const Group* slots = candidates(query);
  const size_t count = slots ? slots->size() : end_;
  for (size_t k = 0; k < count; ++k) {
    const Slot slot = slots ? (*slots)[k] : static_cast<Slot>(k);
    const Entry& entry = this->entry(slot);
    if (entry.live && matchesEqual(entry.ban, query)) return &entry.ban;
  }
  return nullptr;
}

const Ban* IndexedBans::findAny(const Ban& query) const {
  const Ban* first = nullptr;
  Slot firstSlot = 0;
  for (size_t i = 0; i < std::size(kBanTextFields); ++i) {
    const auto member = kBanTextFields[i].member;
    const std::string& text = query.*member;
    if (text.empty()) continue;
    const Group& holding = *group(textKey(i, text));
    for (size_t k = 0; k < holding.size(); ++k) {
      const Slot slot = holding[k];
      if (first && slot >= firstSlot) break;
      const Entry& entry = this->entry(slot);
      if (entry.live && entry.ban.*member == text) {
        first = &entry.ban;
        firstSlot = slot;
        break;
      }
    }
  }
  return first;
}

// Closing the gaps moves every ban down over them, in order, a stretch of
// places per step. Lookups stay right between steps because the moves keep
// the order: places below kept_ hold the bans moved, places from next_ on
// those still to come, and each group holds the new places of its moved
// bans before its cut and the old places of the rest after it. The gaps
// found on the way leave their groups as they are passed, so a group ends
// the round holding only bans.
void IndexedBans::compact() noexcept {
  if (holds_ > 0) return;
  if (phase_ == kIdle) {
    const size_t gaps = end_ - live_;
    if (gaps < fewGaps_ || gaps * 2 < live_) return;
    phase_ = kMoving;
    kept_ = next_ = 0;
    round_ = (round_ + 1) & kRoundMask;
  }
  if (phase_ == kMoving) {
    for (size_t budget = stepPlaces_; budget > 0 && next_ < end_; --budget) moveNext();
    settleFrees();
    if (next_ < end_) return;
    end_ = kept_;
    phase_ = kTrimming;
    return;
  }
  // The emptied blocks past the end go a few at a time (appends reuse them
  // meanwhile).
  const size_t needed = (end_ + kBlock - 1) / kBlock;
  for (size_t budget = std::max<size_t>(1, stepPlaces_ * 8 / kBlock); budget > 0 && blocks_.size() > needed; --budget)
    blocks_.pop_back();
  if (blocks_.size() <= needed) phase_ = kIdle;
}

void IndexedBans::moveNext() {
  const Slot from = static_cast<Slot>(next_++);
  Entry& entry = this->entry(from);
  forEachKey(entry.ban, [&](uint64_t key) {
    Node** at = link(key);
    if (!*at) return;  // left already under a key met twice
    Group& group = (*at)->group;
    if (group.round_ != round_) settle(group);
    // Every place before `from` has been passed, so the group's next one
    // to come is `from` when the ban is in it.
    if (group.resume_ == group.stored_ || group.stored(group.resume_) != from) return;
    ++group.resume_;
    if (entry.live) group.stored(group.cut_++) = static_cast<Slot>(kept_);
    if (group.cut_ == 0 && group.resume_ == group.stored_) unlink(at);
  });
  if (!entry.live) {
    entry.ban = Ban{};
    return;
  }
  if (kept_ != from) {
    this->entry(kept_) = std::move(entry);
    entry.live = false;
    entry.ban = Ban{};
  }
  ++kept_;
}

std::vector<Ban> IndexedBans::list() const {
  std::vector<Ban> bans;
  bans.reserve(live_);
  for (size_t slot = 0; slot < end_; ++slot) {
    if (entry(slot).live) bans.push_back(entry(slot).ban);
  }
  return bans;
}

std::vector<std::pair<uint64_t, Ban>> IndexedBans::withIds() const {
  std::vector<std::pair<uint64_t, Ban>> bans;
  bans.reserve(live_);
  for (size_t slot = 0; slot < end_; ++slot) {
    if (entry(slot).live) bans.emplace_back(entry(slot).id, entry(slot).ban);
  }
  return bans;
}
