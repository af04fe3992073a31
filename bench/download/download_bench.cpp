// Download throughput of the protected cache: one 256 MiB file fetched by 8
// parallel loopback clients with a download token, as clients fetch addons.
// Prints MiB/s per round and the process's peak resident memory, which stays
// near one chunk per response plus the clients' own buffers.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

#include "server/http_server.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kFileSize = 256ull << 20;
constexpr int kClients = 8;
constexpr int kRounds = 3;
constexpr uint64_t kChunk = 4194304;
const std::string kToken = "bench-token-0123456789abcdefghij";

long peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "harrowmere-bench-XXXXXX").string();
  const fs::path root = mkdtemp(tmpl.data());
  const fs::path dir = root / "internal";
  fs::create_directories(dir);
  {
    std::ofstream out(dir / "big.bin", std::ios::binary);
    std::mt19937_64 gen(1);
    std::vector<uint64_t> block(1 << 17);
    for (uint64_t written = 0; written < kFileSize; written += block.size() * 8) {
      for (auto& v : block) v = gen();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }

  auto auth = std::make_shared<DownloaderAuthorization>();
  auth->add(kToken);
  std::atomic<bool> ready{true};
  CHttpServer server;
  server.setProtectedMountPoint("/", dir.string() + "/", kChunk, [auth, &ready](const HttpRequest& req, HttpResponse& res) {
    return downloadAccessCheck(*auth, ready, req, res);
  });
  if (!server.start("127.0.0.1", 0)) {
    std::fprintf(stderr, "cannot start the server\n");
    return 1;
  }

  std::printf("download: %d clients x %llu MiB over loopback, chunk %llu KiB, %zu workers\n", kClients,
              static_cast<unsigned long long>(kFileSize >> 20), static_cast<unsigned long long>(kChunk >> 10),
              CHttpServer::workerPoolSize());
  std::vector<double> rates;
  bool ok = true;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<uint64_t> received{0};
    std::atomic<int> failures{0};
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        httplib::Client client("127.0.0.1", server.boundPort());
        client.set_read_timeout(60, 0);
        uint64_t got = 0;
        auto res = client.Get("/big.bin", httplib::Headers{{"Authorization", "Bearer " + kToken}},
                              [&](const char*, size_t n) {
                                got += n;
                                return true;
                              });
        if (!res || res->status != 200 || got != kFileSize) ++failures;
        received += got;
      });
    }
    for (auto& t : clients) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double rate = static_cast<double>(received.load()) / (1024.0 * 1024.0) / seconds;
    rates.push_back(rate);
    std::printf("round %d: %.0f MiB/s (%.2f s)%s\n", round + 1, rate, seconds, failures ? "  FAILED DOWNLOADS" : "");
    if (failures) ok = false;
  }
  std::sort(rates.begin(), rates.end());
  std::printf("median: %.0f MiB/s aggregate, %.0f MiB/s per client; peak resident memory %ld KiB\n",
              rates[rates.size() / 2], rates[rates.size() / 2] / kClients, peakResidentKiB());

  server.stop();
  std::error_code ec;
  fs::remove_all(root, ec);
  return ok ? 0 : 1;
}
