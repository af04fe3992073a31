/*
 * Checks what module and script records hold when constructed, and that appendScript adds each
 * path once, returning false for a repeat and keeping the first record and its index.
 */
#include "script/script_records.h"

#include <gtest/gtest.h>

TEST(ScriptRecordsTest, ConstructionDefaults) {
  ModuleRecord m("mods/x.x64.so", kSideServer);
  EXPECT_TRUE(m.required);
  EXPECT_EQ(m.md5, "");
  EXPECT_EQ(m.side, kSideServer);
  EXPECT_EQ(m.path, "mods/x.x64.so");

  ScriptRecord s("scripts/main.nut", kSideShared);
  EXPECT_FALSE(s.reload);
  EXPECT_EQ(s.side, kSideShared);
  EXPECT_EQ(s.path, "scripts/main.nut");
  EXPECT_EQ(s.nextReload, 0u);
}

TEST(ScriptRecordsTest, AppendKeepsTheFirstEntryOfAPath) {
  std::vector<ScriptRecord> list;
  ScriptIndex index;
  EXPECT_TRUE(appendScript(list, index, ScriptRecord("a.nut", kSideServer)));
  EXPECT_TRUE(appendScript(list, index, ScriptRecord("b.nut", kSideShared)));
  // The repeat differs in side and reload, so the checks below show the first entry stays
  // unchanged.
  ScriptRecord again("a.nut", kSideShared);
  again.reload = true;
  EXPECT_FALSE(appendScript(list, index, again));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].side, kSideServer);
  EXPECT_FALSE(list[0].reload);
  EXPECT_EQ(index.at("a.nut"), 0u);
  EXPECT_EQ(index.at("b.nut"), 1u);
}
