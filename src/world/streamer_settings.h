#pragma once
#include <cstdint>

// The streamer's part of the configuration.
struct StreamerSettings {
  uint32_t radius = 3500;           // cm
  uint32_t height = 2000;           // cm
  uint32_t refreshInterval = 500;   // ms
  uint32_t infoInterval = 0;        // ms, 0 = off
};
