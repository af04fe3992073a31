/*
 * Represents rotations as four floats and converts them to and from axis-angle pairs, Euler angles
 * and the rotation block of zMAT3 or zMAT4. Both matrix inputs pass nine elements to one private
 * routine that branches on the trace, and toMat4 reuses toMat3 inside a zero matrix. lerp, slerp
 * and squad blend by weighted sums and negate the second quaternion when the dot product is
 * negative. squad normalises the results of two slerps before a final slerp between them.
 */
#pragma once
// Engine rotation quaternion (x, y, z vector part, w scalar part); angles in
// radians. Bit-exact like vector.h: keep every evaluation order as written.
#include <cmath>

#include "foundation/matrix.h"
#include "foundation/vector.h"

struct zCQuat {
  // A default-constructed value is all zero, which is not the identity; use identity for no
  // rotation.
  float x = 0, y = 0, z = 0, w = 0;

  zCQuat() = default;
  zCQuat(float x_, float y_, float z_, float w_) : x(x_), y(y_), z(z_), w(w_) {}
  // zCQuat(1) is the identity.
  explicit zCQuat(float w_) : x(0), y(0), z(0), w(w_) {}

  static const zCQuat identity;

  void set(float x_, float y_, float z_, float w_) { x = x_; y = y_; z = z_; w = w_; }
  bool operator==(const zCQuat& o) const { return x == o.x && y == o.y && z == o.z && w == o.w; }

