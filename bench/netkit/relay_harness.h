#pragma once
// What both relay benchmarks share: the work (64 loopback clients, each
// sending 2 messages of 30 bytes a round, unreliable and sequenced; the
// server relays each message to the 8 clients after its sender), the threads
// that drive it, and what is measured. Each side supplies a server function
// and a client function; nothing here touches a socket, so the bare ENet
// side's binary links ENet alone.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace relay {

constexpr int kClients = 64;
constexpr int kFanout = 8;
constexpr int kMessageBytes = 30;
constexpr int kClientThreads = 2;
constexpr int kBurst = 2;  // messages per client per round
constexpr uint8_t kMessageId = 200;
// The server's period: it drains what came in, then sleeps out the rest.
constexpr auto kServerPeriod = std::chrono::milliseconds(1);

// Where the threads run: the server's on the first processor the process
// may use, the clients' on the others (all on the one when there is only
// one), so that the server's CPU per message is its own and the clients
// never take its core. Choose the processors with taskset.
struct Cores {
  int server = -1;
  std::vector<int> clients;
};

inline Cores splitCores() {
  Cores cores;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    if (cores.server < 0) {
      cores.server = cpu;
    } else {
      cores.clients.push_back(cpu);
    }
  }
  if (cores.clients.empty() && cores.server >= 0) cores.clients.push_back(cores.server);
  return cores;
}

inline void pin(std::thread& thread, const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus)
    if (cpu >= 0) CPU_SET(cpu, &set);
  if (CPU_COUNT(&set) > 0) pthread_setaffinity_np(thread.native_handle(), sizeof set, &set);
}

inline std::string describe(const Cores& cores) {
  std::string text = "server on cpu " + std::to_string(cores.server) + ", clients on cpu";
  for (size_t i = 0; i < cores.clients.size(); ++i) text += (i ? "," : " ") + std::to_string(cores.clients[i]);
  return text;
}

inline double threadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline void sleepRestOfPeriod(std::chrono::steady_clock::time_point start) {
  std::this_thread::sleep_until(start + kServerPeriod);
}

// The client the server relays a message of `sender` to, k = 0..kFanout-1.
inline int recipient(int sender, int k) { return (sender + 1 + k) % kClients; }

struct Result {
  uint64_t received = 0;       // messages the server took in while measuring
  uint64_t delivered = 0;      // relayed copies the clients received
  uint64_t datagramsSent = 0;  // datagrams the server's socket sent while measuring
  uint64_t sendCalls = 0;      // system calls that sent them
  double seconds = 0;
  double serverCpu = 0;  // CPU time of the server's thread while measuring

  double messagesPerSecond() const { return received / seconds; }
  double cpuUsPerMessage() const { return received ? serverCpu * 1e6 / static_cast<double>(received) : 0.0; }
  double datagramsPerMessage() const { return received ? datagramsSent / static_cast<double>(received) : 0.0; }
  double copiesPerMessage() const { return received ? delivered / static_cast<double>(received) : 0.0; }
};

struct Shared {
  std::atomic<int> phase{0};  // 0 connect, 1 measure, 2 stop
  // The clients' round while measuring: 0 flat out, else one round (each
  // client's burst) per this many microseconds.
  int paceUs = 0;
  std::atomic<int> readyClients{0};
  std::atomic<uint64_t> delivered{0};
};

// What one thread counts while the measurement runs, and its CPU time.
struct Tally {
  uint64_t count = 0;
  double cpuStart = 0;
  bool measuring = false;
  // At the top of each period: starts counting when the measurement begins;
  // true on the period it begins.
  bool period(const Shared& shared) {
    if (measuring || shared.phase.load() != 1) return false;
    measuring = true;
    count = 0;
    cpuStart = threadCpuSeconds();
    return true;
  }
  double cpu() const { return threadCpuSeconds() - cpuStart; }
};

// The clients' loop, first..first+count-1: every round each connected client
// sends its burst, send(i, bytes, length) a message, then takes in what
// arrived, poll(i, connected, delivered) calling connected() when its
// connection is accepted and delivered() for each relayed copy.
template <typename Send, typename Poll>
void driveClients(int first, int count, Shared& shared, Send send, Poll poll) {
  std::vector<bool> ok(static_cast<size_t>(count), false);
  uint8_t message[kMessageBytes] = {kMessageId};
  Tally delivered;
  while (shared.phase.load() != 2) {
    const auto t0 = std::chrono::steady_clock::now();
    delivered.period(shared);
    for (int i = 0; i < count; ++i) {
      if (ok[i] && shared.phase.load() == 1) {
        for (int b = 0; b < kBurst; ++b) {
          message[1] = static_cast<uint8_t>(first + i);
          send(i, message, sizeof message);
        }
      }
      poll(
          i,
          [&] {
            if (ok[i]) return;
            ok[i] = true;
            shared.readyClients.fetch_add(1);
          },
          [&] { ++delivered.count; });
    }
    if (shared.phase.load() == 0) {
      sleepRestOfPeriod(t0);
    } else if (shared.paceUs > 0) {
      std::this_thread::sleep_until(t0 + std::chrono::microseconds(shared.paceUs));
    }
  }
  shared.delivered.fetch_add(delivered.count);
}

