// Relay benchmark: 64 loopback clients send 30-byte unreliable-sequenced
// messages; the server echoes each one to 8 other clients (the pattern of the
// player-sync relay). Runs through our kit with its secure handshake (every
// datagram sealed), through our kit without it, and through bare ENet in the
// same process and prints throughput, server CPU time and their ratios.
//
// The machine may be shared, so the three are run in alternating rounds and
// the medians are compared. Pin it to one core (taskset -c N) so that the
// throughput measures what the work costs. A last argument of "secure",
// "plain" or "bare" runs that one alone (for farm-bench --vs pairs).
//
//   netkit_relay_bench [seconds-per-run=2] [rounds=5] [secure|plain|bare]
#include <arpa/inet.h>
#include <enet/enet.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "netkit/defaults.h"
#include "netkit/peer.h"
#include "netkit/secure_channel.h"
#include "platform/clock.h"

namespace {

constexpr int kClients = 64;
constexpr int kFanout = 8;
constexpr int kMessageBytes = 30;
constexpr int kClientThreads = 2;
constexpr int kBurst = 2;  // messages per client per round
constexpr uint8_t kMessageId = 200;

double threadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void sleepRestOfPeriod(uint32_t t0, uint32_t periodMs) {
  const auto left = static_cast<int32_t>(t0 + periodMs - platform::nowMs());
  if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(left));
}

struct Result {
  uint64_t received = 0;   // messages the server took in while measuring
  uint64_t delivered = 0;  // relayed copies the clients received
  double seconds = 0;
  double serverCpu = 0;
};

struct Shared {
  std::atomic<int> phase{0};  // 0 connect, 1 measure, 2 stop
  std::atomic<int> readyClients{0};
  std::atomic<uint64_t> delivered{0};
};

// What one thread counts while the measurement runs, and its CPU time.
struct Tally {
  uint64_t count = 0;
  double cpuStart = 0;
  bool measuring = false;
  // At the top of each period: starts counting when the measurement begins.
  void period(const Shared& shared) {
    if (measuring || shared.phase.load() != 1) return;
    measuring = true;
    count = 0;
    cpuStart = threadCpuSeconds();
  }
  double cpu() const { return threadCpuSeconds() - cpuStart; }
};

// ---- our kit -----------------------------------------------------------------

// Whether the kit runs use the secure handshake (set between runs).
std::atomic<bool> g_secure{true};

void kitServer(uint16_t& portOut, std::atomic<bool>& bound, Shared& shared, Result& result) {
  netkit::Peer peer;
  peer.startup(kClients, 0, "127.0.0.1");
  peer.setMaximumIncomingConnections(kClients);
  peer.setIncomingPassword(netkit::kDefaultIncomingPassword.data(), netkit::kDefaultIncomingPassword.size());
  if (g_secure) peer.initializeSecurity({}, netkit::builtInServerPrivateKey());
  portOut = peer.boundPort();
  bound = true;
  std::array<netkit::SystemAddress, kClients> slots{};
  std::array<netkit::SystemAddress, kFanout> targets{};
  Tally received;
  while (shared.phase.load() != 2) {
    const uint32_t t0 = platform::nowMs();
    received.period(shared);
    netkit::Packet p;
    while (peer.receive(p)) {
      const uint16_t slot = p.address.systemIndex;
      if (p.id() == netkit::kNewIncomingConnection && slot < kClients) {
        slots[slot] = p.address;
      } else if (p.id() == kMessageId && slot < kClients) {
        ++received.count;
        for (int k = 0; k < kFanout; ++k) targets[k] = slots[(slot + 1 + k) % kClients];
        peer.sendToMany(p.data(), p.size(), netkit::IMMEDIATE_PRIORITY, netkit::UNRELIABLE_SEQUENCED, 0, targets);
      }
    }
    sleepRestOfPeriod(t0, 1);
  }
  result.serverCpu = received.cpu();
  result.received = received.count;
  peer.shutdown(0);
}

