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

const IndexedBans::Group kNoGroup;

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

}  // namespace

uint64_t IndexedBans::append(Ban ban) {
  const uint64_t id = nextId_++;
  if (ban.timestamp != 0) ++ends_[ban.timestamp];
  // Past the end lie only places that closing has emptied: reuse one.
  if (end_ < slots_.size()) slots_[end_] = {id, true, std::move(ban)};
  else slots_.push_back({id, true, std::move(ban)});
  ++live_;
  indexSlot(static_cast<Slot>(end_++));
  return id;
}

void IndexedBans::assign(std::vector<Ban> bans) {
  slots_.clear();
  index_.clear();
  ends_.clear();
  end_ = live_ = 0;
  phase_ = kIdle;
  for (Ban& ban : bans) append(std::move(ban));
}

uint64_t IndexedBans::erase(Slot slot) {
  Entry& entry = slots_[slot];
  if (!entry.live) return entry.id;
  entry.live = false;
  --live_;
  if (entry.ban.timestamp != 0) {
    const auto it = ends_.find(entry.ban.timestamp);
    if (--it->second == 0) ends_.erase(it);
  }
  return entry.id;
}

size_t IndexedBans::purge(uint32_t seconds) {
  size_t purged = 0;
  while (!ends_.empty() && ends_.begin()->first < seconds) {
    const uint32_t end = ends_.begin()->first;
    const Group& ending = *group(endKey(end));
    for (size_t k = 0; k < ending.size(); ++k) {
      const Slot slot = ending[k];
      if (slots_[slot].live && slots_[slot].ban.timestamp == end) {
        erase(slot);
        ++purged;
      }
    }
    ends_.erase(end);  // gone with its last ban already, unless the counts were wrong
  }
  return purged;
}

void IndexedBans::settle(Group& group) const {
  if (group.cut_ != group.resume_) group.places_.resize(group.cut_);
  group.cut_ = group.resume_ = 0;
  group.round_ = round_;
}

void IndexedBans::indexSlot(Slot slot) {
  forEachKey(slots_[slot].ban, [this, slot](uint64_t key) {
    Group& group = index_[key];
    // While moving, a group this round has touched keeps its cut: the new
    // place is one still to come.
    if (phase_ != kMoving || group.round_ != round_) settle(group);
    // A ban holding a value twice (two meta keys alike) is in its group once.
    if (group.size() == 0 || group[group.size() - 1] != slot) group.places_.push_back(slot);
  });
}

const IndexedBans::Group* IndexedBans::group(uint64_t key) const {
  const auto it = index_.find(key);
  return it == index_.end() ? &kNoGroup : &it->second;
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
    if (slots_[slot].live && matchesEqual(slots_[slot].ban, query)) return &slots_[slot].ban;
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
      if (slots_[slot].live && slots_[slot].ban.*member == text) {
        first = &slots_[slot].ban;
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
void IndexedBans::compact() {
  if (holds_ > 0) return;
  if (phase_ == kIdle) {
    const size_t gaps = end_ - live_;
    if (gaps < fewGaps_ || gaps * 2 < live_) return;
    phase_ = kMoving;
    kept_ = next_ = 0;
    ++round_;
  }
  if (phase_ == kMoving) {
    for (size_t budget = stepPlaces_; budget > 0 && next_ < end_; --budget) moveNext();
    settleFrees();
    if (next_ < end_) return;
    end_ = kept_;
    phase_ = kTrimming;
    return;
  }
  // The emptied places past the end go a stretch at a time too (appends
  // reuse them meanwhile).
  slots_.resize(std::max(end_, slots_.size() - std::min(slots_.size(), stepPlaces_ * 8)));
  if (slots_.size() == end_) phase_ = kIdle;
}

void IndexedBans::moveNext() {
  const Slot from = static_cast<Slot>(next_++);
  Entry& entry = slots_[from];
  forEachKey(entry.ban, [&](uint64_t key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return;  // left already under a key met twice
    Group& group = it->second;
    if (group.round_ != round_) settle(group);
    // Every place before `from` has been passed, so the group's next one
    // to come is `from` when the ban is in it.
    if (group.resume_ == group.places_.size() || group.places_[group.resume_] != from) return;
    ++group.resume_;
    if (entry.live) group.places_[group.cut_++] = static_cast<Slot>(kept_);
    if (group.cut_ == 0 && group.resume_ == group.places_.size()) index_.erase(it);
  });
  if (!entry.live) {
    entry.ban = Ban{};
    return;
  }
  if (kept_ != from) {
    slots_[kept_] = std::move(entry);
    entry.live = false;
    entry.ban = Ban{};
  }
  ++kept_;
}

std::vector<Ban> IndexedBans::list() const {
  std::vector<Ban> bans;
  bans.reserve(live_);
  for (size_t slot = 0; slot < end_; ++slot) {
    if (slots_[slot].live) bans.push_back(slots_[slot].ban);
  }
  return bans;
}

std::vector<std::pair<uint64_t, Ban>> IndexedBans::withIds() const {
  std::vector<std::pair<uint64_t, Ban>> bans;
  bans.reserve(live_);
  for (size_t slot = 0; slot < end_; ++slot) {
    if (slots_[slot].live) bans.emplace_back(slots_[slot].id, slots_[slot].ban);
  }
  return bans;
}
