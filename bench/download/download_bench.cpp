// Download server against nginx on the same 256 MiB file over loopback.
//
// fast: 8 parallel clients fetch the file, 5 rounds each, from our server's
//       token path, our open mount and nginx; prints MiB/s and the serving
//       process's CPU seconds per GiB sent (median round).
// slow: 300 clients reading 50 KiB/s each stay connected while the 8 fast
//       clients fetch the file in 5 rounds; prints the memory the slow
//       clients add to the serving process and the fast clients' median
//       throughput meanwhile.
//
// Our server runs in a child process (forked before any thread starts), so
// its CPU and memory are its own. nginx (nginx-light is enough) runs with
// sendfile on and as many workers as our server has threads; without it the
// nginx lines are left out. Usage: download_bench [fast|slow]
#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../process_stats.h"
#include "server/http_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The whole file is 256 MiB; fastRound counts a download as failed unless exactly this many bytes
// arrive, and main writes it as 256 blocks of 1 MiB.
constexpr uint64_t kFileSize = 256ull << 20;
constexpr int kFastClients = 8;
constexpr int kRounds = 5;
constexpr int kSlowClients = 300;
constexpr int kSlowPerAddress = 10;  // below the per-address cap of our server
// Each slow connection reads at most a tenth of this per 100 ms tick (5120 bytes), which gives the
// 50 KiB/s.
constexpr size_t kSlowBytesPerSecond = 50 * 1024;
// The child's authorization accepts this token; the token target sends it as "Bearer " followed by
// the token.
const std::string kToken = "bench-token-0123456789abcdefghij";

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- the serving processes ----------------------------------------------------

std::vector<pid_t> processTree(pid_t root) {
  // The root comes first, then the pids in the children file of the root's main thread; only
  // direct children appear, so a master process counts together with its workers.
  std::vector<pid_t> all{root};
  std::ifstream children("/proc/" + std::to_string(root) + "/task/" + std::to_string(root) + "/children");
  pid_t child;
  while (children >> child) all.push_back(child);
  return all;
}

// CPU seconds and resident memory of the process and its children.
double treeCpuSeconds(pid_t root) {
  // fast reads this before and after a round and uses the difference.
  double total = 0;
  for (pid_t pid : processTree(root)) total += bench::processCpuSeconds(pid);
  return total;
}

long treeResidentKiB(pid_t root) {
  long total = 0;
  for (pid_t pid : processTree(root)) total += bench::residentKiB(pid);
  return total;
}

// A default Target has port 0, which main uses to tell that a server did not start; pid -1 keeps
// the kill and wait at the end from running.
struct Target {
  std::string name;
  pid_t pid = -1;
  uint16_t port = 0;
  std::string path;
  std::string authorization;
};