  // Hamilton product: w is wa * wb minus the dot of the vector parts; the vector part is wa * vb +
  // wb * va plus va x vb. Order matters, because a * b and b * a differ in the sign of the cross
  // term.
  zCQuat operator*(const zCQuat& b) const {
    const zCQuat& a = *this;
    return {a.x * b.w + a.w * b.x + a.y * b.z - a.z * b.y, a.y * b.w + a.w * b.y + a.z * b.x - a.x * b.z,
            a.z * b.w + a.w * b.z + a.x * b.y - a.y * b.x, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
  }
  zCQuat operator*(float s) const { return {x * s, y * s, z * s, w * s}; }
  zCQuat operator+(const zCQuat& b) const { return {x + b.x, y + b.y, z + b.z, w + b.w}; }
  zCQuat operator-(const zCQuat& b) const { return {x - b.x, y - b.y, z - b.z, w - b.w}; }
  zCQuat operator-() const { return {-x, -y, -z, -w}; }

  static float dot(const zCQuat& a, const zCQuat& b) { return a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z; }
  zCQuat conjugate() const { return {-x, -y, -z, w}; }
  // The conjugate divided by the squared length. For a unit quaternion this equals conjugate(); a
  // zero quaternion divides by zero.
  zCQuat inverse() const {
    float e = 1.0f / (x * x + y * y + z * z + w * w);
    return {-e * x, -e * y, -e * z, e * w};
  }
  float len2() const { return dot(*this, *this); }
  float len() const { return std::sqrt(len2()); }
  // Over x, y and z only.
  float lenApprox() const { return zVEC3::lenApprox3(x, y, z); }

  zCQuat& normalize() {
    float l = len();
    // A zero length gives NaN in every component; normalizeSafe handles that case instead.
    x = x / l; y = y / l; z = z / l; w = w / l;
    return *this;
  }
  zCQuat& normalizeApprox() { return *this = *this * fastInverseSqrt(len2()); }
  zCQuat& normalizeSafe() {
    float l = len();
    // A zero quaternion is divided by a tiny length instead, so it stays all zero rather than
    // turning into NaN.
    if (l == 0.0f) l = 0.000001f;
    return *this = *this * (1.0f / l);
  }

  // The axis is not normalised.
  void fromAxisAngle(const zVEC3& axis, float angle) {
    // Half angles are used because the encoded rotation is twice the angle carried by the
    // components. Example: angle pi about (0, 0, 1) gives w near 0 and z = 1.
    w = std::cos(angle * 0.5f);
    float s = std::sin(angle * 0.5f);
    x = s * axis.x; y = s * axis.y; z = s * axis.z;
  }
  // Rotation about X first, then Y, then Z.
  void fromEuler(const zVEC3& v) {
    float sx = std::sin(v.x * 0.5f), cx = std::cos(v.x * 0.5f);
    float sy = std::sin(v.y * 0.5f), cy = std::cos(v.y * 0.5f);
    float sz = std::sin(v.z * 0.5f), cz = std::cos(v.z * 0.5f);
    x = cz * cy * sx - sz * sy * cx;
    y = sy * cx * cz + cy * sx * sz;
    z = cy * cx * sz - sy * sx * cz;
    w = cz * cy * cx + sz * sy * sx;
  }
  zVEC3 toEuler() const {
    // s is the sine of the Y angle. Beyond 0.99999 in magnitude, Y is fixed at plus or minus
    // 1.5707964, Z is set to zero and the remaining turn goes into X.
    float s = -(2.0f * (z * x - w * y));
    if (static_cast<double>(std::fabs(s)) > static_cast<double>(0.99999f)) {
      return {std::atan2(-(2.0f * (y * z - w * x)), 2.0f * (y * y + w * w) - 1.0f), s > 0.0f ? 1.5707964f : -1.5707964f,
              0.0f};
    }
    return {std::atan2(2.0f * (z * y + w * x), 2.0f * (z * z + w * w) - 1.0f), std::asin(s),
            std::atan2(2.0f * (z * w + y * x), 2.0f * (x * x + w * w) - 1.0f)};
  }
  // Axis (divided by its squared length, so not of unit length) and angle.
  zVEC4 toAxisAngle() const {
    // s2 is the squared length of the vector part. The angle comes from acos(w), so a w outside
    // [-1, 1] gives NaN.
    float s2 = (y * y + x * x) + z * z;
    if (s2 > 0.000001f) {
      float inv = 1.0f / s2;
      return {x * inv, y * inv, z * inv, static_cast<float>(static_cast<double>(std::acos(w)) * 2.0)};
    }
    // A negligible vector part is treated as no rotation, returned as the Z axis with angle zero.
    return {0.0f, 0.0f, 1.0f, 0.0f};
  }

  // The transpose of the usual column-vector rotation matrix.
  zMAT3 toMat3() const {
    return {{w * w + x * x - y * y - z * z, 2.0f * (w * z + y * x), 2.0f * (x * z - y * w)},
            {2.0f * (y * x - w * z), w * w - x * x + y * y - z * z, 2.0f * (y * z + x * w)},
            {2.0f * (y * w + x * z), 2.0f * (y * z - x * w), w * w - x * x - y * y + z * z}};
  }
  // Every other element 0, M[3][3] included.
  zMAT4 toMat4() const {
    zMAT3 r = toMat3();
    zMAT4 m(0.0f);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) m[i][j] = r[i][j];
    return m;
  }
  // Both pass the nine upper elements in row order; anything outside the upper 3x3 is ignored.
  void fromMat3(const zMAT3& m) { fromUpper3x3(m[0][0], m[0][1], m[0][2], m[1][0], m[1][1], m[1][2], m[2][0], m[2][1], m[2][2]); }
  void fromMat4(const zMAT4& m) { fromUpper3x3(m[0][0], m[0][1], m[0][2], m[1][0], m[1][1], m[1][2], m[2][0], m[2][1], m[2][2]); }

  // Normalises the caller's forward vector in place.
  static zCQuat lookRotation(zVEC3& forward, const zVEC3& up) {
    forward.normalize();
    zVEC3 right = zVEC3::cross(up, forward);
    right.normalize();
    zVEC3 up2 = zVEC3::cross(forward, right);
    // This is the trace of the matrix whose rows are right, up2 and forward. The branches choose
    // the largest of w, x, y and z to divide by, keeping s away from zero. Example: forward (0, 0,
    // 1) with up (0, 1, 0) gives trace 3 and the identity.
    float trace = (up2.y + right.x) + forward.z;
    zCQuat q;
    if (trace > 0.0f) {
      float s = std::sqrt(trace + 1.0f), t = 0.5f / s;
      q.w = s * 0.5f;
      q.x = (forward.y - up2.z) * t;
      q.y = (right.z - forward.x) * t;
      q.z = (up2.x - right.y) * t;
    } else if (right.x < up2.y || right.x < forward.z) {
      if (up2.y <= forward.z) {
        float s = std::sqrt(((forward.z + 1.0f) - right.x) - up2.y), t = 0.5f / s;
        q.z = s * 0.5f;
        q.x = (right.z + forward.x) * t;
        q.y = (up2.z + forward.y) * t;
        q.w = (up2.x - right.y) * t;
      } else {
        float s = std::sqrt(((up2.y + 1.0f) - right.x) - forward.z), t = 0.5f / s;
        q.y = s * 0.5f;
        q.x = (right.y + up2.x) * t;
        q.z = (up2.z + forward.y) * t;
        q.w = (right.z - forward.x) * t;
      }
    } else {
      float s = std::sqrt(((right.x + 1.0f) - up2.y) - forward.z), t = 0.5f / s;
      q.x = s * 0.5f;
      q.y = (right.y + up2.x) * t;
      q.z = (right.z + forward.x) * t;
      q.w = (forward.y - up2.z) * t;
    }
    return q;
  }

