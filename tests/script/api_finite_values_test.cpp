// Numbers that script setters hand on to clients (positions, angles, scales,
// the day length, the wind) must be finite: NaN and the infinities raise a
// script error and change nothing, so that no client is ever sent one.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api_world_fixture.h"
#include "script/api/script_world.h"

namespace {

// The wind is the only part of the sky these tests read.
class WindOnlySky : public ScriptSky {
 public:
  uint8_t getWeather() const override { return 0; }
  void setWeather(uint32_t) override {}
  bool isRaining() const override { return false; }
  float getWindScale() const override { return wind; }
  void setWindScale(float scale) override { wind = scale; }
  bool getRenderLightning() const override { return false; }
  void setRenderLightning(bool) override {}
  bool getDontRain() const override { return false; }
  void setDontRain(bool) override {}
  void getRainStartTime(int32_t&, int32_t&) const override {}
  void setRainStartTime(int32_t, int32_t) override {}
  void getRainStopTime(int32_t&, int32_t&) const override {}
  void setRainStopTime(int32_t, int32_t) override {}
  float wind = 0.5f;
};

class FiniteValuesTest : public ApiWorldFixture {
 protected:
  void SetUp() override {
    ApiWorldFixture::SetUp();
    host->hooks.dayLength = [this] { return dayLength; };
    host->hooks.setDayLength = [this](float ms) { dayLength = ms; };
    scriptWorld().sky = std::make_shared<WindOnlySky>();
    // Player 0 and NPC 8, both seen by player 1: what they are sent reaches it.
    auto viewer = join(1);
    auto p = join(0);
    auto npc = CharacterManager::instance().createNpc(hero);
    ASSERT_EQ(npc->id, 8);
    npc->world = kWorld;
    npc->spawned = true;
    p->visibleTo.insert(viewer->id);
    npc->visibleTo.insert(viewer->id);
    viewer->visibleList = {p->id, npc->id};
    ASSERT_EQ(eval("setPlayerAngle(0, 45); setPlayerAngle(8, 45);"
                   "return ItemsGround.create({instance = \"ITFO_APPLE\"})"),
              "0");
    drain();
  }
  void TearDown() override {
    scriptWorld().sky.reset();
    ApiWorldFixture::TearDown();
  }

  float dayLength = 36000.0f;
};

TEST_F(FiniteValuesTest, SettersRefuseNumbersThatAreNotFinite) {
  // Every component of every setter is tried on its own: a check left out
  // for one of them shows.
  struct Row {
    const char* set;      // one "#" per component
    const char* get;      // what the setter changes; "%" stands for the component
    const char* parts;    // the components' names in the order of the "#"s
    const char* others;   // the value of the components not tried
  };
  const Row rows[] = {
      {"setPlayerPosition(0, #, #, #)", "getPlayerPosition(0).%", "xyz", "0"},
      {"setPlayerPosition(8, #, #, #)", "getPlayerPosition(8).%", "xyz", "0"},
      {"setPlayerAngle(0, #)", "getPlayerAngle(0)", "a", ""},
      {"setPlayerAngle(8, #, false)", "getPlayerAngle(8)", "a", ""},
      {"setPlayerScale(0, #, #, #)", "getPlayerScale(0).%", "xyz", "1"},
      {"setPlayerScale(8, #, #, #)", "getPlayerScale(8).%", "xyz", "1"},
      {"setPlayerFatness(0, #)", "getPlayerFatness(0)", "a", ""},
      {"setPlayerFatness(8, #)", "getPlayerFatness(8)", "a", ""},
      {"ItemsGround.getById(0).setPosition(#, #, #)", "ItemsGround.getById(0).getPosition().%", "xyz", "0"},
      {"ItemsGround.getById(0).setRotation(#, #, #)", "ItemsGround.getById(0).getRotation().%", "xyz", "0"},
      // A refused creation leaves ::made at the id of the last one made.
      {"::made = ItemsGround.create({instance = \"ITFO_APPLE\", position = Vec3(#, #, #)})", "::made", "xyz", "0"},
      {"::made = ItemsGround.create({instance = \"ITFO_APPLE\", rotation = {x = #, y = #, z = #}})", "::made", "xyz",
       "0"},
      {"setDayLength(#)", "getDayLength()", "a", ""},
      {"Sky.windScale = #", "Sky.windScale", "a", ""},
  };
  struct Value {
    const char* script;
    const char* error;  // empty: a finite value, taken
  };
  const Value values[] = {
      {"(0.0 / 0.0)", "error: wrong value (finite number expected, got nan)"},
      {"(1.0 / 0.0)", "error: wrong value (finite number expected, got inf)"},
      {"(-1.0 / 0.0)", "error: wrong value (finite number expected, got -inf)"},
      {"2.5", ""},
  };
  eval("::made <- 0");
  // The template with the tried component's "#" replaced by tried, the others by others.
  const auto fill = [](std::string text, size_t tried, const std::string& value, const std::string& others) {
    for (size_t slot = 0, at = text.find('#'); at != std::string::npos; at = text.find('#', at), ++slot) {
      const std::string& with = slot == tried ? value : others;
      text.replace(at, 1, with);
      at += with.size();
    }
    return text;
  };
  for (const Row& row : rows) {
    for (size_t part = 0; row.parts[part]; ++part) {
      std::string get = std::string("return ") + row.get;
      if (const size_t at = get.find('%'); at != std::string::npos) get.replace(at, 1, 1, row.parts[part]);
      for (const Value& value : values) {
        const std::string set = fill(row.set, part, value.script, row.others);
        const std::string before = eval(get);
        drain();
        const std::string result = eval(set);
        if (*value.error) {
          EXPECT_EQ(result, value.error) << set;
          EXPECT_EQ(eval(get), before) << set;
          EXPECT_TRUE(drain().empty()) << set << ": nothing is sent";
        } else {
          EXPECT_EQ(result.rfind("error", 0), std::string::npos) << set << ": " << result;
          EXPECT_NE(eval(get), before) << set;
        }
      }
    }
  }
}

}  // namespace
