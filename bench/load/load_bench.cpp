// Load driver: many test clients join one running server over loopback, each
// walking the whole joining road; they sync their position at 10 Hz, chat
// now and then, and host the NPCs the server gives them (NPC sync at 10 Hz,
// a state report every second). The server's game mode (load_mode.nut)
// spawns them and creates the NPCs. After a warm-up it measures a window:
// relayed sync packets the clients received per second, the server's CPU
// and memory (from /proc) and the server's "[tick]" lines (tick-time
// percentiles per interval).
// bench/load/run.sh starts the server and this driver; see there.
//
//   load_bench --port P --server-dir D --pid PID [--clients 500] [--npcs 1000]
//              [--seconds 30] [--warmup 5] [--threads 8] [--chat-ms 10000]
//              [--rss-every 0]
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "network/net_stream.h"
#include "network/packets/npc_packets.h"
#include "network/packets/player_state_packets.h"
#include "network/packets/player_sync_packets.h"
#include "../process_stats.h"
#include "platform/clock.h"
#include "testclient/game_client.h"

namespace {

struct Settings {
  uint16_t port = 0;
  std::string serverDir;
  int pid = 0;
  int clients = 500;
  int npcs = 1000;
  int seconds = 30;
  int warmup = 5;
  int threads = 8;
  uint32_t chatMs = 10000;
  int rssEvery = 0;  // seconds between memory samples in the window (0: none)
};

// Players stand on a grid 20 m apart, so that each sees about 8 others
// within the streamer's default 35 m; the game mode puts the NPCs 3 to 12 m
// beside them. Every second each client reports its camera (the point the
// streamer measures its view from) and its hosted NPCs' state.
constexpr float kSpacing = 2000;
constexpr uint32_t kSyncMs = 100;
constexpr uint32_t kReportMs = 1000;

zVEC3 homeOf(int index, int clients) {
  const int side = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(clients))));
  return {static_cast<float>(index % side) * kSpacing, 0, static_cast<float>(index / side) * kSpacing};
}

struct Counters {
  std::atomic<uint64_t> playerSyncs{0};  // relayed 153 received
  std::atomic<uint64_t> npcSyncs{0};     // relayed 178 received
  std::atomic<uint64_t> sent{0};         // packets the clients sent
  std::atomic<int> joined{0};
  std::atomic<int> joinFailures{0};
  std::atomic<int> threadsJoined{0};
  std::atomic<int> hosted{0};
  std::atomic<int> lost{0};
};

struct NpcSeen {
  uint8_t generation = 0;
  zVEC3 position;
};

struct LoadClient {
  std::unique_ptr<testclient::GameClient> game;
  int index = 0;
  bool joined = false;
  bool lost = false;
  uint8_t generation = 0;
  zVEC3 home;
  uint32_t nextSync = 0, nextReport = 0, nextChat = 0;
  std::unordered_map<int32_t, NpcSeen> npcs;
  std::vector<int32_t> hosted;
};

class ClientThread {
 public:
  ClientThread(const Settings& settings, Counters& counters, std::atomic<bool>& stop, int first, int count)
      : settings_(settings), counters_(counters), stop_(stop) {
    for (int i = 0; i < count; ++i) {
      clients_.emplace_back();
      clients_.back().index = first + i;
      clients_.back().home = homeOf(first + i, settings.clients);
    }
  }

