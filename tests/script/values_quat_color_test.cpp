// Quat and Color.
#include "values_harness.h"

using values_test::expectRows;
using values_test::Row;
using values_test::ValueScript;

namespace {
// A unit quaternion made by normalising (0.1, 0.2, 0.3, 0.9), for round trips through matrices and
// for slerp between q and -q.
#define UNIT_Q "local q = Quat(0.1, 0.2, 0.3, 0.9); q.normalize(); "
}

// A single argument sets only w, so Quat(2.5) is (0, 0, 0, 2.5), and two or three arguments are
// refused. isIdentity accepts -0.0 in x but not w = -1, even though -1 is the same rotation.
// Normalising the zero quaternion gives nan, which is not the identity. normalize returns its
// receiver, while inverse and conjugate return new values. The inverse of (0, 0, 0, 2) is the
// conjugate over len2 = 4, with the zeros negated. A refused field write still leaves that field
// at 0, as in (0, 5, 5, 5). dot is static, so a.dot(a, a) ignores the receiver and gives 1 + 4 + 9
// + 16 = 30.
TEST(QuatClassTest, ConstructionAndArithmetic) {
  ValueScript vm;
  // Without a third number, the result text must match exactly, down to signed zeros and nan.
  const Row rows[] = {
      {"Quat()", "Quat(0, 0, 0, 0)"},
      {"Quat(2.5)", "Quat(0, 0, 0, 2.5)"},
      {"Quat(true)", "Quat(0, 0, 0, 1)"},
      {"Quat(1, 2)", "error: wrong number of parameters"},
      {"Quat(1, 2, 3)", "error: wrong number of parameters"},
      {"Quat(1, 2, 3, \"4\")", "error: wrong type (float expected, got string)"},
      {"typeof Quat()", "Quat"},
      {"Quat(0, 0, 0, 1).isIdentity()", "true"},
      {"Quat(0, 0, 0, -1).isIdentity()", "false"},
      {"Quat(-0.0, 0, 0, 1).isIdentity()", "true"},
      {"Quat(0, 0, 0, 0).normalize().isIdentity()", "false"},
      {"local q = Quat(1, 2, 3, 4); q.makeIdentity(); return __show(q) + \" \" + q.isIdentity()", "Quat(0, 0, 0, 1) true"},
      // Hamilton product, this on the left.
      {"Quat(1, 0, 0, 0) * Quat(0, 1, 0, 0)", "Quat(0, 0, 1, 0)"},
      {"Quat(0, 1, 0, 0) * Quat(1, 0, 0, 0)", "Quat(0, 0, -1, 0)"},
      {"Quat(1, 2, 3, 4) * 2", "Quat(2, 4, 6, 8)"},
      {"-Quat(1, 2, 3, 4)", "Quat(-1, -2, -3, -4)"},
      {"Quat(1, 2, 3, 4) + Quat(1) - Quat(2, 2, 2, 2)", "Quat(-1, 0, 1, 3)"},
      {"local q = Quat(1, 2, 3, 4); return __show(q.conjugate()) + \" \" + __show(q)", "Quat(-1, -2, -3, 4) Quat(1, 2, 3, 4)"},
      {"Quat(3, 4, 12, 100).lenApprox()", "13.875"},
      {"Quat(3, 4, 12, 100).len2()", "10169.0"},
      {"Quat(0, 0, 0, 2).len()", "2.0"},
      {"Quat(0, 0, 0, 2).inverse()", "Quat(-0, -0, -0, 0.5)"},
      {"local q = Quat(1, 2, 3, 4); return q.normalize() == q", "true"},
      {"local q = Quat(1, 2, 3, 4); return q.inverse() == q", "false"},
      {"Quat(0, 0, 0, 0).normalizeSafe()", "Quat(0, 0, 0, 0)"},
      {"Quat(0, 0, 0, 0).normalize()", "Quat(nan, nan, nan, nan)"},
      {"Quat(0, 0, 3, 4).normalizeApprox().len()", "1.0", 2e-3},
      {"local q = Quat(); q.set(1, 2, 3, 4); return q", "Quat(1, 2, 3, 4)"},
      {"local q = Quat(); q.x = true; return q", "Quat(1, 0, 0, 0)"},
      {"local q = Quat(5, 5, 5, 5); try { q.x = \"a\" } catch (e) { return e + \" \" + __show(q) }",
       "wrong type (float expected, got string) Quat(0, 5, 5, 5)"},
      {"local q = Quat(1, 2, 3, 4); local c = clone q; c.w = 0; return __show(q) + __show(c)",
       "Quat(1, 2, 3, 4)Quat(1, 2, 3, 0)"},
      {"Quat.dot(Quat(1, 2, 3, 4), Quat(5, 6, 7, 8))", "70.0"},
      {"Quat(1, 2, 3, 4).dot(Quat())", "error: wrong number of parameters"},
      {"local a = Quat(1, 2, 3, 4); return a.dot(a, a)", "30.0"},
  };
  expectRows(vm, rows);
}

