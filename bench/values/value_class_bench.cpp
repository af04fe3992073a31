// The cost of the value-class binding as scripts see it: a script doing
// `iterations` Vec3 additions and len() calls against the same arithmetic on
// plain floats in a script (three adds, the squared length, sqrt). The two
// sides run in turn in one process; each side's time is the median over the
// rounds, the ratio the median of the adjacent pairs' ratios.
//
//   value_class_bench [iterations=1000000] [rounds=9] [vec3|floats]
// With a side named, only that side runs (for timing whole processes).
#include <squirrel.h>
#include <sqstdmath.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "script/values/value_classes.h"

namespace {

const char* kVec3Script = R"nut(
local a = Vec3(1.0, 2.0, 3.0), d = Vec3(0.001, 0.002, 0.003);
local s = 0.0;
for (local i = 0; i < n; i++) {
  a = a + d;
  s += a.len();
}
return s;
)nut";

const char* kFloatScript = R"nut(
local ax = 1.0, ay = 2.0, az = 3.0, dx = 0.001, dy = 0.002, dz = 0.003;
local s = 0.0;
for (local i = 0; i < n; i++) {
  ax = ax + dx; ay = ay + dy; az = az + dz;
  s += sqrt(ax * ax + ay * ay + az * az);
}
return s;
)nut";

struct Side {
  const char* name;
  const char* body;
  HSQOBJECT fn;
};

// Compiles `body` as a function of n.
HSQOBJECT compileSide(HSQUIRRELVM v, const char* body) {
  std::string code = std::string("return function(n) {") + body + "}";
  if (SQ_FAILED(sq_compilebuffer(v, code.c_str(), static_cast<SQInteger>(code.size()), "bench", SQTrue))) {
    std::fprintf(stderr, "compile failed\n");
    std::exit(1);
  }
  sq_pushroottable(v);
  if (SQ_FAILED(sq_call(v, 1, SQTrue, SQTrue))) std::exit(1);
  HSQOBJECT fn;
  sq_getstackobj(v, -1, &fn);
  sq_addref(v, &fn);
  sq_pop(v, 2);
  return fn;
}

// Seconds for one run; the script's sum goes to *sum.
double runSide(HSQUIRRELVM v, const Side& side, SQInteger n, SQFloat* sum) {
  auto start = std::chrono::steady_clock::now();
  sq_pushobject(v, side.fn);
  sq_pushroottable(v);
  sq_pushinteger(v, n);
  if (SQ_FAILED(sq_call(v, 2, SQTrue, SQTrue))) std::exit(1);
  sq_getfloat(v, -1, sum);
  sq_pop(v, 2);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> x) {
  std::sort(x.begin(), x.end());
  return x[x.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  SQInteger n = argc > 1 ? std::atoll(argv[1]) : 1000000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  const char* only = argc > 3 ? argv[3] : nullptr;

  HSQUIRRELVM v = sq_open(1024);
  sq_pushroottable(v);
  sqstd_register_mathlib(v);
  sq_pop(v, 1);
  registerValueClasses(v);
  Side sides[] = {{"vec3", kVec3Script, compileSide(v, kVec3Script)},
                  {"floats", kFloatScript, compileSide(v, kFloatScript)}};

  SQFloat sums[2] = {0, 0};
  if (only) {
    for (const Side& s : sides)
      if (std::strcmp(s.name, only) == 0) {
        for (int r = 0; r < rounds; ++r) runSide(v, s, n, &sums[0]);
        std::printf("%s sum %g\n", s.name, static_cast<double>(sums[0]));
      }
    sq_close(v);
    return 0;
  }
  std::vector<double> times[2], ratios;
  for (int r = 0; r < rounds; ++r) {
    double a = runSide(v, sides[0], n, &sums[0]);
    double b = runSide(v, sides[1], n, &sums[1]);
    times[0].push_back(a);
    times[1].push_back(b);
    ratios.push_back(a / b);
  }
  std::printf("%lld iterations, %d rounds (sums %g and %g)\n", static_cast<long long>(n), rounds,
              static_cast<double>(sums[0]), static_cast<double>(sums[1]));
  std::printf("Vec3 additions + len():  %.1f ms (%.0f ns per iteration)\n", median(times[0]) * 1e3,
              median(times[0]) * 1e9 / static_cast<double>(n));
  std::printf("plain floats:            %.1f ms (%.0f ns per iteration)\n", median(times[1]) * 1e3,
              median(times[1]) * 1e9 / static_cast<double>(n));
  std::printf("ratio Vec3 / floats:     %.2f\n", median(ratios));
  sq_release(v, &sides[0].fn);
  sq_release(v, &sides[1].fn);
  sq_close(v);
  return 0;
}
