#pragma once
// Numbers at the start of XML texts and attribute values, read like the C
// scanners do: leading white space and a sign allowed, trailing text ignored.
#include <cstdint>

namespace xmlnum {

// Decimal integer; values beyond 32 bits wrap modulo 2^32 (flag words are
// sometimes written unsigned), values beyond 64 bits are invalid.
bool leadingInt(const char* text, int32_t& out);

// Unsigned decimal number reduced to its low byte.
bool leadingByte(const char* text, uint8_t& out);

// Floating-point number read in double precision and stored as the nearest
// float; false when there is none or the result is not finite.
bool leadingFiniteFloat(const char* text, float& out);

}  // namespace xmlnum
