// The binding frame's rules as the vector classes show them, and each vector
// class's own rows.
#include "values_harness.h"

using values_test::expectRows;
using values_test::Row;
using values_test::ValueScript;

namespace {
// The error text for any use of a subclass instance whose native part was never built; the
// ScriptSubclasses rows expect it wherever Q's components would be read.
constexpr const char* kUnconstructed =
    "error: got unconstructed native class (call base.constructor in the constructor of Squirrel classes that extend "
    "native classes)";
}

// Arguments are checked before any value is built: two or four arguments fail the count, a string
// or null fails the float check, and a bool passes as 1. Members called with a dot still take
// every operand as an argument, so a.dot(b) is one argument short and a.dot(a, c) gives the dot of
// its two arguments, 4 + 10 + 18 = 32. Operators take the left instance as the first operand.
// Dividing by true divides by 1. Multiplying by a bool, string or null is rejected, and so is a
// number on the left.
TEST(ValueFrameTest, ConstructionTypesAndCallStyles) {
  ValueScript vm;
  // Each row pairs a script with the text its result must print as. A thrown error prints as
  // "error: " and its message, while rows that catch it see the bare message. Here == compares
  // instances, not values, so normalize() == v shows the receiver itself was returned.
  const Row rows[] = {
      {"typeof Vec3()", "Vec3"},
      {"typeof Vec3", "class"},
      {"Vec3(1, 2)", "error: wrong number of parameters"},
      {"Vec3(1, 2, 3, 4)", "error: wrong number of parameters"},
      {"Vec3(\"a\")", "error: wrong type (float expected, got string)"},
      {"Vec3(true)", "Vec3(1, 1, 1)"},
      {"Vec3(1, null, 3)", "error: wrong type (float expected, got null)"},
      // Static style: this is ignored, the operands are the arguments.
      {"local a = Vec3(1, 2, 3), b = Vec3(4, 5, 6); return a.dot(b)", "error: wrong number of parameters"},
      {"Vec3.dot(Vec3(1, 2, 3), Vec3(4, 5, 6))", "32.0"},
      {"local a = Vec3(1, 2, 3); return a.dot(a, Vec3(4, 5, 6))", "32.0"},
      // Global style: this is the first operand.
      {"Vec3(1, 2, 3) + 5", "error: wrong type (Vec3 expected, got integer)"},
      {"Vec3(2, 4, 6) / true", "Vec3(2, 4, 6)"},
      {"Vec3(1, 2, 3) * true", "error: arith op * on between 'Vec3' and 'bool'"},
      {"Vec3(1, 2, 3) * \"2\"", "error: arith op * on between 'Vec3' and 'string'"},
      {"Vec3(1, 2, 3) * null", "error: arith op * on between 'Vec3' and 'null'"},
      {"2 * Vec3(1, 2, 3)", "error: arith op * on between 'integer' and 'instance'"},
      // Results by reference are the instance itself; by value always new.
      {"local v = Vec3(3, 4, 0); return v.normalize() == v", "true"},
      {"local v = Vec3(1, 2, 3); return v.abs() == v || v.abs() == v.abs()", "false"},
      {"local v = Vec3(1, 2, 3); local w = clone v; w.x = 5; return __show(v) + \" \" + __show(w)",
       "Vec3(1, 2, 3) Vec3(5, 2, 3)"},
      {"typeof clone Vec3(1, 2, 3)", "Vec3"},
      // Receivers.
      {"Vec3.len()", "error: wrong type (Vec3 expected, got class)"},
      {"Vec3.len.call(null)", "error: wrong type (Vec3 expected, got null)"},
      {"Vec3().len.call(Vec4())", "error: wrong type (Vec3 expected, got Vec4)"},
      {"local v = Vec3(1, 2, 3); return v.weakref().ref()", "Vec3(1, 2, 3)"},
      // A failed call leaves nothing pending for the next one.
      {"try { Vec3(\"a\") } catch (e) {} return Vec3(1)", "Vec3(1, 1, 1)"},
      {"try { Vec3(1, 2, 3).set(1, \"x\", 3) } catch (e) {} return Vec3(1, 2, 3).len2()", "14.0"},
  };
  expectRows(vm, rows);
}

