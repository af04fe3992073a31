/*
 * Keeps the shared weather values and, on each setter call, stores the new value and then sends
 * the whole value set to all players, with a mask naming the field that changed. Getters only read
 * the stored values. isRaining compares minutes of the day against the stored rain period. While
 * no send function is set, values are still stored but nothing is sent.
 */
#include "server/sky_state.h"

#include "network/packets/packet_table.h"
#include "world/after_change.h"

void SkyState::getRainStartTime(int32_t& hour, int32_t& minute) const {
  hour = values_.rainStartHour;
  minute = values_.rainStartMinute;
}

void SkyState::getRainStopTime(int32_t& hour, int32_t& minute) const {
  hour = values_.rainStopHour;
  minute = values_.rainStopMinute;
}

bool SkyState::isRaining(const GameTime& now) const {
  // Example: start 6:00 is 360 and stop 8:30 is 510. At 7:15 t is 435, so it rains; at exactly
  // 6:00 or 8:30 it does not. A start of 22:00 with a stop of 2:00 never counts.
  const int t = now.hour * 60 + now.minute;
  const int start = values_.rainStartHour * 60 + values_.rainStartMinute;
  const int stop = values_.rainStopHour * 60 + values_.rainStopMinute;
  return start < t && t < stop;
}

void SkyState::setWeather(uint32_t weather) {
  // WEATHER_RAIN is 1, so only 0 and 1 pass; a negative int converted to uint32_t by a caller
  // becomes large and is rejected too.
  if (weather > WEATHER_RAIN) return;
  values_.weather = static_cast<uint8_t>(weather);
  send(PacketWeather::kWeather);
}

void SkyState::setRainStartTime(int32_t hour, int32_t minute) {
  values_.rainStartHour = static_cast<uint8_t>(hour);
  values_.rainStartMinute = static_cast<uint8_t>(minute);
  send(PacketWeather::kRainStart);
}

void SkyState::setRainStopTime(int32_t hour, int32_t minute) {
  values_.rainStopHour = static_cast<uint8_t>(hour);
  values_.rainStopMinute = static_cast<uint8_t>(minute);
  send(PacketWeather::kRainStop);
}

void SkyState::setWindScale(float scale) {
  values_.windScale = scale;
  send(PacketWeather::kWindScale);
}

void SkyState::setRenderLightning(bool value) {
  values_.renderLightning = value;
  send(PacketWeather::kRenderLightning);
}

void SkyState::setDontRain(bool value) {
  values_.dontRain = value;
  send(PacketWeather::kDontRain);
}

void SkyState::send(uint8_t mask) {
  if (!sendToAll_) return;
  // The value is stored: it stands whatever telling the players meets, and
  // a player who joins later gets it with the initial state.
  afterChange("Telling the players the weather", "", [&] {
    PacketWeather packet;
    packet.mask = mask;
    // Every value goes into each packet; the mask only names which one changed.
    packet.values = values_;
    packets::sendPacket(packet, sendToAll_);
  });
}
