/*
 * Implements the shared name list: lookup by id, lookup by name after upper-casing, and the seeded
 * shuffle that renumbers every name.
 */
#include "world/name_registry.h"

#include <algorithm>
#include <random>

#include "foundation/utilities.h"

std::string NameRegistry::upper(std::string s) {
  toUpper(s);
  return s;
}

const char* NameRegistry::nameAt(int32_t id) const {
  if (id < 0 || static_cast<size_t>(id) >= names_.size()) return nullptr;
  return names_[static_cast<size_t>(id)].c_str();
}

int32_t NameRegistry::indexOf(const std::string& name) const {
  // The query is upper-cased the same way as stored names, so the case it arrives in does not
  // matter.
  auto it = ids_.find(upper(name));
  return it == ids_.end() ? -1 : it->second;
}

void NameRegistry::assignIds() {
  // A fixed seed gives the same order on every run for the same list.
  uint32_t seed = fixedSeed_ ? *fixedSeed_ : std::random_device{}();
  std::mt19937 engine(seed);
  std::shuffle(names_.begin(), names_.end(), engine);
  ids_.clear();
  // emplace keeps an existing key, so a repeated name keeps the first position it landed on after
  // the shuffle.
  for (size_t i = 0; i < names_.size(); ++i) ids_.emplace(names_[i], static_cast<int32_t>(i));
}
