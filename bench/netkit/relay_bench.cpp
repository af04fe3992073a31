// Relay benchmark: 64 loopback clients each send 2 messages of 30 bytes a
// round (unreliable, sequenced); the server relays each message to 8 other
// clients (the pattern of the player-sync relay). Runs through our kit with
// its secure handshake (every datagram sealed), through our kit without it,
// and, as the yardstick, through bare ENet used the way its own users use it
// (netkit_relay_bare, a binary of its own that links the system's ENet alone,
// so that the kit's batched socket calls do not reach it). Prints what each
// run measured: the messages the server took in, the copies the clients
// received (per second, per recipient and per message), and the server's
// CPU per message.
//
// The server's thread runs on the first processor the process may use and
// the clients' on the others: give it two or more with taskset (taskset -c
// 4,5: server on 4, clients on 5). The machine may be shared, so the sides
// run in alternating rounds, the first side twice in each (its second run is
// the self-pair, which shows what the noise alone makes of a ratio), and
// each ratio is the median of the ratios of one round's adjacent runs.
//
//   netkit_relay_bench [seconds-per-run=2] [rounds=5] [sides=secure,plain,bare] [pace-us=0]
//
// pace-us: 0 the clients send flat out; else each client sends its burst
// once per that many microseconds (a paced load, for counting losses).
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "netkit/datagram_batch.h"
#include "netkit/defaults.h"
#include "netkit/peer.h"
#include "netkit/secure_channel.h"
#include "relay_harness.h"

