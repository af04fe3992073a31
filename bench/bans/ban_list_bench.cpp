// What ban changes cost the thread that makes them (the server's main loop)
// with a large list:
// - at `bans` bans: one addBan, then twenty in a row, and one removeBan of a
//   single ban;
// - at `bulk` bans, half of them sharing a reason: one removeBan of that
//   half without handlers, then the same with an onUnban handler while a
//   stop is requested from another thread 50 ms into the walk (how long the
//   walk goes on after it).
// - at each of the `gapped` sizes, on a list whose removed places are just
//   below half its bans (the most a list holds before its gaps are closed):
//   every single change of a run of removals and additions, and every tick
//   of the main loop over a run whose first expiry pass removes a few ended
//   bans, until the gaps are closed; the worst of each is what players feel;
// - at the largest `gapped` size without gaps: the expiry pass when nothing
//   has ended, and when a thousand bans have;
// - a list of player bans (name, ip, mac, serial, uid and one reason for
//   all) grown one addBan at a time over `grow` (from,to bans): every
//   single addBan, whose worst is what players feel while the list passes
//   the points where it grows.
// Prints the median, smallest and largest wall and CPU milliseconds of the
// calling thread over the rounds (for the walk after a stop, wall time only,
// repeated in the CPU columns). Pinned to one core, the list's writer thread
// shares it: the CPU figures are the main thread's alone. A shared machine
// stalls any thread now and then for several milliseconds; so the gapped
// runs are made `gapped-rounds` times and each change or tick counts with
// the least it cost in any of them (a cost the list itself causes comes
// back every time), beside the plain worst and the sum of them all; so
// does each addBan of the growth, made `grow-rounds` times.
//
//   taskset -c N ban_list_bench [bans=100000] [rounds=7] [bulk=100000] [bulk-rounds=3]
//                               [gapped=500000,1000000] [gapped-rounds=3]
//                               [grow=100000,1100000] [grow-rounds=3]
//
// A size of 0 (or an empty `gapped` or `grow`) leaves its part out.
//
//   ban_list_bench file PATH COUNT
//
// writes a ban file of COUNT player bans, as the growth starts from, and
// nothing else (for timing the server's start with a large list).
//
//   taskset -c N ban_list_bench failing [bans=1000000] [rounds=5]
//
// measures a list of `bans` player bans while every save fails (a folder
// where the file's temporary copy goes, as a full disk or a read-only
// folder would refuse it): over `rounds` rounds of an addBan, a removeBan
// and the ticks after each, the main thread's CPU for every single change,
// every plain tick and every tick that saves again (the clock given to
// update() is moved past each wait); the largest of each is what players
// feel for as long as the disk refuses.
//
//   taskset -c N ban_list_bench write [bans=1000000] [rounds=5]
//
// the write alone: a list of `bans` player bans, every fourth with meta
// values (a text, an integer, a float and a boolean), loaded; then over
// `rounds` rounds an addBan and the wait for its write (the writer's thread
// applies it, makes the file's text, writes and flushes the file, puts it
// in place and flushes its folder). Prints the wall milliseconds of the
// writes and their memory: the peak resident size during each write (the
// peak reset just before it, the heap trimmed) above the resident size
// before it, and that peak itself, in MiB; the same for the file's text
// alone, made on the calling thread from a copy of the bans.
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logger.h"
#include "server/ban_json.h"
#include "server/ban_list.h"
#include "server/server_events.h"

