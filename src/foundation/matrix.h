/*
 * Defines 3x3 and 4x4 float matrices stored as zVEC3 or zVEC4 rows. The columns hold the basis
 * vectors and, in a zMAT4, the translation. Both types share the post-rotation and column-length
 * helpers in matdetail, plus the orthonormality test and Gram-Schmidt step placed after zMAT3;
 * this is why zMAT3::makeOrthonormal and isUpper3x3Orthonormal are defined out of line once those
 * helpers exist. Products run row by column, and a vector on the left is handled by transposing
 * first. extractRotation divides each column by the length that extractScaling measures.
 */
#pragma once
// Engine matrices. Columns 0, 1, 2 are the right, up and at vectors; column 3
// of a zMAT4 is the translation; matrices multiply column vectors (M * v), and
// a vector on the left meets the transposed matrix. Bit-exact like vector.h.
#include <cmath>
#include <utility>

#include "foundation/vector.h"

namespace matdetail {
// Shared by both matrix types: every row takes part in a post-rotation; both
// new elements of a row come from its values before the step.
template <class Rows>
void postRotateX(Rows& m, float angle) {
  // The angle is negated before degToRad. For angle 0, s = 0 and c = 1, so every row comes out
  // exactly as it went in.
  float t = degToRad(-angle), s = std::sin(t), c = std::cos(t);
  // a and b are saved first because r[1] is overwritten before r[2] is computed; reading r[1]
  // again would use the new value. Only columns 1 and 2 change, so column 0 and, in a zMAT4,
  // column 3 keep their values while row 3 is still mixed.
  for (auto& r : m) { float a = r[1], b = r[2]; r[1] = a * c - b * s; r[2] = b * c + a * s; }
}
template <class Rows>
void postRotateY(Rows& m, float angle) {
  float t = degToRad(-angle), s = std::sin(t), c = std::cos(t);
  // Mixes columns 0 and 2. The sine enters with the opposite arrangement to X and Z: r[0] gains b
  // * s and r[2] loses a * s.
  for (auto& r : m) { float a = r[0], b = r[2]; r[0] = b * s + a * c; r[2] = b * c - a * s; }
}
template <class Rows>
void postRotateZ(Rows& m, float angle) {
  float t = degToRad(-angle), s = std::sin(t), c = std::cos(t);
  // Mixes columns 0 and 1 of every row, including row 3 of a zMAT4; column 3 is not touched.
  for (auto& r : m) { float a = r[0], b = r[1]; r[0] = a * c - b * s; r[1] = b * c + a * s; }
}
// Lengths of columns 0..2 over rows 0..2.
template <class Rows>
zVEC3 columnLengths(const Rows& m) {
  // Each length is the square root of one column's three squared entries. For a zMAT4, row 3 and
  // column 3 are ignored, so translation never counts as scale. Example: a column (3, 4, 0) gives
  // 5.
  auto len = [&](int c) { return std::sqrt(m[0][c] * m[0][c] + m[1][c] * m[1][c] + m[2][c] * m[2][c]); };
  return {len(0), len(1), len(2)};
}
}  // namespace matdetail

// Element [r][c] is row r, column c. The column accessors below gather one entry from each of the
// three rows.
struct zMAT3 {
  zVEC3 m[3];

  zMAT3() = default;
  zMAT3(const zVEC3& r0, const zVEC3& r1, const zVEC3& r2) : m{r0, r1, r2} {}
  // Fills all nine elements with v; zMAT3(0.0f) is the zero matrix used by makeZero and
  // extractRotation.
  explicit zMAT3(float v) : m{zVEC3(v), zVEC3(v), zVEC3(v)} {}

  zVEC3& operator[](int r) { return m[r]; }
  const zVEC3& operator[](int r) const { return m[r]; }
  bool operator==(const zMAT3& o) const { return m[0] == o.m[0] && m[1] == o.m[1] && m[2] == o.m[2]; }

  static const zMAT3 identity;

