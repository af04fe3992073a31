/*
 * Defines float vectors of two, three and four components and a wrapping integer 2D vector, each a
 * plain struct of contiguous components with value-returning operators and static helpers that
 * take both operands. The float types share one pattern: division multiplies by a reciprocal, the
 * normalize variants divide by len or multiply by fastInverseSqrt, and lenApprox gives a cheap
 * length estimate from the sorted magnitudes. zVEC2i sends add, subtract, multiply and negate
 * through unsigned arithmetic so overflow wraps. No state is shared between the types.
 */
#pragma once
// Engine vector value types. Results are exact to the bit: keep the evaluation
// order of every expression as written and never build with FMA contraction.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

// Scalar helpers shared by vectors, matrices and the quaternion.
inline float degToRad(float x) { return x * 0.017453292f; }
// Both conversions are one multiply by a rounded float constant, so converting there and back need
// not give the input back bit for bit.
inline float radToDeg(float x) { return x * 57.295776f; }

// Estimates 1/sqrt(x): the float's bits are read as an integer, a first guess is built from them
// with integer arithmetic, and one Newton step (1.5 - x/2 * y * y) * y refines it. memcpy does the
// bit copies so no aliasing rule is broken. t is multiplied by y twice in this order; regrouping
// as x/2 * (y*y) can change the last bit.
inline float fastInverseSqrt(float x) {
  int32_t i;
  std::memcpy(&i, &x, sizeof i);
  i = 0x5F3759DF - (i >> 1);
  float y;
  std::memcpy(&y, &i, sizeof y);
  float t = x * 0.5f;
  t = t * y;
  t = t * y;
  return (1.5f - t) * y;
}

namespace vecdetail {
// Select the larger/smaller component without std::max's NaN quirks; the
// engine compares a > b and a < b exactly like this.
template <class T> inline T maxOf(T a, T b) { return a > b ? a : b; }
// On a tie or a NaN the comparison is false and b is returned, so minOf(NaN, 1) is 1 but minOf(1,
// NaN) is NaN; operand order matters.
template <class T> inline T minOf(T a, T b) { return a < b ? a : b; }
}  // namespace vecdetail

struct zVEC2 {
  float x = 0, y = 0;

  zVEC2() = default;
  zVEC2(float x_, float y_) : x(x_), y(y_) {}
  explicit zVEC2(float v) : x(v), y(v) {}

  void set(float x_, float y_) { x = x_; y = y_; }
  // Index 0 is x and 1 is y, reached from the address of x with no range check; this relies on the
  // contiguous layout the static_assert at the end checks.
  float& operator[](int i) { return (&x)[i]; }
  float operator[](int i) const { return (&x)[i]; }

  zVEC2 operator+(const zVEC2& b) const { return {x + b.x, y + b.y}; }
  zVEC2 operator-(const zVEC2& b) const { return {x - b.x, y - b.y}; }
  zVEC2 operator-() const { return {-x, -y}; }
  zVEC2 operator*(float s) const { return {x * s, y * s}; }
  // One reciprocal times each component can differ in the last bit from dividing each component;
  // an s of 0 gives infinite or NaN components.
  zVEC2 operator/(float s) const { float r = 1.0f / s; return {x * r, y * r}; }
  zVEC2& operator+=(const zVEC2& b) { x += b.x; y += b.y; return *this; }
  zVEC2& operator-=(const zVEC2& b) { x -= b.x; y -= b.y; return *this; }
  zVEC2& operator*=(float s) { x *= s; y *= s; return *this; }
  zVEC2& operator/=(float s) { return *this = *this / s; }
  bool operator==(const zVEC2& b) const { return x == b.x && y == b.y; }

