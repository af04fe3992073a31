// Mat3 and Mat4: construction, row views, the element-wise operators, the
// products and the members, and the lifetime of row views.
#include "values_harness.h"

using values_test::expectRows;
using values_test::Row;
using values_test::ValueScript;

namespace {
// Prefix for snippets that string-literal adjacency joins to the row's own text, so its trailing
// "; " keeps the two statements apart. Each Vec3 becomes a row, so m[1] is (4, 5, 6), while
// getRightVector reads the first column, (1, 4, 7).
#define M3 "local m = Mat3(Vec3(1, 2, 3), Vec3(4, 5, 6), Vec3(7, 8, 9)); "
// Rows run 1–4 through 13–16, so m[1][2] reads row 1, column 2, which is 7. getTranslation reads
// the last column of the first three rows, (4, 8, 12).
#define M4 "local m = Mat4(Vec4(1, 2, 3, 4), Vec4(5, 6, 7, 8), Vec4(9, 10, 11, 12), Vec4(13, 14, 15, 16)); "
// An identity with (10, 20, 30) in the last column of rows 0–2. A Vec3 on the right picks up that
// column, so (1, 2, 3) becomes (11, 22, 33). A Vec4 with w = 0 and rotate() both leave the vector
// unmoved.
#define MOVED4 "local m = Mat4(); m.makeIdentity(); m.setTranslation(Vec3(10, 20, 30)); "
// Expected text of the 3×3 identity, for rows whose result should keep no scaling and no
// off-diagonal values, such as extractRotation of a diagonal matrix or resetRotation.
constexpr const char* kIdentity3 = "Mat3((1, 0, 0), (0, 1, 0), (0, 0, 1))";
// Expected text of the 4×4 identity, shared by m * m.inverse(), the zero-pivot inverse and a
// lookAt from the origin towards +z with +y up.
constexpr const char* kIdentity4 = "Mat4((1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (0, 0, 0, 1))";
}  // namespace

