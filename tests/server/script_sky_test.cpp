// The script object Sky over the server's sky state: what scripts read, and
// which weather packets (kWeather, first byte after the id the change mask)
// their writes send.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../script/host_fixture.h"
#include "network/packets/packet_table.h"
#include "server/game_clock.h"
#include "server/script_sky.h"
#include "server/sky_state.h"

namespace {

// Runs scripts against a Sky object backed by this fixture's SkyState and GameClock, and records
// every packet the state sends.
class ScriptSkyTest : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    // The Sky must be in the script world before host init, so that scripts find it.
    scriptWorld().sky = std::make_shared<ServerScriptSky>(sky, clock);
    ASSERT_TRUE(host->init(true));
  }
  void TearDown() override {
    HostFixture::TearDown();
    // Cleared after the host is torn down, so no later test finds the script world still pointing
    // at this fixture's sky and clock.
    scriptWorld() = ScriptWorldServices{};
  }

  // The masks of the packets sent since the last call.
  std::vector<int> masks() {
    // Each packet must start with the weather id; its second byte is the change mask. Clearing
    // `sent` makes each call see only the packets sent since the previous one.
    std::vector<int> m;
    for (const auto& bytes : sent) {
      EXPECT_EQ(bytes.at(0), packets::kWeather);
      m.push_back(bytes.at(1));
    }
    sent.clear();
    return m;
  }

  // Declared before `sky`, so it exists before the send callback that `sky` holds can append to
  // it.
  std::vector<std::vector<uint8_t>> sent;
  // The callback copies the stream's used bytes and reports success.
  SkyState sky{[this](NetStream& s, netkit::PacketPriority, netkit::PacketReliability, uint8_t) {
    sent.emplace_back(s.data(), s.data() + s.bytesUsed());
    return true;
  }};
  GameClock clock;
};

TEST_F(ScriptSkyTest, StartValues) {
  check({
      {"return Sky.weather", "1"},
      {"return Sky.windScale", "0.003"},
      {"return Sky.renderLightning + \",\" + Sky.dontRain", "false,false"},
      {"local t = Sky.getRainStartTime(); return t.hour + \":\" + t.min", "16:30"},
      {"local t = Sky.getRainStopTime(); return t.hour + \":\" + t.min", "18:0"},
      {"return typeof Sky", "Sky"},
  });
  // Reading values sends nothing.
  EXPECT_TRUE(masks().empty());
}

TEST_F(ScriptSkyTest, WritesAndTheirPackets) {
  struct Case {
    std::string code;
    std::string result;
    std::vector<int> masks;
  };
  // Cases run in order on the same sky, so each case starts from the state the one before left.
  // Masks seen here: weather 1, rain start 2, rain stop 4, wind scale 8, lightning 16, no-rain 32.
  // Weather 5 and -1 leave the earlier 1 in place and send nothing. Rain times keep 8 bits, so 272
  // reads back as 16 and -1 as 255.
  const Case cases[] = {
      {"Sky.weather = 0; return Sky.weather", "0", {1}},
      {"Sky.weather = 0.9; return Sky.weather", "0", {1}},
      {"Sky.weather = true; return Sky.weather", "1", {1}},
      {"Sky.weather = 5; Sky.weather = -1; return Sky.weather", "1", {}},
      {"Sky.weather = \"1\"", "error: wrong type (integer expected, got string)", {}},
      {"Sky.windScale = 2; return typeof Sky.windScale + Sky.windScale", "float2", {8}},
      {"Sky.windScale = Sky.windScale; return Sky.windScale", "2", {8}},  // unchanged, still sent
      {"Sky.windScale = \"x\"", "error: wrong type (float expected, got string)", {}},
      {"Sky.dontRain = \"no\"; return Sky.dontRain", "true", {32}},
      {"Sky.dontRain = 0; return Sky.dontRain", "false", {32}},
      {"Sky.renderLightning = 1; return Sky.renderLightning", "true", {16}},
      {"Sky.setRainStartTime(24, 75); local t = Sky.getRainStartTime(); return t.hour + \":\" + t.min", "24:75",
       {2}},
      {"Sky.setRainStopTime(272, -1); local t = Sky.getRainStopTime(); return t.hour + \":\" + t.min", "16:255",
       {4}},
      {"Sky.setRainStartTime(\"a\", \"b\")", "error: wrong type (integer expected, got string)", {}},
      {"Sky.setRainStartTime(1)", "error: wrong number of parameters", {}},
      {"Sky.getRainStartTime(1)", "error: wrong number of parameters", {}},
      {"Sky.raining = true", "error: the index 'raining' does not exist", {}},
      {"Sky.snow = true", "error: the index 'snow' does not exist", {}},
      {"clone Sky", "error: Sky cloning is not allowed", {}},
      {"Sky.getclass()()", "error: Sky constructing is not allowed", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eval(c.code), c.result) << c.code;
    EXPECT_EQ(masks(), c.masks) << c.code;
  }
}

// With the default 16:30 to 18:00 rain window, neither end counts as raining. With the window set
// from 22:00 to 2:00, neither 23:00 nor 1:00 reads as raining.
TEST_F(ScriptSkyTest, RainingAtTheGameTime) {
  struct Case {
    int hour, minute;
    const char* raining;
  };
  for (const Case& c : {Case{17, 0, "true"}, Case{16, 30, "false"}, Case{18, 0, "false"}}) {
    clock.setTime(0, c.hour, c.minute);
    EXPECT_EQ(eval("return Sky.raining"), c.raining) << c.hour << ":" << c.minute;
  }
  eval("Sky.setRainStartTime(22, 0); Sky.setRainStopTime(2, 0)");
  for (int hour : {23, 1}) {
    clock.setTime(0, hour, 0);
    EXPECT_EQ(eval("return Sky.raining"), "false") << hour;
  }
}

}  // namespace
