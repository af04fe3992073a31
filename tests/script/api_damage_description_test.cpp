// DamageDescription as scripts see it, and onPlayerDamage, which lends the
// hit handler's own record to the scripts for the length of the raise.
#include <gtest/gtest.h>

#include "host_fixture.h"
#include "network/net_stream.h"
#include "world/damage_description.h"
#include "world/world_events.h"

namespace {

class DamageDescriptionTest : public HostFixture {
protected:
  void SetUp() override {
    HostFixture::SetUp();
    ASSERT_TRUE(host->init(false));
  }
};

constexpr const char* kExpired =
    "error: DamageDescription is no longer valid: it was lent to scripts for one call only";

TEST_F(DamageDescriptionTest, FieldsKeepTheirLowBits) {
  check({
      {"local d = DamageDescription(); return d.flags + \",\" + d.damage + \",\" + d.distance + \",\" + d.spell_id +"
       "\",\" + d.spell_level + \",[\" + d.node + \"],[\" + d.item_instance + \"]\"",
       "0,0,0,0,0,[],[]"},
      {"return typeof DamageDescription(1, 2)", "DamageDescription"},
      {"local d = DamageDescription(); d.flags = 300; return d.flags", "44"},
      {"local d = DamageDescription(); d.flags = -1; return d.flags", "255"},
      {"local d = DamageDescription(); d.spell_id = 2.9; return d.spell_id", "2"},
      {"local d = DamageDescription(); d.spell_level = true; return d.spell_level", "1"},
      {"local d = DamageDescription(); d.distance = 40000; return d.distance", "-25536"},
      {"local d = DamageDescription(); d.damage = 2147483648; return d.damage", "-2147483648"},
      {"local d = DamageDescription(); d.node = 5; return d.node + d.node.len()", "51"},
      {"local d = DamageDescription(); d.node = {}; return d.node.find(\"(table : \") == 0", "true"},
      {"class T { function _tostring() { throw \"no text\" } } local d = DamageDescription(); d.node = \"N\";"
       "try d.node = T(); catch (e) return e + d.node",
       "no textN"},
      {"local d = DamageDescription(); d.damage = 7; try d.damage = \"x\"; catch (e) return e + \" \" + d.damage",
       "wrong type (integer expected, got string) 0"},
      {"local d = DamageDescription(); d.item_instance = \"X\"", "error: the index 'item_instance' does not exist"},
      {"return DamageDescription().item", "error: the index 'item' does not exist"},
      {"local d = DamageDescription(); d.damage = 3; d.node = \"HEAD\"; local c = clone d; c.damage = 9;"
       "return d.damage + c.node + c.damage",
       "3HEAD9"},
  });
}

TEST_F(DamageDescriptionTest, HandlersChangeTheHitAndAKeptDescriptionIsDetached) {
  eval("addEventHandler(\"onPlayerDamage\", function(target, attacker, d) {"
       "  ::seen <- target + \",\" + attacker + \",\" + d.damage + \",\" + d.node + \",\" + d.item_instance;"
       "  ::kept <- d; ::copy <- clone d; d.damage *= 2; d.node = \"BIP01 HEAD\" })");
  eval("addEventHandler(\"onPlayerDamage\", function(target, attacker, d) { d.damage += 1 })");
  DamageDescription hit;
  hit.damage = 15;
  hit.node = "BIP01";
  hit.item_instance = "ITMW_SWORD";
  EXPECT_FALSE(worldEvents().onPlayerDamage(1, 0, hit));
  EXPECT_EQ(hit.damage, 31);
  EXPECT_EQ(hit.node, "BIP01 HEAD");
  check({
      {"return ::seen", "1,0,15,BIP01,ITMW_SWORD"},
      {"return ::kept.damage", kExpired},
      {"::kept.damage = 1", kExpired},
      {"return clone ::kept", kExpired},
      {"return ::copy.damage + ::copy.item_instance", "15ITMW_SWORD"},
  });
  EXPECT_EQ(hit.damage, 31);
  // A cancel stops the hit; the next raise hands over a fresh object.
  eval("addEventHandler(\"onPlayerDamage\", function(target, attacker, d) { ::again <- d.damage; cancelEvent() })");
  EXPECT_TRUE(worldEvents().onPlayerDamage(1, 0, hit));
  EXPECT_EQ(eval("return ::again"), "63");
}

TEST_F(DamageDescriptionTest, DisabledEventsLeaveTheObjectsWithTheCaller) {
  eval("toggleEvent(\"onPacket\", false); toggleEvent(\"onPlayerDamage\", false)");
  eval("addEventHandler(\"onPlayerDamage\", function(target, attacker, d) { d.damage = 0 })");
  auto packet = std::make_unique<NetStream>(true);
  EXPECT_FALSE(worldEvents().onPacket(4, packet));
  EXPECT_NE(packet, nullptr);
  DamageDescription hit;
  hit.damage = 5;
  EXPECT_FALSE(worldEvents().onPlayerDamage(1, 0, hit));
  EXPECT_EQ(hit.damage, 5);
}

}  // namespace
