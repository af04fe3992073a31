/*
 * Collects each tick's wall-clock and CPU durations into fixed histograms of 10 µs buckets and
 * derives percentiles from them. The main loop calls step at the start of each phase and add at
 * the end of the tick, which also keeps the step durations of the slowest tick. Once due reports
 * that the interval has passed, it calls summary and then reset. fromEnvironment builds an
 * instance only for a valid seconds value.
 */
#include "server/tick_stats.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

std::unique_ptr<TickStats> TickStats::fromEnvironment() {
  const char* value = std::getenv(kEnvironment);
  if (!value || !*value) return nullptr;
  char* end = nullptr;
  const long seconds = std::strtol(value, &end, 10);
  // Trailing characters and out-of-range values are rejected: "10" gives 10000 ms, while "10s" or
  // "0" give null.
  if (*end != '\0' || seconds < 1 || seconds > 3600) return nullptr;
  // The start time is 0 here, so due measures from time 0 until reset is called.
  return std::make_unique<TickStats>(static_cast<uint32_t>(seconds) * 1000, 0);
}

TickStats::TickStats(uint32_t intervalMs, uint64_t nowUs) : intervalUs_(uint64_t{intervalMs} * 1000), startUs_(nowUs) {}

void TickStats::step(std::string_view name, uint64_t nowUs) {
  // A step that cannot be noted (memory short) is only missing from the
  // stats: it must not end the tick.
  try {
    steps_.emplace_back(name, nowUs);
  } catch (const std::bad_alloc&) {
  }
}

uint64_t TickStats::threadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

void TickStats::count(Buckets& buckets, uint64_t us) {
  const uint64_t bucket = us / kBucketUs;
  // Example: 123 µs lands in bucket 12, while 150000 µs would be bucket 15000 and is clamped into
  // the last bucket, 9999.
  ++buckets[bucket < kBuckets ? bucket : kBuckets - 1];
}

void TickStats::add(uint64_t tickUs, uint64_t cpuUs, uint64_t nowUs) {
  count(buckets_, tickUs);
  count(cpuBuckets_, cpuUs);
  ++count_;
  if (cpuUs > cpuMaxUs_) cpuMaxUs_ = cpuUs;
  // With >=, a tick equal to the current maximum replaces the slowest steps with its own.
  if (tickUs >= maxUs_) {
    maxUs_ = tickUs;
    slowest_.clear();
    for (size_t i = 0; i < steps_.size(); ++i) {
      // Each step lasts until the next one starts, and the last one until the tick ends: steps (a,
      // 100) and (b, 160) ending at 200 give a 60 and b 40.
      const uint64_t end = i + 1 < steps_.size() ? steps_[i + 1].second : nowUs;
      slowest_.emplace_back(steps_[i].first, end - steps_[i].second);
    }
  }
  steps_.clear();
}

uint64_t TickStats::percentileOf(const Buckets& buckets, double fraction, uint64_t maxUs) const {
  if (count_ == 0) return 0;
  // The smallest bucket at which at least `fraction` of the ticks are counted.
  const auto wanted = static_cast<uint64_t>(fraction * static_cast<double>(count_) + 0.999999);
  uint64_t seen = 0;
  for (size_t i = 0; i < kBuckets; ++i) {
    seen += buckets[i];
    // A bucket's upper edge may lie above every tick counted in it.
    if (seen >= wanted && seen > 0) return i + 1 < kBuckets ? std::min<uint64_t>((i + 1) * kBucketUs, maxUs) : maxUs;
  }
  return maxUs;
}

std::string TickStats::summary(uint64_t nowUs) const {
  using ull = unsigned long long;
  char line[200];
  std::snprintf(line, sizeof line,
                "[tick] %llu ticks in %.1f s: p50 %llu us, p99 %llu us, max %llu us; cpu p50 %llu us, p99 %llu us, "
                "max %llu us",
                static_cast<ull>(count_), static_cast<double>(nowUs - startUs_) * 1e-6,
                static_cast<ull>(percentile(0.50)), static_cast<ull>(percentile(0.99)), static_cast<ull>(maxUs_),
                static_cast<ull>(cpuPercentile(0.50)), static_cast<ull>(cpuPercentile(0.99)),
                static_cast<ull>(cpuMaxUs_));
  std::string out = line;
  const char* separator = "; slowest: ";
  for (const auto& [name, us] : slowest_) {
    out += separator;
    out += name;
    out += " " + std::to_string(us);
    separator = ", ";
  }
  // The unit is appended after the last slowest step, and only when at least one step is listed.
  return slowest_.empty() ? out : out + " us";
}

void TickStats::reset(uint64_t nowUs) {
  startUs_ = nowUs;
  count_ = 0;
  // steps_ is left as it is, so a tick in progress keeps its noted steps across the reset.
  maxUs_ = 0;
  cpuMaxUs_ = 0;
  buckets_.fill(0);
  cpuBuckets_.fill(0);
  slowest_.clear();
}
