// Load benchmark: N test clients (500 by default) walk the whole joining road
// against one server over loopback, are spawned in a grid where each sees a
// handful of others, then sync at 10 Hz (and heartbeat once a second) for S
// seconds. The server runs in this process (its main loop is driven here step
// by step, as Server::run does, so each tick can be timed); the clients run
// in a child process, so the CPU figure is the server's alone.
//
// Usage: join_bench [clients=500] [seconds=10]
// Prints: join time for all, tick time p50/p99/max during the sync phase,
// server CPU (user+system over wall) during the sync phase.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logger.h"
#include "platform/clock.h"
#include "server/server.h"
#include "support/free_port.h"
#include "testclient/game_client.h"
#include "world/character_manager.h"

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed wall time in milliseconds, as a fraction, measured on the steady clock so that clock
// changes do not affect it.
double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// User plus system CPU of this process only: RUSAGE_SELF leaves out children, so the forked
// clients' work is not counted. Seconds and microseconds are added separately, so a microsecond
// sum over one million is still converted correctly by the division.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// ---- the clients (child process) ------------------------------------------------

template <class Pred>
bool pollUntil(std::vector<std::unique_ptr<testclient::GameClient>>& clients, uint32_t waitMs, Pred done) {
  // Each pass polls every client once and then tests the predicate. It gives up once waitMs has
  // elapsed. The unsigned difference stays correct even if the millisecond stamp wraps.
  const uint32_t start = platform::nowMs();
  while (platform::nowMs() - start < waitMs) {
    for (auto& c : clients) c->poll();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Runs in the child, and its return value becomes the child's exit status. It reports to the
// server through toServer ('S' when joining starts, 'D' when syncing ends). It waits on fromServer
// for 'J', which means every player has joined.
int runClients(uint16_t port, size_t count, int seconds, int toServer, int fromServer) {
  std::vector<std::unique_ptr<testclient::GameClient>> clients;
  for (size_t i = 0; i < count; ++i) clients.push_back(std::make_unique<testclient::GameClient>());
  (void)!::write(toServer, "S", 1);  // the join clock starts

  // Every connection is started before any is polled, so all of them arrive at the server at
  // roughly the same time.
  for (auto& c : clients) c->startConnect("127.0.0.1", port);
  if (!pollUntil(clients, 30000, [&] {
        return std::all_of(clients.begin(), clients.end(), [](auto& c) { return c->connected(); });
      })) {
    std::fprintf(stderr, "clients: not every connection was accepted\n");
    return 1;
  }
  std::vector<std::string> tokens(count);
  for (size_t i = 0; i < count; ++i) {
    testclient::Identity id;
    id.name = "Bench" + std::to_string(i);
    id.uid = "UID" + std::to_string(i);
    clients[i]->sendHandshake(id);
  }
  size_t accepted = 0;
  // Takes the first connection result found in each client's inbox. The loop breaks right after
  // erase because erase invalidates the iterator. A failed read or a nonzero result stores
  // "refused", which fills the slot so the wait can end, but it is not counted in accepted, so any
  // refusal fails the step.
  if (!pollUntil(clients, 30000, [&] {
        for (size_t i = 0; i < count; ++i) {
          if (!tokens[i].empty()) continue;
          auto& inbox = clients[i]->kit().inbox();
          for (auto it = inbox.begin(); it != inbox.end(); ++it) {
            if (it->id != PacketConnectionResult::id) continue;
            auto r = testclient::GameClient::readRecord<PacketConnectionResult>(*it);
            inbox.erase(it);
            tokens[i] = r && r->result == 0 ? r->accepted.downloadToken : "refused";
            accepted += tokens[i] != "refused";
            break;
          }
        }
        return std::none_of(tokens.begin(), tokens.end(), [](auto& t) { return t.empty(); });
      }) || accepted != count) {
    std::fprintf(stderr, "clients: %zu of %zu handshakes accepted\n", accepted, count);
    return 1;
  }
  for (size_t i = 0; i < count; ++i) {
    // Downloads run one client at a time, and each client asks for its initial state as soon as
    // its own download returns 200.
    const auto r = clients[i]->download("/data.bin", tokens[i]);
    if (r.status != 200) {
      std::fprintf(stderr, "clients: data.bin answered %d\n", r.status);
      return 1;
    }
    clients[i]->sendInitStateRequest();
  }
  std::vector<bool> ready(count, false);
  // A client sends ready as soon as its initial state arrives, and ready[i] stops its inbox from
  // being scanned again.
  if (!pollUntil(clients, 30000, [&] {
        for (size_t i = 0; i < count; ++i) {
          if (ready[i]) continue;
          auto& inbox = clients[i]->kit().inbox();
          for (auto it = inbox.begin(); it != inbox.end(); ++it) {
            if (it->id != PacketInitState::id) continue;
            inbox.erase(it);
            ready[i] = true;
            clients[i]->sendReady();
            break;
          }
        }
        return std::all_of(ready.begin(), ready.end(), [](bool b) { return b; });
      })) {
    std::fprintf(stderr, "clients: not every initial state arrived\n");
    return 1;
  }

  // Keep the connections alive until the server saw every player join.
  while (true) {
    // Inboxes are cleared on every pass so they do not grow while the child waits. On the
    // non-blocking pipe, read returns -1 until the server writes 'J'.
    for (auto& c : clients) {
      c->poll();
      c->kit().inbox().clear();
    }
    char c = 0;
    if (::read(fromServer, &c, 1) == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Sync at 10 Hz, a heartbeat a second.
  PacketPlayerSyncClient sync;
  sync.body.health = 40;
  sync.body.mana = 10;
  uint64_t received = 0;
  const uint32_t start = platform::nowMs();
  uint32_t nextSync = start, nextBeat = start;
  while (platform::nowMs() - start < static_cast<uint32_t>(seconds) * 1000u) {
    const uint32_t now = platform::nowMs();
    // The signed difference keeps the test correct across a wrap of the stamp. Adding 100 to
    // nextSync, rather than setting it to now + 100, holds the 10 Hz schedule without drift.
    if (static_cast<int32_t>(now - nextSync) >= 0) {
      for (size_t i = 0; i < count; ++i) {
        // Angles differ between clients and change over time: at now = 12345 client 3 sends (1234
        // + 3) % 360 = 157.
        sync.body.angle = static_cast<float>((now / 10 + i) % 360);
        clients[i]->sendSync(sync);
      }
      nextSync += 100;
    }
    if (static_cast<int32_t>(now - nextBeat) >= 0) {
      for (auto& c : clients) c->sendHeartbeat();
      nextBeat += 1000;
    }
    for (auto& c : clients) {
      c->poll();
      // Everything the server relayed is counted, whatever its type, before the inbox is cleared.
      received += c->kit().inbox().size();
      c->kit().inbox().clear();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::fprintf(stderr, "clients: %llu packets received while syncing\n", static_cast<unsigned long long>(received));
  (void)!::write(toServer, "D", 1);
  for (auto& c : clients) c->kit().disconnect(50);
  return 0;
}

// ---- the server (this process) --------------------------------------------------

// Spawns every player on a grid 20 m apart, so each sees its neighbours
// within the streaming radius (35 m by default).
void spawnGrid() {
  CharacterManager& characters = CharacterManager::instance();
  // Side is ceil(sqrt(players)): with 500 players it is 23, so player 24 stands at column 1, row
  // 1, which is (2000, 0, 2000).
  const auto side = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(characters.players.size()))));
  int i = 0;
  for (const auto& p : characters.players) {
    const zVEC3 at{static_cast<float>(i % side) * 2000.0f, 0.0f, static_cast<float>(i / side) * 2000.0f};
    p->setPosition(at);
    // The camera is set to the spawn point as well as the position.
    p->cameraPosition = at;
    p->markSpawned();
    p->sync.spawn();
    ++i;
  }
}

// Nearest-rank percentile with rounding on a sorted copy. With 200 ticks, p99 takes index
// floor(0.99 × 199 + 0.5) = 197.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  // The client count comes from atoi. A count of 0 still writes max_slots as 1 because of the
  // std::max below.
  const size_t count = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 500;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const uint16_t port = testsupport::freePort();

  // A directory per pid, made the working directory, so config.xml and server.log are written
  // there and removed at the end.
  const auto dir = std::filesystem::temp_directory_path() / ("join-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  std::ofstream("config.xml") << "<server>\n  <config public=\"false\" host_name=\"bench\" port=\"" << port
                              << "\" max_slots=\"" << std::max<size_t>(count, 1) << "\" />\n"
                              << "  <master url=\"http://127.0.0.1:1\" />\n"
                              // every client downloads from one address
                              << "  <downloader><rate-limit>100000</rate-limit></downloader>\n</server>\n";

  // up carries the child's 'S' and 'D' to the server loop, and down carries the server's 'J' to
  // the child.
  int up[2], down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) return 1;
  // The child connects once the server listens; start the server first.
  std::ostringstream quiet;
  Logger log("server.log", quiet, false);
  auto server = std::make_unique<Server>(log);
  try {
    server->start();
  } catch (...) {
    // The server's log output was captured in quiet, so it is printed only when startup fails.
    std::fprintf(stderr, "server failed to start\n%s", quiet.str().c_str());
    return 1;
  }

  // The fork comes after start, so the child gets the listening port ready. The child leaves
  // through _exit, which skips destructors and atexit handlers.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(up[0]);
    ::close(down[1]);
    ::fcntl(down[0], F_SETFL, O_NONBLOCK);
    ::_exit(runClients(port, count, seconds, up[1], down[0]));
  }
  ::close(up[1]);
  ::close(down[0]);
  ::fcntl(up[0], F_SETFL, O_NONBLOCK);

  // Tick period in whole milliseconds: a tick rate of 20 gives 50 ms.
  const int32_t period = 1000 / server->config->tickRate;
  enum class Phase { Waiting, Joining, Syncing, Done } phase = Phase::Waiting;
  Clock::time_point joinStart, syncStart;
  double joinMs = 0, cpuAtSync = 0;
  std::vector<double> tickMs;
  // Gives 120 s for joining plus the sync phase, so a stuck run still ends.
  const auto deadline = Clock::now() + std::chrono::seconds(120 + seconds);
  while (phase != Phase::Done && Clock::now() < deadline) {
    const uint32_t t0 = platform::nowMs();
    const auto tickStart = Clock::now();
    server->clock->update();
    server->network->processPackets();
    server->publishQueryState();
    server->scriptHost->tick();
    server->banList->update();
    server->playerSync->tick();
    server->updateWorld();
    // Only ticks in the sync phase are timed, so join traffic does not skew the percentiles.
    if (phase == Phase::Syncing) tickMs.push_back(msSince(tickStart));

    char c = 0;
    // The pipe is non-blocking, so when the child has written nothing, read returns -1 and the
    // tick goes on.
    if (::read(up[0], &c, 1) == 1) {
      if (c == 'S') {
        phase = Phase::Joining;
        joinStart = Clock::now();
      } else if (c == 'D') {
        phase = Phase::Done;
      }
    }
    // Joining ends when the server holds exactly count players. The grid is spawned, and the sync
    // clock and CPU baseline are set, before 'J' releases the child to start syncing.
    if (phase == Phase::Joining && CharacterManager::instance().players.size() == count) {
      joinMs = msSince(joinStart);
      spawnGrid();
      phase = Phase::Syncing;
      syncStart = Clock::now();
      cpuAtSync = cpuSeconds();
      (void)!::write(down[1], "J", 1);
    }
    // The arithmetic is unsigned and then cast to signed, so an overrun tick gives a negative rest
    // and no sleep. With a 50 ms period and an 8 ms tick, the loop sleeps 42 ms.
    const auto rest = static_cast<int32_t>(static_cast<uint32_t>(period) + t0 - platform::nowMs());
    if (rest > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rest));
  }
  // Both figures cover the whole sync phase, up to the tick that read 'D'.
  const double syncWallMs = msSince(syncStart);
  const double cpu = cpuSeconds() - cpuAtSync;
  int status = 0;
  ::waitpid(child, &status, 0);
  server->shutdown();
  server.reset();
  // The process leaves the temporary directory before deleting it.
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);

  // A run counts as complete only if the child signalled 'D' and the join time was recorded.
  if (phase != Phase::Done || joinMs == 0) {
    std::printf("incomplete: %zu of %zu players joined\n", CharacterManager::instance().players.size(), count);
    return 1;
  }
  std::printf("clients: %zu, sync phase: %d s at 10 Hz\n", count, seconds);
  std::printf("join time for all: %.0f ms\n", joinMs);
  std::printf("tick time during sync: p50 %.3f ms, p99 %.3f ms, max %.3f ms (%zu ticks)\n", percentile(tickMs, 0.5),
              percentile(tickMs, 0.99), tickMs.empty() ? 0.0 : *std::max_element(tickMs.begin(), tickMs.end()),
              tickMs.size());
  std::printf("server CPU during sync: %.1f%% of one core\n", 100.0 * cpu / (syncWallMs / 1000.0));
  // Success needs the child to have exited normally with status 0 as well.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