// Quat has no division, so / fails with the VM's own message naming 'instance'. So does a number
// on the left of *. Indexing with either a number or a string is refused. A subclass counts as a
// Quat on either side of * only when its constructor has run the base constructor.
TEST(QuatClassTest, ErrorsFromTheFrameAndTheVm) {
  ValueScript vm;
  // The base constructor sets the identity, so R() * q gives back q.
  vm.run("::R <- class extends Quat { constructor() { base.constructor(0, 0, 0, 1) } }");
  // This constructor never calls the base one: as the right operand S() is refused, and as a
  // receiver it reports an unconstructed native class.
  vm.run("::S <- class extends Quat { constructor() {} }");
  const Row rows[] = {
      {"Quat().fromMat3(Mat4())", "error: wrong type (Mat3 expected, got Mat4)"},
      {"Quat() + 1", "error: wrong type (Quat expected, got integer)"},
      {"Quat() * true", "error: arith op * on between 'Quat' and 'bool'"},
      {"Quat() * Vec4()", "error: arith op * on between 'Quat' and 'Vec4'"},
      {"Quat.len()", "error: wrong type (Quat expected, got class)"},
      {"Quat() / 2", "error: arith op / on between 'instance' and 'integer'"},
      {"2 * Quat()", "error: arith op * on between 'integer' and 'instance'"},
      {"Quat()[0]", "error: the index '0' does not exist"},
      {"Quat().foo", "error: the index 'foo' does not exist"},
      {"Quat.lookRotation(Vec3(0, 0, 1))", "error: wrong number of parameters"},
      {"R() * Quat(1, 0, 0, 0)", "Quat(1, 0, 0, 0)"},
      {"Quat(1, 0, 0, 0) * R()", "Quat(1, 0, 0, 0)"},
      {"Quat(1, 0, 0, 0) * S()", "error: arith op * on between 'Quat' and 'Quat'"},
      {"S().len()",
       "error: got unconstructed native class (call base.constructor in the constructor of Squirrel classes that extend "
       "native classes)"},
  };
  expectRows(vm, rows);
}