namespace {

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double wallMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Waits for the list's file to be written, where the list writes it later.
template <class List>
void settle(List& list) {
  if constexpr (requires { list.wait(); }) list.wait();
}

struct Figures {
  std::vector<double> wall, cpu;
  void print(const char* label) {
    if (wall.empty()) {
      std::printf("%-26s n/a\n", label);
      return;
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf("%-26s wall median %9.3f ms (min %9.3f, max %9.3f)   cpu median %9.3f ms (min %9.3f, max %9.3f)\n",
                label, wall[wall.size() / 2], wall.front(), wall.back(), cpu[cpu.size() / 2], cpu.front(),
                cpu.back());
  }
};

// Times `work` on this thread into `figures`.
template <class Work>
void timed(Figures& figures, Work work) {
  const double w = wallMs(), c = threadCpuMs();
  work();
  figures.wall.push_back(wallMs() - w);
  figures.cpu.push_back(threadCpuMs() - c);
}

// A ban file of `bans` bans, about 150 bytes each as real lists hold; every
// second one has the reason "bulk" when `bulk`.
void writeBanFile(const std::filesystem::path& path, int bans, bool bulk) {
  std::ofstream out(path);
  out << "[";
  for (int i = 0; i < bans; ++i)
    out << (i ? "," : "") << R"({"name":"player)" << i << R"(","ip":"10.)" << i % 250 << "." << i % 7
        << R"(.1","reason":")" << (bulk && i % 2 ? "bulk" : "griefing the spawn area, warned twice")
        << R"(","timestamp":)" << 1'900'000'000 + i << "}";
  out << "]";
}

// Ban `i` of a list of player bans: every identifier its own, one reason
// for all, permanent.
Ban playerBan(int i) {
  const auto n = static_cast<uint32_t>(i);
  char text[41];
  Ban ban;
  ban.name = "player" + std::to_string(n);
  std::snprintf(text, sizeof text, "10.%u.%u.%u", n >> 16 & 255, n >> 8 & 255, n & 255);
  ban.ip = text;
  std::snprintf(text, sizeof text, "02:%02x:%02x:%02x:%02x:%02x", n >> 24 & 255, n >> 16 & 255, n >> 8 & 255,
                n & 255, n % 251);
  ban.mac = text;
  std::snprintf(text, sizeof text, "%08x%08x%08x%08x%08x", n * 2654435761u, n * 40503u + 7, ~n * 2246822519u, n,
                n * 3266489917u);
  ban.serial = std::string(text, 32);
  ban.uid = std::string(text + 8, 24);
  ban.reason = "griefing the spawn area, warned twice";
  return ban;
}

// A ban file of the first `bans` player bans; with `meta`, every fourth
// holds meta values of each kind.
void writePlayerFile(const std::filesystem::path& path, int bans, bool meta = false) {
  std::ofstream out(path);
  out << "[";
  for (int i = 0; i < bans; ++i) {
    const Ban ban = playerBan(i);
    out << (i ? "," : "") << R"({"name":")" << ban.name << R"(","ip":")" << ban.ip << R"(","mac":")" << ban.mac
        << R"(","serial":")" << ban.serial << R"(","uid":")" << ban.uid << R"(","reason":")" << ban.reason << '"';
    if (meta && i % 4 == 0)
      out << R"(,"meta":{"admin":"moderator )" << i % 13 << R"(","level":)" << i % 100 << R"(,"rank":)"
          << 0.1 * (i % 1000) << R"(,"vip":true})";
    out << "}";
  }
  out << "]";
}

// The CPU (or wall) milliseconds of each change or tick of a run, over
// several runs.
struct Runs {
  std::vector<std::vector<double>> cpu;
  void print(const char* label, const char* clock = "cpu") const {
    if (cpu.empty()) return;
    std::vector<double> least = cpu.front();
    double worst = 0;
    for (const auto& run : cpu) {
      for (size_t i = 0; i < least.size() && i < run.size(); ++i) least[i] = std::min(least[i], run[i]);
      for (const double c : run) worst = std::max(worst, c);
    }
    const size_t at = static_cast<size_t>(std::max_element(least.begin(), least.end()) - least.begin());
    const double total = std::accumulate(least.begin(), least.end(), 0.0);
    std::sort(least.begin(), least.end());
    std::printf(
        "%-26s %s median %7.3f ms, p99 %7.3f, p99.9 %7.3f, worst %7.3f (#%zu; least of %zu runs); plain worst "
        "%7.3f; all %.0f\n",
        label, clock, least[least.size() / 2], least[least.size() * 99 / 100], least[least.size() * 999 / 1000],
        least.back(), at, cpu.size(), worst, total);
  }
};

