#pragma once
// Checks the client packet handlers share: a client's coordinates and angles
// must be finite numbers; a packet with any other is treated as malformed.
#include <cmath>

#include "foundation/vector.h"

inline bool isFinite(float v) { return std::isfinite(v); }
inline bool isFinite(const zVEC3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
