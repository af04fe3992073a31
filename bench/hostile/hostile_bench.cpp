// Hostile swarms against the game port of a running server, with real joins
// probing through them.
//
//   hostile_bench --port P --pid PID --swarm silent|wrongpass|forged
//                 [--peers 3000] [--addresses 1000] [--warmup 3] [--probes 10]
//                 [--threads 3] [--first-octet 10] [--far MIN:MAX]
//
// The swarm: `peers` connections from `addresses` loopback addresses
// 127.<first-octet>.y.z, each address starting a connection at most every
// 100 ms (the server's per-address rate) and holding at most its share of
// unproven connections at once; a connection that ends, or whose connect
// is not answered within 300 ms, begins again as soon as its address may.
//  - silent:    completes the transport handshake, never answers the challenge;
//  - wrongpass: answers the challenge with random proofs;
//  - forged:    answers with a random ephemeral key, the right password proof
//               for it and a random key proof (the server must agree keys to
//               find it out).
// After `warmup` seconds, `probes` real clients (each from an address of its
// own, 127.250.0.k) walk the whole road one after another: connect, password,
// secure handshake, game handshake, download of the script archive with the
// token, initial state, ready. Printed: each join's time, how many took at
// most 2 s, the swarm's rates, and the server's CPU (also per answered
// handshake) and memory over the probing window. Exit status 0 when every
// probe joined within 2 s.
// With --far, each probe only connects (password and secure handshake), from
// far away: through a relay that holds every datagram MIN to MAX ms each
// way; the goal is then a connection within 3 s.
#include <arpa/inet.h>
#include <enet/enet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "netkit/handshake_message.h"
#include "netkit/peer.h"
#include "netkit/protocol.h"
#include "../process_stats.h"
#include "platform/clock.h"
#include "testclient/delay_relay.h"
#include "testclient/game_client.h"
#include "testclient/silent_swarm.h"

namespace {

using testclient::Answer;

struct Settings {
  uint16_t port = 0;
  int pid = 0;
  Answer swarm = Answer::kNone;
  int peers = 3000;
  int addresses = 1000;
  int warmupSeconds = 3;
  int probes = 10;
  int threads = 3;
  int firstOctet = 10;
  uint32_t farMinMs = 0;  // with farMaxMs: probes connect through a delaying relay
  uint32_t farMaxMs = 0;
  bool far() const { return farMaxMs > 0; }
};

constexpr uint32_t kAddressIntervalMs = 110;  // a little over the server's 100 ms
constexpr uint32_t kConnectGiveUpMs = 300;
constexpr uint32_t kJoinGoalMs = 2000;
constexpr uint32_t kFarGoalMs = 3000;
constexpr uint32_t kProbeWaitMs = 5000;

struct Counters {
  std::atomic<uint64_t> connects{0};
  std::atomic<uint64_t> challenges{0};
  std::atomic<uint64_t> answers{0};
  std::atomic<uint64_t> endings{0};
};

// One address's share of the swarm, driven by one thread.
class SwarmThread {
 public:
  SwarmThread(const Settings& s, Counters& counters, std::atomic<bool>& stop, uint32_t seed)
      : settings_(s), counters_(counters), stop_(stop), random_(seed) {}
  ~SwarmThread() {
    for (Member& m : members_)
      if (m.host) enet_host_destroy(m.host);
  }

  bool add(int address) {
    char ip[32];
    std::snprintf(ip, sizeof ip, "127.%d.%d.%d", settings_.firstOctet, address / 250, address % 250 + 1);
    ENetAddress local{};
    if (inet_pton(AF_INET, ip, &local.host) != 1) return false;
    Member m;
    m.address = addressSlot(address);
    m.host = enet_host_create(&local, 1, netkit::kEnetChannelCount, 0, 0);
    if (!m.host) return false;
    netkit::Peer::useKitFraming(m.host);
    members_.push_back(m);
    return true;
  }

