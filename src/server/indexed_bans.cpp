#include "server/indexed_bans.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>

namespace {

// Removals leave gaps; fewer than this are never worth closing.
constexpr size_t kFewGaps = 1024;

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

// Calls `use` with the key of every field `ban` sets: equal values of the
// same field have equal keys.
template <class Use>
void forEachKey(const Ban& ban, Use use) {
  constexpr uint64_t kTimestamp = std::size(kBanTextFields) + 1, kMeta = kTimestamp + 1;
  for (size_t i = 0; i < std::size(kBanTextFields); ++i) {
    const std::string& text = ban.*kBanTextFields[i].member;
    if (!text.empty()) use(mix(textHash(text), i + 1));
  }
  if (ban.timestamp != 0) use(mix(ban.timestamp, kTimestamp));
  for (const auto& [key, value] : ban.meta) use(mix(textHash(key) ^ mix(metaHash(value), value.index()), kMeta));
}

const std::vector<IndexedBans::Slot> kNoSlots;

}  // namespace

uint64_t IndexedBans::append(Ban ban) {
  const uint64_t id = nextId_++;
  slots_.push_back({id, true, std::move(ban)});
  ++live_;
  indexSlot(static_cast<Slot>(slots_.size() - 1));
  return id;
}

void IndexedBans::assign(std::vector<Ban> bans) {
  slots_.clear();
  index_.clear();
  live_ = 0;
  for (Ban& ban : bans) append(std::move(ban));
}

uint64_t IndexedBans::erase(Slot slot) {
  Entry& entry = slots_[slot];
  entry.live = false;
  entry.ban = Ban{};
  --live_;
  return entry.id;
}

size_t IndexedBans::purge(uint32_t seconds) {
  size_t purged = 0;
  for (Slot slot = 0; slot < slots_.size(); ++slot) {
    if (slots_[slot].live && banEnded(slots_[slot].ban, seconds)) {
      erase(slot);
      ++purged;
    }
  }
  return purged;
}

void IndexedBans::indexSlot(Slot slot) {
  forEachKey(slots_[slot].ban, [this, slot](uint64_t key) {
    std::vector<Slot>& slots = index_[key];
    // A ban holding a value twice (two meta keys alike) is in its group once.
    if (slots.empty() || slots.back() != slot) slots.push_back(slot);
  });
}

const std::vector<IndexedBans::Slot>* IndexedBans::group(uint64_t key) const {
  const auto it = index_.find(key);
  return it == index_.end() ? &kNoSlots : &it->second;
}

const std::vector<IndexedBans::Slot>* IndexedBans::candidates(const Ban& query) const {
  const std::vector<Slot>* smallest = nullptr;
  forEachKey(query, [&](uint64_t key) {
    const std::vector<Slot>* slots = group(key);
    if (!smallest || slots->size() < smallest->size()) smallest = slots;
  });
  return smallest;
}

const Ban* IndexedBans::findEqual(const Ban& query) const {
  const std::vector<Slot>* slots = candidates(query);
  const size_t count = slots ? slots->size() : slots_.size();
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
    for (const Slot slot : *group(mix(textHash(text), i + 1))) {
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

void IndexedBans::compact() {
  const size_t gaps = slots_.size() - live_;
  if (holds_ > 0 || gaps < kFewGaps || gaps * 2 < live_) return;
  // Each ban's new place; the groups keep their order, without hashing anew.
  constexpr Slot kGone = ~Slot{0};
  std::vector<Slot> moved(slots_.size());
  Slot next = 0;
  for (Slot slot = 0; slot < slots_.size(); ++slot) moved[slot] = slots_[slot].live ? next++ : kGone;
  std::erase_if(slots_, [](const Entry& entry) { return !entry.live; });
  for (auto it = index_.begin(); it != index_.end();) {
    std::vector<Slot>& slots = it->second;
    size_t kept = 0;
    for (const Slot slot : slots) {
      if (moved[slot] != kGone) slots[kept++] = moved[slot];
    }
    slots.resize(kept);
    it = kept == 0 ? index_.erase(it) : std::next(it);
  }
}

std::vector<Ban> IndexedBans::list() const {
  std::vector<Ban> bans;
  bans.reserve(live_);
  for (const Entry& entry : slots_) {
    if (entry.live) bans.push_back(entry.ban);
  }
  return bans;
}

std::vector<std::pair<uint64_t, Ban>> IndexedBans::withIds() const {
  std::vector<std::pair<uint64_t, Ban>> bans;
  bans.reserve(live_);
  for (const Entry& entry : slots_) {
    if (entry.live) bans.emplace_back(entry.id, entry.ban);
  }
  return bans;
}