  void run() {
    for (size_t i = 0; i < clients_.size() && !stop_; ++i) join(i);
    counters_.threadsJoined.fetch_add(1);
    while (!stop_) {
      stepAll(SIZE_MAX);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (LoadClient& c : clients_)
      if (c.joined && !c.lost) c.game->kit().vanish();
  }

  // Clients that are still connected.
  int connected() const {
    int n = 0;
    for (const LoadClient& c : clients_) n += c.joined && !c.lost ? 1 : 0;
    return n;
  }

 private:
  void join(size_t i) {
    LoadClient& c = clients_[i];
    testclient::KitClient::Options options;
    // While one client walks the road the others keep playing.
    options.idle = [this, i] { stepAll(i); };
    c.game = std::make_unique<testclient::GameClient>(std::move(options));
    testclient::Identity identity;
    identity.name = "Load" + std::to_string(c.index);
    std::string error;
    if (c.game->connect("127.0.0.1", settings_.port, 20000) != netkit::kConnectionRequestAccepted ||
        !c.game->join(identity, &error, 20000)) {
      counters_.joinFailures.fetch_add(1);
      std::fprintf(stderr, "client %d did not join: %s\n", c.index, error.empty() ? "no connection" : error.c_str());
      return;
    }
    c.joined = true;
    counters_.joined.fetch_add(1);
    for (const testclient::Received& r : c.game->kit().inbox()) handle(c, r.bytes.data(), r.bytes.size());
    c.game->kit().inbox().clear();
    const uint32_t now = platform::nowMs();
    // Spread over the period so that the sends do not come in bursts.
    c.nextSync = now + static_cast<uint32_t>(c.index) % kSyncMs;
    c.nextReport = now + static_cast<uint32_t>(c.index) % kReportMs;
    c.nextChat = now + static_cast<uint32_t>(c.index * 37) % settings_.chatMs;
  }

  void stepAll(size_t except) {
    const uint32_t now = platform::nowMs();
    for (size_t i = 0; i < clients_.size(); ++i)
      if (i != except && clients_[i].joined && !clients_[i].lost) step(clients_[i], now);
  }

  void step(LoadClient& c, uint32_t now) {
    netkit::Peer& peer = c.game->kit().peer();
    netkit::Packet p;
    while (peer.receive(p)) handle(c, p.data(), p.size());
    if (c.lost) return;
    // Chat goes through the game client's own call, which sends at once.
    if (!platform::stampBefore(now, c.nextSync)) {
      c.nextSync += kSyncMs;
      if (platform::stampBefore(c.nextSync, now)) c.nextSync = now + kSyncMs;
      sendSyncs(c, now);
    }
    if (!platform::stampBefore(now, c.nextReport)) {
      c.nextReport = now + kReportMs;
      // The camera: what the streamer measures a player's view from.
      PacketPlayerCamera camera;
      camera.syncGeneration = c.generation;
      camera.position = c.home;
      send(c, camera, netkit::UNRELIABLE_SEQUENCED);
      if (!c.hosted.empty()) {
        PacketNPCStateClient report;
        for (int32_t id : c.hosted) {
          report.entries.emplace_back();
          report.entries.back().npcId = id;
        }
        send(c, report, netkit::RELIABLE_ORDERED);
      }
    }
    if (!platform::stampBefore(now, c.nextChat)) {
      c.nextChat = now + settings_.chatMs;
      c.game->sendChat("hello from " + std::to_string(c.index));
      counters_.sent.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // Queued, not flushed: the client's next receive sends what its step queued
  // in one go, as a game client's frame does.
  template <packets::PacketRecord R>
  void send(LoadClient& c, const R& record, netkit::PacketReliability reliability) {
    NetStream s;
    packets::writePacket(s, record);
    c.game->kit().send(s, netkit::HIGH_PRIORITY, reliability);
    counters_.sent.fetch_add(1, std::memory_order_relaxed);
  }

  void sendSyncs(LoadClient& c, uint32_t now) {
    PacketPlayerSyncClient sync;
    sync.body.syncGeneration = c.generation;
    sync.body.position = c.home;
    // A small walk on the spot, so that each sync carries news.
    sync.body.position.x += static_cast<float>(now / kSyncMs % 20) * 5.0f;
    sync.body.angle = static_cast<float>(now % 360);
    sync.body.health = 40;
    sync.body.mana = 10;
    send(c, sync, netkit::UNRELIABLE_SEQUENCED);
    if (c.hosted.empty()) return;
    PacketNPCSyncClient move;
    for (int32_t id : c.hosted) {
      const auto seen = c.npcs.find(id);
      if (seen == c.npcs.end()) continue;
      NpcSyncEntry entry;
      entry.npcId = id;
      entry.syncGeneration = seen->second.generation;
      entry.position = seen->second.position;
      entry.angle = sync.body.angle;
      move.entries.push_back(entry);
    }
    if (move.entries.empty()) return;
    send(c, move, netkit::UNRELIABLE_SEQUENCED);
  }

  void handle(LoadClient& c, const uint8_t* bytes, size_t size) {
    if (size == 0) return;
    NetStream s(bytes + 1, size - 1, false);
    switch (bytes[0]) {
      case packets::kPlayerSync:
        counters_.playerSyncs.fetch_add(1, std::memory_order_relaxed);
        break;
      case packets::kNPCSync:
        counters_.npcSyncs.fetch_add(1, std::memory_order_relaxed);
        break;
      case packets::kPlayerSpawn: {
        PacketPlayerSpawn spawn;
        if (spawn.read(s) && spawn.head.characterId == c.game->playerId()) c.generation = spawn.head.syncGeneration;
        break;
      }
      case packets::kNPCSpawn: {
        PacketNPCSpawn spawn;
        if (spawn.read(s)) c.npcs[spawn.head.characterId] = {spawn.head.syncGeneration, spawn.head.position};
        break;
      }
      case packets::kNPCHost: {
        PacketNPCHost host;
        if (!host.read(s)) break;
        const auto at = std::find(c.hosted.begin(), c.hosted.end(), host.npcId);
        if (host.isHost && at == c.hosted.end()) {
          c.hosted.push_back(host.npcId);
          counters_.hosted.fetch_add(1);
        } else if (!host.isHost && at != c.hosted.end()) {
          c.hosted.erase(at);
          counters_.hosted.fetch_sub(1);
        }
        break;
      }
      case packets::kDisconnectionNotification:
      case packets::kConnectionLost:
        if (!c.lost) {
          c.lost = true;
          counters_.lost.fetch_add(1);
          std::fprintf(stderr, "client %d lost its connection (%u)\n", c.index, bytes[0]);
        }
        break;
      default:
        break;
    }
  }

  const Settings& settings_;
  Counters& counters_;
  std::atomic<bool>& stop_;
  std::vector<LoadClient> clients_;
};

// ---- the server from outside -------------------------------------------------

std::string consoleText(const Settings& s) {
  std::ifstream in(s.serverDir + "/console.txt", std::ios::binary);
  return {(std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()};
}

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool parseArgs(int argc, char** argv, Settings& s) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  auto number = [&](const char* name, auto& out) {
    if (auto it = args.find(name); it != args.end()) out = static_cast<std::remove_reference_t<decltype(out)>>(std::atol(it->second.c_str()));
  };
  number("--port", s.port);
  number("--pid", s.pid);
  number("--clients", s.clients);
  number("--npcs", s.npcs);
  number("--seconds", s.seconds);
  number("--warmup", s.warmup);
  number("--threads", s.threads);
  number("--chat-ms", s.chatMs);
  number("--rss-every", s.rssEvery);
  if (auto it = args.find("--server-dir"); it != args.end()) s.serverDir = it->second;
  return s.port != 0 && s.pid > 0 && !s.serverDir.empty() && s.clients > 0 && s.threads > 0 && s.chatMs > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!parseArgs(argc, argv, s)) {
    std::fprintf(stderr, "usage: %s --port P --server-dir D --pid PID [--clients N] [--npcs N] [--seconds N] "
                         "[--warmup N] [--threads N] [--chat-ms N] [--rss-every N]\n", argv[0]);
    return 2;
  }
  s.threads = std::min(s.threads, s.clients);
  // The game mode creates the NPCs once the server runs.
  const double createStart = wallSeconds();
  bool created = false;
  while (!(created = consoleText(s).find("[load] ") != std::string::npos) && wallSeconds() - createStart < 60)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::printf("NPCs: %s\n", created ? "created by the game mode" : "the game mode's line never came");
  std::fflush(stdout);

  Counters counters;
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<ClientThread>> workers;
  std::vector<std::thread> threads;
  const double joinStart = wallSeconds();
  for (int t = 0; t < s.threads; ++t) {
    const int first = s.clients * t / s.threads;
    const int next = s.clients * (t + 1) / s.threads;
    workers.push_back(std::make_unique<ClientThread>(s, counters, stop, first, next - first));
    threads.emplace_back(&ClientThread::run, workers.back().get());
  }
  const auto finish = [&](int code) {
    stop = true;
    for (auto& t : threads) t.join();
    return code;
  };
  while (counters.threadsJoined.load() < s.threads && wallSeconds() - joinStart < 600)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::printf("joined: %d of %d clients in %.1f s (%d failed)\n", counters.joined.load(), s.clients,
              wallSeconds() - joinStart, counters.joinFailures.load());
  std::fflush(stdout);
  if (counters.joined.load() == 0) return finish(1);

  // Each player walks to its place on the grid with its syncs; the nearest
  // spawned player then hosts each NPC.
  const double hostStart = wallSeconds();
  while (counters.hosted.load() < s.npcs && wallSeconds() - hostStart < 60)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::printf("hosted: %d of %d NPCs after %.1f s\n", counters.hosted.load(), s.npcs, wallSeconds() - hostStart);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(s.warmup));

  // The measured window.
  const size_t consoleStart = consoleText(s).size();
  const uint64_t players0 = counters.playerSyncs.load(), npcs0 = counters.npcSyncs.load(), sent0 = counters.sent.load();
  const double cpu0 = bench::processCpuSeconds(s.pid);
  const long rss0 = bench::residentKiB(s.pid);
  const double t0 = wallSeconds();
  std::printf("window: %d s; server memory at start %.1f MiB\n", s.seconds, static_cast<double>(rss0) / 1024);
  std::fflush(stdout);
  int nextSample = s.rssEvery;
  while (wallSeconds() - t0 < s.seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (s.rssEvery > 0 && wallSeconds() - t0 >= nextSample) {
      std::printf("  %4d s: server memory %.1f MiB, %d clients lost\n", nextSample,
                  static_cast<double>(bench::residentKiB(s.pid)) / 1024, counters.lost.load());
      std::fflush(stdout);
      nextSample += s.rssEvery;
    }
  }
  const double seconds = wallSeconds() - t0;
  const double cpu = bench::processCpuSeconds(s.pid) - cpu0;
  const long rss1 = bench::residentKiB(s.pid);
  const uint64_t players = counters.playerSyncs.load() - players0, npcs = counters.npcSyncs.load() - npcs0,
                 sent = counters.sent.load() - sent0;
  int connected = 0;
  for (auto& w : workers) connected += w->connected();  // read while running: a snapshot

  // The server's tick lines of the window.
  const std::string console = consoleText(s);
  std::istringstream tickLines(console.substr(std::min(consoleStart, console.size())));
  std::string line;
  // Per interval: wall p50, p99, max, then CPU p50, p99, max.
  std::vector<std::array<double, 6>> intervals;
  while (std::getline(tickLines, line)) {
    const size_t at = line.find("[tick] ");
    if (at == std::string::npos) continue;
    unsigned long long ticks = 0, v[6] = {};
    double span = 0;
    if (std::sscanf(line.c_str() + at,
                    "[tick] %llu ticks in %lf s: p50 %llu us, p99 %llu us, max %llu us; cpu p50 %llu us, p99 %llu us, "
                    "max %llu us",
                    &ticks, &span, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 8) {
      std::array<double, 6> row;
      for (int i = 0; i < 6; ++i) row[i] = static_cast<double>(v[i]) / 1000;
      intervals.push_back(row);
    }
  }
  int errorLines = 0;
  std::istringstream all(console);
  while (std::getline(all, line)) errorLines += line.find("[error]") != std::string::npos ? 1 : 0;

  std::printf("clients: %d joined, %d still connected, %d lost\n", counters.joined.load(), connected,
              counters.lost.load());
  std::printf("NPCs hosted: %d of %d\n", counters.hosted.load(), s.npcs);
  std::printf("relayed to clients: %.0f packets/s (player sync %.0f/s, NPC sync %.0f/s); clients sent %.0f packets/s\n",
              static_cast<double>(players + npcs) / seconds, static_cast<double>(players) / seconds,
              static_cast<double>(npcs) / seconds, static_cast<double>(sent) / seconds);
  std::printf("server CPU: %.1f%% of one core (%.1f s in %.1f s)\n", 100.0 * cpu / seconds, cpu, seconds);
  std::printf("server memory: %.1f MiB at the window's start, %.1f MiB at its end\n",
              static_cast<double>(rss0) / 1024, static_cast<double>(rss1) / 1024);
  if (!intervals.empty()) {
    // The median interval's p50; the worst interval's p99 and max.
    const auto column = [&](int i, bool worst) {
      std::vector<double> v;
      for (const auto& row : intervals) v.push_back(row[i]);
      std::sort(v.begin(), v.end());
      return worst ? v.back() : v[v.size() / 2];
    };
    std::printf("tick (%zu intervals of 5 s): p50 %.2f ms, p99 %.2f ms, max %.2f ms; main thread CPU per tick: "
                "p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                intervals.size(), column(0, false), column(1, true), column(2, true), column(3, false),
                column(4, true), column(5, true));
    if (intervals.size() <= 12) {
      std::printf("tick p99 per interval (wall/cpu ms):");
      for (const auto& row : intervals) std::printf(" %.2f/%.2f", row[1], row[4]);
      std::printf("\n");
    }
  } else {
    std::printf("tick: no [tick] lines in the window (is HARROWMERE_TICK_STATS set?)\n");
  }
  std::printf("error lines in the server's console: %d\n", errorLines);
  std::fflush(stdout);
  const bool healthy = connected == counters.joined.load() && counters.joinFailures.load() == 0 && errorLines == 0;
  return finish(healthy ? 0 : 1);
}
