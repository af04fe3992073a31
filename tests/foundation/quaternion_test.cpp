/*
 * Tests zCQuat, stored as x, y, z and then w, the scalar part, as identity and conjugate show. The
 * tests cover the Hamilton product table, conversions to and from axis-angle, Euler angles, 3x3
 * and 4x4 matrices and look rotations, slerp, lerp and squad, and the Euler poles and zero
 * quaternions. kTurnZ, a quarter turn about z, is the shared reference result, and expectNear
 * compares all four components within a tolerance.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "foundation/quaternion.h"

namespace {
constexpr float kHalfPi = 1.5707964f;
void expectNear(const zCQuat& a, const zCQuat& b, float eps = 1e-6f) {
  EXPECT_NEAR(a.x, b.x, eps);
  EXPECT_NEAR(a.y, b.y, eps);
  EXPECT_NEAR(a.z, b.z, eps);
  EXPECT_NEAR(a.w, b.w, eps);
}
// Quarter turn about z: (0, 0, sin 45°, cos 45°).
const zCQuat kTurnZ(0, 0, 0.7071068f, 0.7071068f);
}  // namespace

TEST(QuaternionTest, Arithmetic) {
  zCQuat q(1, 2, 3, 4);
  EXPECT_EQ(zCQuat::identity * q, q);
  EXPECT_EQ(q * zCQuat::identity, q);
  EXPECT_EQ(q.conjugate(), zCQuat(-1, -2, -3, 4));
  // The inverse is the conjugate over len2: w becomes 2 / 4 = 0.5, and negating the zero vector
  // part gives -0.
  EXPECT_EQ(zCQuat(0, 0, 0, 2).inverse(), zCQuat(-0.0f, -0.0f, -0.0f, 0.5f));
  // lenApprox is not interchangeable with len: identity gives 0 here against a len of 1.
  EXPECT_EQ(zCQuat::identity.lenApprox(), 0.0f);
  EXPECT_EQ(zCQuat::identity.len(), 1.0f);
  zCQuat zero(0, 0, 0, 0);
  // normalizeSafe leaves a zero quaternion at zero, while normalize turns it into NaN (see the
  // pole test).
  zero.normalizeSafe();
  EXPECT_EQ(zero, zCQuat(0, 0, 0, 0));
}

TEST(QuaternionTest, Conversions) {
  zCQuat a, e;
  // Both fromAxisAngle and fromEuler take radians, and a turn of pi/2 about z from either must
  // match kTurnZ.
  a.fromAxisAngle({0, 0, 1}, kHalfPi);
  e.fromEuler({0, 0, kHalfPi});
  expectNear(a, kTurnZ);
  expectNear(e, kTurnZ);

  zCQuat r;
  r.fromEuler({0.1f, 0.2f, 0.3f});
  zVEC3 back = r.toEuler();
  EXPECT_NEAR(back.x, 0.1f, 1e-5f);
  EXPECT_NEAR(back.y, 0.2f, 1e-5f);
  EXPECT_NEAR(back.z, 0.3f, 1e-5f);

  zCQuat g;
  g.fromEuler({0, kHalfPi, 0});
  expectNear(g, {0, 0.7071068f, 0, 0.7071068f});
  zVEC3 gimbal = g.toEuler();
  // At the pole y = pi/2, toEuler returns y exactly and forces z to 0.
  EXPECT_EQ(gimbal.y, 1.5707964f);
  EXPECT_EQ(gimbal.z, 0.0f);

  zVEC4 aa = zCQuat::identity.toAxisAngle();
  // The identity yields axis (0, 0, 1) with angle 0.
  EXPECT_EQ(aa, zVEC4(0, 0, 1, 0));
  zVEC4 turn = kTurnZ.toAxisAngle();
  // The returned axis is not unit length: its z is about 1.41421 for kTurnZ, while the angle is
  // pi/2.
  EXPECT_NEAR(turn.z, 1.41421f, 1e-4f);
  EXPECT_NEAR(turn.w, kHalfPi, 1e-5f);

  // Rows are the rotated basis vectors: x goes to (0, 1, 0) and y goes to (-1, 0, 0).
  zMAT3 m = kTurnZ.toMat3();
  for (int i = 0; i < 3; ++i) {
    zVEC3 want[] = {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}};
    EXPECT_NEAR(m[i].x, want[i].x, 1e-6f);
    EXPECT_NEAR(m[i].y, want[i].y, 1e-6f);
    EXPECT_NEAR(m[i].z, want[i].z, 1e-6f);
  }
  zMAT4 m4 = zCQuat::identity.toMat4();
  // toMat4 leaves [3][3] at 0 rather than 1.
  EXPECT_EQ(m4[3][3], 0.0f);
  EXPECT_EQ(m4[0][0], 1.0f);
  zCQuat round;
  round.fromMat3(m);
  expectNear(round, kTurnZ);
  zCQuat fromIdentity;
  fromIdentity.fromMat4(zMAT4::identity);
  EXPECT_EQ(fromIdentity, zCQuat::identity);

  zVEC3 forward(0, 0, 5);
  EXPECT_EQ(zCQuat::lookRotation(forward, {0, 1, 0}), zCQuat::identity);
  EXPECT_EQ(forward, zVEC3(0, 0, 1));  // normalised in place
}

TEST(QuaternionTest, Interpolation) {
  // Half way from identity to a quarter turn is an eighth turn: (0, 0, sin 22.5°, cos 22.5°).
  expectNear(zCQuat::slerp(0.5f, zCQuat::identity, kTurnZ), {0, 0, 0.3826834f, 0.9238795f});
  // -kTurnZ is the same turn: the shorter arc leads to the same half-way point.
  expectNear(zCQuat::slerp(0.5f, zCQuat::identity, -kTurnZ), {0, 0, 0.3826834f, 0.9238795f});
  // Negating the first operand negates the result, so the sign of the output follows the first
  // operand.
  expectNear(zCQuat::slerp(0.25f, -kTurnZ, zCQuat::identity), zCQuat::slerp(0.25f, kTurnZ, zCQuat::identity) * -1.0f);
  zCQuat a(0.1f, 0.2f, 0.3f, 0.9f);
  a.normalize();  // a unit quaternion
  for (float t : {0.0f, 0.3f, 1.0f}) {
    // Equal or opposite endpoints return a itself for every t, through the small-angle path.
    EXPECT_EQ(zCQuat::slerp(t, a, a), a);
    EXPECT_EQ(zCQuat::slerp(t, a, -a), a);
  }
  // lerp also flips -a onto a's side; without that flip, 0.5a + 0.5(-a) would be the zero
  // quaternion.
  expectNear(zCQuat::lerp(0.5f, a, -a), a);
  zCQuat s = zCQuat::squad(0.0f, zCQuat::identity, zCQuat::identity, zCQuat::identity, kTurnZ);
  expectNear(s, zCQuat::identity);
}

TEST(QuaternionTest, HamiltonProductOrder) {
  const zCQuat one = zCQuat::identity, i(1, 0, 0, 0), j(0, 1, 0, 0), k(0, 0, 1, 0);
  // The whole table of the units: row times column.
  const zCQuat units[4] = {one, i, j, k};
  // Expected products with the row unit on the left, so i*j = k and j*i = -k.
  const zCQuat table[4][4] = {
      {one, i, j, k},
      {i, -one, k, -j},
      {j, -k, -one, i},
      {k, j, -i, -one},
  };
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(units[r] * units[c], table[r][c]) << "row " << r << ", column " << c;
  // Left operand first: w = 4*8 - (1*5 + 2*6 + 3*7) = -6, and x = 4*5 + 1*8 + 2*7 - 3*6 = 24.
  EXPECT_EQ(zCQuat(1, 2, 3, 4) * zCQuat(5, 6, 7, 8), zCQuat(24, 48, 48, -6));
  EXPECT_EQ(zCQuat(1, 2, 3, 4) * 2.0f, zCQuat(2, 4, 6, 8));
  // len2 = 9 + 16 + 144 + 10000 = 10169, so len is about 100.8, while lenApprox gives 13.875.
  EXPECT_EQ(zCQuat(3, 4, 12, 100).lenApprox(), 13.875f);
  EXPECT_EQ(zCQuat(3, 4, 12, 100).len2(), 10169.0f);
}

// Half turns have a trace of -1, so every non-trace branch of fromMat3 runs;
// lookRotation must agree with fromMat3 of the matrix whose columns are its
// right, up and forward vectors.
TEST(QuaternionTest, MatrixBranchesAndLookRotation) {
  // w = 0 in each case, so each is a half turn; (0.6, 0.8, 0) is a unit axis in the xy plane.
  const zCQuat halfTurns[] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0.6f, 0.8f, 0, 0}};
  for (const zCQuat& q : halfTurns) {
    zCQuat back;
    back.fromMat3(q.toMat3());
    expectNear(back, q);
    zCQuat back4;
    back4.fromMat4(q.toMat4());
    expectNear(back4, q);
  }
  struct { zVEC3 forward, up; } views[] = {
      {{0, 0, 1}, {0, 1, 0}},  {{0, 0, -1}, {0, 1, 0}}, {{1, 0, 0}, {0, 1, 0}},
      {{-1, 0, 0}, {0, 1, 0}}, {{0, -1, 0}, {0, 0, 1}}, {{0.3f, -0.2f, -0.9f}, {0, 1, 0}}};
  for (auto& v : views) {
    zVEC3 f = v.forward;
    zCQuat q = zCQuat::lookRotation(f, v.up);
    // Expected frame: right = up × forward, normalised, then up re-derived as forward × right, so
    // the three vectors are orthonormal even when forward is tilted.
    zVEC3 right = zVEC3::cross(v.up, f);
    right.normalize();
    zMAT3 cols;
    cols.setRightVector(right);
    cols.setUpVector(zVEC3::cross(f, right));
    cols.setAtVector(f);
    zCQuat want;
    want.fromMat3(cols);
    // The same rotation; the sign of a quaternion is free.
    float sign = zCQuat::dot(q, want) < 0 ? -1.0f : 1.0f;
    expectNear(q, want * sign, 1e-5f);
    // Whatever the view, lookRotation returns a unit quaternion.
    EXPECT_NEAR(q.len(), 1.0f, 1e-5f);
  }
}

TEST(QuaternionTest, EulerPolesAndDegenerateInput) {
  zCQuat down;
  down.fromEuler({0, -kHalfPi, 0});
  zVEC3 e = down.toEuler();
  // The lower pole mirrors the upper one: y is exactly -pi/2 and z is 0.
  EXPECT_EQ(e.y, -1.5707964f);
  EXPECT_EQ(e.z, 0.0f);
  zCQuat zero(0, 0, 0, 0);
  zero.normalize();
  // Normalising zero divides 0 by 0, so the components become NaN.
  EXPECT_TRUE(std::isnan(zero.x) && std::isnan(zero.w));
  zCQuat inv = zCQuat(0, 0, 0, 0).inverse();
  // len2 is 0, so the inverse divides by zero.
  EXPECT_FALSE(std::isfinite(inv.w));
  // Tiny angle: the first operand unchanged.
  EXPECT_EQ(zCQuat::slerp(0.5f, zCQuat::identity, zCQuat(0, 0, 1e-5f, 1)), zCQuat::identity);
}