// Our server in a child: protected mount "/" with the token, open mount
// "/open" on the same folder. The child runs until its pipe closes.
Target startOurs(const fs::path& dir, int& keepAlive) {
  // O_CLOEXEC keeps the nginx program exec'd later from inheriting these ends; if it held the life
  // pipe's write end, closing keepAlive would never end the child.
  int portPipe[2], lifePipe[2];
  if (::pipe2(portPipe, O_CLOEXEC) != 0 || ::pipe2(lifePipe, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(portPipe[0]);
    ::close(lifePipe[1]);
    auto auth = std::make_shared<DownloaderAuthorization>();
    auth->add(kToken);
    // Passed as already true, so the access check sees the server as ready from the start.
    std::atomic<bool> ready{true};
    CHttpServer server;
    auto hook = [auth, &ready](const HttpRequest& req, HttpResponse& res) {
      return downloadAccessCheck(*auth, ready, req, res);
    };
    server.setProtectedMountPoint("/", dir.string() + "/", hook);
    server.setMountPoint("/open", dir.string());
    // Port 0 lets the system choose one; a failed start sends 0 down the pipe, which the parent
    // takes as failure.
    uint16_t port = server.start("127.0.0.1", 0) ? server.boundPort() : 0;
    (void)!::write(portPipe[1], &port, sizeof port);
    char c;
    // Blocks until read returns 0, when the parent closes keepAlive, or fails; _exit then leaves
    // without running the copied process's exit handlers.
    while (::read(lifePipe[0], &c, 1) > 0) {
    }
    server.stop();
    ::_exit(0);
  }
  ::close(portPipe[1]);
  ::close(lifePipe[0]);
  uint16_t port = 0;
  // A short read, as when the child dies before writing, leaves port 0, so main reports that the
  // server cannot start.
  if (::read(portPipe[0], &port, sizeof port) != sizeof port) port = 0;
  ::close(portPipe[0]);
  // The caller owns this write end; closing it is what stops the child.
  keepAlive = lifePipe[1];
  // The path is left empty; main copies this target into the token and open targets with their own
  // paths.
  return Target{"ours", pid, port, "", ""};
}

// Binds port 0 on loopback and reads back the port the system assigned; the socket is closed again
// before nginx binds that port.
uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool connects(uint16_t port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(1, 0);
  auto res = c.Head("/");
  return static_cast<bool>(res);
}

Target startNginx(const fs::path& root, const fs::path& dir) {
  // Without the program the empty Target comes back, and main leaves the nginx lines out.
  if (::access("/usr/sbin/nginx", X_OK) != 0) return {};
  const uint16_t port = freePort();
  const fs::path prefix = root / "nginx";
  fs::create_directories(prefix / "logs");
  // With daemon off, the forked child stays the master, so its pid and its workers as children are
  // what processTree measures; the worker count matches our server's pool.
  std::ofstream(prefix / "nginx.conf")
      << "daemon off;\nmaster_process on;\nuser root;\nworker_processes " << CHttpServer::workerPoolSize()
      << ";\npid " << (prefix / "nginx.pid").string() << ";\nerror_log " << (prefix / "logs/error.log").string()
      << ";\nevents { worker_connections 4096; }\n"
      << "http { access_log off; sendfile on; tcp_nopush on; keepalive_timeout 15;\n"
      << "  client_body_temp_path " << (prefix / "body").string() << "; proxy_temp_path "
      << (prefix / "proxy").string() << ";\n"
      << "  server { listen 127.0.0.1:" << port << "; root " << dir.string() << "; } }\n";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string conf = (prefix / "nginx.conf").string();
    const std::string p = prefix.string() + "/";
    ::execl("/usr/sbin/nginx", "nginx", "-p", p.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Tries a HEAD request up to 50 times, 100 ms apart, about 5 s in all, before giving up.
  for (int i = 0; i < 50 && !connects(port); ++i) std::this_thread::sleep_for(100ms);
  if (!connects(port)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::fprintf(stderr, "nginx did not start; see %s\n", (prefix / "logs/error.log").c_str());
    return {};
  }
  // The folder is the server root, so the file is at /big.bin; no authorization header is sent.
  return Target{"nginx", pid, port, "/big.bin", ""};
}

// ---- the clients ----------------------------------------------------------------

// 8 clients fetch the file once each; the bytes received in all.
uint64_t fastRound(const Target& t, int& failures) {
  // Atomic because all eight client threads add to them.
  std::atomic<uint64_t> received{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kFastClients; ++c) {
    clients.emplace_back([&] {
      httplib::Client client("127.0.0.1", t.port);
      client.set_read_timeout(60, 0);
      httplib::Headers headers;
      if (!t.authorization.empty()) headers.emplace("Authorization", t.authorization);
      uint64_t got = 0;
      // The receiver only counts bytes and keeps nothing, so the client side holds no copy of the
      // file.
      auto res = client.Get(t.path, headers, [&](const char*, size_t n) {
        got += n;
        return true;
      });
      // A missing response, a status other than 200 or a short byte count is a failure; the bytes
      // still count toward the total.
      if (!res || res->status != 200 || got != kFileSize) ++failed;
      received += got;
    });
  }
  for (auto& th : clients) th.join();
  failures += failed.load();
  return received.load();
}

// The rounds of the targets take turns, so a change in the machine's load
// falls on all of them alike.
void fast(const std::vector<Target>& targets) {
  // For each target, one pair per round: CPU seconds per GiB and MiB/s.
  std::vector<std::vector<std::pair<double, double>>> rounds(targets.size());  // CPU s per GiB, MiB/s
  std::vector<int> failures(targets.size(), 0);
  for (int r = 0; r < kRounds; ++r) {
    for (size_t i = 0; i < targets.size(); ++i) {
      const double cpu0 = treeCpuSeconds(targets[i].pid);
      const auto t0 = std::chrono::steady_clock::now();
      const uint64_t bytes = fastRound(targets[i], failures[i]);
      const double wall = seconds(std::chrono::steady_clock::now() - t0);
      const double cpu = treeCpuSeconds(targets[i].pid) - cpu0;
      const double gib = static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0);
      // If no bytes arrived, the CPU figure is 0 rather than a division by zero; gib × 1024 / wall
      // is MiB per second.
      rounds[i].emplace_back(gib > 0 ? cpu / gib : 0, gib * 1024.0 / wall);
    }
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    auto& cpu = rounds[i];
    // Sorting the pairs orders them by the CPU figure; the rates are copied and sorted on their
    // own, so each printed median is taken from its own column (index 2 of 5 rounds).
    std::sort(cpu.begin(), cpu.end());
    std::vector<double> rates;
    for (const auto& round : cpu) rates.push_back(round.second);
    std::sort(rates.begin(), rates.end());
    std::printf("fast %-12s %6.0f MiB/s   CPU %.3f s/GiB (medians of %d rounds)%s\n", targets[i].name.c_str(),
                rates[rates.size() / 2], cpu[cpu.size() / 2].first, kRounds, failures[i] ? "  FAILED DOWNLOADS" : "");
  }
}

// 300 connections from 30 loopback addresses, each read at 50 KiB/s, until
// `stop`; each starts one download of the file.
void slowClients(const Target& t, std::atomic<bool>& stop, std::atomic<int>& connected) {
  std::vector<pollfd> fds;
  const std::string request = "GET " + t.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                              (t.authorization.empty() ? "" : "Authorization: " + t.authorization + "\r\n") + "\r\n";
  for (int i = 0; i < kSlowClients; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A 64 KiB receive buffer bounds how much each slow connection can take in ahead of its paced
    // reads.
    const int buf = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | static_cast<uint32_t>(1 + i / kSlowPerAddress));
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(t.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A connection that fails, or does not send the whole request, is dropped, so connected counts
    // only the ones that got their request out.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      ::close(fd);
      continue;
    }
    fds.push_back(pollfd{fd, POLLIN, 0});
  }
  connected = static_cast<int>(fds.size());
  std::vector<char> sink(kSlowBytesPerSecond / 10);
  while (!stop) {
    const auto tick = std::chrono::steady_clock::now();
    for (auto& p : fds) {
      if (p.fd < 0) continue;
      // A non-blocking read returns EAGAIN when nothing has come this tick; 0 means the server
      // closed the connection; either that or any other error closes this side and drops it from
      // connected.
      const ssize_t n = ::recv(p.fd, sink.data(), sink.size(), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        ::close(p.fd);
        p.fd = -1;
        --connected;
      }
    }
    // sleep_until keeps the 100 ms period whatever time the reads took.
    std::this_thread::sleep_until(tick + 100ms);
  }
  for (auto& p : fds)
    if (p.fd >= 0) ::close(p.fd);
}

