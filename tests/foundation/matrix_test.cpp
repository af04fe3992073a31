/*
 * Exercises zMAT3 and zMAT4 inversion, rotation, scaling, orthonormality checks, lookAt frames and
 * vector products, then pins the NaN, infinite or partial results that degenerate inputs produce.
 * Each test builds its own matrices from identity or literals, and no state is shared between
 * tests.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "foundation/matrix.h"

namespace {
void expectNear(const zVEC3& a, const zVEC3& b) {
  EXPECT_NEAR(a.x, b.x, 1e-6f);
  EXPECT_NEAR(a.y, b.y, 1e-6f);
  EXPECT_NEAR(a.z, b.z, 1e-6f);
}
// Diagonal matrix from three row initialisers, so diag3(2, 4, 8) has determinant 2 * 4 * 8 = 64.
zMAT3 diag3(float a, float b, float c) { return {{a, 0, 0}, {0, b, 0}, {0, 0, c}}; }
}  // namespace

TEST(MatrixTest, Inverses) {
  EXPECT_EQ(zMAT3::identity.inverse(), zMAT3::identity);
  EXPECT_EQ(zMAT4::identity.inverse(), zMAT4::identity);
  float det = 0;
  EXPECT_EQ(diag3(2, 4, 8).inverse(&det), diag3(0.5f, 0.25f, 0.125f));
  EXPECT_EQ(det, 64.0f);
  // The all-zero matrix inverts to all zeros and writes 0 into det, which lets a caller detect the
  // singular case.
  EXPECT_EQ(zMAT3(0.0f).inverse(&det), zMAT3(0.0f));
  EXPECT_EQ(det, 0.0f);

  zMAT4 zeroCol = zMAT4::identity;
  for (int r = 0; r < 4; ++r) zeroCol[r][0] = 0;
  // Column 0 is zero from the start, so the expected result is the untouched identity, the same
  // zero-pivot rule the degenerate test shows for column 1.
  EXPECT_EQ(zeroCol.inverse(), zMAT4::identity);

  zMAT4 t = zMAT4::identity;
  t.setTranslation({1, 2, 3});
  zMAT4 want = zMAT4::identity;
  want.setTranslation({-1, -2, -3});
  EXPECT_EQ(t.inverse(), want);
  // With no rotation part, the general inverse and inverseLinTrafo agree on simply negating the
  // translation.
  EXPECT_EQ(t.inverseLinTrafo(), want);

  // Rows starting with 1 and -3: the larger magnitude is the first pivot.
  zMAT4 p({1, 2, 0, 0}, {-3, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1});
  zMAT4 inv = p.inverse();
  // The product must come back to identity within 1e-6 whichever row the pivot search picks.
  zMAT4 prod = p * inv;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(prod[i][j], i == j ? 1.0f : 0.0f, 1e-6f);
}

TEST(MatrixTest, RotationsAndScaling) {
  zMAT4 m = zMAT4::identity;
  // The angle is in degrees: 90 carries the x axis to (0, 1, 0) and the y axis to (-1, 0, 0).
  m.postRotateZ(90);
  expectNear(m.getRightVector(), {0, 1, 0});
  expectNear(m.getUpVector(), {-1, 0, 0});
  expectNear(m.rotate({1, 0, 0}), {0, 1, 0});

  zMAT3 ones(1.0f);
  zMAT3 post = ones;
  // On a matrix of ones, postScale changes only the diagonal, to 2, 3 and 4. preScale multiplies
  // every column j by factor j, so each row becomes (2, 3, 4).
  post.postScale({2, 3, 4});
  EXPECT_EQ(post, zMAT3({2, 1, 1}, {1, 3, 1}, {1, 1, 4}));
  zMAT3 pre = ones;
  pre.preScale({2, 3, 4});
  EXPECT_EQ(pre, zMAT3({2, 3, 4}, {2, 3, 4}, {2, 3, 4}));

  zMAT3 scaled = diag3(2, 3, 4);
  EXPECT_EQ(scaled.extractScaling(), zVEC3(2, 3, 4));
  EXPECT_EQ(scaled.extractRotation(), zMAT3::identity);

  EXPECT_TRUE(zMAT3::identity.isUpper3x3Orthonormal());
  EXPECT_TRUE((zMAT3::identity * 1.005f).isUpper3x3Orthonormal());
  // A uniform scale of 1.005 is still accepted and 1.02 is not, so the tolerance lies between
  // them.
  EXPECT_FALSE((zMAT3::identity * 1.02f).isUpper3x3Orthonormal());
  zMAT3 skew({1, 0.5f, 0}, {0, 1, 0}, {0, 0, 2});
  skew.makeOrthonormal();
  EXPECT_TRUE(skew.isUpper3x3Orthonormal());
}

TEST(MatrixTest, LookAtAndVectorProducts) {
  EXPECT_EQ(zMAT4::lookAt({0, 0, 0}, {0, 0, 10}, {0, 1, 0}), zMAT4::identity);
  // Looking along +x gives right = up × at = (0,1,0) × (1,0,0) = (0,0,-1).
  zMAT4 l = zMAT4::lookAt({0, 0, 0}, {10, 0, 0}, {0, 1, 0});
  EXPECT_EQ(l.getRightVector(), zVEC3(0, 0, -1));
  EXPECT_EQ(l.getUpVector(), zVEC3(0, 1, 0));
  EXPECT_EQ(l.getAtVector(), zVEC3(1, 0, 0));

  zMAT4 m({1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {5, 6, 7, 1});
  // The row vector picks up the translation row: (1,2,3) + (5,6,7) = (6,8,10). The
  // matrix-times-vector form reads rows as dot products with (x, y, z, 1), so row 3 never reaches
  // the result.
  EXPECT_EQ(zVEC3(1, 2, 3) * m, zVEC3(6, 8, 10));
  EXPECT_EQ(m * zVEC3(1, 2, 3), zVEC3(1, 2, 3));

  zMAT3 h({2, 0, 0}, {0, 2, 0}, {0, 0, 2});
  // Here (3, 4, 1) becomes (6, 8, 2), and dividing by 2 gives back (3, 4).
  EXPECT_EQ(h * zVEC2(3, 4), zVEC2(3, 4));  // divided by the third component
  zMAT4 r = zMAT4::identity;
  r.resetRotation();
  r.setTranslation({1, 2, 3});
  EXPECT_EQ(r.getTranslation(), zVEC3(1, 2, 3));
}

TEST(MatrixTest, DegenerateInputCompletesWithoutGuard) {
  // A NaN element fails no comparison.
  zMAT3 nan = zMAT3::identity;
  nan[0][1] = NAN;
  EXPECT_TRUE(nan.isUpper3x3Orthonormal());
  zMAT3 flat = zMAT3::identity;
  // A zero-length up row makes extractRotation divide by zero, so [1][1] is NaN.
  flat.setUpVector({0, 0, 0});
  EXPECT_TRUE(std::isnan(flat.extractRotation()[1][1]));
  // A zero pivot in column 1 returns the state reached after column 0.
  zMAT4 singular({2, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1});
  zMAT4 partial = zMAT4::identity;
  partial[0][0] = 0.5f;
  // Column 0 has already turned [0][0] into 1/2 = 0.5 when column 1 stops the elimination.
  EXPECT_EQ(singular.inverse(), partial);
  // Eye and target coincide, so the forward direction has zero length and the frame is non-finite.
  zMAT4 same = zMAT4::lookAt({1, 1, 1}, {1, 1, 1}, {0, 1, 0});
  EXPECT_FALSE(std::isfinite(same[0][2]));
  zMAT3 m({1, 0, 0}, {0, 1, 0}, {0, 0, 0});
  // The third row is zero, so the homogeneous divisor is 0 and x comes out non-finite.
  zVEC2 p = m * zVEC2(1, 2);
  EXPECT_FALSE(std::isfinite(p.x));
  // Row vector on the left of a Mat3: (x, y, 1) * M.
  zMAT3 t({1, 0, 0}, {0, 1, 0}, {10, 20, 1});
  // (1, 2, 1) * t = (1 + 10, 2 + 20) = (11, 22).
  EXPECT_EQ(zVEC2(1, 2) * t, zVEC2(11, 22));
}