  // Element (i, j) is row i of this times column j of b. So (A * B) * v applies B to a column
  // vector first, then A.
  zMAT3 operator*(const zMAT3& b) const {
    zMAT3 r;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) r[i][j] = m[i][0] * b[0][j] + m[i][1] * b[1][j] + m[i][2] * b[2][j];
    return r;
  }
  zMAT3 operator*(float s) const { return {m[0] * s, m[1] * s, m[2] * s}; }
  // Multiplies by the reciprocal instead of dividing each element, so results may differ in the
  // last bit from true division. s = 0 makes the factor infinite.
  zMAT3 operator/(float s) const { return *this * (1.0f / s); }
  zMAT3 operator+(const zMAT3& b) const { return {m[0] + b[0], m[1] + b[1], m[2] + b[2]}; }
  zMAT3 operator-(const zMAT3& b) const { return {m[0] - b[0], m[1] - b[1], m[2] - b[2]}; }
  zMAT3 operator-() const { return {-m[0], -m[1], -m[2]}; }
  // Same result as rotate: the full 3x3 times a column vector.
  zVEC3 operator*(const zVEC3& v) const { return rotate(v); }
  // A 2D point (x, y, 1); two true divisions by the third component.
  zVEC2 operator*(const zVEC2& v) const {
    // The point's third component is 1, so column 2 acts as a 2D translation.
    float qx = m[0][0] * v.x + m[0][1] * v.y + m[0][2] * 1.0f;
    float qy = m[1][0] * v.x + m[1][1] * v.y + m[1][2] * 1.0f;
    float qz = m[2][0] * v.x + m[2][1] * v.y + m[2][2] * 1.0f;
    // For an affine matrix with last row (0, 0, 1), qz is exactly 1 and the divisions leave qx and
    // qy as they are. A qz of 0 gives infinities or NaN.
    return {qx / qz, qy / qz};
  }

  zVEC3 rotate(const zVEC3& v) const {
    return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z, m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
            m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
  }
  // Rows become columns; for a pure rotation this equals the inverse.
  zMAT3 transpose() const {
    return {{m[0][0], m[1][0], m[2][0]}, {m[0][1], m[1][1], m[2][1]}, {m[0][2], m[1][2], m[2][2]}};
  }

  zVEC3 column(int c) const { return {m[0][c], m[1][c], m[2][c]}; }
  // Writes one entry into each row; the named getters and setters below are just fixed columns.
  void setColumn(int c, const zVEC3& v) { m[0][c] = v.x; m[1][c] = v.y; m[2][c] = v.z; }
  zVEC3 getRightVector() const { return column(0); }
  zVEC3 getUpVector() const { return column(1); }
  zVEC3 getAtVector() const { return column(2); }
  void setRightVector(const zVEC3& v) { setColumn(0, v); }
  void setUpVector(const zVEC3& v) { setColumn(1, v); }
  void setAtVector(const zVEC3& v) { setColumn(2, v); }

  zVEC3 extractScaling() const { return matdetail::columnLengths(m); }
  // Scales each column down by its own length by multiplying on the right with a diagonal of
  // reciprocals. Example: columns of lengths 2, 3 and 1 are divided by 2, 3 and 1. A zero-length
  // column gives an infinite reciprocal.
  zMAT3 extractRotation() const {
    zVEC3 s = extractScaling();
    zMAT3 d(0.0f);
    d[0][0] = 1.0f / s.x;
    d[1][1] = 1.0f / s.y;
    d[2][2] = 1.0f / s.z;
    return *this * d;
  }
  // Replaces every element, since a zMAT3 holds nothing besides the rotation.
  void resetRotation() { *this = identity; }
  void makeZero() { *this = zMAT3(0.0f); }

  void postRotateX(float angle) { matdetail::postRotateX(m, angle); }
  void postRotateY(float angle) { matdetail::postRotateY(m, angle); }
  void postRotateZ(float angle) { matdetail::postRotateZ(m, angle); }
  // Multiplies only the three diagonal elements; off-diagonal entries are left as they are.
  void postScale(const zVEC3& v) { m[0][0] *= v.x; m[1][1] *= v.y; m[2][2] *= v.z; }
  void preScale(const zVEC3& v) {
    // Entry c of each row is multiplied by component c of v, which scales column c as a whole;
    // this matches this * diag(v).
    for (auto& r : m) { r[0] *= v.x; r[1] *= v.y; r[2] *= v.z; }
  }
  void makeOrthonormal();
  bool isUpper3x3Orthonormal() const;

  // Cofactors; a zero determinant gives the unscaled adjugate.
  zMAT3 inverse(float* determinant = nullptr) const {
    const zMAT3& a = *this;
    // c holds the cofactors of row 0, which become column 0 of the inverse; the determinant is row
    // 0 dotted with them.
    zVEC3 c(a[1][1] * a[2][2] - a[1][2] * a[2][1], a[1][2] * a[2][0] - a[1][0] * a[2][2],
            a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    float d = zVEC3::dot(a[0], c);
    // The true determinant is reported before a zero is replaced, so a caller can detect a
    // singular input.
    if (determinant) *determinant = d;
    // With d = 0 the scale factor becomes 1, which keeps the return finite; callers must check the
    // reported determinant.
    if (d == 0.0f) d = 1.0f;
    float g = 1.0f / d;
    // Row i of the result holds the cofactors of column i, scaled by 1/d. Example: diag(2, 4, 5)
    // gives d = 40 and diagonal 20/40, 10/40, 8/40.
    return {{g * c.x, (a[0][2] * a[2][1] - a[0][1] * a[2][2]) * g, (a[0][1] * a[1][2] - a[0][2] * a[1][1]) * g},
            {g * c.y, (a[0][0] * a[2][2] - a[0][2] * a[2][0]) * g, (a[0][2] * a[1][0] - a[0][0] * a[1][2]) * g},
            {g * c.z, (a[0][1] * a[2][0] - a[0][0] * a[2][1]) * g, (a[0][0] * a[1][1] - a[0][1] * a[1][0]) * g}};
  }
  static void swap(zMAT3& a, zMAT3& b) { std::swap(a, b); }
};
inline const zMAT3 zMAT3::identity{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
// Row vector on the left: the transposed matrix.
inline zVEC2 operator*(const zVEC2& v, const zMAT3& m) { return m.transpose() * v; }

namespace matdetail {
// The tolerances are absolute: each pairwise dot must be within 0.01 of zero and each length
// within 0.01 of one. A basis uniformly scaled by 1.02 therefore fails.
inline bool orthonormal(const zVEC3& right, const zVEC3& up, const zVEC3& at) {
  if (std::fabs(zVEC3::dot(at, right)) > 0.01f || std::fabs(zVEC3::dot(at, up)) > 0.01f ||
      std::fabs(zVEC3::dot(up, right)) > 0.01f)
    return false;
  for (float l : {at.len(), up.len(), right.len()})
    if (l < 0.99f || l > 1.01f) return false;
  return true;
}
// Gram-Schmidt: at, then up against at, then right = up x at.
inline void orthonormalize(zVEC3& right, zVEC3& up, zVEC3& at) {
  // at is made unit length first because the projection on the next line treats it as a unit
  // vector.
  at.normalizeSafe();
  // Removes up's component along at. Example: up (0, 1, 1) with at (0, 0, 1) gives u = (0, 1, 0).
  zVEC3 u = up + at * (-zVEC3::dot(up, at));
  u.normalizeSafe();
  up = u;
  // right is rebuilt from the other two, so its old direction is discarded. Because up and at are
  // unit length and perpendicular, the cross product is already unit length.
  right = zVEC3::cross(up, at);
}
}  // namespace matdetail

// Works on copies of the columns, since orthonormalize needs three separate references. at keeps
// its direction, up is turned perpendicular to it, and right is replaced outright.
inline void zMAT3::makeOrthonormal() {
  zVEC3 r = column(0), u = column(1), a = column(2);
  matdetail::orthonormalize(r, u, a);
  setColumn(2, a);
  setColumn(1, u);
  setColumn(0, r);
}
inline bool zMAT3::isUpper3x3Orthonormal() const {
  return matdetail::orthonormal(column(0), column(1), column(2));
}

// Four zVEC4 rows. Rows 0..2 of column 3 hold the translation, and only the upper 3x3 takes part
// in scaling, orthonormality and rotate.
struct zMAT4 {
  zVEC4 m[4];

  zMAT4() = default;
  zMAT4(const zVEC4& r0, const zVEC4& r1, const zVEC4& r2, const zVEC4& r3) : m{r0, r1, r2, r3} {}
  explicit zMAT4(float v) : m{zVEC4(v), zVEC4(v), zVEC4(v), zVEC4(v)} {}

  zVEC4& operator[](int r) { return m[r]; }
  const zVEC4& operator[](int r) const { return m[r]; }
  bool operator==(const zMAT4& o) const {
    return m[0] == o.m[0] && m[1] == o.m[1] && m[2] == o.m[2] && m[3] == o.m[3];
  }

  static const zMAT4 identity;

  zMAT4 operator*(const zMAT4& b) const {
    zMAT4 r;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        r[i][j] = m[i][0] * b[0][j] + m[i][1] * b[1][j] + m[i][2] * b[2][j] + m[i][3] * b[3][j];
    return r;
  }
  zMAT4 operator*(float s) const { return {m[0] * s, m[1] * s, m[2] * s, m[3] * s}; }
  zMAT4 operator/(float s) const { return *this * (1.0f / s); }
  zMAT4 operator+(const zMAT4& b) const { return {m[0] + b[0], m[1] + b[1], m[2] + b[2], m[3] + b[3]}; }
  zMAT4 operator-(const zMAT4& b) const { return {m[0] - b[0], m[1] - b[1], m[2] - b[2], m[3] - b[3]}; }
  zMAT4 operator-() const { return {-m[0], -m[1], -m[2], -m[3]}; }
  // A point: row 3 is not used and nothing is divided.
  zVEC3 operator*(const zVEC3& v) const {
    // Treats v as (x, y, z, 1), so column 3 adds the translation. A projective matrix needs the
    // zVEC4 product instead.
    return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z + m[0][3],
            m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z + m[1][3],
            m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z + m[2][3]};
  }
  zVEC4 operator*(const zVEC4& v) const {
    zVEC4 r;
    for (int i = 0; i < 4; ++i) r[i] = m[i][0] * v.x + m[i][1] * v.y + m[i][2] * v.z + m[i][3] * v.w;
    return r;
  }

  // Ignores column 3, so a direction is turned but not moved.
  zVEC3 rotate(const zVEC3& v) const {
    return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z, m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
            m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
  }
  zMAT4 transpose() const {
    zMAT4 r;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) r[i][j] = m[j][i];
    return r;
  }

  zVEC3 column(int c) const { return {m[0][c], m[1][c], m[2][c]}; }
  void setColumn(int c, const zVEC3& v) { m[0][c] = v.x; m[1][c] = v.y; m[2][c] = v.z; }
  zVEC3 getRightVector() const { return column(0); }
  zVEC3 getUpVector() const { return column(1); }
  zVEC3 getAtVector() const { return column(2); }
  zVEC3 getTranslation() const { return column(3); }
  void setRightVector(const zVEC3& v) { setColumn(0, v); }
  void setUpVector(const zVEC3& v) { setColumn(1, v); }
  void setAtVector(const zVEC3& v) { setColumn(2, v); }
  void setTranslation(const zVEC3& v) { setColumn(3, v); }

  zVEC3 extractScaling() const { return matdetail::columnLengths(m); }
  zMAT3 extractRotation() const {
    zVEC3 s = extractScaling();
    zMAT4 d(0.0f);
    d[0][0] = 1.0f / s.x;
    d[1][1] = 1.0f / s.y;
    d[2][2] = 1.0f / s.z;
    // A 1 here keeps column 3 of the product equal to the translation. Only the upper 3x3 is
    // returned, with each column divided by its length.
    d[3][3] = 1.0f;
    zMAT4 r = *this * d;
    return {{r[0][0], r[0][1], r[0][2]}, {r[1][0], r[1][1], r[1][2]}, {r[2][0], r[2][1], r[2][2]}};
  }
  // Overwrites columns 0..2 of rows 0..2 only, so the translation and row 3 are kept.
  void resetRotation() {
    setColumn(0, {1, 0, 0});
    setColumn(1, {0, 1, 0});
    setColumn(2, {0, 0, 1});
  }
  void makeZero() { *this = zMAT4(0.0f); }

  void postRotateX(float angle) { matdetail::postRotateX(m, angle); }
  void postRotateY(float angle) { matdetail::postRotateY(m, angle); }
  void postRotateZ(float angle) { matdetail::postRotateZ(m, angle); }
  void postScale(const zVEC3& v) { m[0][0] *= v.x; m[1][1] *= v.y; m[2][2] *= v.z; }
  void preScale(const zVEC3& v) {
    // Stops before row 3, so the bottom row is not scaled, unlike zMAT3's preScale, which covers
    // every row.
    for (int r = 0; r < 3; ++r) { m[r][0] *= v.x; m[r][1] *= v.y; m[r][2] *= v.z; }
  }
  void makeOrthonormal() {
    zVEC3 r = column(0), u = column(1), a = column(2);
    matdetail::orthonormalize(r, u, a);
    setColumn(2, a);
    setColumn(1, u);
    setColumn(0, r);
  }
  bool isUpper3x3Orthonormal() const { return matdetail::orthonormal(column(0), column(1), column(2)); }

  // Gauss-Jordan with partial pivoting; a zero pivot returns the partial result.
  zMAT4 inverse() const {
    // w is reduced to the identity while r receives every same row operation, so r ends as the
    // inverse.
    zMAT4 w = *this, r = identity;
    for (int c = 0; c < 4; ++c) {
      int p = c;
      // Picks the row at or below c with the largest magnitude in column c, keeping the divisor as
      // large as possible.
      for (int row = c + 1; row < 4; ++row)
        if (std::fabs(w[row][c]) > std::fabs(w[p][c])) p = row;
      // Rows are swapped in both w and r so the two stay in step.
      std::swap(w[p], w[c]);
      std::swap(r[p], r[c]);
      float x = w[c][c];
      // Reached only when column c is zero from row c down, which means the matrix is singular.
      if (x == 0.0f) return r;
      float k = 1.0f / x;
      r[c] = r[c] * k;
      w[c] = w[c] * k;
      // Clears column c in every other row, both above and below, so no back substitution is
      // needed. Example: diag(2, 2, 2, 1) gives r = diag(0.5, 0.5, 0.5, 1).
      for (int j = 0; j < 4; ++j) {
        if (j == c) continue;
        float f = w[j][c];
        r[j] = r[j] - r[c] * f;
        w[j] = w[j] - w[c] * f;
      }
    }
    return r;
  }
  // For an orthonormal upper 3x3 plus translation.
  zMAT4 inverseLinTrafo() const {
    // The upper 3x3 is transposed and row 3 is copied. Column 3 of rows 0..2 is zero here, so the
    // multiply below applies only the rotation.
    zMAT4 r({m[0][0], m[1][0], m[2][0], 0}, {m[0][1], m[1][1], m[2][1], 0}, {m[0][2], m[1][2], m[2][2], 0}, m[3]);
    // The new translation is minus the transposed rotation times the old one. Example: an identity
    // rotation with translation (1, 2, 3) gives (-1, -2, -3).
    zVEC3 p = r * (-getTranslation());
    r.setTranslation(p);
    return r;
  }
  static zMAT4 lookAt(const zVEC3& eye, const zVEC3& target, const zVEC3& up) {
    zVEC3 at = target - eye;
    at.normalize();
    // right = up x at and then up2 = at x right rebuild a perpendicular frame, so the supplied up
    // only chooses the roll around at.
    zVEC3 right = zVEC3::cross(up, at);
    right.normalize();
    zVEC3 up2 = zVEC3::cross(at, right);
    up2.normalize();
    zMAT4 r(0.0f);
    r.setColumn(0, right);
    r.setColumn(1, up2);
    r.setColumn(2, at);
    r.setTranslation(eye);
    // r starts zeroed, so row 3 becomes (0, 0, 0, 1) only here. The columns place the frame at
    // eye, and inverseLinTrafo maps points into that frame.
    r[3][3] = 1.0f;
    return r;
  }
  static void swap(zMAT4& a, zMAT4& b) { std::swap(a, b); }
};
inline const zMAT4 zMAT4::identity{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
// Row vectors on the left: the transposed matrix (translation from row 3).
inline zVEC3 operator*(const zVEC3& v, const zMAT4& m) { return m.transpose() * v; }
inline zVEC4 operator*(const zVEC4& v, const zMAT4& m) { return m.transpose() * v; }

static_assert(sizeof(zMAT3) == 36 && sizeof(zMAT4) == 64, "matrix elements are contiguous, row after row");
