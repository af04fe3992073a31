#pragma once
// Tick durations for load measurements, enabled only when the environment
// names an interval in seconds (HARROWMERE_TICK_STATS): the main loop adds
// each tick's working time (its sleep left out), both on the wall clock and
// as the main thread's CPU time (which leaves out time the thread waited
// for a core another process held), and once an interval has passed prints
// one "[tick]" line with the interval's percentiles and starts the next; the
// line ends with the steps of the interval's slowest tick. Costs a clock
// read a step and two counters a tick.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class TickStats {
 public:
  static constexpr const char* kEnvironment = "HARROWMERE_TICK_STATS";
  // 10 µs buckets up to 100 ms; the last one takes anything longer.
  static constexpr uint32_t kBucketUs = 10;
  static constexpr size_t kBuckets = 10000;

  // Null unless the environment holds an interval of 1 to 3600 seconds.
  static std::unique_ptr<TickStats> fromEnvironment();
  TickStats(uint32_t intervalMs, uint64_t nowUs);

  // A step of the current tick begins (the tick's first step starts it).
  void step(std::string_view name, uint64_t nowUs);
  // The current tick ended at nowUs after tickUs of work (cpuUs of them on
  // a core).
  void add(uint64_t tickUs, uint64_t cpuUs, uint64_t nowUs);
  // The calling thread's CPU time in µs.
  static uint64_t threadCpuUs();
  // True once the interval that began at the last reset has passed.
  bool due(uint64_t nowUs) const { return nowUs - startUs_ >= intervalUs_; }
  // The tick time (µs, its bucket's upper edge, at most the interval's
  // maximum) that `fraction` of the interval's ticks did not exceed; 0
  // without ticks.
  uint64_t percentile(double fraction) const { return percentileOf(buckets_, fraction, maxUs_); }
  uint64_t cpuPercentile(double fraction) const { return percentileOf(cpuBuckets_, fraction, cpuMaxUs_); }
  // "[tick] 600 ticks in 10.0 s: p50 120 us, p99 450 us, max 900 us;
  // cpu p50 110 us, p99 400 us, max 800 us; slowest: packets 300, ... us"
  std::string summary(uint64_t nowUs) const;
  void reset(uint64_t nowUs);

 private:
  using Buckets = std::array<uint32_t, kBuckets>;
  uint64_t percentileOf(const Buckets& buckets, double fraction, uint64_t maxUs) const;
  static void count(Buckets& buckets, uint64_t us);

  uint64_t intervalUs_;
  uint64_t startUs_;
  uint64_t count_ = 0;
  uint64_t maxUs_ = 0;
  uint64_t cpuMaxUs_ = 0;
  Buckets buckets_{};
  Buckets cpuBuckets_{};
  // The current tick's steps (name, start) and the slowest tick's (name, µs).
  std::vector<std::pair<std::string_view, uint64_t>> steps_;
  std::vector<std::pair<std::string_view, uint64_t>> slowest_;
};