// A ban file of `live` bans after `gone` more, spread among them, are removed
// (they have the reason "gone"); ban i is "player<i>" and ends at
// kFirstEnd + i.
constexpr uint32_t kFirstEnd = 1'900'000'000;
void writeGappedFile(const std::filesystem::path& path, int live, int gone) {
  std::ofstream out(path);
  out << "[";
  for (int i = 0, left = gone; i < live + gone; ++i) {
    const bool goes = left > 0 && i % 3 == 1;
    left -= goes;
    out << (i ? "," : "") << R"({"name":"player)" << i << R"(","ip":"10.)" << i % 250 << "." << i % 7
        << R"(.1","reason":")" << (goes ? "gone" : "griefing the spawn area, warned twice")
        << R"(","timestamp":)" << kFirstEnd + i << "}";
  }
  out << "]";
}

// Loads a list of `live` bans whose gaps are one short of being closed.
template <class List>
void loadGapped(List& list, const std::filesystem::path& file, int live) {
  writeGappedFile(file, live, live / 2 - 1);
  list.load();
  Ban removed;
  removed.reason = "gone";
  list.remove(removed, false);
  settle(list);
}

// The CPU cost of every single change of a run on a gapped list of `live`
// bans: removals of single bans (the first crosses the line), each followed
// by an addition.
template <class List>
std::vector<double> gappedChanges(List& list, const std::filesystem::path& file, int live, int changes) {
  loadGapped(list, file, live);
  Figures figures;
  for (int i = 0; i < changes; ++i) {
    Ban ban;
    ban.name = "player" + std::to_string(3 * i);  // never one of the removed
    timed(figures, [&] { list.remove(ban, false); });
    ban.name = "added" + std::to_string(i);
    timed(figures, [&] { list.add(ban); });
  }
  return figures.cpu;
}

// The CPU cost of every tick of a run on a gapped list of `live` bans whose
// first expiry pass removes the first bans to end (crossing the line).
template <class List>
std::vector<double> gappedTicks(List& list, const std::filesystem::path& file, int live, int ticks) {
  loadGapped(list, file, live);
  Figures figures;
  uint32_t nowMs = 5000;
  for (int i = 0; i < ticks; ++i, nowMs += 16) timed(figures, [&] { list.update(nowMs, kFirstEnd + 10); });
  return figures.cpu;
}

// The expiry pass alone, a minute apart each time, on a list of `bans`
// without gaps, ending `perPass` bans each time (none when 0).
template <class List>
void expiryPasses(List& list, const std::filesystem::path& file, int bans, int perPass, int passes,
                  Figures& figures) {
  writeGappedFile(file, bans, 0);
  list.load();
  settle(list);
  uint32_t nowMs = 5000;
  list.update(nowMs, kFirstEnd);
  for (int i = 1; i <= passes; ++i) {
    nowMs += 60001;
    timed(figures, [&] { list.update(nowMs, kFirstEnd + static_cast<uint32_t>(i * perPass)); });
  }
}

// Every single addBan of a list of player bans grown from `from` to `to`
// bans, its CPU and wall milliseconds.
template <class List>
Figures growth(List& list, const std::filesystem::path& file, int from, int to) {
  writePlayerFile(file, from);
  list.load();
  settle(list);
  Figures figures;
  figures.wall.reserve(static_cast<size_t>(to - from));
  figures.cpu.reserve(static_cast<size_t>(to - from));
  for (int i = from; i < to; ++i) {
    const Ban ban = playerBan(i);
    timed(figures, [&] { list.add(ban); });
  }
  settle(list);
  return figures;
}