void kitClients(int first, int count, uint16_t port, Shared& shared) {
  std::vector<std::unique_ptr<netkit::Peer>> peers;
  std::vector<netkit::SystemAddress> servers(count);
  for (int i = 0; i < count; ++i) {
    peers.push_back(std::make_unique<netkit::Peer>());
    peers.back()->startup(1, 0);
    if (g_secure) peers.back()->setServerPublicKey(netkit::builtInServerPublicKey());
    peers.back()->connect("127.0.0.1", port, netkit::kDefaultIncomingPassword.data(),
                          netkit::kDefaultIncomingPassword.size());
  }
  std::vector<bool> ok(count, false);
  uint8_t message[kMessageBytes] = {kMessageId};
  Tally delivered;
  while (shared.phase.load() != 2) {
    const uint32_t t0 = platform::nowMs();
    delivered.period(shared);
    for (int i = 0; i < count; ++i) {
      if (ok[i] && shared.phase.load() == 1) {
        for (int b = 0; b < kBurst; ++b) {
          message[1] = static_cast<uint8_t>(first + i);
          peers[i]->send(message, sizeof message, netkit::HIGH_PRIORITY, netkit::UNRELIABLE_SEQUENCED, 0, servers[i]);
        }
      }
      netkit::Packet p;
      while (peers[i]->receive(p)) {
        if (p.id() == netkit::kConnectionRequestAccepted && !ok[i]) {
          ok[i] = true;
          servers[i] = p.address;
          shared.readyClients.fetch_add(1);
        } else if (p.id() == kMessageId) {
          ++delivered.count;
        }
      }
    }
    if (shared.phase.load() == 0) sleepRestOfPeriod(t0, 1);
  }
  shared.delivered.fetch_add(delivered.count);
}

// ---- bare ENet -----------------------------------------------------------------

void bareServer(uint16_t& portOut, std::atomic<bool>& bound, Shared& shared, Result& result) {
  ENetAddress address{};
  address.host = htonl(0x7F000001);
  address.port = 0;
  ENetHost* host = enet_host_create(&address, kClients, 1, 0, 0);
  ENetAddress actual{};
  enet_socket_get_address(host->socket, &actual);
  portOut = actual.port;
  bound = true;
  std::array<ENetPeer*, kClients> slots{};
  Tally received;
  while (shared.phase.load() != 2) {
    const uint32_t t0 = platform::nowMs();
    received.period(shared);
    ENetEvent event;
    // ENet's usual loop: service until nothing is waiting, as our kit's drain does.
    while (enet_host_service(host, &event, 0) > 0) {
      const auto slot = static_cast<size_t>(event.peer - host->peers);
      if (event.type == ENET_EVENT_TYPE_CONNECT && slot < kClients) {
        slots[slot] = event.peer;
      } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
        ++received.count;
        ENetPacket* copy = enet_packet_create(event.packet->data, event.packet->dataLength, 0);
        for (int k = 0; k < kFanout; ++k) {
          ENetPeer* to = slots[(slot + 1 + k) % kClients];
          if (to) enet_peer_send(to, 0, copy);
        }
        if (copy->referenceCount == 0) enet_packet_destroy(copy);
        enet_packet_destroy(event.packet);
        enet_host_flush(host);  // what an immediate-priority send does
      }
    }
    sleepRestOfPeriod(t0, 1);
  }
  result.serverCpu = received.cpu();
  result.received = received.count;
  enet_host_destroy(host);
}