  static float dot(const zVEC2& a, const zVEC2& b) { return a.x * b.x + a.y * b.y; }
  float len2() const { return dot(*this, *this); }
  float len() const { return std::sqrt(len2()); }
  // a ends as the larger magnitude and m as 1.5 times the smaller (rounded to float), then the sum
  // runs in double in this order and rounds once, about 0.961a + 0.398b. For (3, 4): a = 4, m =
  // 4.5, result 4 - 0.125 - 0.03125 + 1.125 + 0.0703125 = 5.0390625 against the exact 5.
  float lenApprox() const {
    float a = std::fabs(x), b = std::fabs(y);
    if (b > a) std::swap(a, b);
    float m = static_cast<float>(static_cast<double>(b) * 0.5 + static_cast<double>(b));
    double da = a, dm = m;
    return static_cast<float>((((da - da * 0.03125) - da * 0.0078125) + dm * 0.25) + dm * 0.015625);
  }
  // A zero vector gives NaN components, since 1/0 is infinite and 0 times infinity is NaN.
  zVEC2& normalize() { return *this = *this / len(); }
  // A zero length is replaced by 0.000001, so the zero vector stays (0, 0) instead of turning into
  // NaN.
  zVEC2& normalizeSafe() { float l = len(); if (l == 0.0f) l = 0.000001f; return *this = *this / l; }
  zVEC2& normalizeApprox() { return *this = *this * fastInverseSqrt(len2()); }
  static float distance(const zVEC2& a, const zVEC2& b) { return (a - b).len(); }
  static bool isEqualEps(const zVEC2& a, const zVEC2& b) {
    return std::fabs(a.x - b.x) < 0.001f && std::fabs(a.y - b.y) < 0.001f;
  }
  // Computed as (b - a) * t + a: t = 0 returns a exactly, t = 1 returns b only up to rounding of
  // the difference, and t outside 0..1 extrapolates.
  static zVEC2 lerp(float t, const zVEC2& a, const zVEC2& b) { return {(b.x - a.x) * t + a.x, (b.y - a.y) * t + a.y}; }
  zVEC2 abs() const { return {std::fabs(x), std::fabs(y)}; }
  // Per component through minOf/maxOf, so a NaN in a is replaced by b's component while a NaN in b
  // is kept.
  static zVEC2 min(const zVEC2& a, const zVEC2& b) { return {vecdetail::minOf(a.x, b.x), vecdetail::minOf(a.y, b.y)}; }
  static zVEC2 max(const zVEC2& a, const zVEC2& b) { return {vecdetail::maxOf(a.x, b.x), vecdetail::maxOf(a.y, b.y)}; }
  static zVEC2 prod(const zVEC2& a, const zVEC2& b) { return {a.x * b.x, a.y * b.y}; }
  static void swap(zVEC2& a, zVEC2& b) { std::swap(a, b); }
};
inline zVEC2 operator*(float s, const zVEC2& v) { return v * s; }

// Integer 2D vector whose arithmetic wraps modulo 2^32, e.g. (INT32_MAX, 0) + (1, 0) gives
// (INT32_MIN, 0).
struct zVEC2i {
  int32_t x = 0, y = 0;

  zVEC2i() = default;
  zVEC2i(int32_t x_, int32_t y_) : x(x_), y(y_) {}
  explicit zVEC2i(int32_t v) : x(v), y(v) {}

  void set(int32_t x_, int32_t y_) { x = x_; y = y_; }
  int32_t& operator[](int i) { return (&x)[i]; }
  int32_t operator[](int i) const { return (&x)[i]; }