namespace {

using relay::kBurst;
using relay::kClients;
using relay::kFanout;
using relay::kMessageBytes;
using relay::kMessageId;

// ---- our kit -----------------------------------------------------------------

// Whether the kit runs use the secure handshake (set between runs).
std::atomic<bool> g_secure{true};

void kitServer(uint16_t& portOut, std::atomic<bool>& bound, relay::Shared& shared, relay::Result& result) {
  netkit::Peer peer;
  peer.startup(kClients, 0, "127.0.0.1");
  peer.setMaximumIncomingConnections(kClients);
  peer.setIncomingPassword(netkit::kDefaultIncomingPassword.data(), netkit::kDefaultIncomingPassword.size());
  if (g_secure) peer.initializeSecurity({}, netkit::builtInServerPrivateKey());
  portOut = peer.boundPort();
  bound = true;
  std::array<netkit::SystemAddress, kClients> slots{};
  std::array<netkit::SystemAddress, kFanout> targets{};
  relay::Tally received;
  netkit::DatagramBatch::Traffic atStart;
  while (shared.phase.load() != 2) {
    const auto t0 = std::chrono::steady_clock::now();
    if (received.period(shared)) atStart = netkit::DatagramBatch::threadTraffic();
    netkit::Packet p;
    while (peer.receive(p)) {
      const uint16_t slot = p.address.systemIndex;
      if (p.id() == netkit::kNewIncomingConnection && slot < kClients) {
        slots[slot] = p.address;
      } else if (p.id() == kMessageId && slot < kClients) {
        ++received.count;
        for (int k = 0; k < kFanout; ++k) targets[k] = slots[relay::recipient(slot, k)];
        peer.sendToMany(p.data(), p.size(), netkit::IMMEDIATE_PRIORITY, netkit::UNRELIABLE_SEQUENCED, 0, targets);
      }
    }
    relay::sleepRestOfPeriod(t0);
  }
  result.serverCpu = received.cpu();
  result.received = received.count;
  const netkit::DatagramBatch::Traffic& now = netkit::DatagramBatch::threadTraffic();
  result.datagramsSent = now.datagramsSent - atStart.datagramsSent;
  result.sendCalls = now.sendCalls - atStart.sendCalls;
  peer.shutdown(0);
}

void kitClients(int first, int count, uint16_t port, relay::Shared& shared) {
  std::vector<std::unique_ptr<netkit::Peer>> peers;
  std::vector<netkit::SystemAddress> servers(count);
  for (int i = 0; i < count; ++i) {
    peers.push_back(std::make_unique<netkit::Peer>());
    peers.back()->startup(1, 0);
    if (g_secure) peers.back()->setServerPublicKey(netkit::builtInServerPublicKey());
    peers.back()->connect("127.0.0.1", port, netkit::kDefaultIncomingPassword.data(),
                          netkit::kDefaultIncomingPassword.size());
  }
  relay::driveClients(
      first, count, shared,
      [&](int i, const uint8_t* bytes, size_t length) {
        peers[i]->send(bytes, length, netkit::HIGH_PRIORITY, netkit::UNRELIABLE_SEQUENCED, 0, servers[i]);
      },
      [&](int i, auto connected, auto delivered) {
        netkit::Packet p;
        while (peers[i]->receive(p)) {
          if (p.id() == netkit::kConnectionRequestAccepted) {
            servers[i] = p.address;
            connected();
          } else if (p.id() == kMessageId) {
            delivered();
          }
        }
      });
}

// ---- bare ENet, in its own process -------------------------------------------

std::string bareBinary() {
  char self[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
  const size_t slash = path.rfind('/');
  return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/netkit_relay_bare";
}

bool runBare(double seconds, int paceUs, relay::Result& result) {
  const std::string command = "'" + bareBinary() + "' " + std::to_string(seconds) + " " + std::to_string(paceUs);
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  char line[512];
  bool got = false;
  while (std::fgets(line, sizeof line, pipe)) got = relay::readRaw(line, result) || got;
  return pclose(pipe) == 0 && got;
}

struct Side {
  std::string name;
  bool secure = false;
  bool bare = false;
  std::vector<relay::Result> runs;
};

// The median over the rounds of f(a's run) / f(b's run) in the same round.
template <typename F>
double pairedRatio(const Side& a, const Side& b, F f) {
  std::vector<double> ratios;
  for (size_t i = 0; i < std::min(a.runs.size(), b.runs.size()); ++i) {
    const double under = f(b.runs[i]);
    if (under > 0) ratios.push_back(f(a.runs[i]) / under);
  }
  return relay::median(ratios);
}

template <typename F>
double medianOf(const Side& side, F f) {
  std::vector<double> values;
  for (const relay::Result& r : side.runs) values.push_back(f(r));
  return relay::median(values);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string chosen = argc > 3 ? argv[3] : "secure,plain,bare";
  const int paceUs = argc > 4 ? std::max(0, std::atoi(argv[4])) : 0;
  std::vector<Side> sides;
  for (size_t at = 0; at <= chosen.size();) {
    const size_t comma = std::min(chosen.find(',', at), chosen.size());
    const std::string name = chosen.substr(at, comma - at);
    at = comma + 1;
    if (name != "secure" && name != "plain" && name != "bare") {
      std::fprintf(stderr, "unknown side '%s' (secure, plain, bare)\n", name.c_str());
      return 2;
    }
    sides.push_back({name, name == "secure", name == "bare", {}});
  }
  // The self-pair: the first side again, right after it.
  Side self = sides.front();
  self.name += "'";
  sides.insert(sides.begin() + 1, self);

  std::printf("relay: %d clients, each sending %d messages of %d bytes a round (unreliable, sequenced) %s; the "
              "server relays each to %d clients; %.1f s per run, %d rounds; %s\n",
              kClients, kBurst, kMessageBytes,
              paceUs ? ("once per " + std::to_string(paceUs) + " us").c_str() : "flat out", kFanout, seconds, rounds,
              relay::describe(relay::splitCores()).c_str());
  std::printf("  secure   our kit, secure handshake: every datagram sealed\n"
              "  plain    our kit without it\n"
              "  bare     ENet alone (system library), sends queued and sent once per service\n"
              "  X'       the first side run again (the self-pair)\n");
  relay::printLegend();
  for (int r = 0; r < rounds; ++r) {
    for (Side& side : sides) {
      relay::Result result;
      if (side.bare) {
        if (!runBare(seconds, paceUs, result)) {
          std::fprintf(stderr, "%s failed\n", bareBinary().c_str());
          return 1;
        }
      } else {
        g_secure = side.secure;
        result = relay::run(kitServer, kitClients, seconds, paceUs);
      }
      relay::printRow(side.name.c_str(), result);
      side.runs.push_back(result);
    }
  }
  const auto rate = [](const relay::Result& r) { return r.messagesPerSecond(); };
  const auto copies = [](const relay::Result& r) { return relay::copiesPerSecond(r); };
  const auto perMessage = [](const relay::Result& r) { return r.copiesPerMessage(); };
  const auto cost = [](const relay::Result& r) { return r.cpuUsPerMessage(); };
  for (const Side& side : sides) {
    std::printf("median %-8s %9.0f messages/s, %9.0f copies/s (%.0f per client), %.3f copies/message, %.2f server "
                "cpu us/message\n",
                side.name.c_str(), medianOf(side, rate), medianOf(side, copies), medianOf(side, copies) / kClients,
                medianOf(side, perMessage), medianOf(side, cost));
  }
  const auto ratio = [&](const Side& a, const Side& b) {
    std::printf("ratio %s/%s (median of adjacent pairs): messages/s %.3f, copies/s %.3f, server cpu per message "
                "%.3f\n",
                a.name.c_str(), b.name.c_str(), pairedRatio(a, b, rate), pairedRatio(a, b, copies),
                pairedRatio(a, b, cost));
  };
  ratio(sides[0], sides[1]);
  // Every other pair of sides, the self-pair's second run left out.
  for (size_t a = 0; a < sides.size(); ++a)
    for (size_t b = std::max<size_t>(a + 1, 2); b < sides.size(); ++b)
      if (a != 1) ratio(sides[a], sides[b]);
  return 0;
}