// toAxisAngle packs the axis into x, y, z and the angle, in radians, into w, and the identity
// gives the axis (0, 0, 1) at angle 0. toMat4 leaves the fourth row zero. lerp negates the second
// quaternion when the two point apart, so halfway between w = 1 and w = -1 is the identity. lerp
// does not normalise: halfway to (0, 0, 1, 0) gives (0, 0, 0.5, 0.5). slerp halfway to 90° about z
// gives 45°, (0, 0, sin 22.5°, cos 22.5°). squad at 1 lands on its last quaternion.
TEST(QuatClassTest, ConversionsAndInterpolation) {
  ValueScript vm;
  const Row rows[] = {
      {"Quat(0, 0.6, 0, 0.8).toAxisAngle()", "Vec4(0, 1.6666666, 0, 1.2870022)", 1e-6},
      {"Quat(0, 0, 0, 1).toAxisAngle()", "Vec4(0, 0, 1, 0)"},
      {"Quat(0, 0, 0, 1).toMat4()", "Mat4((1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (0, 0, 0, 0))"},
      {"Quat(0, 0, 0, 1).toMat3()", "Mat3((1, 0, 0), (0, 1, 0), (0, 0, 1))"},
      {"Quat(0, 0, 0.7071068, 0.7071068).toMat3()", "Mat3((0, 1, 0), (-1, 0, 0), (0, 0, 1))", 1e-6},
      {UNIT_Q "local p = Quat(); p.fromMat3(q.toMat3()); return (p - q).len() < 1e-6", "true"},
      {UNIT_Q "local p = Quat(); p.fromMat4(q.toMat4()); return (p - q).len() < 1e-6", "true"},
      {"local q = Quat(); q.fromEuler(Vec3(0.1, 0.2, 0.3)); return q.toEuler()", "Vec3(0.1, 0.2, 0.3)", 1e-5},
      {"local q = Quat(); q.fromEuler(Vec3(0, 1.5707964, 0)); return q", "Quat(0, 0.7071068, 0, 0.7071068)", 1e-6},
      {"Quat(0, 0.70710677, 0, 0.70710677).toEuler()", "Vec3(0, 1.5707964, 0)", 1e-6},
      {"Quat(0, -0.70710677, 0, 0.70710677).toEuler()", "Vec3(0, -1.5707964, 0)", 1e-6},
      {"local q = Quat(); q.fromAxisAngle(Vec3(0, 0, 1), 1.5707964); return q", "Quat(0, 0, 0.7071068, 0.7071068)", 1e-6},
      // The axis is not normalised.
      {"local q = Quat(); q.fromAxisAngle(Vec3(0, 0, 2), 3.1415927); return q", "Quat(0, 0, 2, 0)", 1e-6},
      // Static functions work on copies: the script's vectors keep their values.
      {"local f = Vec3(0, 0, 2), u = Vec3(0, 1, 0); local q = Quat.lookRotation(f, u);"
       "return __show(q) + \" \" + __show(f) + \" \" + __show(u)",
       "Quat(0, 0, 0, 1) Vec3(0, 0, 2) Vec3(0, 1, 0)"},
      {"Quat.lookRotation(Vec3(0, 0, 1), Vec3(0, 1, 0))", "Quat(0, 0, 0, 1)"},
      {"Quat.lookRotation(Vec3(1, 0, 0), Vec3(0, 1, 0))", "Quat(0, -0.7071068, 0, 0.7071068)", 1e-6},
      {"Quat.lerp(0.5, Quat(0, 0, 0, 1), Quat(0, 0, 0, -1))", "Quat(0, 0, 0, 1)"},
      {"Quat.lerp(0.5, Quat(0, 0, 0, 1), Quat(0, 0, 1, 0))", "Quat(0, 0, 0.5, 0.5)"},
      {"Quat.lerp(0, Quat(1, 2, 3, 4), Quat(1, 2, 3, 5))", "Quat(1, 2, 3, 4)"},
      {UNIT_Q "local r = Quat.slerp(0.3, q, q), s = Quat.slerp(0.7, q, -q);"
              "return (r.x == q.x && r.y == q.y && r.z == q.z && r.w == q.w) + \" \" + (s.x == q.x && s.w == q.w)",
       "true true"},
      {"Quat.slerp(0.5, Quat(0, 0, 0, 1), Quat(0, 0, 0.7071068, 0.7071068))", "Quat(0, 0, 0.3826834, 0.9238795)", 1e-6},
      {"Quat.squad(0, Quat(0, 0, 0, 2), Quat(0, 0, 0, 1), Quat(0, 0, 0, 1), Quat(0, 0, 0, 1))", "Quat(0, 0, 0, 1)"},
      {"Quat.squad(1, Quat(0, 0, 0, 1), Quat(0, 0, 0, 1), Quat(0, 0, 0, 1), Quat(0, 0, 0.7071068, 0.7071068))",
       "Quat(0, 0, 0.7071068, 0.7071068)", 1e-6},
  };
  expectRows(vm, rows);
}

