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
  struct Row {
    const char* set;  // "%" stands for the value
    const char* get;  // what the setter changes
  };
  const Row rows[] = {
      {"setPlayerPosition(0, %, 0, 0)", "getPlayerPosition(0).x"},
      {"setPlayerPosition(0, 0, 0, %)", "getPlayerPosition(0).z"},
      {"setPlayerPosition(8, 0, %, 0)", "getPlayerPosition(8).y"},
      {"setPlayerAngle(0, %)", "getPlayerAngle(0)"},
      {"setPlayerAngle(8, %, false)", "getPlayerAngle(8)"},
      {"setPlayerScale(0, 1, %, 1)", "getPlayerScale(0).y"},
      {"setPlayerScale(8, %, 1, 1)", "getPlayerScale(8).x"},
      {"setPlayerFatness(0, %)", "getPlayerFatness(0)"},
      {"setPlayerFatness(8, %)", "getPlayerFatness(8)"},
      {"ItemsGround.getById(0).setPosition(0, %, 0)", "ItemsGround.getById(0).getPosition().y"},
      {"ItemsGround.getById(0).setRotation(%, 0, 0)", "ItemsGround.getById(0).getRotation().x"},
      {"ItemsGround.create({instance = \"ITFO_APPLE\", position = Vec3(0, 0, %)})", "ItemsGround.getById(1) != null"},
      {"ItemsGround.create({instance = \"ITFO_APPLE\", rotation = {x = %, y = 0, z = 0}})",
       "ItemsGround.getById(2) != null"},
      {"setDayLength(%)", "getDayLength()"},
      {"Sky.windScale = %", "Sky.windScale"},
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
  for (const Row& row : rows) {
    for (const Value& value : values) {
      std::string set = row.set;
      set.replace(set.find('%'), 1, value.script);
      const std::string get = std::string("return ") + row.get;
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

}  // namespace
