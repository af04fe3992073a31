/*
 * Tests zVEC2, zVEC3, zVEC4 and zVEC2i: approximate lengths and fastInverseSqrt to the exact bit,
 * integer wrap-around and division limits, normalising zero, and comparison and geometry helpers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "foundation/vector.h"

namespace {
// Copies the float's bit pattern, so EXPECT_BITEQ requires an exact match and tells -0 apart from
// 0.
uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}
#define EXPECT_BITEQ(a, b) EXPECT_EQ(bits(a), bits(b)) << (a) << " vs " << (b)
}  // namespace

TEST(VectorTest, LenApproxTables) {
  // lenApprox is an estimate pinned exactly: (3, 4, 0) gives 4.875, not 5.
  struct V3 { zVEC3 v; float want; } v3[] = {{{3, 4, 0}, 4.875f}, {{1, 2, 2}, 3.0f}, {{100, 0, 0}, 93.75f}};
  for (auto& c : v3) EXPECT_BITEQ(c.v.lenApprox(), c.want);
  EXPECT_BITEQ(zVEC2(3, 4).lenApprox(), 5.0390625f);
  EXPECT_BITEQ(zVEC2(100, 0).lenApprox(), 96.09375f);
  struct V2i { zVEC2i v; int32_t want; } v2i[] = {{{3, 4}, 5}, {{100, 0}, 97}, {{1000, 1000}, 1360}, {{300, 400}, 504}};
  for (auto& c : v2i) EXPECT_EQ(c.v.lenApprox(), c.want) << c.v.x << "," << c.v.y;
  EXPECT_BITEQ(zVEC4(1, 2, 3, 4).lenApprox(), 6.1500001f);
  EXPECT_BITEQ(zVEC4(2, 0, 0, 0).lenApprox(), 2.0f);
}

TEST(VectorTest, LengthsAndIntegerOps) {
  EXPECT_EQ(zVEC3(3, 4, 0).len(), 5.0f);
  zVEC2i i(3, 4);
  EXPECT_EQ(i.len2(), 25);
  EXPECT_EQ(i.len(), 5.0f);
  // Integer division truncates toward zero: -7 / 2 = -3.
  zVEC2i q = zVEC2i(7, -7) / 2;
  EXPECT_EQ(q, zVEC2i(3, -3));
  // INT32_MIN has no positive counterpart, so abs leaves it as INT32_MIN.
  EXPECT_EQ(zVEC2i(INT32_MIN, 1).abs().x, INT32_MIN);
  EXPECT_EQ((zVEC2i(INT32_MAX, 0) + zVEC2i(1, 0)).x, INT32_MIN);  // wraps
}

TEST(VectorTest, Normalisation) {
  zVEC3 z(0, 0, 0);
  zVEC3 n = z;
  n.normalize();
  // Normalising zero is non-finite, while normalizeSafe and normalizeApprox both leave zero
  // unchanged.
  EXPECT_FALSE(std::isfinite(n.x));
  zVEC3 s = z;
  s.normalizeSafe();
  EXPECT_EQ(s, z);
  zVEC3 a = z;
  a.normalizeApprox();
  EXPECT_EQ(a, z);
  zVEC3 unit(0, 3, 4);
  unit.normalize();
  EXPECT_FLOAT_EQ(unit.len(), 1.0f);
  // Division multiplies by the reciprocal.
  zVEC3 d = zVEC3(1, 2, 3) / 3.0f;
  float r = 1.0f / 3.0f;
  EXPECT_BITEQ(d.y, 2.0f * r);
}

TEST(VectorTest, ComparisonsAndHelpers) {
  EXPECT_TRUE(zVEC3::isEqualEps({0, 0, 0}, {0.0009f, 0, 0}));
  // 0.0009 counts as equal and 0.001 does not.
  EXPECT_FALSE(zVEC3::isEqualEps({0, 0, 0}, {0.001f, 0, 0}));
  // lerp does not clamp t, so t = 2 extrapolates to (2, 2, 2).
  EXPECT_EQ(zVEC3::lerp(2, {0, 0, 0}, {1, 1, 1}), zVEC3(2, 2, 2));
  // The result is 2(v·n)n - v = 2(1,0,0) - (1,1,0) = (1,-1,0).
  EXPECT_EQ(zVEC3(1, 1, 0).reflect({1, 0, 0}), zVEC3(1, -1, 0));
  zVEC3 p(0, 100, 0), q(300, -50, 400);
  // distance2d ignores y: sqrt(300² + 400²) = 500. The full distance adds the y gap of 150.
  EXPECT_EQ(zVEC3::distance2d(p, q), 500.0f);
  EXPECT_GT(zVEC3::distance(p, q), 500.0f);
  EXPECT_EQ(zVEC2::max({1, 5}, {3, 2}), zVEC2(3, 5));
  EXPECT_EQ(zVEC2::min({1, 5}, {3, 2}), zVEC2(1, 2));
  zVEC3 nan(NAN, 0, 0);
  // A NaN component compares unequal even with itself.
  EXPECT_TRUE(nan != nan);
  EXPECT_FALSE(zVEC3(1, 2, 3) != zVEC3(1, 2, 3));
  EXPECT_EQ(zVEC3::cross({1, 0, 0}, {0, 1, 0}), zVEC3(0, 0, 1));
  zVEC2i a(1, 2), b(3, 4);
  zVEC2i::swap(a, b);
  EXPECT_EQ(a, zVEC2i(3, 4));
}

TEST(VectorTest, ScalarFunctions) {
  // The approximation is 0.99830717 rather than 1, pinned bit for bit.
  EXPECT_BITEQ(fastInverseSqrt(1.0f), 0.99830717f);
  EXPECT_BITEQ(fastInverseSqrt(4.0f), 0.49915358f);
  EXPECT_EQ(radToDeg(degToRad(90.0f)), 90.0f);
  EXPECT_EQ(radToDeg(1.0f), 57.2957763671875f);
}

TEST(VectorTest, IntegerDivisionDomain) {
  // Division is refused by 0, and by -1 when either component is INT32_MIN, because that quotient
  // overflows.
  struct { zVEC2i v; int32_t by; bool ok; } rows[] = {
      {{7, -7}, 2, true}, {{7, -7}, 0, false}, {{INT32_MIN, 0}, -1, false}, {{0, INT32_MIN}, -1, false},
      {{INT32_MIN, 0}, 1, true}, {{INT32_MAX, 0}, -1, true}};
  for (auto& r : rows) EXPECT_EQ(r.v.canDivideBy(r.by), r.ok) << r.v.x << "," << r.v.y << " / " << r.by;
  // 46341² = 2147488281 wraps to -2147479015, and the square root of that negative value is NaN.
  EXPECT_EQ(zVEC2i(46341, 0).len2(), -2147479015);
  EXPECT_TRUE(std::isnan(zVEC2i(46341, 0).len()));
}
