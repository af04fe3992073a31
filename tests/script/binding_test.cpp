#include "script/binding_class.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "test_vm.h"

namespace {

int g_liveWidgets = 0;

// A game object that scripts cannot construct or clone.
struct Widget {
  Widget() { ++g_liveWidgets; }
  Widget(const Widget& o) : id(o.id) { ++g_liveWidgets; }
  ~Widget() { --g_liveWidgets; }
  int32_t id = 7;
  float x = 0, y = 0, z = 0;
  bool physics = false;
  int32_t count = 0;
  void setPosition(float nx, float ny, float nz) {
    x = nx;
    y = ny;
    z = nz;
  }
};

// A value type with constructor overloads.
struct Point {
  float x = 0, y = 0, z = 0;
  Point() = default;
  Point(float a, float b, float c) : x(a), y(b), z(c) {}
  float len() const { return std::sqrt(x * x + y * y + z * z); }
  Point& scale(float f) {
    x *= f;
    y *= f;
    z *= f;
    return *this;
  }
};

struct Counter {
  int32_t value = 0;
};

struct NeverRegistered {};

Widget* g_sharedWidget = nullptr;

void registerTestClasses(HSQUIRRELVM v) {
  sqbind::Class<Point, sqbind::DefaultAllocator, sqbind::ValueRules>(v, "Point")
      .ctor<>()
      .ctor<float, float, float>()
      .var("x", &Point::x)
      .var("y", &Point::y)
      .var("z", &Point::z)
      .func("len", &Point::len)
      .func("scale", &Point::scale)
      .func("abs", [](const Point& p) { return Point(std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)); })
      .staticFunc("dot", [](const Point& a, const Point& b) { return a.x * b.x + a.y * b.y + a.z * b.z; })
      .placeInRoot("Point");

  sqbind::Class<Widget, sqbind::NoConstructor>(v, "Widget")
      .prop("id", &Widget::id)
      .prop("physicsEnabled", &Widget::physics, &Widget::physics)
      .func("setPosition", &Widget::setPosition)
      .func("getPosition", [](const Widget& w) { return Point(w.x, w.y, w.z); })
      .func("setCount", [](Widget& w, int32_t n) { w.count = n; })
      .func("getCount", [](const Widget& w) { return w.count; })
      .func("self", [](Widget& w) { return &w; })
      .func("takeOther", [](Widget&, const NeverRegistered&) {})
      .func("fail", [](HSQUIRRELVM vm, Widget&) { sqbind::recordError(vm, "native failed"); })
      .func("exhaust", [](Widget&) { throw std::bad_alloc(); })
      .placeInRoot("Widget");

  sqbind::Class<Counter, sqbind::DefaultAllocator, sqbind::ValueRules>(v, "Counter")
      .var("value", &Counter::value)
      .placeInRoot("Counter");
}

class BindingTest : public ::testing::Test {
protected:
  void SetUp() override {
    registerTestClasses(vm.vm());
    widget = new Widget;
    sqbind::pushPointer(vm.vm(), widget, true);
    vm.setGlobal("w");
    g_sharedWidget = widget;
  }

  TestVm vm;
  Widget* widget = nullptr;
};

struct Case {
  const char* code;
  const char* expected;
};

TEST_F(BindingTest, ErrorTable) {
  const Case cases[] = {
      {"return Widget()", "error: Widget constructing is not allowed"},
      {"return clone w", "error: Widget cloning is not allowed"},
      {"return typeof w", "Widget"},
      {"return typeof Point()", "Point"},
      {"return typeof Point", "class"},
      {"return w.nothing", "error: the index 'nothing' does not exist"},
      {"w.nothing = 1", "error: the index 'nothing' does not exist"},
      {"w.id = 3", "error: the index 'id' does not exist"},
      {"return w.id", "7"},
      {"w.setPosition(1, 2)", "error: wrong number of parameters"},
      {"w.setPosition(1, 2, 3, 4)", "error: wrong number of parameters"},
      {"w.setPosition(\"a\", 2, 3)", "error: wrong type (float expected, got string)"},
      {"w.setPosition(\"a\", null, 3)", "error: wrong type (float expected, got string)"},
      {"w.setPosition(true, 2, 3); return w.getPosition().x", "1"},
      {"w.setPosition(1, 2, 3); return w.getPosition().z", "3"},
      {"w.physicsEnabled = \"no\"; return w.physicsEnabled", "true"},
      {"w.physicsEnabled = 0; return w.physicsEnabled", "false"},
      {"w.physicsEnabled = null; return w.physicsEnabled", "false"},
      {"return w.getPosition.call(Point())", "error: wrong type (Widget expected, got Point)"},
      {"return w.getPosition.call(null)", "error: wrong type (Widget expected, got null)"},
      {"return w.__getTable.id.call(null)", "error: wrong type (Widget expected, got null)"},
      {"return Point.len()", "error: wrong type (Point expected, got class)"},
      {"w.takeOther(1)", "error: wrong type (unknown expected, got integer)"},
      {"w.fail()", "error: native failed"},
      {"w.exhaust()", "error: not enough memory"},
      {"w.setCount(\"x\")", "error: wrong type (integer expected, got string)"},
      {"w.setCount(2.9); return w.getCount()", "2"},
      {"w.setCount(-2.9); return w.getCount()", "-2"},
      {"w.setCount(true); return w.getCount()", "1"},
      {"w.setCount(4294967297); return w.getCount()", "1"},
      {"w.setCount(3000000000.0); return w.getCount()", "-1294967296"},
      {"local c = Counter(); c.value = 3000000000.0; return c.value", "-2147483648"},
      {"local c = Counter(); c.value = 2.9; return c.value", "2"},
      {"class D extends Point { constructor() {} } return D().x",
       "error: got unconstructed native class (call base.constructor in the constructor of Squirrel classes that "
       "extend native classes)"},
      {"class D extends Point { constructor() {} } return D().len()",
       "error: got unconstructed native class (call base.constructor in the constructor of Squirrel classes that "
       "extend native classes)"},
      {"class E extends Point { constructor() { base.constructor(3, 4, 0) } } return E().len()", "5"},
      {"class E extends Point { constructor() { base.constructor(3, 4, 0) } } return Point.dot(E(), Point(1, 1, 1))",
       "7"},
      {"return Point(1, 2)", "error: wrong number of parameters"},
      {"return Point(\"a\", 1, 2)", "error: wrong type (float expected, got string)"},
      {"return Point(true, 2, 3).x", "1"},
      {"local a = Point(1, 2, 3); return a.dot(a)", "error: wrong number of parameters"},
      {"local a = Point(1, 2, 3); return a.dot(a, a) == Point.dot(a, a)", "true"},
      {"local a = Point(1, 2, 3); return a.scale(2) == a", "true"},
      {"local a = Point(1, 2, 3); return a.abs() == a.abs()", "false"},
      {"local a = Point(1, 2, 3); local b = clone a; b.x = 5; return a.x", "1"},
      {"local a = Point(1, 2, 3); a.x = \"a\"", "error: wrong type (float expected, got string)"},
      {"local a = Point(1, 2, 3); try { a.x = \"a\" } catch (e) {} return a.x", "0"},
      {"return Point()[0]", "error: the index '0' does not exist"},
      {"return w.weakref().ref() == w", "true"},
      {"return w.self() == w", "true"},
  };
  for (const Case& c : cases) EXPECT_EQ(vm.run(c.code), c.expected) << c.code;
}

