/*
 * Two process-wide stores kept in function-local statics: the Daedalus item and NPC records, and
 * per-model animation name tables. Each record is owned by the records vector, while byIndex and
 * byName point into it, so every lookup returns the same heap object whatever vector growth does.
 * add copies the caller's record, stamps its kind and stores it under both keys where they are
 * still free. The typed finders check the stamped kind before casting, so an item name asked for
 * as an NPC gives null.
 */
#include "world/daedalus_registry.h"

#include <cctype>

namespace {

// The maps hold raw pointers into the objects owned by records and must be emptied with it.
struct Store {
  std::vector<std::unique_ptr<jvx::DaedalusSymbol>> records;
  std::unordered_map<int32_t, jvx::DaedalusSymbol*> byIndex;
  std::unordered_map<std::string, jvx::DaedalusSymbol*> byName;
};

Store& store() {
  static Store s;
  return s;
}

struct Animations {
  std::unordered_map<std::string, std::unordered_map<std::string, int32_t>> ids;
  std::unordered_map<std::string, std::vector<std::string>> names;
};

Animations& animations() {
  static Animations a;
  return a;
}

std::string upperCopy(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

size_t countKind(uint32_t kind) {
  size_t n = 0;
  for (const auto& r : store().records)
    if (r->kind == kind) ++n;
  return n;
}

}  // namespace

// The pointer is taken before the move, and moving the unique_ptr into the vector leaves the
// object where it is, so the map entries stay valid. A record whose index or name is already taken
// is still owned and counted, but can be reached only by the key that was free.
bool DaedalusRegistry::store(std::unique_ptr<jvx::DaedalusSymbol> record) {
  Store& s = ::store();
  jvx::DaedalusSymbol* raw = record.get();
  bool indexFree = s.byIndex.emplace(raw->index, raw).second;
  bool nameFree = s.byName.emplace(raw->name, raw).second;
  s.records.push_back(std::move(record));
  return indexFree && nameFree;
}

bool DaedalusRegistry::addItem(const jvx::DaedalusItem& item) {
  auto copy = std::make_unique<jvx::DaedalusItem>(item);
  copy->kind = jvx::DaedalusSymbol::KindItem;
  return store(std::move(copy));
}

bool DaedalusRegistry::addNpc(const jvx::DaedalusNPC& npc) {
  auto copy = std::make_unique<jvx::DaedalusNPC>(npc);
  copy->kind = jvx::DaedalusSymbol::KindNpc;
  return store(std::move(copy));
}

jvx::DaedalusSymbol* DaedalusRegistry::find(const std::string& name) {
  const auto& byName = ::store().byName;
  // Only the query is upper-cased: find("pc_hero") looks up "PC_HERO", so only names stored in
  // upper case can match.
  auto it = byName.find(upperCopy(name));
  return it == byName.end() ? nullptr : it->second;
}

jvx::DaedalusSymbol* DaedalusRegistry::findByIndex(int32_t index) {
  const auto& byIndex = ::store().byIndex;
  auto it = byIndex.find(index);
  return it == byIndex.end() ? nullptr : it->second;
}

jvx::DaedalusItem* DaedalusRegistry::findItem(const std::string& name) {
  jvx::DaedalusSymbol* s = find(name);
  // The kind was stamped by addItem or addNpc, which makes this static_cast match the object's
  // real type.
  return s && s->kind == jvx::DaedalusSymbol::KindItem ? static_cast<jvx::DaedalusItem*>(s) : nullptr;
}

jvx::DaedalusNPC* DaedalusRegistry::findNpc(const std::string& name) {
  jvx::DaedalusSymbol* s = find(name);
  return s && s->kind == jvx::DaedalusSymbol::KindNpc ? static_cast<jvx::DaedalusNPC*>(s) : nullptr;
}

jvx::DaedalusItem* DaedalusRegistry::findItemByIndex(int32_t index) {
  jvx::DaedalusSymbol* s = findByIndex(index);
  return s && s->kind == jvx::DaedalusSymbol::KindItem ? static_cast<jvx::DaedalusItem*>(s) : nullptr;
}

jvx::DaedalusNPC* DaedalusRegistry::findNpcByIndex(int32_t index) {
  jvx::DaedalusSymbol* s = findByIndex(index);
  return s && s->kind == jvx::DaedalusSymbol::KindNpc ? static_cast<jvx::DaedalusNPC*>(s) : nullptr;
}

// Linear scans over every owned record, so duplicates whose keys were taken are counted too.
size_t DaedalusRegistry::countItems() { return countKind(jvx::DaedalusSymbol::KindItem); }
size_t DaedalusRegistry::countNpcs() { return countKind(jvx::DaedalusSymbol::KindNpc); }

bool DaedalusRegistry::addDefaultHeroIfMissing() {
  // findNpc is null as well when "PC_HERO" names an item, and then the hero is added under a name
  // that is already taken.
  if (findNpc("PC_HERO")) return false;
  jvx::DaedalusNPC hero;
  hero.name = "PC_HERO";
  // Index -1 is a key like any other: the first record stored with it keeps byIndex[-1]. addNpc's
  // result is ignored, so the return is true even when a key was taken.
  hero.index = -1;
  hero.max_health = 40;
  hero.max_mana = 40;
  hero.strength = 10;
  hero.dexterity = 10;
  addNpc(hero);
  return true;
}

void DaedalusRegistry::clear() {
  Store& s = ::store();
  s.byIndex.clear();
  s.byName.clear();
  s.records.clear();
}

bool AniTable::add(const std::string& model, const std::string& animation) {
  Animations& a = animations();
  // operator[] creates empty tables for a new model. The id argument is computed before the
  // emplace: adding "A" then "B" to a new model gives A=0 and B=1.
  auto& ids = a.ids[model];
  auto& names = a.names[model];
  ids.emplace(animation, static_cast<int32_t>(ids.size()));
  names.push_back(animation);
  return true;
}

int32_t AniTable::findId(const std::string& model, const std::string& animation) {
  const Animations& a = animations();
  auto m = a.ids.find(model);
  // -1 for an unknown model as well as an unknown name.
  if (m == a.ids.end()) return -1;
  auto it = m->second.find(animation);
  return it == m->second.end() ? -1 : it->second;
}

std::string AniTable::getName(const std::string& model, int32_t index) {
  const Animations& a = animations();
  auto m = a.names.find(model);
  // An empty string for an unknown model, a negative index or one past the end of the list.
  if (m == a.names.end() || index < 0 || static_cast<size_t>(index) >= m->second.size()) return {};
  return m->second[static_cast<size_t>(index)];
}

void AniTable::clear() {
  animations().ids.clear();
  animations().names.clear();
}