// One argument fills all nine cells, with true counting as 1, and three Vec3 arguments become the
// rows. Two or four arguments are refused. Index keys are cut towards zero, so 1.9 reads row 1 and
// 3.7 fails as index 3. Any string key, including a field name such as x, is refused as a type
// error. A row read is a view into the matrix, so writes through it land in the matrix. Writing a
// row takes only a number, which fills the row. The constructor copies its Vec3 arguments, and
// clone copies the whole matrix.
TEST(Mat3ClassTest, ConstructionAndRows) {
  ValueScript vm;
  // Each row pairs a snippet with the text expected back. Failures are expected as "error: " and
  // the message, and a third number, where given, is the numeric tolerance for trigonometric
  // results.
  const Row rows[] = {
      {"Mat3()", "Mat3((0, 0, 0), (0, 0, 0), (0, 0, 0))"},
      {"Mat3(1)", "Mat3((1, 1, 1), (1, 1, 1), (1, 1, 1))"},
      {"Mat3(true)", "Mat3((1, 1, 1), (1, 1, 1), (1, 1, 1))"},
      {"Mat3(Vec3(1), Vec3(2))", "error: wrong number of parameters"},
      {"Mat3(1, 2, 3, 4)", "error: wrong number of parameters"},
      {"Mat3(Vec3(1), 1, Vec3(2))", "error: wrong type (Vec3 expected, got integer)"},
      {"Mat3(\"a\")", "error: wrong type (float expected, got string)"},
      {M3 "return m", "Mat3((1, 2, 3), (4, 5, 6), (7, 8, 9))"},
      {"local a = Vec3(1); local m = Mat3(a, a, a); a.x = 5; return m[0]", "Vec3(1, 1, 1)"},
      {"typeof Mat3()", "Mat3"},
      {M3 "return m[1.9]", "Vec3(4, 5, 6)"},
      {M3 "return m[true]", "Vec3(4, 5, 6)"},
      {M3 "return typeof m[0]", "Vec3"},
      {M3 "return m[-1]", "error: the index '-1' does not exist"},
      {M3 "return m[3]", "error: the index '3' does not exist"},
      {M3 "return m[3.7]", "error: the index '3' does not exist"},
      {M3 "return m[\"x\"]", "error: wrong type (integer expected, got string)"},
      {M3 "return m.x", "error: wrong type (integer expected, got string)"},
      {"local m = Mat3(); m[0].y = 5; return m", "Mat3((0, 5, 0), (0, 0, 0), (0, 0, 0))"},
      {"local m = Mat3(); m[2][0] = 1; return m", "Mat3((0, 0, 0), (0, 0, 0), (1, 0, 0))"},
      {"local m = Mat3(); m[1] = 2; return m", "Mat3((0, 0, 0), (2, 2, 2), (0, 0, 0))"},
      {"local m = Mat3(); m[1] = Vec3(1, 2, 3); return m", "error: wrong type (float expected, got Vec3)"},
      {"local m = Mat3(); m[1] = true; return m", "error: wrong type (float expected, got bool)"},
      {"local m = Mat3(); m[5] = \"x\"; return m", "error: the index '5' does not exist"},
      {"local m = Mat3(); local a = m[0]; return a == m[0]", "true"},
      {"local m = Mat3(); return m[0] == m[1]", "false"},
      {"local m = Mat3(); local r = m[2]; m[2] = 4; return r", "Vec3(4, 4, 4)"},
      {"local m = Mat3(Vec3(3, 4, 0), Vec3(), Vec3()); local r = m[0].normalize(); return __show(m) + \" \" + (r == m[0])",
       "Mat3((0.6, 0.8, 0), (0, 0, 0), (0, 0, 0)) true"},
      {"local m = Mat3(1), n = Mat3(2); local r = m[0]; Mat3.swap(m, n); return __show(r) + \" \" + __show(n[0])",
       "Vec3(2, 2, 2) Vec3(1, 1, 1)"},
      {"Mat3(1).swap(Mat3(2))", "error: wrong number of parameters"},
      {"Mat3.swap(Mat3(1), Vec3())", "error: wrong type (Mat3 expected, got Vec3)"},
      {"local m = Mat3(1); local c = clone m; c[0].x = 5; return __show(m[0]) + __show(c[0])",
       "Vec3(1, 1, 1)Vec3(5, 1, 1)"},
      {"local m = Mat3(1); local r = clone m[0]; r.x = 9; return m[0]", "Vec3(1, 1, 1)"},
  };
  expectRows(vm, rows);
}

