// What a ban change costs the thread that makes it (the server's main loop)
// with a large list: one addBan, then twenty in a row, at 100,000 bans.
// Prints the median, smallest and largest wall and CPU milliseconds of the
// calling thread over the rounds.
//
//   ban_list_bench [bans=100000] [rounds=7]
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/logger.h"
#include "server/ban_list.h"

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
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf("%-22s wall median %8.3f ms (min %8.3f, max %8.3f)   cpu median %8.3f ms (min %8.3f, max %8.3f)\n",
                label, wall[wall.size() / 2], wall.front(), wall.back(), cpu[cpu.size() / 2], cpu.front(), cpu.back());
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int bans = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("ban_list_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    // About 150 bytes a ban in the file, as real lists hold.
    std::ofstream out(dir / "bans.json");
    out << "[";
    for (int i = 0; i < bans; ++i)
      out << (i ? "," : "") << R"({"name":"player)" << i << R"(","ip":"10.)" << i % 250 << "." << i % 7
          << R"(.1","reason":"griefing the spawn area, warned twice","timestamp":)" << 1'900'000'000 + i << "}";
    out << "]";
  }
  std::ostringstream console;
  Logger log((dir / "bench.log").string(), console, false);
  Figures one, twenty;
  {
    BanList list((dir / "bans.json").string(), log);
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
      double w = wallMs(), c = threadCpuMs();
      change();
      one.wall.push_back(wallMs() - w);
      one.cpu.push_back(threadCpuMs() - c);
      settle(list);
      w = wallMs();
      c = threadCpuMs();
      for (int i = 0; i < 20; ++i) change();
      twenty.wall.push_back(wallMs() - w);
      twenty.cpu.push_back(threadCpuMs() - c);
      settle(list);
    }
  }
  std::printf("%d bans, %d rounds\n", bans, rounds);
  one.print("1 change");
  twenty.print("20 changes in a row");
  fs::remove_all(dir);
  return 0;
}
