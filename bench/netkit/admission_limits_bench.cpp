// What one call of the admission's per-address limits costs while a flood
// of many addresses keeps their entries in force: a failure charged, an
// attempt let through. Range: the addresses held.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "netkit/rate_limiter.h"

namespace {

constexpr uint32_t kFirst = 0x0A000000;
constexpr uint32_t kStart = 10000;

void BM_FailureCharged(benchmark::State& state) {
  const auto held = static_cast<uint32_t>(state.range(0));
  netkit::FailureBudget budget;
  for (uint32_t i = 0; i < held; ++i) budget.charge(kFirst + i, kStart);
  uint32_t next = 0;
  for (auto _ : state) {
    // Every entry stays in force: the charges come within a refill.
    benchmark::DoNotOptimize(budget.charge(kFirst + next, kStart + 1));
    next = next + 1 == held ? 0 : next + 1;
  }
}
BENCHMARK(BM_FailureCharged)->Arg(100)->Arg(8000)->Arg(16000)->Arg(65536);

void BM_AttemptAllowed(benchmark::State& state) {
  const auto held = static_cast<uint32_t>(state.range(0));
  netkit::ConnectionRateLimiter limiter;
  for (uint32_t i = 0; i < held; ++i) limiter.allow(kFirst + i, kStart);
  uint32_t next = 0;
  for (auto _ : state) {
    // Addresses that attempted within the window: each is turned away.
    benchmark::DoNotOptimize(limiter.allow(kFirst + next, kStart + 1));
    next = next + 1 == held ? 0 : next + 1;
  }
}
BENCHMARK(BM_AttemptAllowed)->Arg(100)->Arg(8000)->Arg(16000)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