  // Integer arithmetic wraps (two's complement), computed in unsigned to stay defined.
  static int32_t wrap(uint32_t v) { return static_cast<int32_t>(v); }
  static uint32_t u(int32_t v) { return static_cast<uint32_t>(v); }
  zVEC2i operator+(const zVEC2i& b) const { return {wrap(u(x) + u(b.x)), wrap(u(y) + u(b.y))}; }
  zVEC2i operator-(const zVEC2i& b) const { return {wrap(u(x) - u(b.x)), wrap(u(y) - u(b.y))}; }
  zVEC2i operator-() const { return {wrap(0u - u(x)), wrap(0u - u(y))}; }
  zVEC2i operator*(int32_t s) const { return {wrap(u(x) * u(s)), wrap(u(y) * u(s))}; }
  // Truncates toward zero. The divisor must not be 0, and INT32_MIN / -1 is
  // outside the domain: callers taking a divisor from outside check
  // canDivideBy first.
  zVEC2i operator/(int32_t s) const { return {x / s, y / s}; }
  // False for 0, and for -1 when any component is INT32_MIN; (INT32_MIN, 5) refuses -1 but accepts
  // -2.
  bool canDivideBy(int32_t s) const { return s != 0 && !(s == -1 && (x == INT32_MIN || y == INT32_MIN)); }
  zVEC2i& operator+=(const zVEC2i& b) { return *this = *this + b; }
  zVEC2i& operator-=(const zVEC2i& b) { return *this = *this - b; }
  zVEC2i& operator*=(int32_t s) { return *this = *this * s; }
  zVEC2i& operator/=(int32_t s) { return *this = *this / s; }
  bool operator==(const zVEC2i& b) const { return x == b.x && y == b.y; }

  // Exact only while x*x + y*y fits in int32, e.g. both components within ±32767; (46341, 0)
  // already wraps to a negative value.
  int32_t len2() const { return wrap(u(x) * u(x) + u(y) * u(y)); }
  float len() const { return std::sqrt(static_cast<float>(len2())); }
  // Same estimate in integers: c is the larger magnitude, d becomes 1.5 times the smaller, and the
  // result is c + d/4 + d/64 - c/128 - c/32 with each term truncated by a shift. For (3, 4): c =
  // 4, d = 3 + 1 = 4, result 1 + 4 + 0 - 0 - 0 = 5.
  int32_t lenApprox() const {
    int32_t c = absOf(x), d = absOf(y);
    if (c < d) std::swap(c, d);
    d = wrap(u(d) + u(d >> 1));
    return wrap(u(d >> 2) + u(c) + u(d >> 6) - u(c >> 7) - u(c >> 5));
  }
  static float distance(const zVEC2i& a, const zVEC2i& b) { return (a - b).len(); }
  // The most negative value stays unchanged.
  static int32_t absOf(int32_t v) { return v < 0 ? wrap(0u - u(v)) : v; }
  zVEC2i abs() const { return {absOf(x), absOf(y)}; }
  static zVEC2i min(const zVEC2i& a, const zVEC2i& b) { return {vecdetail::minOf(a.x, b.x), vecdetail::minOf(a.y, b.y)}; }
  static zVEC2i max(const zVEC2i& a, const zVEC2i& b) { return {vecdetail::maxOf(a.x, b.x), vecdetail::maxOf(a.y, b.y)}; }
  static zVEC2i prod(const zVEC2i& a, const zVEC2i& b) { return {wrap(u(a.x) * u(b.x)), wrap(u(a.y) * u(b.y))}; }
  static void swap(zVEC2i& a, zVEC2i& b) { std::swap(a, b); }
};
inline zVEC2i operator*(int32_t s, const zVEC2i& v) { return v * s; }

struct zVEC3 {
  float x = 0, y = 0, z = 0;

  zVEC3() = default;
  zVEC3(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}
  explicit zVEC3(float v) : x(v), y(v), z(v) {}

  void set(float x_, float y_, float z_) { x = x_; y = y_; z = z_; }
  float& operator[](int i) { return (&x)[i]; }
  float operator[](int i) const { return (&x)[i]; }

  zVEC3 operator+(const zVEC3& b) const { return {x + b.x, y + b.y, z + b.z}; }
  zVEC3 operator-(const zVEC3& b) const { return {x - b.x, y - b.y, z - b.z}; }
  zVEC3 operator-() const { return {-x, -y, -z}; }
  zVEC3 operator*(float s) const { return {x * s, y * s, z * s}; }
  zVEC3 operator/(float s) const { float r = 1.0f / s; return {x * r, y * r, z * r}; }
  zVEC3& operator+=(const zVEC3& b) { x += b.x; y += b.y; z += b.z; return *this; }
  zVEC3& operator-=(const zVEC3& b) { x -= b.x; y -= b.y; z -= b.z; return *this; }
  zVEC3& operator*=(float s) { x *= s; y *= s; z *= s; return *this; }
  zVEC3& operator/=(float s) { return *this = *this / s; }
  bool operator==(const zVEC3& b) const { return x == b.x && y == b.y && z == b.z; }
  // Built as the negation of full equality, so any NaN component makes two vectors unequal, even a
  // vector and itself.
  bool operator!=(const zVEC3& b) const { return !(x == b.x && y == b.y && z == b.z); }