// Integer indices run from 0 to the component count less one, and the names x, y and z reach the
// same values. A float or bool index is rejected by type. Writing by name turns a bool into 1, but
// writing by integer index rejects it. A failed write by name still leaves that component at 0, so
// Vec3(7, 7, 7) becomes Vec3(0, 7, 7). A failed indexed write leaves the vector as it was. Worked:
// v[1] = 5, v[2] = 2.5, then v.z += 1 gives Vec3(0, 5, 3.5).
TEST(ValueFrameTest, IndicesPropertiesAndOwnMetamethods) {
  ValueScript vm;
  const Row rows[] = {
      {"Vec3(1, 2, 3)[0] == Vec3(1, 2, 3).x", "true"},
      {"Vec3(1, 2, 3)[2]", "3.0"},
      {"Vec3(1, 2, 3)[3]", "error: the index '3' does not exist"},
      {"Vec3(1, 2, 3)[-1]", "error: the index '-1' does not exist"},
      {"Vec3(1, 2, 3)[1.0]", "error: wrong type (integer|string expected, got float)"},
      {"Vec3(1, 2, 3)[true]", "error: wrong type (integer|string expected, got bool)"},
      {"Vec3().q", "error: the index 'q' does not exist"},
      {"Vec3().w", "error: the index 'w' does not exist"},
      {"local v = Vec3(); v.q = 1; return v", "error: the index 'q' does not exist"},
      {"local v = Vec3(); v[0] = true; return v", "error: wrong type (float expected, got bool)"},
      {"local v = Vec3(); v.x = true; return v", "Vec3(1, 0, 0)"},
      {"local v = Vec3(); v[1] = 5; v[2] = 2.5; v.z += 1; return v", "Vec3(0, 5, 3.5)"},
      {"local v = Vec3(7, 7, 7); try { v.x = \"a\" } catch (e) { return e + \" \" + __show(v) }",
       "wrong type (float expected, got string) Vec3(0, 7, 7)"},
      {"local v = Vec3(1, 2, 3); try { v[0] = \"a\" } catch (e) { return e + \" \" + __show(v) }",
       "wrong type (float expected, got string) Vec3(1, 2, 3)"},
      {"local v = Vec3(1, 2, 3); try { v[5] = \"a\" } catch (e) { return e }", "the index '5' does not exist"},
      {"Vec3(1, 2, 3).tostring().slice(0, 9)", "(instance"},
      // Metamethods are no members: scripts cannot reach them by name.
      {"Vec3()._get", "error: the index '_get' does not exist"},
  };
  expectRows(vm, rows);
}

// A subclass that calls base.constructor counts as a Vec3 to native methods and operators. typeof
// reports Vec3, P(2) holds (2, 2, 2) so len2 is 12, and Vec3.dot(P(1), P(2)) is 3 × 1 × 2 = 6. Q
// never calls base.constructor, so reading its components, calling its methods or cloning it fails
// with kUnconstructed. An operator with Q on the right reports the arith-op error instead, still
// naming Q's type as Vec3.
TEST(ValueFrameTest, ScriptSubclasses) {
  ValueScript vm;
  // twice applies the operator to this, which works because a constructed P is a valid Vec3
  // operand: P(2).twice() gives (4, 4, 4).
  vm.run("::P <- class extends Vec3 { constructor(a) { base.constructor(a, a, a) } function twice() { return this * 2 } }");
  vm.run("::Q <- class extends Vec3 { constructor() {} }");
  const Row rows[] = {
      {"Vec3(1, 1, 1) + P(2)", "Vec3(3, 3, 3)"},
      {"P(2).len2()", "12.0"},
      {"P(2).twice()", "Vec3(4, 4, 4)"},
      {"P(2) instanceof Vec3", "true"},
      {"typeof P(2)", "Vec3"},
      {"Vec3.dot(P(1), P(2))", "6.0"},
      {"Mat4(1) * P(1)", "Vec3(4, 4, 4)"},
      {"local p = P(3); p[0] = 1; p.y = 2; return p", "Vec3(1, 2, 3)"},
      {"Vec3(1, 1, 1) + Q()", kUnconstructed},
      {"Q().len()", kUnconstructed},
      {"Q().x", kUnconstructed},
      {"Vec3(1, 2, 3) * Q()", "error: arith op * on between 'Vec3' and 'Vec3'"},
      {"Mat4(1) * Q()", "error: arith op * on between 'Mat4' and 'Vec3'"},
      {"clone Q()", kUnconstructed},
  };
  expectRows(vm, rows);
}