TEST_F(BindingTest, AFailedCallLeavesNoPendingError) {
  EXPECT_EQ(vm.run("w.setPosition(\"a\", 2, 3)"), "error: wrong type (float expected, got string)");
  EXPECT_EQ(vm.run("w.setPosition(4, 5, 6); return w.getPosition().y"), "5");
  EXPECT_EQ(vm.run("try { w.fail() } catch (e) {} return w.getCount()"), "0");
}

TEST_F(BindingTest, TheSameNativeObjectGivesTheSameInstance) {
  sqbind::pushPointer(vm.vm(), widget, false);
  vm.setGlobal("again");
  EXPECT_EQ(vm.run("return again == w"), "true");
  // Copies are independent instances.
  EXPECT_EQ(vm.run("return w.getPosition() == w.getPosition()"), "false");
}

TEST_F(BindingTest, OwnedObjectsAreDeletedWithTheirLastInstance) {
  const int before = g_liveWidgets;
  sqbind::pushPointer(vm.vm(), new Widget, true);
  vm.setGlobal("temp");
  EXPECT_EQ(g_liveWidgets, before + 1);
  vm.run("temp = null");
  EXPECT_EQ(g_liveWidgets, before);
  // A non-owned object outlives its instance.
  Widget local;
  sqbind::pushPointer(vm.vm(), &local, false);
  vm.setGlobal("borrowed");
  vm.run("borrowed = null");
  EXPECT_EQ(g_liveWidgets, before + 1);
}

TEST_F(BindingTest, DetachedInstancesKeepACopy) {
  auto* borrowed = new Widget;
  borrowed->id = 42;
  sqbind::pushPointer(vm.vm(), borrowed, false);
  vm.setGlobal("kept");
  sqbind::detach(vm.vm(), borrowed);
  delete borrowed;
  EXPECT_EQ(vm.run("return kept.id"), "42");
}

TEST_F(BindingTest, UnregisteredClassesArePushedAsNull) {
  sqbind::pushCopy(vm.vm(), NeverRegistered{});
  EXPECT_EQ(sq_gettype(vm.vm(), -1), OT_NULL);
  sq_poptop(vm.vm());
}

TEST(BindingStaticData, SharedBetweenVmsAndRenewedAfterBothClose) {
  {
    TestVm a;
    TestVm b;
    registerTestClasses(a.vm());
    registerTestClasses(b.vm());
    EXPECT_EQ(a.run("return Point(1, 2, 2).len()"), "3");
    EXPECT_EQ(b.run("return Point(2, 2, 1).len()"), "3");
    EXPECT_NE(sqbind::StaticClassData<Point>::current(), nullptr);
    // Registering twice in one VM keeps the class.
    registerTestClasses(a.vm());
    EXPECT_EQ(a.run("return typeof Point(1, 2, 2)"), "Point");
  }
  EXPECT_EQ(sqbind::StaticClassData<Point>::current(), nullptr);
  TestVm c;
  registerTestClasses(c.vm());
  EXPECT_EQ(c.run("return Point(0, 3, 4).len()"), "5");
}

TEST(BindingConversions, FloatToInteger) {
  struct Row {
    double in;
    int32_t lowBits;
    int32_t orMin;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Row rows[] = {
      {2.9, 2, 2},
      {-2.9, -2, -2},
      {3000000000.0, -1294967296, std::numeric_limits<int32_t>::min()},
      {-3000000000.0, 1294967296, std::numeric_limits<int32_t>::min()},
      {2147483647.0, 2147483647, 2147483647},
      {nan, 0, std::numeric_limits<int32_t>::min()},
      {1e30, 0, std::numeric_limits<int32_t>::min()},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(sqbind::truncToInt32LowBits(r.in), r.lowBits) << r.in;
    EXPECT_EQ(sqbind::truncToInt32OrMin(r.in), r.orMin) << r.in;
  }
}

}  // namespace