// A scalar is accepted only on the right: 2 * Mat3(1) fails because the VM sees a plain instance
// on the left. A Vec2 on the right is treated as (x, y, 1) and divided by the third result
// component. With m[2].z = 2, (3, 4) comes out as (1.5, 2), and the zero matrix gives 0 / 0 = nan.
// The product runs row by column: for a * b, row 0 is (1·1 + 2·3, 1·0 + 2·1, 0) = (7, 2, 0).
// Rotation angles are in degrees, so postRotateZ(true) turns by 1°, and the right vector's y is
// sin 1°.
TEST(Mat3ClassTest, OperatorsAndMembers) {
  ValueScript vm;
  const Row rows[] = {
      {"Mat3(1) * 2", "Mat3((2, 2, 2), (2, 2, 2), (2, 2, 2))"},
      {"Mat3(1) * true", "error: arith op * on between 'Mat3' and 'bool'"},
      {"Mat3(1) * Vec3(1, 2, 3)", "error: arith op * on between 'Mat3' and 'Vec3'"},
      {"2 * Mat3(1)", "error: arith op * on between 'integer' and 'instance'"},
      {"local m = Mat3(); m.makeIdentity(); return m * Vec2(3, 4)", "Vec2(3, 4)"},
      {"local m = Mat3(); m.makeIdentity(); m[2].z = 2; return m * Vec2(3, 4)", "Vec2(1.5, 2)"},
      {"Mat3() * Vec2(3, 4)", "Vec2(nan, nan)"},
      {"local a = Mat3(Vec3(1, 2, 0), Vec3(0, 1, 0), Vec3(0, 0, 1)), b = Mat3(Vec3(1, 0, 0), Vec3(3, 1, 0), Vec3(0, 0, 1));"
       "return __show(a * b) + \" \" + __show(b * a)",
       "Mat3((7, 2, 0), (3, 1, 0), (0, 0, 1)) Mat3((1, 2, 0), (3, 7, 0), (0, 0, 1))"},
      {"Mat3(1) + 5", "error: wrong type (Mat3 expected, got integer)"},
      {"Mat3(1) + Mat3(2) - Mat3(4)", "Mat3((-1, -1, -1), (-1, -1, -1), (-1, -1, -1))"},
      {"-Mat3(2)", "Mat3((-2, -2, -2), (-2, -2, -2), (-2, -2, -2))"},
      {"Mat3(Vec3(1, 0, 0), Vec3(0, 0, 0), Vec3(0, 0, 0)) / 0", "Mat3((inf, nan, nan), (nan, nan, nan), (nan, nan, nan))"},
      {"Mat3(4) / 2", "Mat3((2, 2, 2), (2, 2, 2), (2, 2, 2))"},
      // The adjugate of a singular matrix, without an error.
      {"Mat3(Vec3(1, 2, 3), Vec3(2, 4, 6), Vec3(0, 0, 1)).inverse()", "Mat3((4, -2, 0), (-2, 1, 0), (0, 0, 0))"},
      {"Mat3(Vec3(2, 0, 0), Vec3(0, 4, 0), Vec3(0, 0, 8)).inverse()", "Mat3((0.5, 0, 0), (0, 0.25, 0), (0, 0, 0.125))"},
      {"Mat3().isUpper3x3Orthonormal()", "false"},
      {"local m = Mat3(); m.makeIdentity(); return m.isUpper3x3Orthonormal() + \" \" + __show(m.inverse())",
       "true Mat3((1, 0, 0), (0, 1, 0), (0, 0, 1))"},
      {"local m = Mat3(); m.makeIdentity(); m.postRotateX(90); return m", "Mat3((1, 0, 0), (0, 0, -1), (0, 1, 0))", 1e-6},
      {"local m = Mat3(); m.makeIdentity(); m.postRotateY(90); return m", "Mat3((0, 0, 1), (0, 1, 0), (-1, 0, 0))", 1e-6},
      {"local m = Mat3(); m.makeIdentity(); m.postRotateZ(true); return m.getRightVector().y", "0.0174524058", 1e-6},
      {"local m = Mat3(1); m.postScale(Vec3(2, 3, 4)); return m", "Mat3((2, 1, 1), (1, 3, 1), (1, 1, 4))"},
      {"local m = Mat3(1); m.preScale(Vec3(2, 3, 4)); return m", "Mat3((2, 3, 4), (2, 3, 4), (2, 3, 4))"},
      {M3 "return __show(m.getRightVector()) + __show(m.getUpVector()) + __show(m.getAtVector())",
       "Vec3(1, 4, 7)Vec3(2, 5, 8)Vec3(3, 6, 9)"},
      {"local m = Mat3(); m.setRightVector(Vec3(1, 2, 3)); m.setUpVector(Vec3(4, 5, 6)); m.setAtVector(Vec3(7, 8, 9));"
       "return m",
       "Mat3((1, 4, 7), (2, 5, 8), (3, 6, 9))"},
      {"Mat3().setUpVector(1)", "error: wrong type (Vec3 expected, got integer)"},
      {M3 "return __show(m.transpose()) + \" \" + __show(m[0])", "Mat3((1, 4, 7), (2, 5, 8), (3, 6, 9)) Vec3(1, 2, 3)"},
      {M3 "return m.rotate(Vec3(1, 0, 0))", "Vec3(1, 4, 7)"},
      {"Mat3(Vec3(2, 0, 0), Vec3(0, 3, 0), Vec3(0, 0, 4)).extractScaling()", "Vec3(2, 3, 4)"},
      {"Mat3(Vec3(2, 0, 0), Vec3(0, 3, 0), Vec3(0, 0, 4)).extractRotation()", kIdentity3},
      {M3 "m.resetRotation(); return m", kIdentity3},
      {M3 "m.makeZero(); return m", "Mat3((0, 0, 0), (0, 0, 0), (0, 0, 0))"},
      {"local m = Mat3(Vec3(1, 0.5, 0), Vec3(0, 1, 0), Vec3(0, 0, 2)); m.makeOrthonormal(); return m.isUpper3x3Orthonormal()",
       "true"},
      {"Mat3().makeIdentity(1)", "error: wrong number of parameters"},
  };
  expectRows(vm, rows);
}