// server(port&, bound&, shared, result): binds, sets port and bound, relays
// until phase 2, fills received, datagramsSent, sendCalls and serverCpu.
// clients(first, count, port, shared): drives clients first..first+count-1.
using ServerFn = std::function<void(uint16_t&, std::atomic<bool>&, Shared&, Result&)>;
using ClientsFn = std::function<void(int, int, uint16_t, Shared&)>;

inline Result run(const ServerFn& server, const ClientsFn& clients, double seconds, int paceUs) {
  Shared shared;
  shared.paceUs = paceUs;
  const Cores cores = splitCores();
  Result result;
  uint16_t port = 0;
  std::atomic<bool> bound{false};
  std::thread serverThread(server, std::ref(port), std::ref(bound), std::ref(shared), std::ref(result));
  // Named, so that a profile tells the server's thread from the clients'.
  pthread_setname_np(serverThread.native_handle(), "relay-server");
  pin(serverThread, {cores.server});
  while (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<std::thread> clientThreads;
  const int per = kClients / kClientThreads;
  for (int t = 0; t < kClientThreads; ++t) {
    clientThreads.emplace_back(clients, t * per, per, port, std::ref(shared));
    pthread_setname_np(clientThreads.back().native_handle(), "relay-clients");
    pin(clientThreads.back(), cores.clients);
  }
  const auto connectStart = std::chrono::steady_clock::now();
  while (shared.readyClients.load() < kClients &&
         std::chrono::steady_clock::now() - connectStart < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (shared.readyClients.load() < kClients) {
    std::fprintf(stderr, "only %d of %d clients connected\n", shared.readyClients.load(), kClients);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the last handshakes settle
  const auto start = std::chrono::steady_clock::now();
  shared.phase = 1;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  shared.phase = 2;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (auto& t : clientThreads) t.join();
  serverThread.join();
  result.delivered = shared.delivered.load();
  return result;
}

// One result as a line of numbers, the form the bare side hands the driver.
inline void writeRaw(FILE* out, const Result& r) {
  std::fprintf(out, "result %llu %llu %llu %llu %.6f %.6f\n", static_cast<unsigned long long>(r.received),
               static_cast<unsigned long long>(r.delivered), static_cast<unsigned long long>(r.datagramsSent),
               static_cast<unsigned long long>(r.sendCalls), r.seconds, r.serverCpu);
}

inline bool readRaw(const char* line, Result& r) {
  unsigned long long received, delivered, datagrams, calls;
  if (std::sscanf(line, "result %llu %llu %llu %llu %lf %lf", &received, &delivered, &datagrams, &calls, &r.seconds,
                  &r.serverCpu) != 6)
    return false;
  r.received = received;
  r.delivered = delivered;
  r.datagramsSent = datagrams;
  r.sendCalls = calls;
  return r.seconds > 0;
}

inline void printLegend() {
  std::printf(
      "  messages/s   messages the server took in (each to be relayed to %d clients)\n"
      "  copies/s     relayed copies the clients received\n"
      "  per client/s copies/s per recipient (%d clients)\n"
      "  copies/msg   copies received per message taken in (at most %d)\n"
      "  dgrams/msg   datagrams the server sent per message taken in\n"
      "  calls/msg    system calls that sent them, per message\n"
      "  cpu us/msg   CPU time of the server's thread per message taken in\n",
      kFanout, kClients, kFanout);
  std::printf("%-8s %11s %11s %12s %10s %10s %10s %10s\n", "", "messages/s", "copies/s", "per client/s",
              "copies/msg", "dgrams/msg", "calls/msg", "cpu us/msg");
}

inline double copiesPerSecond(const Result& r) { return r.seconds > 0 ? r.delivered / r.seconds : 0.0; }

inline void printRow(const char* name, const Result& r) {
  std::printf("%-8s %11.0f %11.0f %12.0f %10.3f %10.3f %10.3f %10.3f\n", name, r.messagesPerSecond(),
              copiesPerSecond(r), copiesPerSecond(r) / kClients, r.copiesPerMessage(), r.datagramsPerMessage(),
              r.received ? r.sendCalls / double(r.received) : 0.0, r.cpuUsPerMessage());
  std::fflush(stdout);
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace relay
