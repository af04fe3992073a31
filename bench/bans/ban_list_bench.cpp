// What ban changes cost the thread that makes them (the server's main loop)
// with a large list:
// - at `bans` bans: one addBan, then twenty in a row, and one removeBan of a
//   single ban;
// - at `bulk` bans, half of them sharing a reason: one removeBan of that
//   half without handlers, then the same with an onUnban handler while a
//   stop is requested from another thread 50 ms into the walk (how long the
//   walk goes on after it).
// Prints the median, smallest and largest wall and CPU milliseconds of the
// calling thread over the rounds (for the walk after a stop, wall time only,
// repeated in the CPU columns). Pinned to one core, the list's writer thread
// shares it: the CPU figures are the main thread's alone.
//
//   taskset -c N ban_list_bench [bans=100000] [rounds=7] [bulk=100000] [bulk-rounds=3]
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logger.h"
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
    figures.wall.push_back(end - handler.stoppedAt);
    figures.cpu.push_back(end - handler.stoppedAt);  // not measured: the wall time again
    settle(list);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int bans = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const int bulk = argc > 3 ? std::atoi(argv[3]) : 100000;
  const int bulkRounds = argc > 4 ? std::atoi(argv[4]) : 3;
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("ban_list_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "bans.json";
  std::ostringstream console;
  Logger log((dir / "bench.log").string(), console, false);
  Figures one, twenty, removal, bulkRemoval, afterStop;
  writeBanFile(file, bans, false);
  {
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
  }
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
  std::printf("%d bans, %d rounds; bulk removal of %d of %d bans, %d rounds\n", bans, rounds, bulk / 2, bulk,
              bulkRounds);
  one.print("1 change");
  twenty.print("20 changes in a row");
  removal.print("1 removal");
  bulkRemoval.print("bulk removal");
  afterStop.print("walk after a stop");
  fs::remove_all(dir);
  return 0;
}
