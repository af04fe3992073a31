// The relay benchmark's yardstick: the same relay over bare ENet, used the
// way ENet's own users use it. Sends are queued with enet_peer_send and leave
// when enet_host_service next sends (once per service that finds no event
// waiting: in effect once per drain of the socket). This binary links the
// system's ENet alone: the kit's batched socket calls must not reach it.
//
//   netkit_relay_bare [seconds=2] [pace-us=0]
// prints the rows of relay_harness.h and, last, the raw result line. Its
// threads are placed as the harness places them (relay::splitCores).
#include <arpa/inet.h>
#include <enet/enet.h>

#include <array>
#include <cstdlib>

#include "relay_harness.h"

namespace {

using relay::kClients;
using relay::kFanout;

void server(uint16_t& portOut, std::atomic<bool>& bound, relay::Shared& shared, relay::Result& result) {
  ENetAddress address{};
  address.host = htonl(INADDR_LOOPBACK);
  address.port = 0;
  ENetHost* host = enet_host_create(&address, kClients, 1, 0, 0);
  if (!host) std::abort();
  ENetAddress actual{};
  enet_socket_get_address(host->socket, &actual);
  portOut = actual.port;
  bound = true;
  std::array<ENetPeer*, kClients> slots{};
  relay::Tally received;
  uint32_t datagramsAtStart = 0;
  while (shared.phase.load() != 2) {
    const auto t0 = std::chrono::steady_clock::now();
    if (received.period(shared)) datagramsAtStart = host->totalSentPackets;
    ENetEvent event;
    while (enet_host_service(host, &event, 0) > 0) {
      const auto slot = static_cast<size_t>(event.peer - host->peers);
      if (event.type == ENET_EVENT_TYPE_CONNECT && slot < kClients) {
        slots[slot] = event.peer;
      } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
        ++received.count;
        ENetPacket* copy = enet_packet_create(event.packet->data, event.packet->dataLength, 0);
        for (int k = 0; k < kFanout; ++k) {
          ENetPeer* to = slots[relay::recipient(static_cast<int>(slot), k)];
          if (to) enet_peer_send(to, 0, copy);
        }
        if (copy->referenceCount == 0) enet_packet_destroy(copy);
        enet_packet_destroy(event.packet);
      }
    }
    relay::sleepRestOfPeriod(t0);
  }
  result.serverCpu = received.cpu();
  result.received = received.count;
  // ENet makes one system call per datagram.
  result.datagramsSent = result.sendCalls = host->totalSentPackets - datagramsAtStart;
  enet_host_destroy(host);
}

void clients(int first, int count, uint16_t port, relay::Shared& shared) {
  std::vector<ENetHost*> hosts(count);
  std::vector<ENetPeer*> servers(count);
  ENetAddress to{};
  to.host = htonl(INADDR_LOOPBACK);
  to.port = port;
  for (int i = 0; i < count; ++i) {
    hosts[i] = enet_host_create(nullptr, 1, 1, 0, 0);
    if (!hosts[i]) std::abort();
    servers[i] = enet_host_connect(hosts[i], &to, 1, 0);
  }
  relay::driveClients(
      first, count, shared,
      [&](int i, const uint8_t* bytes, size_t length) {
        enet_peer_send(servers[i], 0, enet_packet_create(bytes, length, 0));
      },
      [&](int i, auto connected, auto delivered) {
        ENetEvent event;
        while (enet_host_service(hosts[i], &event, 0) > 0) {
          if (event.type == ENET_EVENT_TYPE_CONNECT) {
            connected();
          } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
            delivered();
            enet_packet_destroy(event.packet);
          }
        }
      });
  for (ENetHost* h : hosts) enet_host_destroy(h);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int paceUs = argc > 2 ? std::atoi(argv[2]) : 0;
  if (enet_initialize() != 0) return 1;
  const relay::Result result = relay::run(server, clients, seconds, paceUs);
  relay::printLegend();
  relay::printRow("bare", result);
  relay::writeRaw(stdout, result);
  enet_deinitialize();
  return 0;
}
