// Relay benchmark: 64 loopback clients each send 2 messages of 30 bytes a
// round (unreliable, sequenced); the server relays each message to 8 other
// clients (the pattern of the player-sync relay). Runs through our kit with
// its secure handshake (every datagram sealed), through our kit without it,
// and, as the yardstick, through bare ENet used the way its own users use it
// (netkit_relay_bare, a binary of its own that links the system's ENet alone,
// so that the kit's batched socket calls do not reach it). Prints what each
// run measured and the medians' ratios.
//
// The machine may be shared, so the three are run in alternating rounds and
// the medians are compared. Pin it to one core (taskset -c N) so that the
// throughput measures what the work costs (the clients share that core). A
// last argument of "secure", "plain" or "bare" runs that one alone.
//
//   netkit_relay_bench [seconds-per-run=2] [rounds=5] [secure|plain|bare]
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

bool runBare(double seconds, relay::Result& result) {
  const std::string command = "'" + bareBinary() + "' " + std::to_string(seconds);
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  char line[512];
  bool got = false;
  while (std::fgets(line, sizeof line, pipe)) got = relay::readRaw(line, result) || got;
  return pclose(pipe) == 0 && got;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string only = argc > 3 ? argv[3] : "";
  std::printf("relay: %d clients, each sending %d messages of %d bytes a round (unreliable, sequenced); the server "
              "relays each to %d clients; %.1f s per run, %d rounds\n",
              kClients, kBurst, kMessageBytes, kFanout, seconds, rounds);
  std::printf("  secure   our kit, secure handshake: every datagram sealed\n"
              "  plain    our kit without it\n"
              "  bare     ENet alone (system library), sends queued and sent once per service\n");
  relay::printLegend();
  struct Side {
    const char* name;
    bool secure;
    bool bare;
    std::vector<double> rate, cost, datagrams;
  };
  Side sides[] = {{"secure", true, false, {}, {}, {}}, {"plain", false, false, {}, {}, {}}, {"bare", false, true, {}, {}, {}}};
  for (int r = 0; r < rounds; ++r) {
    for (Side& side : sides) {
      if (!only.empty() && only != side.name) continue;
      relay::Result result;
      if (side.bare) {
        if (!runBare(seconds, result)) {
          std::fprintf(stderr, "%s failed\n", bareBinary().c_str());
          return 1;
        }
      } else {
        g_secure = side.secure;
        result = relay::run(kitServer, kitClients, seconds);
      }
      relay::printRow(side.name, result);
      side.rate.push_back(result.messagesPerSecond());
      side.cost.push_back(result.cpuUsPerMessage());
      side.datagrams.push_back(result.datagramsPerMessage());
    }
  }
  for (const Side& side : sides) {
    if (side.rate.empty()) continue;
    std::printf("median %-7s %.0f messages/s, %.3f datagrams/message, %.2f server cpu us/message\n", side.name,
                relay::median(side.rate), relay::median(side.datagrams), relay::median(side.cost));
  }
  auto ratio = [&](const Side& a, const Side& b) {
    if (a.rate.empty() || b.rate.empty()) return;
    std::printf("ratio %s/%s: throughput %.3f, server cpu per message %.3f\n", a.name, b.name,
                relay::median(a.rate) / relay::median(b.rate), relay::median(a.cost) / relay::median(b.cost));
  };
  ratio(sides[0], sides[1]);
  ratio(sides[1], sides[2]);
  ratio(sides[0], sides[2]);
  return 0;
}
