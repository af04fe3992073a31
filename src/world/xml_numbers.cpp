/*
 * Parses leading decimal and floating numbers from C strings, refusing null, text without digits
 * and out-of-range values.
 */
#include "world/xml_numbers.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>

namespace xmlnum {

bool leadingInt(const char* text, int32_t& out) {
  if (!text) return false;
  char* end = nullptr;
  // Cleared so ERANGE reflects only this call.
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  if (end == text || errno == ERANGE) return false;
  // Going through unsigned types keeps the low 32 bits: 4294967295 becomes -1.
  out = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(v)));
  return true;
}

bool leadingByte(const char* text, uint8_t& out) {
  if (!text) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || errno == ERANGE) return false;
  // strtoull negates a leading minus: "-1" gives the largest value, whose low byte is 255; "256"
  // gives 0.
  out = static_cast<uint8_t>(v & 0xFF);
  return true;
}

bool leadingFiniteFloat(const char* text, float& out) {
  if (!text) return false;
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (end == text) return false;
  // Converting a double outside the float range is undefined: refuse it.
  if (!std::isfinite(v) || std::fabs(v) > static_cast<double>(FLT_MAX)) return false;
  out = static_cast<float>(v);
  return true;
}

}  // namespace xmlnum
