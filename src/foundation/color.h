/*
 * Stores a colour as four bytes in blue, green, red, alpha order, while the constructors and set()
 * take red first. value() packs the bytes into one word and the uint32_t constructor splits one
 * back, so the two round-trip; equality compares the packed words.
 */
#pragma once
// Engine colour: four bytes in memory order blue, green, red, alpha, so the
// colour reads as 0xAARRGGBB when taken as a little-endian 32-bit value.
#include <cstdint>
#include <cstring>

struct zCOLOR {
  uint8_t b = 0, g = 0, r = 0, a = 255;

  zCOLOR() = default;
  zCOLOR(uint8_t r_, uint8_t g_, uint8_t b_) : b(b_), g(g_), r(r_), a(255) {}
  zCOLOR(uint8_t r_, uint8_t g_, uint8_t b_, uint8_t a_) : b(b_), g(g_), r(r_), a(a_) {}
  // Each byte comes from its shift: 0x80FF0010 gives b 0x10, g 0x00, r 0xFF and a 0x80.
  explicit zCOLOR(uint32_t value)
      : b(static_cast<uint8_t>(value)), g(static_cast<uint8_t>(value >> 8)), r(static_cast<uint8_t>(value >> 16)),
        a(static_cast<uint8_t>(value >> 24)) {}

  uint32_t value() const {
    return static_cast<uint32_t>(b) | static_cast<uint32_t>(g) << 8 | static_cast<uint32_t>(r) << 16 |
           static_cast<uint32_t>(a) << 24;
  }
  void set(uint8_t r_, uint8_t g_, uint8_t b_, uint8_t a_) { r = r_; g = g_; b = b_; a = a_; }
  // The weights sum to 1.0, so the result stays within 0..255: pure green gives 255 * 0.587, about
  // 149.7.
  float intensity() const {
    return (static_cast<float>(r) * 0.299f + static_cast<float>(g) * 0.587f) + static_cast<float>(b) * 0.114f;
  }

  // Alpha takes part, so two colours with the same red, green and blue but a different alpha are
  // unequal.
  bool operator==(const zCOLOR& o) const { return value() == o.value(); }
  bool operator!=(const zCOLOR& o) const { return value() != o.value(); }

  static const zCOLOR black, blue, lightBlue, green, orange, red, lightGrey, white, yellow;
};

// Built during static initialisation, before main runs.
inline const zCOLOR zCOLOR::black{0, 0, 0};
inline const zCOLOR zCOLOR::blue{0, 0, 255};
inline const zCOLOR zCOLOR::lightBlue{0, 230, 255};
inline const zCOLOR zCOLOR::green{0, 255, 0};
inline const zCOLOR zCOLOR::orange{255, 150, 0};
inline const zCOLOR zCOLOR::red{255, 0, 0};
inline const zCOLOR zCOLOR::lightGrey{245, 245, 245};
inline const zCOLOR zCOLOR::white{255, 255, 255};
inline const zCOLOR zCOLOR::yellow{255, 255, 0};

static_assert(sizeof(zCOLOR) == 4, "zCOLOR is four packed bytes");
