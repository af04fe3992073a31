// findNearbyPlayers and the visible-to queries over a streamer of NPCs.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "script_world_fixture.h"
#include "world/character_manager.h"
#include "world/daedalus_records.h"
#include "world/streamer.h"

namespace {

class StreamerApiTest : public WorldApiFixture {
 protected:
  void SetUp() override {
    WorldApiFixture::SetUp();
    CharacterManager::instance().init(4);
    hero.name = "PC_HERO";
    scriptWorld().streamer = &streamer;
  }
  void TearDown() override {
    streamer.characters.clear();
    CharacterManager::instance().clear();
    CharacterManager::instance().freeNpcIds.clear();
    WorldApiFixture::TearDown();
  }

  // A spawned NPC put into the streamer at `at`; returns its id as text.
  std::string npc(zVEC3 at, const std::string& world = "WORLD", int32_t virtualWorld = 0, bool spawned = true) {
    auto n = CharacterManager::instance().createNpc(&hero);
    n->world = world;
    n->virtualWorld = virtualWorld;
    n->position = at;
    n->spawned = spawned;
    streamer.add(n);
    return std::to_string(n->id);
  }

  // The ids a snippet's array holds, sorted and joined with commas.
  static std::string sorted(const std::string& array) {
    return "local a = " + array + "; a.sort(); local s = \"\"; foreach (i, id in a) s += (i ? \",\" : \"\") + id;"
           "return s";
  }

  jvx::DaedalusNPC hero;
  Streamer streamer{8};
};

TEST_F(StreamerApiTest, NearbyCharacters) {
  const std::string origin = npc({0, 0, 0});
  const std::string edge = npc({0, 99999, 500});  // the height does not count
  npc({0, 0, 501});
  const std::string otherVirtual = npc({100, 0, 0}, "WORLD", 2);
  const std::string lower = npc({50, 0, 0}, "world");  // found by either spelling
  npc({60, 0, 0}, "WORLD", 0, false);
  const std::string all = origin + "," + edge + "," + lower;
  check({
      {sorted("findNearbyPlayers(Vec3(0, 0, 0), 500, \"world\")"), all},
      {sorted("findNearbyPlayers(Vec3(0, 0, 0), 500.9, \"WORLD\", 0)"), all},
      {sorted("findNearbyPlayers(Vec3(0, 0, 0), 499.9, \"WORLD\")"), origin + "," + lower},
      {sorted("findNearbyPlayers(Vec3(50, 0, 0), 0, getPlayerWorld(" + lower + "))"), lower},
      {sorted("findNearbyPlayers(Vec3(50, 0, 0), 0, \"WoRlD\")"), lower},
      {sorted("findNearbyPlayers(Vec3(0, 0, 0), 500, \"WORLD\", 2)"), otherVirtual},
      {"return findNearbyPlayers(Vec3(0, 0, 0), -1, \"WORLD\").len()", "0"},
      {"local w = \"wOrld\"; findNearbyPlayers(Vec3(0, 0, 0), 10, w); return w", "wOrld"},
      {sorted("findNearbyPlayers(class extends Vec3 {}(0, 0, 0), 10, \"WORLD\")"), origin},
  });
}

TEST_F(StreamerApiTest, NearbyArgumentErrors) {
  check({
      {"findNearbyPlayers(Vec3(), 1, \"W\", 0, 0)", "error: wrong number of parameters"},
      {"findNearbyPlayers({}, 1, \"W\")", "error: wrong type (Vec3 expected, got table)"},
      {"findNearbyPlayers(1, 1, \"W\")", "error: wrong type (Vec3 expected, got integer)"},
      {"findNearbyPlayers(null, 1, \"W\")", "error: wrong type (Vec3 expected, got null)"},
      {"findNearbyPlayers(class extends Vec3 { constructor() {} }(), 1, \"W\")",
       "error: wrong type (Vec3 expected, got Vec3)"},
  });
}

TEST_F(StreamerApiTest, PlayersSeeingACharacter) {
  auto seen = CharacterManager::instance().createNpc(&hero);
  seen->getVisibleTo().insert(3);
  seen->getVisibleTo().insert(1);
  const std::string id = std::to_string(seen->id);
  check({
      {sorted("getStreamedPlayersByPlayer(" + id + ")"), "1,3"},
      {sorted("getSpawnedPlayersForPlayer(" + id + ".7)"), "1,3"},
      {"return getStreamedPlayersByPlayer(-1).len()", "0"},
      {"return getSpawnedPlayersForPlayer(2).len()", "0"},  // a free player slot
  });
}

}  // namespace
