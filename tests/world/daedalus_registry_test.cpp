/*
 * Tests a global registry of script item and NPC records, and a per-model table of animation
 * names, both held in static state. The fixture wipes both stores around every test, so each test
 * starts empty. The tests pin down several lookup rules. Name lookups match an upper-cased query
 * against names as they were stored. Index lookups and kind-specific lookups only return their own
 * kind. The first record wins a taken key, yet every record is counted. A default hero is added
 * only if none exists. Animation ids are counted over distinct names.
 */
#include "world/daedalus_registry.h"

#include <gtest/gtest.h>

namespace {

class DaedalusRegistryTest : public ::testing::Test {
protected:
  // AniTable is cleared too, because the last test fills it and it is not part of
  // DaedalusRegistry::clear().
  void SetUp() override {
    DaedalusRegistry::clear();
    AniTable::clear();
  }
  // Clearing again on the way out keeps registry entries from leaking into other suites that use
  // the same statics.
  void TearDown() override { SetUp(); }

  // Only the name and index are set; every other field keeps its default, so tests that compare
  // other fields set them explicitly.
  static jvx::DaedalusItem item(const char* name, int32_t index) {
    jvx::DaedalusItem i;
    i.name = name;
    i.index = index;
    return i;
  }
  static jvx::DaedalusNPC npc(const char* name, int32_t index) {
    jvx::DaedalusNPC n;
    n.name = name;
    n.index = index;
    return n;
  }
};

}  // namespace

TEST_F(DaedalusRegistryTest, LookupsByNameAndIndex) {
  EXPECT_TRUE(DaedalusRegistry::addItem(item("ITMW_SWORD", 10)));
  EXPECT_TRUE(DaedalusRegistry::addItem(item("ItMi_Gold", 11)));
  EXPECT_TRUE(DaedalusRegistry::addNpc(npc("WOLF", 20)));

  struct Row {
    const char* asked;
    const char* found;  // null: nothing
  };
  // The rows imply that the query is upper-cased before matching. "itmw_sword" becomes
  // "ITMW_SWORD" and hits, while a stored mixed-case name like "ItMi_Gold" can never equal an
  // upper-cased query.
  const Row rows[] = {
      {"ITMW_SWORD", "ITMW_SWORD"}, {"itmw_sword", "ITMW_SWORD"}, {"ItMw_Sword", "ITMW_SWORD"},
      {"ItMi_Gold", nullptr},  // stored with lower case: never found by name
      {"ITMI_GOLD", nullptr},  {"wolf", "WOLF"},                  {"", nullptr},
  };
  for (const Row& r : rows) {
    jvx::DaedalusSymbol* s = DaedalusRegistry::find(r.asked);
    if (r.found) {
      ASSERT_NE(s, nullptr) << r.asked;
      EXPECT_EQ(s->name, r.found);
    } else {
      EXPECT_EQ(s, nullptr) << r.asked;
    }
  }

  // A record that name lookup cannot reach is still reachable by its index.
  ASSERT_NE(DaedalusRegistry::findItemByIndex(11), nullptr);
  EXPECT_EQ(DaedalusRegistry::findItemByIndex(11)->name, "ItMi_Gold");
  EXPECT_EQ(DaedalusRegistry::findItem("itmw_sword")->kind, jvx::DaedalusSymbol::KindItem);
  EXPECT_EQ(DaedalusRegistry::findNpc("WOLF")->kind, jvx::DaedalusSymbol::KindNpc);
  // Narrowed by kind.
  EXPECT_EQ(DaedalusRegistry::findNpc("ITMW_SWORD"), nullptr);
  EXPECT_EQ(DaedalusRegistry::findItem("WOLF"), nullptr);
  EXPECT_EQ(DaedalusRegistry::findNpcByIndex(10), nullptr);
  EXPECT_EQ(DaedalusRegistry::findItemByIndex(20), nullptr);
  // Index 99 was never added, so the lookup across both kinds returns null.
  EXPECT_EQ(DaedalusRegistry::findByIndex(99), nullptr);
  EXPECT_EQ(DaedalusRegistry::countItems(), 2u);
  EXPECT_EQ(DaedalusRegistry::countNpcs(), 1u);
}