  void run() {
    inet_pton(AF_INET, "127.0.0.1", &server_.host);
    server_.port = settings_.port;
    while (!stop_.load(std::memory_order_relaxed)) {
      const uint32_t now = platform::nowMs();
      bool busy = false;
      for (Member& m : members_) busy |= turn(m, now);
      if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  struct Member {
    ENetHost* host = nullptr;
    ENetPeer* peer = nullptr;
    size_t address = 0;
    uint32_t since = 0;
    bool connected = false;
  };

  size_t addressSlot(int address) {
    for (size_t i = 0; i < addressIds_.size(); ++i)
      if (addressIds_[i] == address) return i;
    addressIds_.push_back(address);
    lastStart_.push_back(0);
    return addressIds_.size() - 1;
  }

  bool turn(Member& m, uint32_t now) {
    bool busy = false;
    if (!m.peer) {
      if (now - lastStart_[m.address] < kAddressIntervalMs) return false;
      m.peer = enet_host_connect(m.host, &server_, netkit::kEnetChannelCount, netkit::kKitConnectData);
      if (!m.peer) return false;
      lastStart_[m.address] = now;
      m.since = now;
      m.connected = false;
      counters_.connects.fetch_add(1, std::memory_order_relaxed);
      busy = true;
    }
    ENetEvent event;
    while (m.peer && enet_host_service(m.host, &event, 0) > 0) {
      busy = true;
      switch (event.type) {
        case ENET_EVENT_TYPE_CONNECT:
          m.connected = true;
          break;
        case ENET_EVENT_TYPE_RECEIVE:
          if (event.channelID == 0) challenged(m, event.packet);
          enet_packet_destroy(event.packet);
          break;
        case ENET_EVENT_TYPE_DISCONNECT:
          counters_.endings.fetch_add(1, std::memory_order_relaxed);
          m.peer = nullptr;
          break;
        default:
          break;
      }
    }
    if (m.peer && !m.connected && now - m.since >= kConnectGiveUpMs) {
      enet_peer_reset(m.peer);  // not answered: try again with a new connection
      m.peer = nullptr;
    }
    return busy;
  }

  void challenged(Member& m, const ENetPacket* packet) {
    const auto message = netkit::parseHandshakeMessage({packet->data, packet->dataLength});
    if (!message || message->type != netkit::HandshakeType::kChallenge) return;
    counters_.challenges.fetch_add(1, std::memory_order_relaxed);
    if (settings_.swarm == Answer::kNone) return;
    const std::vector<uint8_t> bytes = testclient::forgedAnswer(*message, settings_.swarm, random_);
    ENetPacket* out = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
    if (out && enet_peer_send(m.peer, 0, out) != 0) enet_packet_destroy(out);
    enet_host_flush(m.host);
    counters_.answers.fetch_add(1, std::memory_order_relaxed);
  }

  const Settings& settings_;
  Counters& counters_;
  std::atomic<bool>& stop_;
  std::mt19937_64 random_;
  ENetAddress server_{};
  std::vector<Member> members_;
  std::vector<int> addressIds_;
  std::vector<uint32_t> lastStart_;
};

// ---- the server from outside -------------------------------------------------

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One real client's whole road; its time in ms, or -1 with the reason.
double probeJoin(const Settings& s, int index, std::string& why) {
  testclient::KitClient::Options options;
  options.bindIp = "127.250.0." + std::to_string(index + 1);
  testclient::GameClient player(options);
  testclient::Identity identity;
  identity.name = "Probe" + std::to_string(index);
  const auto start = std::chrono::steady_clock::now();
  const uint8_t outcome = player.connect("127.0.0.1", s.port, kProbeWaitMs);
  if (outcome != netkit::kConnectionRequestAccepted) {
    why = outcome == 0 ? "connect undecided after 5 s" : "connect refused with notice " + std::to_string(outcome);
    return -1;
  }
  if (!player.join(identity, &why, kProbeWaitMs)) return -1;
  const double ms = secondsSince(start) * 1000;
  player.kit().disconnect(1000);
  return ms;
}

// One connect from far away; its time in ms, or -1 with the reason.
double probeFar(const Settings& s, int index, std::string& why) {
  testclient::DelayRelay relay("127.250.0." + std::to_string(index + 1), "127.0.0.1", s.port, s.farMinMs, s.farMaxMs);
  testclient::KitClient client;
  const auto start = std::chrono::steady_clock::now();
  const uint8_t outcome = client.connect("127.0.0.1", relay.port(), kProbeWaitMs);
  const double ms = secondsSince(start) * 1000;
  if (outcome != netkit::kConnectionRequestAccepted) {
    why = outcome == 0 ? "connect undecided after 5 s"
                       : "connect refused with notice " + std::to_string(outcome) + " after " +
                             std::to_string(static_cast<int>(ms)) + " ms";
    return -1;
  }
  client.disconnect(1000);
  return ms;
}

bool parse(int argc, char** argv, Settings& s) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--port") s.port = static_cast<uint16_t>(std::atoi(value));
    else if (key == "--pid") s.pid = std::atoi(value);
    else if (key == "--peers") s.peers = std::atoi(value);
    else if (key == "--addresses") s.addresses = std::atoi(value);
    else if (key == "--warmup") s.warmupSeconds = std::atoi(value);
    else if (key == "--probes") s.probes = std::atoi(value);
    else if (key == "--threads") s.threads = std::max(1, std::atoi(value));
    else if (key == "--first-octet") s.firstOctet = std::atoi(value);
    else if (key == "--far") {
      unsigned lo = 0, hi = 0;
      if (std::sscanf(value, "%u:%u", &lo, &hi) != 2 || lo > hi || hi == 0) return false;
      s.farMinMs = lo;
      s.farMaxMs = hi;
    }
    else if (key == "--swarm") {
      const std::string v = value;
      if (v == "silent") s.swarm = Answer::kNone;
      else if (v == "wrongpass") s.swarm = Answer::kWrongPassword;
      else if (v == "forged") s.swarm = Answer::kForgedKey;
      else return false;
    } else {
      return false;
    }
  }
  return s.port != 0 && s.pid > 0 && s.peers > 0 && s.addresses > 0 && s.addresses <= 250 * 250;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!parse(argc, argv, s)) {
    std::fprintf(stderr,
                 "usage: %s --port P --pid PID --swarm silent|wrongpass|forged [--peers N] [--addresses N] "
                 "[--warmup S] [--probes N] [--threads N] [--first-octet N] [--far MIN:MAX]\n",
                 argv[0]);
    return 2;
  }
  netkit::Peer initEnet;  // initialises ENet once
  Counters counters;
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<SwarmThread>> swarm;
  for (int t = 0; t < s.threads; ++t) swarm.push_back(std::make_unique<SwarmThread>(s, counters, stop, 7919u * t + 1));
  // Peer i speaks from address i % addresses; an address's peers share a thread.
  for (int i = 0; i < s.peers; ++i) {
    const int address = i % s.addresses;
    if (!swarm[static_cast<size_t>(address % s.threads)]->add(address)) {
      std::fprintf(stderr, "cannot open the swarm's socket %d (file limit?)\n", i);
      return 1;
    }
  }
  std::vector<std::thread> threads;
  for (auto& t : swarm) threads.emplace_back([&t] { t->run(); });
  std::this_thread::sleep_for(std::chrono::seconds(s.warmupSeconds));