// A single integer is a packed value, and Color() is opaque black, 0xFF000000 = 4278190080. Only
// the low 32 bits are kept, so -1 sets every byte to 255. Channels wrap modulo 256, so 300 becomes
// 44 and -1 becomes 255. Floats are cut, so 127.9 becomes 127, and true counts as 1. A first
// argument that is not an integer fails with the type-tag message, and two or five arguments are
// refused. intensity is read-only: pure blue 255 gives 29.07, that is 255 × 0.114. set with three
// values resets alpha to 255.
TEST(ColorClassTest, Rows) {
  ValueScript vm;
  // The base constructor runs with (1, 2, 3), so K().g reads 2.
  vm.run("::K <- class extends Color { constructor() { base.constructor(1, 2, 3) } }");
  // The base constructor is skipped: set then fails on the type tag, and a field read reports an
  // unconstructed native class.
  vm.run("::L <- class extends Color { constructor() {} }");
  const Row rows[] = {
      {"Color()", "Color(0, 0, 0, 255)"},
      {"Color().dword", "4278190080"},
      {"Color(0x80FF8000)", "Color(255, 128, 0, 128)"},
      {"Color(-1).dword", "4294967295"},
      {"Color(0x1FF000000).dword", "4278190080"},
      // Byte order: blue, green, red, alpha from the low byte up.
      {"Color(0x12, 0x34, 0x56, 0x78).dword == 0x78123456", "true"},
      {"Color(255, 128, 0)", "Color(255, 128, 0, 255)"},
      {"Color(1, 2, 3, 4)", "Color(1, 2, 3, 4)"},
      {"Color(256, 0, 0).r", "0"},
      {"Color(255, -1, 0).g", "255"},
      {"Color(255, 127.9, 0).g", "127"},
      {"Color(255, true, 0).g", "1"},
      {"Color(255.0, 0, 0)", "error: wrong type (invalid type tag expected, got float)"},
      {"Color(true)", "error: wrong type (invalid type tag expected, got bool)"},
      {"Color(1, 2)", "error: wrong number of parameters"},
      {"Color(\"x\", 2)", "error: wrong type (invalid type tag expected, got string)"},
      {"Color(1, 2, 3, 4, 5)", "error: wrong number of parameters"},
      {"Color(1, \"x\", 3)", "error: wrong type (integer expected, got string)"},
      {"Color(1, 2, null, 4)", "error: wrong type (integer expected, got null)"},
      {"local c = Color(); c.r = 300; return c.r", "44"},
      {"local c = Color(); c.a = -1; return c.a", "255"},
      {"local c = Color(); c.g = 3.9; return c.g", "3"},
      {"local c = Color(); c.b = true; return c.b", "1"},
      {"local c = Color(); c.dword = 0xFF00FF00; return c.dword + \" \" + __show(c)", "4278255360 Color(0, 255, 0, 255)"},
      {"local c = Color(9, 9, 9); try { c.r = \"x\" } catch (e) { return e + \" \" + __show(c) }",
       "wrong type (integer expected, got string) Color(0, 9, 9, 255)"},
      {"Color(255, 255, 255).intensity", "255.0", 1e-3},
      {"Color(0, 0, 255).intensity", "29.07", 1e-4},
      {"Color(100, 100, 100).intensity", "100.0"},
      {"local c = Color(); c.intensity = 1; return c", "error: the index 'intensity' does not exist"},
      {"local c = Color(1, 1, 1, 0); c.set(1, 2, 3); return c", "Color(1, 2, 3, 255)"},
      {"local c = Color(); c.set(1, 2, 3, 4); return c", "Color(1, 2, 3, 4)"},
      {"local c = Color(); c.set(1.9, 2, 3); return c.r", "1"},
      {"Color().set(1, 2)", "error: wrong number of parameters"},
      {"Color().set(1, 2, 3, 4, 5)", "error: wrong number of parameters"},
      {"Color.set(1, 2, 3)", "error: invalid type tag"},
      {"Color().set.call(Vec3(), 1, 2, 3)", "error: invalid type tag"},
      {"Color().set(\"a\", 2, 3)", "error: parameter 1 has an invalid type 'string' ; expected: 'integer|float'"},
      {"Color()[0]", "error: the index '0' does not exist"},
      {"Color().foo", "error: the index 'foo' does not exist"},
      {"typeof Color()", "Color"},
      {"local c = Color(1, 2, 3); local d = clone c; d.r = 9; return __show(c) + __show(d)",
       "Color(1, 2, 3, 255)Color(9, 2, 3, 255)"},
      {"Color.constructor.call(Vec3(1, 2, 3), 5)", "error: wrong type (Color expected, got Vec3)"},
      {"K().g", "2"},
      {"L().set(1, 2, 3)", "error: invalid type tag"},
      {"L().r",
       "error: got unconstructed native class (call base.constructor in the constructor of Squirrel classes that extend "
       "native classes)"},
  };
  expectRows(vm, rows);
}