// Two or three arguments are refused, and a Vec3 among four rows is reported at the position where
// a Vec4 was expected. Element reads return floats, so m[1][2] shows as 7.0. Index keys are cut
// towards zero, so -0.5 reads row 0 and 3.9 reads row 3. Row writes accept an integer or a float,
// which fills all four cells, but never a Vec4. A view taken before Mat4.swap reads the swapped-in
// values, because it follows m's storage and not the old numbers.
TEST(Mat4ClassTest, ConstructionAndRows) {
  ValueScript vm;
  const Row rows[] = {
      {"Mat4()", "Mat4((0, 0, 0, 0), (0, 0, 0, 0), (0, 0, 0, 0), (0, 0, 0, 0))"},
      {"Mat4(2)", "Mat4((2, 2, 2, 2), (2, 2, 2, 2), (2, 2, 2, 2), (2, 2, 2, 2))"},
      {"Mat4(true)", "Mat4((1, 1, 1, 1), (1, 1, 1, 1), (1, 1, 1, 1), (1, 1, 1, 1))"},
      {"Mat4(1, 2)", "error: wrong number of parameters"},
      {"Mat4(1, 2, 3)", "error: wrong number of parameters"},
      {"Mat4(Vec4(), Vec4(), Vec3(), Vec4())", "error: wrong type (Vec4 expected, got Vec3)"},
      {"Mat4(null)", "error: wrong type (float expected, got null)"},
      {M4 "return m", "Mat4((1, 2, 3, 4), (5, 6, 7, 8), (9, 10, 11, 12), (13, 14, 15, 16))"},
      {M4 "return m[1][2]", "7.0"},
      {M4 "m[1][2] = 70; return m[1]", "Vec4(5, 6, 70, 8)"},
      {M4 "m[1].z = 71; return m[1][2]", "71.0"},
      {"local m = Mat4(); m[2].set(0, 3, 0, 4); local r = m[2].normalize(); return __show(m[2]) + \" \" + (r == m[2])",
       "Vec4(0, 0.6, 0, 0.8) true"},
      {"local m = Mat4(); m[0].set(1, 2, 3, 4); return m", "Mat4((1, 2, 3, 4), (0, 0, 0, 0), (0, 0, 0, 0), (0, 0, 0, 0))"},
      {M4 "return m[true]", "Vec4(5, 6, 7, 8)"},
      {M4 "return m[3.9]", "Vec4(13, 14, 15, 16)"},
      {M4 "return m[-0.5]", "Vec4(1, 2, 3, 4)"},
      {M4 "return m[4]", "error: the index '4' does not exist"},
      {M4 "return m[-1]", "error: the index '-1' does not exist"},
      {M4 "return m[\"x\"]", "error: wrong type (integer expected, got string)"},
      {M4 "return m.foo", "error: wrong type (integer expected, got string)"},
      {"local m = Mat4(); m[0] = 5; return m[0]", "Vec4(5, 5, 5, 5)"},
      {"local m = Mat4(); m[0] = 2.5; return m[0]", "Vec4(2.5, 2.5, 2.5, 2.5)"},
      {"local m = Mat4(); m[0] = true; return m", "error: wrong type (float expected, got bool)"},
      {"local m = Mat4(); m[0] = Vec4(1, 2, 3, 4); return m", "error: wrong type (float expected, got Vec4)"},
      {"local m = Mat4(); m[9] = \"x\"; return m", "error: the index '9' does not exist"},
      {"local m = Mat4(1), n = Mat4(2); local r = m[3]; Mat4.swap(m, n); return __show(r) + \" \" + __show(n[3])",
       "Vec4(2, 2, 2, 2) Vec4(1, 1, 1, 1)"},
      {"Mat4(1).swap(Mat4(2))", "error: wrong number of parameters"},
      {"Mat4.swap(Mat4(1), 1)", "error: wrong type (Mat4 expected, got integer)"},
      {"local m = Mat4(1); local c = clone m; c[3].w = 5; return __show(m[3]) + __show(c[3])",
       "Vec4(1, 1, 1, 1)Vec4(1, 1, 1, 5)"},
      {"typeof Mat4()", "Mat4"},
  };
  expectRows(vm, rows);
}