  const auto windowStart = std::chrono::steady_clock::now();
  const double cpu0 = bench::processCpuSeconds(s.pid);
  const uint64_t answers0 = counters.answers.load();
  const uint64_t connects0 = counters.connects.load();
  const uint64_t challenges0 = counters.challenges.load();
  std::vector<double> times;
  int withinGoal = 0;
  const uint32_t goalMs = s.far() ? kFarGoalMs : kJoinGoalMs;
  for (int k = 0; k < s.probes; ++k) {
    std::string why;
    const double ms = s.far() ? probeFar(s, k, why) : probeJoin(s, k, why);
    times.push_back(ms);
    if (ms >= 0 && ms <= goalMs) ++withinGoal;
    if (ms < 0) std::printf("  probe %d failed: %s\n", k + 1, why.c_str());
    // One a second, so that the window spans the swarm's whole cycle.
    std::this_thread::sleep_until(windowStart + std::chrono::seconds(k + 1));
  }
  const double window = secondsSince(windowStart);
  const double cpu = bench::processCpuSeconds(s.pid) - cpu0;
  const uint64_t answers = counters.answers.load() - answers0;
  const uint64_t connects = counters.connects.load() - connects0;
  const uint64_t challenges = counters.challenges.load() - challenges0;
  stop = true;
  for (auto& t : threads) t.join();

  if (s.far()) std::printf("connects from %u-%u ms away (ms):", s.farMinMs, s.farMaxMs);
  else std::printf("joins (ms):");
  for (double t : times) {
    if (t < 0) std::printf(" failed");
    else std::printf(" %.0f", t);
  }
  std::printf("\n%s within %u ms: %d of %d\n", s.far() ? "in" : "joins", goalMs, withinGoal, s.probes);
  std::printf("swarm: %.0f connects/s, %.0f challenges/s, %.0f answers/s over %.1f s\n", connects / window,
              challenges / window, answers / window, window);
  std::printf("server CPU: %.1f%% of one core", 100.0 * cpu / window);
  if (answers > 0) std::printf(", %.1f us per answered handshake", cpu * 1e6 / static_cast<double>(answers));
  else if (challenges > 0) std::printf(", %.1f us per challenge", cpu * 1e6 / static_cast<double>(challenges));
  std::printf("\nserver memory: %.1f MiB resident, peak %.1f MiB\n", bench::statusKiB(s.pid, "VmRSS:") / 1024.0,
              bench::statusKiB(s.pid, "VmHWM:") / 1024.0);
  return withinGoal == s.probes ? 0 : 1;
}