// A rejected add still leaves its name pointing at the existing record and still raises the count.
// Here "ITFO_PEAR" resolves to index 5, and two items are counted although one add returned false.
TEST_F(DaedalusRegistryTest, TakenKeysKeepTheFirstRecordButEveryRecordCounts) {
  jvx::DaedalusItem first = item("ITFO_APPLE", 5);
  first.value = 8;
  EXPECT_TRUE(DaedalusRegistry::addItem(first));
  jvx::DaedalusItem sameIndex = item("ITFO_PEAR", 5);
  EXPECT_FALSE(DaedalusRegistry::addItem(sameIndex));
  EXPECT_FALSE(DaedalusRegistry::addNpc(npc("ITFO_APPLE", 6)));  // name taken by an item

  EXPECT_EQ(DaedalusRegistry::findByIndex(5)->name, "ITFO_APPLE");
  EXPECT_EQ(DaedalusRegistry::findItem("ITFO_PEAR")->index, 5);  // reachable by its own name
  EXPECT_EQ(DaedalusRegistry::findNpc("ITFO_APPLE"), nullptr);
  EXPECT_EQ(DaedalusRegistry::findNpcByIndex(6)->name, "ITFO_APPLE");
  EXPECT_EQ(DaedalusRegistry::findItem("itfo_apple")->value, 8);  // a copy of the record
  EXPECT_EQ(DaedalusRegistry::countItems(), 2u);
  EXPECT_EQ(DaedalusRegistry::countNpcs(), 1u);
}

// The hero is added under the lower-case query "pc_hero" and found through the same upper-casing
// lookup.
TEST_F(DaedalusRegistryTest, DefaultHeroOnlyWhenMissing) {
  EXPECT_TRUE(DaedalusRegistry::addDefaultHeroIfMissing());
  const jvx::DaedalusNPC* hero = DaedalusRegistry::findNpc("pc_hero");
  ASSERT_NE(hero, nullptr);
  EXPECT_EQ(hero->index, -1);
  EXPECT_EQ(hero->max_health, 40);
  EXPECT_EQ(hero->max_mana, 40);
  EXPECT_EQ(hero->strength, 10);
  EXPECT_EQ(hero->dexterity, 10);
  EXPECT_EQ(hero->magic_level, 0);
  EXPECT_EQ(hero->body_tex, -1);
  EXPECT_EQ(hero->head_tex, -1);
  EXPECT_EQ(hero->mds, "");
  // A second call finds the hero, returns false and adds no record.
  EXPECT_FALSE(DaedalusRegistry::addDefaultHeroIfMissing());
  EXPECT_EQ(DaedalusRegistry::countNpcs(), 1u);

  DaedalusRegistry::clear();
  // Any NPC named PC_HERO counts as present, so the existing index 3 is kept rather than replaced
  // by -1.
  DaedalusRegistry::addNpc(npc("PC_HERO", 3));
  EXPECT_FALSE(DaedalusRegistry::addDefaultHeroIfMissing());
  EXPECT_EQ(DaedalusRegistry::findNpc("PC_HERO")->index, 3);
}

// Adding a duplicate name still succeeds. Ids number distinct names in order of first appearance,
// while getName indexes the raw list. For example, "C" gets id 2 but sits at position 3. Lookups
// are case-sensitive ("a" gives -1), and out-of-range positions or unknown models give -1 or "".
TEST_F(DaedalusRegistryTest, AnimationTableIndices) {
  for (const char* n : {"A", "B", "A", "C"}) EXPECT_TRUE(AniTable::add("HUMANS.MDS", n));
  struct Row {
    const char* name;
    int32_t id;
  };
  for (const Row& r : {Row{"A", 0}, Row{"B", 1}, Row{"C", 2}, Row{"D", -1}, Row{"a", -1}})
    EXPECT_EQ(AniTable::findId("HUMANS.MDS", r.name), r.id) << r.name;
  struct NameRow {
    int32_t index;
    const char* name;
  };
  for (const NameRow& r : {NameRow{0, "A"}, NameRow{1, "B"}, NameRow{2, "A"}, NameRow{3, "C"}, NameRow{4, ""},
                           NameRow{-1, ""}})
    EXPECT_EQ(AniTable::getName("HUMANS.MDS", r.index), r.name) << r.index;
  EXPECT_EQ(AniTable::findId("WOLF.MDS", "A"), -1);
  EXPECT_EQ(AniTable::getName("WOLF.MDS", 0), "");
}
