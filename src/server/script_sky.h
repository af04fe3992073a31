#pragma once
// The sky state as the script API sees it: reads and writes go to the
// server's sky state, and raining is judged at the game clock's time.
#include "script/api/script_world.h"
#include "server/game_clock.h"
#include "server/sky_state.h"

class ServerScriptSky final : public ScriptSky {
 public:
  ServerScriptSky(SkyState& sky, const GameClock& clock) : sky_(sky), clock_(clock) {}

  uint8_t getWeather() const override { return sky_.getWeather(); }
  void setWeather(uint32_t weather) override { sky_.setWeather(weather); }
  bool isRaining() const override { return sky_.isRaining(clock_.getTime()); }
  float getWindScale() const override { return sky_.getWindScale(); }
  void setWindScale(float scale) override { sky_.setWindScale(scale); }
  bool getRenderLightning() const override { return sky_.getRenderLightning(); }
  void setRenderLightning(bool value) override { sky_.setRenderLightning(value); }
  bool getDontRain() const override { return sky_.getDontRain(); }
  void setDontRain(bool value) override { sky_.setDontRain(value); }
  void getRainStartTime(int32_t& hour, int32_t& minute) const override { sky_.getRainStartTime(hour, minute); }
  void setRainStartTime(int32_t hour, int32_t minute) override { sky_.setRainStartTime(hour, minute); }
  void getRainStopTime(int32_t& hour, int32_t& minute) const override { sky_.getRainStopTime(hour, minute); }
  void setRainStopTime(int32_t hour, int32_t minute) override { sky_.setRainStopTime(hour, minute); }

 private:
  SkyState& sky_;
  const GameClock& clock_;
};
