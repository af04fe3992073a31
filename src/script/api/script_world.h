#pragma once
// The parts of the world that the script API reads beyond the character
// manager: the waypoint graphs, the streamer, the animation-model names and
// the shared weather. The server sits above the script layer, so it fills
// these in before the script host starts and clears them at shutdown; tests
// fill them with their own. A null part makes its script functions answer
// with their neutral value (null, an empty array, -1).
#include <cstdint>
#include <memory>

class MdsRegistry;
class Streamer;
class WayNet;

// The weather as scripts see it. Every setter stores and sends, also when
// the value did not change.
class ScriptSky {
 public:
  virtual ~ScriptSky() = default;

  virtual uint8_t getWeather() const = 0;
  // Anything but snow (0) or rain (1) is dropped: nothing stored or sent.
  virtual void setWeather(uint32_t weather) = 0;
  // Strictly inside the daily rain period at the current game time.
  virtual bool isRaining() const = 0;
  virtual float getWindScale() const = 0;
  virtual void setWindScale(float scale) = 0;
  virtual bool getRenderLightning() const = 0;
  virtual void setRenderLightning(bool value) = 0;
  virtual bool getDontRain() const = 0;
  virtual void setDontRain(bool value) = 0;
  virtual void getRainStartTime(int32_t& hour, int32_t& minute) const = 0;
  virtual void setRainStartTime(int32_t hour, int32_t minute) = 0;
  virtual void getRainStopTime(int32_t& hour, int32_t& minute) const = 0;
  virtual void setRainStopTime(int32_t hour, int32_t minute) = 0;
};

struct ScriptWorldServices {
  // The path search writes its state into the graph, hence not const.
  WayNet* wayNet = nullptr;
  const Streamer* streamer = nullptr;
  const MdsRegistry* mds = nullptr;
  std::shared_ptr<ScriptSky> sky;
};

ScriptWorldServices& scriptWorld();