// Worked: len2 of (3, 4, 12) is 9 + 16 + 144 = 169. From (1, 5, 0) to (4, -7, 4) the differences
// are 3, -12 and 4, so distance is √169 = 13, while distance2d leaves out y and gives √(9 + 16) =
// 5. lenApprox gives 4.875 where len gives 5. Normalizing zero yields nan, but the Safe and Approx
// forms keep it at zero and return the same instance. swap returns null and exchanges contents in
// place, so c, an alias of a, sees b's old values. A Mat4 whose row 3 is (10, 20, 30, 1) maps (1,
// 2, 3) to (11, 22, 33).
TEST(Vec3ClassTest, Rows) {
  ValueScript vm;
  const Row rows[] = {
      {"Vec3()", "Vec3(0, 0, 0)"},
      {"Vec3(2)", "Vec3(2, 2, 2)"},
      {"Vec3(3, 4, 0).len()", "5.0"},
      {"Vec3(3, 4, 0).lenApprox()", "4.875"},
      {"Vec3(3, 4, 12).len2()", "169.0"},
      {"Vec3(0, 0, 0).normalize()", "Vec3(nan, nan, nan)"},
      {"Vec3(0, 0, 0).normalizeSafe()", "Vec3(0, 0, 0)"},
      {"Vec3(0, 0, 0).normalizeApprox()", "Vec3(0, 0, 0)"},
      {"local v = Vec3(); return v.normalizeSafe() == v && v.normalizeApprox() == v", "true"},
      {"Vec3(0, 3, 4).normalize()", "Vec3(0, 0.6, 0.8)"},
      {"Vec3(1, 5, 0).distance2d(Vec3(4, -7, 4))", "5.0"},
      {"Vec3(1, 5, 0).distance(Vec3(4, -7, 4))", "13.0"},
      {"Vec3.cross(Vec3(1, 0, 0), Vec3(0, 1, 0))", "Vec3(0, 0, 1)"},
      {"Vec3.lerp(0.25, Vec3(0, 0, 0), Vec3(4, 8, 12))", "Vec3(1, 2, 3)"},
      {"Vec3(1, 1, 0).reflect(Vec3(0, 1, 0))", "Vec3(-1, 1, 0)"},
      {"local a = Vec3(1, 2, 3), b = Vec3(4, 5, 6); local c = a; local r = Vec3.swap(a, b);"
       "return (r == null) + \" \" + __show(c) + \" \" + __show(b)",
       "true Vec3(4, 5, 6) Vec3(1, 2, 3)"},
      {"Vec3.min(Vec3(1, 5, 3), Vec3(2, 4, 3))", "Vec3(1, 4, 3)"},
      {"Vec3.max(Vec3(1, 5, 3), Vec3(2, 4, 3))", "Vec3(2, 5, 3)"},
      {"Vec3.prod(Vec3(1, 2, 3), Vec3(4, 5, 6))", "Vec3(4, 10, 18)"},
      {"Vec3(1, 2, 3) * 2", "Vec3(2, 4, 6)"},
      {"Vec3(1, 2, 3) * 0.5", "Vec3(0.5, 1, 1.5)"},
      {"Vec3(1, 2, 3) / 0", "Vec3(inf, inf, inf)"},
      {"-Vec3(1, 2, 3)", "Vec3(-1, -2, -3)"},
      {"Vec3(1, 2, 3) - Vec3(1, 1, 1)", "Vec3(0, 1, 2)"},
      {"Vec3(1, 2, 3) * Vec3(1, 1, 1)", "error: arith op * on between 'Vec3' and 'Vec3'"},
      {"local m = Mat4(); m.makeIdentity(); m[3].set(10, 20, 30, 1); return Vec3(1, 2, 3) * m",
       "Vec3(11, 22, 33)"},
      {"Vec3(1, 2, 3).isEqualEps(Vec3(1.0005, 2, 3))", "true"},
      {"Vec3(1, 2, 3).isEqualEps(Vec3(1.002, 2, 3))", "false"},
      {"local v = Vec3(1, 2, 3); try { v.set(1, 2) } catch (e) { return e + \" \" + __show(v) }",
       "wrong number of parameters Vec3(1, 2, 3)"},
      {"local v = Vec3(1, 2, 3); v.set(4, 5, true); return v", "Vec3(4, 5, 1)"},
      {"Vec3(-1, 2, -3).abs()", "Vec3(1, 2, 3)"},
  };
  expectRows(vm, rows);
}