// The CPU a list of `bans` player bans in `dir` costs the main thread
// while every save fails, over `rounds` rounds of changes and ticks.
void failingSaves(const std::filesystem::path& dir, Logger& log, int bans, int rounds) {
  const std::filesystem::path file = dir / "bans.json";
  writePlayerFile(file, bans);
  BanList list(file.string(), log);
  if (!list.load()) {
    std::fprintf(stderr, "the list did not load\n");
    std::exit(1);
  }
  const std::filesystem::path inTheWay = file.string() + ".tmp";
  std::filesystem::create_directory(inTheWay);
  // The first save fails; every change and tick measured comes after it.
  list.add(playerBan(bans));
  list.wait();
  const uint32_t now = 1'700'000'000;
  uint64_t nowMs = 5000;
  Figures changes, ticks, retries;
  // Each change is followed by the tick that learns its save failed, and
  // the tick past the wait that saves again, and the tick after that.
  auto ticksAfter = [&] {
    timed(ticks, [&] { list.update(nowMs, now); });
    nowMs += 60001;  // past the longest wait
    timed(retries, [&] { list.update(nowMs, now); });
    list.wait();
    timed(ticks, [&] { list.update(nowMs, now); });
  };
  for (int r = 0; r < rounds; ++r) {
    const Ban added = playerBan(bans + 1 + r);
    timed(changes, [&] { list.add(added); });
    list.wait();
    ticksAfter();
    Ban removed;
    removed.name = playerBan(r * (bans / std::max(rounds, 1))).name;
    timed(changes, [&] { list.remove(removed, false); });
    list.wait();
    ticksAfter();
  }
  const bool lagging = list.unsaved();
  std::filesystem::remove(inTheWay);  // the stop saves the list
  std::printf("%d bans, every save failing (%s), %d rounds\n", bans, lagging ? "the file lags" : "NOT FAILING",
              rounds);
  changes.print("single change");
  ticks.print("tick");
  retries.print("tick that saves again");
}

// A KiB figure of this process's status ("VmRSS:", "VmHWM:").
long ownStatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

// The time and memory of a write of a list of `bans` player bans in `dir`,
// over `rounds` writes.
void writes(const std::filesystem::path& dir, Logger& log, int bans, int rounds) {
  const std::filesystem::path file = dir / "bans.json";
  writePlayerFile(file, bans, true);
  BanList list(file.string(), log);
  if (!list.load()) {
    std::fprintf(stderr, "the list did not load\n");
    std::exit(1);
  }
  list.wait();
  Figures times, above, peaks;
  for (int r = 0; r < rounds; ++r) {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const long before = ownStatusKiB("VmRSS:");
    const Ban added = playerBan(bans + r);
    bool saved = false;
    timed(times, [&] {
      list.add(added);
      saved = list.wait();
    });
    if (!saved) {
      std::fprintf(stderr, "a write failed\n");
      std::exit(1);
    }
    const long peak = ownStatusKiB("VmHWM:");
    above.wall.push_back(static_cast<double>(peak - before) / 1024);
    peaks.wall.push_back(static_cast<double>(peak) / 1024);
  }
  Figures textTimes, textAbove, textPeaks;
  {
    const std::vector<Ban> copy = list.bans();
    for (int r = 0; r < rounds; ++r) {
      malloc_trim(0);
      std::ofstream("/proc/self/clear_refs") << "5";
      const long before = ownStatusKiB("VmRSS:");
      size_t size = 0;
      timed(textTimes, [&] { size = banFileText(copy).size(); });
      const long peak = ownStatusKiB("VmHWM:");
      textAbove.wall.push_back(static_cast<double>(peak - before) / 1024);
      textPeaks.wall.push_back(static_cast<double>(peak) / 1024);
      if (size == 0) std::exit(1);
    }
  }
  std::printf("%d bans, %d writes of %.1f MiB\n", bans, rounds,
              static_cast<double>(std::filesystem::file_size(file)) / (1 << 20));
  auto print = [](const char* label, Figures& time, Figures& above, Figures& peak) {
    std::sort(time.wall.begin(), time.wall.end());
    std::sort(above.wall.begin(), above.wall.end());
    std::sort(peak.wall.begin(), peak.wall.end());
    const size_t mid = time.wall.size() / 2;
    std::printf("%-10s wall median %8.1f ms (min %8.1f, max %8.1f); memory above median %7.1f MiB (min %7.1f, "
                "max %7.1f); peak median %7.1f MiB\n",
                label, time.wall[mid], time.wall.front(), time.wall.back(), above.wall[mid], above.wall.front(),
                above.wall.back(), peak.wall[mid]);
  };
  print("write", times, above, peaks);
  print("text alone", textTimes, textAbove, textPeaks);
}