  static float dot(const zVEC3& a, const zVEC3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
  // Right-handed: cross((1,0,0), (0,1,0)) is (0,0,1), and swapping the operands negates the
  // result.
  static zVEC3 cross(const zVEC3& a, const zVEC3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
  }
  float len2() const { return dot(*this, *this); }
  float len() const { return std::sqrt(len2()); }
  // 15/16 of the largest magnitude plus 3/8 of the other two.
  static float lenApprox3(float x, float y, float z) {
    float a = std::fabs(x), b = std::fabs(y), c = std::fabs(z);
    if (b > a) std::swap(a, b);
    if (c > a) std::swap(a, c);
    float s = b + c;
    double da = a, ds = s;
    return static_cast<float>(((da - da * 0.0625) + ds * 0.25) + ds * 0.125);
  }
  float lenApprox() const { return lenApprox3(x, y, z); }
  zVEC3& normalize() { return *this = *this / len(); }
  zVEC3& normalizeSafe() { float l = len(); if (l == 0.0f) l = 0.000001f; return *this = *this / l; }
  zVEC3& normalizeApprox() { return *this = *this * fastInverseSqrt(len2()); }
  static float distance(const zVEC3& a, const zVEC3& b) { return (a - b).len(); }
  // On the ground plane (x, z): the height is ignored.
  static float distance2d(const zVEC3& a, const zVEC3& b) { return zVEC3(a.x - b.x, 0.0f, a.z - b.z).len(); }
  static bool isEqualEps(const zVEC3& a, const zVEC3& b) {
    return std::fabs(a.x - b.x) < 0.001f && std::fabs(a.y - b.y) < 0.001f && std::fabs(a.z - b.z) < 0.001f;
  }
  static zVEC3 lerp(float t, const zVEC3& a, const zVEC3& b) {
    return {(b.x - a.x) * t + a.x, (b.y - a.y) * t + a.y, (b.z - a.z) * t + a.z};
  }
  // Returns 2(n·v)n - v, the mirror of v about the axis of a unit n: n = (0,1,0), v = (1,2,3)
  // gives (-1, 2, -3).
  zVEC3 reflect(const zVEC3& n) const { return (n * 2.0f) * dot(n, *this) - *this; }
  zVEC3 abs() const { return {std::fabs(x), std::fabs(y), std::fabs(z)}; }
  static zVEC3 min(const zVEC3& a, const zVEC3& b) {
    return {vecdetail::minOf(a.x, b.x), vecdetail::minOf(a.y, b.y), vecdetail::minOf(a.z, b.z)};
  }
  static zVEC3 max(const zVEC3& a, const zVEC3& b) {
    return {vecdetail::maxOf(a.x, b.x), vecdetail::maxOf(a.y, b.y), vecdetail::maxOf(a.z, b.z)};
  }
  static zVEC3 prod(const zVEC3& a, const zVEC3& b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
  static void swap(zVEC3& a, zVEC3& b) { std::swap(a, b); }
};
inline zVEC3 operator*(float s, const zVEC3& v) { return v * s; }

struct zVEC4 {
  float x = 0, y = 0, z = 0, w = 0;

  zVEC4() = default;
  zVEC4(float x_, float y_, float z_, float w_) : x(x_), y(y_), z(z_), w(w_) {}
  explicit zVEC4(float v) : x(v), y(v), z(v), w(v) {}

  void set(float x_, float y_, float z_, float w_) { x = x_; y = y_; z = z_; w = w_; }
  float& operator[](int i) { return (&x)[i]; }
  float operator[](int i) const { return (&x)[i]; }

  zVEC4 operator+(const zVEC4& b) const { return {x + b.x, y + b.y, z + b.z, w + b.w}; }
  zVEC4 operator-(const zVEC4& b) const { return {x - b.x, y - b.y, z - b.z, w - b.w}; }
  zVEC4 operator-() const { return {-x, -y, -z, -w}; }
  zVEC4 operator*(float s) const { return {x * s, y * s, z * s, w * s}; }
  zVEC4 operator/(float s) const { float r = 1.0f / s; return {x * r, y * r, z * r, w * r}; }
  zVEC4& operator+=(const zVEC4& b) { return *this = *this + b; }
  zVEC4& operator-=(const zVEC4& b) { return *this = *this - b; }
  zVEC4& operator*=(float s) { return *this = *this * s; }
  zVEC4& operator/=(float s) { return *this = *this / s; }
  bool operator==(const zVEC4& b) const { return x == b.x && y == b.y && z == b.z && w == b.w; }

  static float dot(const zVEC4& a, const zVEC4& b) { return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w; }
  float len2() const { return dot(*this, *this); }
  float len() const { return std::sqrt(len2()); }
  // The five compare-exchanges form a sorting network that leaves a >= b >= c >= d; the estimate
  // is then a + (25b + 19c + 16d) / 60. For (1, 1, 1, 1) this is 1 + 60/60 = 2, the exact length.
  float lenApprox() const {
    float a = std::fabs(x), b = std::fabs(y), c = std::fabs(z), d = std::fabs(w);
    // Compare-exchange through the difference, as the engine does.
    auto cx = [](float& p, float& q) {
      // p - t and q + t move the larger value into p; being computed from the difference they can
      // round, so they need not match a plain swap bit for bit.
      float t = p - q;
      if (t < 0.0f) { p = p - t; q = q + t; }
    };
    cx(a, b); cx(c, d); cx(a, c); cx(b, d); cx(b, c);
    return ((c * 19.0f + b * 25.0f) + d * 16.0f) / 60.0f + a;
  }
  zVEC4& normalize() { return *this = *this / len(); }
  zVEC4& normalizeSafe() { float l = len(); if (l == 0.0f) l = 0.000001f; return *this = *this / l; }
  zVEC4& normalizeApprox() { return *this = *this * fastInverseSqrt(len2()); }
  static bool isEqualEps(const zVEC4& a, const zVEC4& b) {
    return std::fabs(a.x - b.x) < 0.001f && std::fabs(a.y - b.y) < 0.001f && std::fabs(a.z - b.z) < 0.001f &&
           std::fabs(a.w - b.w) < 0.001f;
  }
  static zVEC4 lerp(float t, const zVEC4& a, const zVEC4& b) {
    return {(b.x - a.x) * t + a.x, (b.y - a.y) * t + a.y, (b.z - a.z) * t + a.z, (b.w - a.w) * t + a.w};
  }
  zVEC4 abs() const { return {std::fabs(x), std::fabs(y), std::fabs(z), std::fabs(w)}; }
  static zVEC4 min(const zVEC4& a, const zVEC4& b) {
    using vecdetail::minOf;
    return {minOf(a.x, b.x), minOf(a.y, b.y), minOf(a.z, b.z), minOf(a.w, b.w)};
  }
  static zVEC4 max(const zVEC4& a, const zVEC4& b) {
    using vecdetail::maxOf;
    return {maxOf(a.x, b.x), maxOf(a.y, b.y), maxOf(a.z, b.z), maxOf(a.w, b.w)};
  }
  static zVEC4 prod(const zVEC4& a, const zVEC4& b) { return {a.x * b.x, a.y * b.y, a.z * b.z, a.w * b.w}; }
  static void swap(zVEC4& a, zVEC4& b) { std::swap(a, b); }
};
inline zVEC4 operator*(float s, const zVEC4& v) { return v * s; }

static_assert(sizeof(zVEC2) == 8 && sizeof(zVEC2i) == 8 && sizeof(zVEC3) == 12 && sizeof(zVEC4) == 16,
              "vector components must be contiguous with no padding");
