// What one call of the admission's per-address limits costs while a flood
// of many addresses keeps their entries in force: a failure charged, an
// attempt turned away. Range: the addresses held.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "netkit/rate_limiter.h"

namespace {

constexpr uint32_t kFirst = 0x0A000000;
constexpr uint32_t kStart = 10000;

// Calls the limit for each address held once, then for them in turn, every
// entry still in force (within a window and a refill).
template <class Limit, class Call>
void callInTurn(benchmark::State& state, Call call) {
  const auto held = static_cast<uint32_t>(state.range(0));
  Limit limit;
  for (uint32_t i = 0; i < held; ++i) call(limit, kFirst + i, kStart);
  uint32_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(call(limit, kFirst + next, kStart + 1));
    next = next + 1 == held ? 0 : next + 1;
  }
}

void BM_FailureCharged(benchmark::State& state) {
  callInTurn<netkit::FailureBudget>(state, [](auto& budget, uint32_t ip, uint32_t now) { return budget.charge(ip, now); });
}
BENCHMARK(BM_FailureCharged)->Arg(100)->Arg(8000)->Arg(16000)->Arg(65536);

void BM_AttemptAllowed(benchmark::State& state) {
  callInTurn<netkit::ConnectionRateLimiter>(state, [](auto& limiter, uint32_t ip, uint32_t now) { return limiter.allow(ip, now); });
}
BENCHMARK(BM_AttemptAllowed)->Arg(100)->Arg(8000)->Arg(16000)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