// Vec4 takes either one value for all components or all four; two or three arguments fail the
// count. Worked: lenApprox of (0, 3, 0, 4) is 5.25 where the exact length is 5. With row 3 set to
// (10, 20, 30, 1), that row is scaled by w = 4. So 1 + 40 = 41, 2 + 80 = 82, 3 + 120 = 123, and w
// stays 4. A Vec3 on the right of + is rejected by type rather than widened.
TEST(Vec4ClassTest, Rows) {
  ValueScript vm;
  const Row rows[] = {
      {"Vec4()", "Vec4(0, 0, 0, 0)"},
      {"Vec4(3)", "Vec4(3, 3, 3, 3)"},
      {"Vec4(1, 2, 3)", "error: wrong number of parameters"},
      {"Vec4(1, 2)", "error: wrong number of parameters"},
      {"typeof Vec4(1)", "Vec4"},
      {"Vec4(1, 2, 3, 4)[3]", "4.0"},
      {"Vec4(1, 2, 3, 4)[4]", "error: the index '4' does not exist"},
      {"Vec4().cross", "error: the index 'cross' does not exist"},
      {"local v = Vec4(); v[3] = 7; v.w += 1; return v", "Vec4(0, 0, 0, 8)"},
      {"Vec4(1, 1, 1, 1).len()", "2.0"},
      {"Vec4(1, 1, 1, 1).len2()", "4.0"},
      {"Vec4(1, 1, 1, 1).lenApprox()", "2.0"},
      {"Vec4(0, 3, 0, 4).lenApprox()", "5.25"},
      {"Vec4(1, 2, 3, 4).lenApprox()", "6.15"},
      {"local v = Vec4(0, 0, 0, 0); return __show(v.normalizeSafe()) + \" \" + (v.normalizeSafe() == v)",
       "Vec4(0, 0, 0, 0) true"},
      {"Vec4.dot(Vec4(1, 2, 3, 4), Vec4(5, 6, 7, 8))", "70.0"},
      {"Vec4.lerp(0.5, Vec4(0, 0, 0, 0), Vec4(2, 4, 6, 8))", "Vec4(1, 2, 3, 4)"},
      {"local m = Mat4(); m.makeIdentity(); m[3].set(10, 20, 30, 1); return Vec4(1, 2, 3, 4) * m",
       "Vec4(41, 82, 123, 4)"},
      {"Vec4(1, 2, 3, 4) * 2", "Vec4(2, 4, 6, 8)"},
      {"Vec4(1, 2, 3, 4) * true", "error: arith op * on between 'Vec4' and 'bool'"},
      {"Vec4(1, 2, 3, 4) * Vec4(1, 1, 1, 1)", "error: arith op * on between 'Vec4' and 'Vec4'"},
      {"local v = Vec4(1, 2, 3, 4); try { v.set(0, 0, 0) } catch (e) { return e + \" \" + __show(v) }",
       "wrong number of parameters Vec4(1, 2, 3, 4)"},
      {"-Vec4(1, 2, 3, 4) + Vec4(1) - Vec4(1)", "Vec4(-1, -2, -3, -4)"},
      {"Vec4(2, 4, 6, 8) / 2", "Vec4(1, 2, 3, 4)"},
      {"Vec4(1, 2, 3, 4) + Vec3(1, 2, 3)", "error: wrong type (Vec4 expected, got Vec3)"},
      {"Vec4.min(Vec4(1, 5, 0, 9), Vec4(2, 4, 0, 8))", "Vec4(1, 4, 0, 8)"},
      {"local a = Vec4(1), b = Vec4(2); Vec4.swap(a, b); return __show(a) + __show(b)", "Vec4(2, 2, 2, 2)Vec4(1, 1, 1, 1)"},
  };
  expectRows(vm, rows);
}

