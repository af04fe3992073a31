#pragma once
// Process-wide stores filled from the game data files at start-up and read-only
// afterwards: the Daedalus item/NPC records and the per-model animation names.
// Records are never removed, so pointers to them stay valid for the whole run.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "world/daedalus_records.h"

class DaedalusRegistry {
public:
  // Copy the record, store it and enter its index and name where still free.
  // True only when both keys were free; the record is kept and counted anyway.
  static bool addItem(const jvx::DaedalusItem& item);
  static bool addNpc(const jvx::DaedalusNPC& npc);

  // The name is upper-cased before the lookup; names are stored as written.
  static jvx::DaedalusSymbol* find(const std::string& name);
  static jvx::DaedalusSymbol* findByIndex(int32_t index);
  static jvx::DaedalusItem* findItem(const std::string& name);
  static jvx::DaedalusNPC* findNpc(const std::string& name);
  static jvx::DaedalusItem* findItemByIndex(int32_t index);
  static jvx::DaedalusNPC* findNpcByIndex(int32_t index);

  // Counted over every stored record, including those whose keys were taken.
  static size_t countItems();
  static size_t countNpcs();

  // Registers the default "PC_HERO" NPC record when the data has none; true
  // when it had to be added (the caller prints the warning).
  static bool addDefaultHeroIfMissing();

  // Empties the store. Only for tests: the server never removes records.
  static void clear();

private:
  static bool store(std::unique_ptr<jvx::DaedalusSymbol> record);
};

class AniTable {
public:
  // Appends the name to the model's list; a new name gets the number of
  // distinct names the model had, a repeated one keeps its first index.
  static bool add(const std::string& model, const std::string& animation);
  static int32_t findId(const std::string& model, const std::string& animation);
  static std::string getName(const std::string& model, int32_t index);

  // Empties the table. Only for tests.
  static void clear();
};