// Only a number, a Vec3, a Vec4 or a Mat4 may stand to the right of *. Every other type, including
// Quat and Mat3, fails with the VM's arithmetic error. In a * b the translation of b is turned by
// a first, then a's is added. Translating by (1, 0, 0) and turning 90° about z gives (1, 0, 0) one
// way round. The other way round it gives (0, 1, 0). preScale and postScale touch only the upper
// 3×3, so the fourth row and column of ones stay as they were.
TEST(Mat4ClassTest, ProductsInversesAndLookAt) {
  ValueScript vm;
  const Row rows[] = {
      {"Mat4(1) * 2", "Mat4((2, 2, 2, 2), (2, 2, 2, 2), (2, 2, 2, 2), (2, 2, 2, 2))"},
      {"Mat4(1) * 2.0", "Mat4((2, 2, 2, 2), (2, 2, 2, 2), (2, 2, 2, 2), (2, 2, 2, 2))"},
      {"Mat4(1) * true", "error: arith op * on between 'Mat4' and 'bool'"},
      {"Mat4(1) * \"abc\"", "error: arith op * on between 'Mat4' and 'string'"},
      {"Mat4(1) * null", "error: arith op * on between 'Mat4' and 'null'"},
      {"Mat4(1) * Quat()", "error: arith op * on between 'Mat4' and 'Quat'"},
      {"Mat4(1) * Mat3()", "error: arith op * on between 'Mat4' and 'Mat3'"},
      {"Mat4(1) * {}", "error: arith op * on between 'Mat4' and 'table'"},
      {MOVED4 "return m * Vec3(1, 2, 3)", "Vec3(11, 22, 33)"},
      {MOVED4 "return m.rotate(Vec3(1, 2, 3))", "Vec3(1, 2, 3)"},
      {MOVED4 "return m * Vec4(1, 2, 3, 0)", "Vec4(1, 2, 3, 0)"},
      {MOVED4 "return m * Vec4(1, 2, 3, 1)", "Vec4(11, 22, 33, 1)"},
      // A vector on the left is a row vector: the translation comes from row 3.
      {MOVED4 "return Vec3(1, 2, 3) * m", "Vec3(1, 2, 3)"},
      {"local a = Mat4(); a.makeIdentity(); a.setTranslation(Vec3(1, 0, 0)); local b = Mat4(); b.makeIdentity();"
       "b.postRotateZ(90); return __show((a * b).getTranslation()) + \" \" + __show((b * a).getTranslation())",
       "Vec3(1, 0, 0) Vec3(0, 1, 0)", 1e-6},
      {"local m = Mat4(); m.makeIdentity(); m.postRotateZ(90); return __show(m.getRightVector()) + \" \" + "
       "__show(m.getUpVector())",
       "Vec3(0, 1, 0) Vec3(-1, 0, 0)", 1e-6},
      {"local m = Mat4(); m.makeIdentity(); m.postRotateX(90); return m.getAtVector()", "Vec3(0, -1, 0)", 1e-6},
      {"local m = Mat4(); m.makeIdentity(); m.postRotateY(90); return m.getAtVector()", "Vec3(1, 0, 0)", 1e-6},
      {"local m = Mat4(1); m.postScale(Vec3(2, 3, 4)); return m",
       "Mat4((2, 1, 1, 1), (1, 3, 1, 1), (1, 1, 4, 1), (1, 1, 1, 1))"},
      {"local m = Mat4(1); m.preScale(Vec3(2, 3, 4)); return m",
       "Mat4((2, 3, 4, 1), (2, 3, 4, 1), (2, 3, 4, 1), (1, 1, 1, 1))"},
      {"Mat4(1) + Mat4(2) - -Mat4(1)", "Mat4((4, 4, 4, 4), (4, 4, 4, 4), (4, 4, 4, 4), (4, 4, 4, 4))"},
      {"Mat4(1) + 1", "error: wrong type (Mat4 expected, got integer)"},
      {"Mat4(1) / 0", "Mat4((inf, inf, inf, inf), (inf, inf, inf, inf), (inf, inf, inf, inf), (inf, inf, inf, inf))"},
      {"Mat4().isUpper3x3Orthonormal()", "false"},
      {"local m = Mat4(); m.makeIdentity(); return m.isUpper3x3Orthonormal() + \" \" + __show(m.inverse())",
       "true Mat4((1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (0, 0, 0, 1))"},
      {"local m = Mat4(); m.makeIdentity(); m.setTranslation(Vec3(1, 2, 3)); return __show(m.inverse()) + \" \" + "
       "__show(m.inverseLinTrafo())",
       "Mat4((1, 0, 0, -1), (0, 1, 0, -2), (0, 0, 1, -3), (0, 0, 0, 1)) "
       "Mat4((1, 0, 0, -1), (0, 1, 0, -2), (0, 0, 1, -3), (0, 0, 0, 1))"},
      {"local m = Mat4(Vec4(1, 2, 0, 0), Vec4(-3, 1, 0, 0), Vec4(0, 0, 1, 0), Vec4(0, 0, 0, 1)); return m * m.inverse()",
       kIdentity4, 1e-6},
      // A zero pivot stops the elimination: no error, and not an inverse.
      {"Mat4(Vec4(0, 1, 0, 0), Vec4(0, 0, 1, 0), Vec4(0, 0, 0, 1), Vec4(0, 0, 0, 0)).inverse()", kIdentity4},
      {"local m = Mat4(); m.makeIdentity(); m.postScale(Vec3(2, 3, 4)); return __show(m.extractScaling()) + \" \" + "
       "__show(m.extractRotation())",
       "Vec3(2, 3, 4) Mat3((1, 0, 0), (0, 1, 0), (0, 0, 1))"},
      {"local m = Mat4(2); m.resetRotation(); return m", "Mat4((1, 0, 0, 2), (0, 1, 0, 2), (0, 0, 1, 2), (2, 2, 2, 2))"},
      {"local m = Mat4(); m.setRightVector(Vec3(1, 2, 3)); m.setUpVector(Vec3(4, 5, 6)); m.setAtVector(Vec3(7, 8, 9));"
       "m.setTranslation(Vec3(10, 11, 12)); return m",
       "Mat4((1, 4, 7, 10), (2, 5, 8, 11), (3, 6, 9, 12), (0, 0, 0, 0))"},
      {M4 "return __show(m.getRightVector()) + __show(m.getUpVector()) + __show(m.getAtVector()) + "
          "__show(m.getTranslation())",
       "Vec3(1, 5, 9)Vec3(2, 6, 10)Vec3(3, 7, 11)Vec3(4, 8, 12)"},
      {"Mat4().setTranslation(1)", "error: wrong type (Vec3 expected, got integer)"},
      {M4 "return __show(m.transpose()) + \" \" + __show(m[0])",
       "Mat4((1, 5, 9, 13), (2, 6, 10, 14), (3, 7, 11, 15), (4, 8, 12, 16)) Vec4(1, 2, 3, 4)"},
      {"local m = Mat4(); m.makeIdentity(); m.makeZero(); return m[2]", "Vec4(0, 0, 0, 0)"},
      {"local m = Mat4(); m.setRightVector(Vec3(2, 0, 0)); m.setUpVector(Vec3(1, 1, 0)); m.setAtVector(Vec3(0, 0, 3));"
       "m.makeOrthonormal(); return m.isUpper3x3Orthonormal()",
       "true"},
      {"Mat4.lookAt(Vec3(0, 0, 0), Vec3(0, 0, 10), Vec3(0, 1, 0))", kIdentity4},
      {"local x = Mat4(3); local l = x.lookAt(Vec3(1, 2, 3), Vec3(11, 2, 3), Vec3(0, 1, 0));"
       "return __show(l) + \" \" + __show(x[0])",
       "Mat4((0, 0, 1, 1), (0, 1, 0, 2), (-1, 0, 0, 3), (0, 0, 0, 1)) Vec4(3, 3, 3, 3)", 1e-6},
      {"Mat4.lookAt(Vec3(1, 1, 1), Vec3(1, 1, 1), Vec3(0, 1, 0)).getAtVector()", "Vec3(nan, nan, nan)"},
      {"Mat4.lookAt(Vec3(), Vec3())", "error: wrong number of parameters"},
      {"Mat4.lookAt(Vec3(), Vec3(), 1)", "error: wrong type (Vec3 expected, got integer)"},
  };
  expectRows(vm, rows);
}