// Vec2 repeats Vec3's argument and index checks and pairs with Mat3. The identity leaves (3, 4)
// unchanged, and row 2 set to (10, 20, 1) moves it to (13, 24). Dividing (1, 0) by 0 gives inf for
// 1/0 and nan for 0/0. min and max take the second vector's component whenever the comparison
// fails, so 0 against -0.0 gives -0 both ways, and a nan on either side yields the second vector's
// value. lerp with t = 2 extrapolates: from (0, 0) to (4, 2) it gives (8, 4).
TEST(Vec2ClassTest, Rows) {
  ValueScript vm;
  const Row rows[] = {
      {"Vec2()", "Vec2(0, 0)"},
      {"Vec2(3)", "Vec2(3, 3)"},
      {"Vec2(true)", "Vec2(1, 1)"},
      {"Vec2(1, 2, 3)", "error: wrong number of parameters"},
      {"Vec2(3, 4)[0] + Vec2(3, 4)[1]", "7.0"},
      {"Vec2(3, 4)[2]", "error: the index '2' does not exist"},
      {"Vec2(3, 4)[-1]", "error: the index '-1' does not exist"},
      {"Vec2(3, 4)[0.0]", "error: wrong type (integer|string expected, got float)"},
      {"local v = Vec2(); v[0] = true; return v", "error: wrong type (float expected, got bool)"},
      {"local v = Vec2(); v.x = true; return v", "Vec2(1, 0)"},
      {"Vec2(3, 4) * 2", "Vec2(6, 8)"},
      {"Vec2(3, 4) * 2.5", "Vec2(7.5, 10)"},
      {"Vec2(3, 4) * true", "error: arith op * on between 'Vec2' and 'bool'"},
      {"Vec2(3, 4) * null", "error: arith op * on between 'Vec2' and 'null'"},
      {"Vec2(3, 4) * Vec2(1, 1)", "error: arith op * on between 'Vec2' and 'Vec2'"},
      {"Vec2(3, 4) * \"s\"", "error: arith op * on between 'Vec2' and 'string'"},
      {"2 * Vec2(3, 4)", "error: arith op * on between 'integer' and 'instance'"},
      {"local m = Mat3(); m.makeIdentity(); return Vec2(3, 4) * m", "Vec2(3, 4)"},
      {"local m = Mat3(); m.makeIdentity(); m[2].set(10, 20, 1); return Vec2(3, 4) * m", "Vec2(13, 24)"},
      {"local m = Mat3(); m.makeIdentity(); m[2].z = 0; return Vec2(1, 2) * m", "Vec2(inf, inf)"},
      {"Vec2(1, 2) * Mat3()", "Vec2(nan, nan)"},
      {"Vec2(1, 2) + 1", "error: wrong type (Vec2 expected, got integer)"},
      {"Vec2(1, 0) / 0", "Vec2(inf, nan)"},
      {"Vec2(1, 2) / true", "Vec2(1, 2)"},
      {"Vec2(3, 4).len()", "5.0"},
      {"Vec2(3, 4).len2()", "25.0"},
      {"Vec2(3, 4).lenApprox()", "5.0390625"},
      {"Vec2(1, 0).lenApprox()", "0.9609375"},
      {"Vec2(0, 0).normalize()", "Vec2(nan, nan)"},
      {"Vec2(0, 0).normalizeSafe()", "Vec2(0, 0)"},
      {"Vec2(0, 0).normalizeApprox()", "Vec2(0, 0)"},
      {"Vec2(0, 0).isEqualEps(Vec2(0.001, 0))", "false"},
      {"Vec2(0, 0).isEqualEps(Vec2(0.0009, 0))", "true"},
      {"Vec2(1, 1).isEqualEps(Vec2(0, 0).normalize())", "false"},
      {"Vec2.min(Vec2(1, 5), Vec2(3, 2))", "Vec2(1, 2)"},
      {"Vec2.max(Vec2(1, 5), Vec2(3, 2))", "Vec2(3, 5)"},
      // Failed comparisons take the second vector's component.
      {"Vec2.min(Vec2(0, 0), Vec2(-0.0, 0))", "Vec2(-0, 0)"},
      {"Vec2.max(Vec2(0, 0), Vec2(-0.0, 0))", "Vec2(-0, 0)"},
      {"Vec2.min(Vec2(0, 0).normalize(), Vec2(1, 1))", "Vec2(1, 1)"},
      {"Vec2.max(Vec2(1, 1), Vec2(0, 0).normalize())", "Vec2(nan, nan)"},
      {"Vec2(1, 2) == Vec2(1, 2)", "false"},
      {"local v = Vec2(1, 2); return v == v", "true"},
      {"(\"\" + Vec2(1, 2)).slice(0, 9)", "(instance"},
      {"local a = Vec2(1, 2); Vec2.swap(a, a); return a", "Vec2(1, 2)"},
      {"local a = Vec2(1, 2), b = Vec2(3, 4); Vec2.swap(a, b); return __show(a) + __show(b)", "Vec2(3, 4)Vec2(1, 2)"},
      {"local a = Vec2(0, 0), b = Vec2(4, 2); return a.lerp(0.5, a, b)", "Vec2(2, 1)"},
      {"Vec2.lerp(2, Vec2(0, 0), Vec2(4, 2))", "Vec2(8, 4)"},
      {"Vec2(0, 0).distance(Vec2(3, 4))", "5.0"},
      {"Vec2.dot(Vec2(1, 2), Vec2(3, 4))", "11.0"},
      {"Vec2.prod(Vec2(1, 2), Vec2(3, 4))", "Vec2(3, 8)"},
      {"Vec2(-1, 2).abs()", "Vec2(1, 2)"},
      {"local v = Vec2(); v.set(5, 6); return v", "Vec2(5, 6)"},
  };
  expectRows(vm, rows);
}

