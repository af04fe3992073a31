// The Daedalus object: lookups by name and index, and the copied tables.
#include <gtest/gtest.h>

#include "api_world_fixture.h"

namespace {

using DaedalusApiTest = ApiWorldFixture;

TEST_F(DaedalusApiTest, IndexAndSymbolLookups) {
  check({
      {"return Daedalus.index(\"itfo_apple\")", "8702"},
      {"return Daedalus.index(\"NO_SUCH\")", "-1"},
      {"local s = Daedalus.symbol(8702); return s.index + \" \" + s.name", "8702 ITFO_APPLE"},
      {"local s = Daedalus.symbol(\"ITFO_APPLE\"); return s.index + \" \" + s.name", "8702 ITFO_APPLE"},
      {"return Daedalus.symbol(99999)", "null"},
      {"return Daedalus.symbol(\"NO_SUCH\")", "null"},
      {"return Daedalus.instance(\"NO_SUCH\")", "null"},
      {"return Daedalus.symbol(1.0)", "error: wrong type (integer|string expected, got float)"},
      {"return Daedalus.symbol(null)", "error: wrong type (integer|string expected, got null)"},
      {"return Daedalus.index(5)", "error: parameter 1 has an invalid type 'integer' ; expected: 'string'"},
      {"return Daedalus.instance()", "error: wrong number of parameters"},
      {"return Daedalus()", "error: Daedalus constructing is not allowed"},
  });
}

TEST_F(DaedalusApiTest, InstanceTablesCopyEveryField) {
  check({
      {"local t = Daedalus.instance(\"itfo_apple\"); return t.index + \" \" + t.name + \" \" + t.visual + \" \" + "
       "t.value + \" \" + t.mainflag + \" \" + t.scemename.len()",
       "8702 ITFO_APPLE ITFO_APPLE.3DS 8 0 0"},
      {"local t = Daedalus.instance(\"ITFO_APPLE\"); local s = \"\"; foreach (p in t.protection) s += p;"
       " return t.protection.len() + \":\" + s",
       "8:01234567"},
      {"local t = Daedalus.instance(\"ITFO_APPLE\"); return t.cond_atr.len() + \" \" + t.cond_value.len() + \" \" +"
       " t.cond_atr[1] + \" \" + t.cond_value[1]",
       "3 3 2 20"},
      {"local t = Daedalus.instance(\"pc_hero\"); return typeof t.visual + \" \" + t.skill_weapon.len() + \" \" +"
       " (\"max_health\" in t) + \" \" + (\"mainflag\" in t) + \" \" + (\"body_tex\" in t.visual)",
       "table 4 true false true"},
      {"local t = Daedalus.instance(\"ITFO_APPLE\"); return (\"skill_weapon\" in t) + \" \" + t.len()", "false 16"},
      // The table is a copy.
      {"Daedalus.instance(\"ITFO_APPLE\").protection[0] = 99; Daedalus.symbol(8702).name = \"X\";"
       " return Daedalus.instance(\"ITFO_APPLE\").protection[0] + \" \" + Daedalus.symbol(8702).name",
       "0 ITFO_APPLE"},
  });
}

}  // namespace
