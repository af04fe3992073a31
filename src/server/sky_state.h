#pragma once
// The shared weather. Every change made through a setter is sent at once to
// every player as the delta form of kWeather. Main thread only.
#include <cstdint>
#include <functional>

#include "netkit/protocol.h"
#include "network/net_stream.h"
#include "network/packets/connection_packets.h"
#include "server/game_clock.h"

class SkyState {
 public:
  enum Weather : uint8_t { WEATHER_SNOW = 0, WEATHER_RAIN = 1 };

  // The network's send-to-every-player function; without one nothing is sent.
  using SendToAll = std::function<bool(NetStream&, netkit::PacketPriority, netkit::PacketReliability, uint8_t)>;

  SkyState() = default;
  explicit SkyState(SendToAll sendToAll) : sendToAll_(std::move(sendToAll)) {}
  void setSendToAll(SendToAll sendToAll) { sendToAll_ = std::move(sendToAll); }

  uint8_t getWeather() const { return values_.weather; }
  float getWindScale() const { return values_.windScale; }
  bool getRenderLightning() const { return values_.renderLightning; }
  bool getDontRain() const { return values_.dontRain; }
  void getRainStartTime(int32_t& hour, int32_t& minute) const;
  void getRainStopTime(int32_t& hour, int32_t& minute) const;
  // Every value, for the full form inside the initial state.
  const WeatherValues& values() const { return values_; }

  // Strictly inside the rain period of the game day; a period across
  // midnight never counts. Weather kind and dontRain do not matter.
  bool isRaining(const GameTime& now) const;

  // Each stores and sends, also when the value did not change.
  // A weather above WEATHER_RAIN is ignored: nothing is stored or sent.
  void setWeather(uint32_t weather);
  // Hours and minutes are stored in 8 bits without a range check.
  void setRainStartTime(int32_t hour, int32_t minute);
  void setRainStopTime(int32_t hour, int32_t minute);
  void setWindScale(float scale);
  void setRenderLightning(bool value);
  void setDontRain(bool value);

 private:
  void send(uint8_t mask);

  WeatherValues values_;
  SendToAll sendToAll_;
};