  // Not normalised; takes the shorter arc.
  static zCQuat lerp(float t, const zCQuat& a, const zCQuat& b) {
    // Weights are 1 - t and t, with b negated when the dot is negative. t = 0 returns a, and t = 1
    // returns b or -b.
    float u = 1.0f - t;
    return dot(a, b) < 0.0f ? a * u - b * t : a * u + b * t;
  }
  static zCQuat slerp(float t, const zCQuat& a, const zCQuat& b) {
    float d = dot(a, b);
    // The absolute dot is clamped to 1 because rounding can push it just past 1, where acos
    // returns NaN.
    float c = d < 0.0f ? -d : d;
    if (c > 1.0f) c = 1.0f;
    float angle = std::acos(c);
    float sn = std::sin(angle);
    // After folding, the angle lies in [0, pi/2], so a small sine only means the two rotations are
    // nearly equal; a is returned to avoid dividing by it.
    if (static_cast<double>(sn) < 0.001) return a;
    float inv = 1.0f / sn;
    float wa = std::sin((1.0f - t) * angle) * inv;
    float wb = std::sin(angle * t) * inv;
    // Negating b here, as lerp does, takes the shorter arc.
    return d < 0.0f ? a * wa - b * wb : a * wa + b * wb;
  }
  static zCQuat squad(float t, const zCQuat& q1, const zCQuat& q2, const zCQuat& q3, const zCQuat& q4) {
    zCQuat a = slerp(t, q1, q4);
    a.normalize();
    zCQuat b = slerp(t, q2, q3);
    b.normalize();
    // The weight 2t(1 - t) is 0 at both ends and reaches its peak of 0.5 at t = 0.5.
    return slerp((t + t) * (1.0f - t), a, b);
  }

private:
  // The positive-trace branch reads the transposed layout that toMat3 writes. For a unit q with w
  // > 0, fromMat3(q.toMat3()) gives back q.
  void fromUpper3x3(float m00, float m01, float m02, float m10, float m11, float m12, float m20, float m21, float m22) {
    const float m[3][3] = {{m00, m01, m02}, {m10, m11, m12}, {m20, m21, m22}};
    float trace = (m11 + m00) + m22;
    if (trace > 0.0f) {
      float s = std::sqrt(trace + 1.0f);
      w = s * 0.5f;
      float t = 0.5f / s;
      x = (m12 - m21) * t;
      y = (m20 - m02) * t;
      z = (m01 - m10) * t;
      return;
    }
    // i becomes the index of the largest diagonal element, and j and k follow it cyclically. The
    // largest component comes from the square root and the others are divided by it.
    int i = m00 < m11 ? 1 : 0;
    if (m[i][i] < m22) i = 2;
    static constexpr int next[3] = {1, 2, 0};
    int j = next[i], k = next[j];
    float q[3];
    float s = std::sqrt((m[i][i] - (m[k][k] + m[j][j])) + 1.0f);
    q[i] = s * 0.5f;
    // If s is 0 it stays 0, so the other components become zero instead of NaN.
    if (s != 0.0f) s = 0.5f / s;
    w = (m[j][k] - m[k][j]) * s;
    q[j] = (m[j][i] + m[i][j]) * s;
    q[k] = (m[k][i] + m[i][k]) * s;
    x = q[0]; y = q[1]; z = q[2];
  }
};
inline const zCQuat zCQuat::identity{0, 0, 0, 1};
// Lets a scalar stand on either side.
inline zCQuat operator*(float s, const zCQuat& q) { return q * s; }

static_assert(sizeof(zCQuat) == 16, "zCQuat is four contiguous floats");