// A row view keeps its matrix alive: the view never reads or writes freed
// storage, however the matrix goes out of reach (run under AddressSanitizer).
TEST(MatrixRowViewTest, ViewOutlivesItsMatrixExpression) {
  ValueScript vm;
  // A view taken from a temporary matrix still writes after a collection. A weak reference to a
  // dropped view turns null, so nothing else holds the view. In the 300-view row each view's x
  // equals i, so the sum is 0 + 1 + … + 299 = 44850. The 1000-view loop churns views and matrices
  // before a fresh Mat4(7) is read.
  const Row rows[] = {
      {"local r = Mat4(1)[0]; collectgarbage(); r.x = 5; return r", "Vec4(5, 1, 1, 1)"},
      {"local r = Mat3(1)[2]; collectgarbage(); r.z = 5; r.normalize(); return r.len()", "1.0"},
      {"local r = Mat4(2)[1]; local w = r.weakref(); r = null; collectgarbage(); return w.ref()", "null"},
      {"local keep = []; for (local i = 0; i < 300; i++) { keep.append(Mat3(i)[i % 3]); }"
       "collectgarbage(); local s = 0.0; foreach (r in keep) { r.y += 1; s += r.x; } return s",
       "44850.0"},
      {"for (local i = 0; i < 1000; i++) { local r = Mat4(i)[i % 4]; r.w = i; } collectgarbage(); return Mat4(7)[1]",
       "Vec4(7, 7, 7, 7)"},
      // Running a constructor again assigns in place: views keep their storage.
      {"local m = Mat4(1); local r = m[0]; m.constructor(2); r.x = 5; return m[0]", "Vec4(5, 2, 2, 2)"},
      {"local m = Mat3(1); local r = m[1]; m.constructor(Vec3(1), Vec3(2), Vec3(3)); return r", "Vec3(2, 2, 2)"},
      // An overload runs only on an instance of its own class.
      {"Vec3.constructor.call(Mat4(1), 5)", "error: wrong type (Vec3 expected, got Mat4)"},
  };
  // The rows run first, then the two checks below use the same VM.
  expectRows(vm, rows);
  // Views made in one snippet, used after a full collection in the next.
  vm.run("::views <- [Mat4(3)[3], Mat3(4)[0]]");
  // The views sit only in the root table, so this full collection between snippets is what the
  // next run must survive.
  vm.collect();
  // Row 3 of Mat4(3) with x set to 1 reads (1, 3, 3, 3). Row 0 of Mat3(4) with y set to 2 reads
  // (4, 2, 4).
  EXPECT_EQ(vm.run("::views[0].x = 1; ::views[1].y = 2; return __show(::views[0]) + __show(::views[1])"),
            "Vec4(1, 3, 3, 3)Vec3(4, 2, 4)");
}