void bareClients(int first, int count, uint16_t port, Shared& shared) {
  std::vector<ENetHost*> hosts(count);
  std::vector<ENetPeer*> servers(count);
  std::vector<bool> ok(count, false);
  ENetAddress to{};
  to.host = htonl(0x7F000001);
  to.port = port;
  for (int i = 0; i < count; ++i) {
    hosts[i] = enet_host_create(nullptr, 1, 1, 0, 0);
    servers[i] = enet_host_connect(hosts[i], &to, 1, 0);
  }
  uint8_t message[kMessageBytes] = {kMessageId};
  Tally delivered;
  while (shared.phase.load() != 2) {
    const uint32_t t0 = platform::nowMs();
    delivered.period(shared);
    for (int i = 0; i < count; ++i) {
      if (ok[i] && shared.phase.load() == 1) {
        for (int b = 0; b < kBurst; ++b) {
          message[1] = static_cast<uint8_t>(first + i);
          enet_peer_send(servers[i], 0, enet_packet_create(message, sizeof message, 0));
        }
      }
      ENetEvent event;
      while (enet_host_service(hosts[i], &event, 0) > 0) {
        if (event.type == ENET_EVENT_TYPE_CONNECT && !ok[i]) {
          ok[i] = true;
          shared.readyClients.fetch_add(1);
        } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
          ++delivered.count;
          enet_packet_destroy(event.packet);
        }
      }
    }
    if (shared.phase.load() == 0) sleepRestOfPeriod(t0, 1);
  }
  shared.delivered.fetch_add(delivered.count);
  for (ENetHost* h : hosts) enet_host_destroy(h);
}

template <typename ServerFn, typename ClientsFn>
Result run(ServerFn server, ClientsFn clients, double seconds) {
  Shared shared;
  Result result;
  uint16_t port = 0;
  std::atomic<bool> bound{false};
  std::thread serverThread(server, std::ref(port), std::ref(bound), std::ref(shared), std::ref(result));
  while (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<std::thread> clientThreads;
  const int per = kClients / kClientThreads;
  for (int t = 0; t < kClientThreads; ++t) clientThreads.emplace_back(clients, t * per, per, port, std::ref(shared));
  const uint32_t connectStart = platform::nowMs();
  while (shared.readyClients.load() < kClients && platform::nowMs() - connectStart < 20000) {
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

void print(const char* name, const Result& r) {
  std::printf("%-10s %12.0f %14.0f %12.3f %14.2f\n", name, r.received / r.seconds, r.delivered / r.seconds,
              r.serverCpu, r.received ? r.serverCpu * 1e6 / static_cast<double>(r.received) : 0.0);
}

}  // namespace

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string only = argc > 3 ? argv[3] : "";
  enet_initialize();
  std::printf("relay: %d clients, %d-byte unreliable-sequenced messages, each echoed to %d others, "
              "%.1f s per run, %d rounds\n",
              kClients, kMessageBytes, kFanout, seconds, rounds);
  std::printf("%-10s %12s %14s %12s %14s\n", "", "messages/s", "deliveries/s", "server cpu s", "cpu us/message");
  struct Side {
    const char* name;
    bool kit;
    bool secure;
    std::vector<double> rate, cost;
  };
  Side sides[] = {{"secure", true, true, {}, {}}, {"plain", true, false, {}, {}}, {"bare", false, false, {}, {}}};
  for (int r = 0; r < rounds; ++r) {
    for (Side& side : sides) {
      if (!only.empty() && only != side.name) continue;
      g_secure = side.secure;
      const Result result = side.kit ? run(kitServer, kitClients, seconds) : run(bareServer, bareClients, seconds);
      print(side.name, result);
      side.rate.push_back(result.received / result.seconds);
      side.cost.push_back(result.serverCpu * 1e6 / std::max<double>(1, result.received));
    }
  }
  for (const Side& side : sides) {
    if (side.rate.empty()) continue;
    std::printf("median %-7s %.0f messages/s, %.2f server cpu us/message\n", side.name, median(side.rate),
                median(side.cost));
  }
  if (only.empty()) {
    std::printf("ratio secure/plain: throughput %.3f, server cpu per message %.3f\n",
                median(sides[0].rate) / median(sides[1].rate), median(sides[0].cost) / median(sides[1].cost));
    std::printf("ratio plain/bare: throughput %.3f, server cpu per message %.3f\n",
                median(sides[1].rate) / median(sides[2].rate), median(sides[1].cost) / median(sides[2].cost));
  }
  return 0;
}
