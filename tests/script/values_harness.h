// A script VM with the value classes registered, for expression tables: a
// snippet goes in, its value (or its error text) comes out as one line.
#pragma once

#include <gtest/gtest.h>
#include <squirrel.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "script/values/value_classes.h"

namespace values_test {

// The shortest text that reads back as the same float.
inline std::string floatText(float f, bool markFloat) {
  if (std::isnan(f)) return "nan";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  char buf[32];
  // Whole digits are never cut into an exponent (70 is "70", not "7e+01").
  int first = std::fabs(f) >= 1 ? std::min(9, static_cast<int>(std::floor(std::log10(std::fabs(f)))) + 1) : 1;
  for (int digits = first; digits <= 9; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, static_cast<double>(f));
    if (std::strtof(buf, nullptr) == f) break;
  }
  std::string s = buf;
  if (markFloat && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// Values print as: integers and bools as Squirrel does, floats with a ".0"
// when whole (so 5 and 5.0 differ), strings bare, value-class instances with
// their components ("Vec3(1, 2, 3)"), anything else as its typeof.
inline constexpr const char* kPrelude = R"nut(
::__c <- @(x) ::__num(x, false);
::__row3 <- @(r) "(" + ::__c(r.x) + ", " + ::__c(r.y) + ", " + ::__c(r.z) + ")";
::__row4 <- @(r) "(" + ::__c(r.x) + ", " + ::__c(r.y) + ", " + ::__c(r.z) + ", " + ::__c(r.w) + ")";
::__show <- function(v) {
  local t = typeof v;
  switch (t) {
    case "null": return "null";
    case "float": return ::__num(v, true);
    case "integer": case "bool": return v.tostring();
    case "string": return v;
    case "Vec2": return "Vec2(" + ::__c(v.x) + ", " + ::__c(v.y) + ")";
    case "Vec2i": return "Vec2i(" + v.x + ", " + v.y + ")";
    case "Vec3": return "Vec3" + ::__row3(v);
    case "Vec4": return "Vec4" + ::__row4(v);
    case "Quat": return "Quat" + ::__row4(v);
    case "Mat3": return "Mat3(" + ::__row3(v[0]) + ", " + ::__row3(v[1]) + ", " + ::__row3(v[2]) + ")";
    case "Mat4":
      return "Mat4(" + ::__row4(v[0]) + ", " + ::__row4(v[1]) + ", " + ::__row4(v[2]) + ", " + ::__row4(v[3]) + ")";
    case "Color": return "Color(" + v.r + ", " + v.g + ", " + v.b + ", " + v.a + ")";
  }
  return t;
}
)nut";

class ValueScript {
public:
  ValueScript() {
    vm_ = sq_open(1024);
    registerValueClasses(vm_);
    sq_pushroottable(vm_);
    sq_pushstring(vm_, "__num", -1);
    sq_newclosure(vm_, &ValueScript::num, 0);
    sq_setparamscheck(vm_, 3, ".nb");
    sq_newslot(vm_, -3, SQFalse);
    sq_pop(vm_, 1);
    std::string prelude = exec(kPrelude, false);
    EXPECT_EQ(prelude, "null") << "the prelude does not run";
  }
  ~ValueScript() { sq_close(vm_); }
  ValueScript(const ValueScript&) = delete;
  ValueScript& operator=(const ValueScript&) = delete;

  HSQUIRRELVM vm() const { return vm_; }

  // An expression, or a body of statements with its own return. Gives the
  // shown value, "error: <text>" or "compile error: <text>".
  std::string run(const std::string& snippet) {
    std::string asExpression = "return ::__show((function() { return (" + snippet + "); })());";
    SQInteger top = sq_gettop(vm_);
    bool expression = SQ_SUCCEEDED(compile(asExpression));
    sq_settop(vm_, top);
    if (expression) return exec(asExpression, false);
    return exec("return ::__show((function() { " + snippet + "\n})());", false);
  }

  // Forces a full collection (cycles included).
  void collect() { sq_collectgarbage(vm_); }

private:
  SQRESULT compile(const std::string& code) {
    return sq_compilebuffer(vm_, code.c_str(), static_cast<SQInteger>(code.size()), "snippet", SQFalse);
  }

  std::string exec(const std::string& code, bool) {
    SQInteger top = sq_gettop(vm_);
    std::string result;
    if (SQ_FAILED(compile(code))) {
      result = "compile error: " + lastError();
    } else {
      sq_pushroottable(vm_);
      if (SQ_FAILED(sq_call(vm_, 1, SQTrue, SQFalse))) {
        result = "error: " + lastError();
      } else if (sq_gettype(vm_, -1) == OT_NULL) {
        result = "null";
      } else {
        const SQChar* s = nullptr;
        result = SQ_SUCCEEDED(sq_getstring(vm_, -1, &s)) ? std::string(s) : "(not shown)";
      }
    }
    sq_settop(vm_, top);
    return result;
  }

  std::string lastError() {
    sq_getlasterror(vm_);
    std::string s = "(not a string)";
    const SQChar* text = nullptr;
    if (sq_gettype(vm_, -1) == OT_STRING && SQ_SUCCEEDED(sq_getstring(vm_, -1, &text))) s = text;
    sq_pop(vm_, 1);
    return s;
  }

  static SQInteger num(HSQUIRRELVM v) {
    SQFloat f = 0;
    SQBool mark = SQFalse;
    sq_getfloat(v, 2, &f);
    sq_getbool(v, 3, &mark);
    std::string s = floatText(f, mark != SQFalse);
    sq_pushstring(v, s.c_str(), -1);
    return 1;
  }

  HSQUIRRELVM vm_;
};

// One snippet and what it must give. A tolerance compares every number of the
// two texts within it (the rest of the text must match exactly); use it only
// where the maths is inexact.
struct Row {
  const char* code;
  const char* expected;
  double tolerance = 0;
};

inline bool sameWithin(const std::string& got, const std::string& want, double tol) {
  static const std::regex number(R"(-?(nan|inf|\d+(\.\d*)?(e[-+]?\d+)?))");
  auto skeleton = [](const std::string& s) { return std::regex_replace(s, number, "#"); };
  if (skeleton(got) != skeleton(want)) return false;
  std::sregex_iterator g(got.begin(), got.end(), number), w(want.begin(), want.end(), number), end;
  for (; g != end && w != end; ++g, ++w) {
    double a = std::strtod(g->str().c_str(), nullptr), b = std::strtod(w->str().c_str(), nullptr);
    if (std::isnan(a) || std::isnan(b)) {
      if (std::isnan(a) != std::isnan(b)) return false;
    } else if (!(a == b || std::fabs(a - b) <= tol)) {
      return false;
    }
  }
  return true;
}

template <size_t N>
void expectRows(ValueScript& vm, const Row (&rows)[N]) {
  for (const Row& r : rows) {
    std::string got = vm.run(r.code);
    if (r.tolerance > 0)
      EXPECT_TRUE(sameWithin(got, r.expected, r.tolerance)) << r.code << "\n  got:  " << got << "\n  want: " << r.expected;
    else
      EXPECT_EQ(got, r.expected) << r.code;
  }
}

}  // namespace values_test