// Components are 32-bit integers. A float argument is cut toward zero (2.9 → 2, -2.9 → -2), and an
// integer keeps its low 32 bits (4294967297 → 1). An out-of-range or nan float gives -2147483648
// through the constructor or a named write, but -1294967296 (3000000000 − 2^32) through an indexed
// write. Scalars are cut before use, so * 2.9 multiplies by 2 and / 0.5 divides by 0. Sums,
// negation, abs and products wrap: 46341² = 2147488281 wraps to -2147479015, whose len is nan, and
// 65536 × 65536 wraps to 0.
TEST(Vec2iClassTest, Rows) {
  ValueScript vm;
  const Row rows[] = {
      {"Vec2i()", "Vec2i(0, 0)"},
      {"Vec2i(7)", "Vec2i(7, 7)"},
      {"Vec2i(2.9, -2.9)", "Vec2i(2, -2)"},
      {"Vec2i(true, false)", "Vec2i(1, 0)"},
      {"Vec2i(1, 2, 3)", "error: wrong number of parameters"},
      {"Vec2i(\"1\")", "error: wrong type (integer expected, got string)"},
      {"Vec2i(4294967297, 0)", "Vec2i(1, 0)"},
      {"Vec2i(3000000000.0, 0)", "Vec2i(-2147483648, 0)"},
      {"Vec2i(7, 8).x", "7"},
      {"local v = Vec2i(); v.width = 5; return v.x + \" \" + v[0]", "5 5"},
      {"local v = Vec2i(1, 2); v.y = 9; return v.height", "9"},
      {"local v = Vec2i(); v[0] = true; return v", "Vec2i(1, 0)"},
      {"local v = Vec2i(); v[0] = 2.9; return v", "Vec2i(2, 0)"},
      {"local v = Vec2i(); v[0] = 3000000000.0; return v", "Vec2i(-1294967296, 0)"},
      {"local v = Vec2i(); v.x = 3000000000.0; return v", "Vec2i(-2147483648, 0)"},
      {"local v = Vec2i(); v.x = 0.0 / 0.0; return v", "Vec2i(-2147483648, 0)"},
      {"local v = Vec2i(4, 4); try { v[0] = \"1\" } catch (e) { return e + \" \" + __show(v) }",
       "wrong type (integer expected, got string) Vec2i(4, 4)"},
      {"Vec2i()[2]", "error: the index '2' does not exist"},
      {"Vec2i()[-1]", "error: the index '-1' does not exist"},
      {"Vec2i()[0.0]", "error: wrong type (integer|string expected, got float)"},
      {"Vec2i(1, 2) * 3", "Vec2i(3, 6)"},
      {"Vec2i(1, 2) * 2.9", "Vec2i(2, 4)"},
      {"Vec2i(1, 2) * 0.5", "Vec2i(0, 0)"},
      {"Vec2i(1, 2) * true", "Vec2i(1, 2)"},
      {"Vec2i(1, 2) * Vec2i(1, 1)", "error: wrong type (integer expected, got Vec2i)"},
      {"Vec2i(7, -7) / 2", "Vec2i(3, -3)"},
      {"Vec2i(7, -7) / 2.5", "Vec2i(3, -3)"},
      // Divisors outside the engine's domain are script errors.
      {"Vec2i(7, -7) / 0", "error: division by zero"},
      {"Vec2i(7, -7) / false", "error: division by zero"},
      {"Vec2i(7, -7) / 0.5", "error: division by zero"},
      {"Vec2i(7, -7) / -0.9", "error: division by zero"},
      {"Vec2i(-2147483648, 5) / -1", "error: integer overflow in division"},
      {"Vec2i(-2147483647, 5) / -1", "Vec2i(2147483647, -5)"},
      {"Vec2i(2147483647, 0) + Vec2i(1, 0)", "Vec2i(-2147483648, 0)"},
      {"-Vec2i(-2147483648, 0)", "Vec2i(-2147483648, 0)"},
      {"Vec2i(-2147483648, -3).abs()", "Vec2i(-2147483648, 3)"},
      {"Vec2i(5, 5) - Vec2i(1, 2)", "Vec2i(4, 3)"},
      {"Vec2i(3, 4).len()", "5.0"},
      {"Vec2i(3, 4).len2()", "25"},
      {"Vec2i(3, 4).lenApprox()", "5"},
      {"Vec2i(300, 400).lenApprox()", "504"},
      {"Vec2i(100, 0).lenApprox()", "97"},
      {"Vec2i(46341, 0).len2()", "-2147479015"},
      {"Vec2i(46341, 0).len()", "nan"},
      {"Vec2i(0, 0).distance(Vec2i(3, 4))", "5.0"},
      {"local a = Vec2i(1, 5), b = Vec2i(3, 2); return a.min(b)", "error: wrong number of parameters"},
      {"Vec2i.min(Vec2i(1, 5), Vec2i(3, 2))", "Vec2i(1, 2)"},
      {"Vec2i.max(Vec2i(1, 5), Vec2i(3, 2))", "Vec2i(3, 5)"},
      {"Vec2i.prod(Vec2i(65536, 3), Vec2i(65536, 4))", "Vec2i(0, 12)"},
      {"Vec2i(1, 2) == Vec2i(1, 2)", "false"},
      {"local a = Vec2i(1, 2), b = Vec2i(3, 4); Vec2i.swap(a, b); return __show(a) + __show(b)", "Vec2i(3, 4)Vec2i(1, 2)"},
      {"local v = Vec2i(); v.set(2.9, true); return v", "Vec2i(2, 1)"},
      {"Vec2i().dot", "error: the index 'dot' does not exist"},
  };
  expectRows(vm, rows);
}