void slow(const Target& t) {
  // This baseline, taken before any slow client connects, is subtracted from both printed memory
  // figures.
  const long idle = treeResidentKiB(t.pid);
  std::atomic<bool> stop{false};
  std::atomic<int> connected{0};
  std::atomic<long> peak{idle};
  std::thread sampler([&] {
    while (!stop) {
      peak = std::max(peak.load(), treeResidentKiB(t.pid));
      std::this_thread::sleep_for(100ms);
    }
  });
  std::thread readers([&] { slowClients(t, stop, connected); });
  // Gives the slow connections 3 s to connect and start their downloads before the settled memory
  // is read.
  std::this_thread::sleep_for(3s);
  const long settled = treeResidentKiB(t.pid);
  int failures = 0;
  std::vector<double> rates;
  for (int r = 0; r < kRounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t bytes = fastRound(t, failures);
    rates.push_back(static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds(std::chrono::steady_clock::now() - t0));
  }
  std::sort(rates.begin(), rates.end());
  const double rate = rates[rates.size() / 2];
  // Read before the stop, so it counts the slow connections still open after all the fast rounds.
  const int stillConnected = connected.load();
  stop = true;
  readers.join();
  sampler.join();
  std::printf("slow %-12s %d slow clients add %.1f MiB after 3 s, %.1f MiB at peak; "
              "8 fast clients meanwhile %.0f MiB/s (median)%s\n",
              t.name.c_str(), stillConnected, static_cast<double>(settled - idle) / 1024.0,
              static_cast<double>(peak.load() - idle) / 1024.0, rate, failures ? "  FAILED DOWNLOADS" : "");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // mkdtemp replaces the XXXXXX in place, which is why the template is a writable string.
  std::string tmpl = (fs::temp_directory_path() / "harrowmere-bench-XXXXXX").string();
  const fs::path root = mkdtemp(tmpl.data());
  const fs::path dir = root / "internal";
  fs::create_directories(dir);
  {
    std::ofstream out(dir / "big.bin", std::ios::binary);
    // A fixed seed gives the same file content on every run.
    std::mt19937_64 gen(1);
    std::vector<uint64_t> block(1 << 17);
    // 1 << 17 values of 8 bytes is 1 MiB per block, so 256 blocks make the file.
    for (uint64_t written = 0; written < kFileSize; written += block.size() * 8) {
      for (auto& v : block) v = gen();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }

  int keepAlive = -1;
  Target ours = startOurs(dir, keepAlive);
  if (ours.port == 0) {
    std::fprintf(stderr, "cannot start the server\n");
    return 1;
  }
  // Both targets keep ours' pid and port, so they measure the same child and differ only in path
  // and header.
  Target token = ours;
  token.name = "token path";
  token.path = "/big.bin";
  token.authorization = "Bearer " + kToken;
  Target open = ours;
  open.name = "open mount";
  open.path = "/open/big.bin";
  Target nginx = startNginx(root, dir);
  std::printf("download: %d fast clients x %llu MiB over loopback, %zu workers, %u cores%s\n",
              kFastClients, static_cast<unsigned long long>(kFileSize >> 20), CHttpServer::workerPoolSize(),
              std::thread::hardware_concurrency(), nginx.port ? "" : " (no nginx: its lines are left out)");

  // With no mode given, both the fast and the slow parts run.
  if (mode.empty() || mode == "fast") {
    std::vector<Target> targets{token, open};
    if (nginx.port) targets.push_back(nginx);
    fast(targets);
  }
  if (mode.empty() || mode == "slow") {
    slow(token);
    if (nginx.port) slow(nginx);
  }

  ::close(keepAlive);
  ::waitpid(ours.pid, nullptr, 0);
  // The kill and wait run only when nginx was forked; SIGQUIT asks it to shut down gracefully.
  if (nginx.pid > 0) {
    ::kill(nginx.pid, SIGQUIT);
    ::waitpid(nginx.pid, nullptr, 0);
  }
  // The error_code overload keeps a failed cleanup from throwing at exit.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