// An onUnban handler that costs about what a short script handler does, and
// requests a stop from another thread 50 ms after the first call.
class SlowHandler : public ServerEvents {
 public:
  std::atomic<bool> stop{false};
  double stoppedAt = 0;
  bool onUnban(const Ban&) override {
    if (!started_) {
      started_ = true;
      stopper_ = std::thread([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stoppedAt = wallMs();
        stop = true;
      });
    }
    const double until = wallMs() + 0.02;
    while (wallMs() < until) {
    }
    return false;
  }
  ~SlowHandler() override {
    if (stopper_.joinable()) stopper_.join();
  }

 private:
  bool started_ = false;
  std::thread stopper_;
};

// How long a walk with a handler goes on after a stop is requested, where
// the list looks at the stop request.
template <class List>
void walkAfterStop(List& list, const Ban& query, Figures& figures) {
  if constexpr (requires { list.setStopCheck([] { return false; }); }) {
    list.load();
    settle(list);
    SlowHandler handler;
    list.setStopCheck([&handler] { return handler.stop.load(); });
    setServerEvents(&handler);
    list.remove(query, false);
    const double end = wallMs();
    setServerEvents(nullptr);
    // A walk that ended before the stop came (a small list) has no figure.
    if (handler.stop) {
      figures.wall.push_back(end - handler.stoppedAt);
      figures.cpu.push_back(end - handler.stoppedAt);  // not measured: the wall time again
    }
    settle(list);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "file") {
    writePlayerFile(argv[2], std::atoi(argv[3]));
    return 0;
  }
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("ban_list_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "bans.json";
  std::ostringstream console;
  Logger log((dir / "bench.log").string(), console, false);
  if (argc >= 2 && std::string(argv[1]) == "write") {
    writes(dir, log, argc > 2 ? std::atoi(argv[2]) : 1000000, argc > 3 ? std::max(1, std::atoi(argv[3])) : 5);
    fs::remove_all(dir);
    return 0;
  }
  if (argc >= 2 && std::string(argv[1]) == "failing") {
    failingSaves(dir, log, argc > 2 ? std::atoi(argv[2]) : 1000000, argc > 3 ? std::max(1, std::atoi(argv[3])) : 5);
    fs::remove_all(dir);
    return 0;
  }
  const int bans = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const int bulk = argc > 3 ? std::atoi(argv[3]) : 100000;
  const int bulkRounds = argc > 4 ? std::atoi(argv[4]) : 3;
  std::vector<int> gapped;
  for (std::istringstream sizes(argc > 5 ? argv[5] : "500000,1000000"); sizes.good();) {
    std::string size;
    std::getline(sizes, size, ',');
    if (std::atoi(size.c_str()) > 0) gapped.push_back(std::atoi(size.c_str()));
  }
  const int gappedRounds = argc > 6 ? std::max(1, std::atoi(argv[6])) : 3;
  int growFrom = 100000, growTo = 1100000;
  if (argc > 7 && std::sscanf(argv[7], "%d,%d", &growFrom, &growTo) != 2) growFrom = growTo = 0;
  const int growRounds = argc > 8 ? std::max(1, std::atoi(argv[8])) : 3;
  if (bans > 0 && rounds > 0) {
    Figures one, twenty, removal;
    writeBanFile(file, bans, false);
    BanList list(file.string(), log);
    if (!list.load()) {
      std::fprintf(stderr, "the list did not load\n");
      return 1;
    }
    int n = 0;
    auto change = [&list, &n] {
      Ban ban;
      ban.name = "new" + std::to_string(n++);
      ban.reason = "bench";
      list.add(ban);
    };
    for (int r = 0; r < rounds; ++r) {
      timed(one, change);
      settle(list);
      timed(twenty, [&] {
        for (int i = 0; i < 20; ++i) change();
      });
      settle(list);
      Ban query;
      query.name = "player" + std::to_string(bans / 2 + r);
      timed(removal, [&] { list.remove(query, false); });
      settle(list);
    }
    std::printf("%d bans, %d rounds\n", bans, rounds);
    one.print("1 change");
    twenty.print("20 changes in a row");
    removal.print("1 removal");
  }
  if (bulk > 0 && bulkRounds > 0) {
    Figures bulkRemoval, afterStop;
    Ban bulkQuery;
    bulkQuery.reason = "bulk";
    for (int r = 0; r < bulkRounds; ++r) {
      writeBanFile(file, bulk, true);  // the last round saved the rest
      BanList list(file.string(), log);
      list.load();
      settle(list);
      timed(bulkRemoval, [&] { list.remove(bulkQuery, false); });
      settle(list);
    }
    for (int r = 0; r < bulkRounds; ++r) {
      writeBanFile(file, bulk, true);
      BanList list(file.string(), log);
      walkAfterStop(list, bulkQuery, afterStop);
    }
    std::printf("bulk removal of %d of %d bans, %d rounds\n", bulk / 2, bulk, bulkRounds);
    bulkRemoval.print("bulk removal");
    afterStop.print("walk after a stop");
  }
  // Enough changes and ticks for the gaps of a million bans to be closed
  // a step at a time.
  constexpr int kChanges = 4000, kTicks = 4000, kPasses = 5;
  for (const int live : gapped) {
    Runs changes, ticks;
    for (int r = 0; r < gappedRounds; ++r) {
      {
        BanList list(file.string(), log);
        changes.cpu.push_back(gappedChanges(list, file, live, kChanges));
      }
      BanList list(file.string(), log);
      ticks.cpu.push_back(gappedTicks(list, file, live, kTicks));
    }
    std::printf("%d bans with %d gaps: %d single changes, %d ticks\n", live, live / 2 - 1, 2 * kChanges, kTicks);
    changes.print("single change");
    ticks.print("tick");
  }
  if (!gapped.empty()) {
    const int live = *std::max_element(gapped.begin(), gapped.end());
    Figures idle, some;
    {
      BanList list(file.string(), log);
      expiryPasses(list, file, live, 0, kPasses, idle);
    }
    {
      BanList list(file.string(), log);
      expiryPasses(list, file, live, 1000, kPasses, some);
    }
    std::printf("%d bans, %d expiry passes\n", live, kPasses);
    idle.print("expiry, none ended");
    some.print("expiry, 1000 ended");
  }
  if (growFrom < growTo) {
    Runs cpu, wall;
    for (int r = 0; r < growRounds; ++r) {
      BanList list(file.string(), log);
      Figures adds = growth(list, file, growFrom, growTo);
      cpu.cpu.push_back(std::move(adds.cpu));
      wall.cpu.push_back(std::move(adds.wall));
    }
    std::printf("player bans grown from %d to %d one addBan at a time\n", growFrom, growTo);
    cpu.print("single addBan");
    wall.print("single addBan", "wall");
  }
  fs::remove_all(dir);
  return 0;
}
