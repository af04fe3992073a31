// Network benchmark with 500 connected loopback clients, all joined and
// spawned, each seen by 8 others (the player-sync relay pattern). Every
// client sends player-sync packets at the sync rate; the network thread
// relays each to its 8 viewers and queues it for the main thread.
//
// Prints:
//  - the main thread's processPackets cost per dispatched packet (one handler);
//  - the network thread's CPU time per received packet (receive, pre-dispatch,
//    relay to 8 viewers, queueing), taken as process CPU minus the main and
//    client threads' CPU;
//  - the bare relay cost per packet (relay logic only, no sockets).
//
//   network_bench [clients=500] [seconds=5] [sync-interval-ms=100] [tick-rate=60]
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <algorithm>
#include <memory>
#include <vector>

#include "network/network.h"
#include "network/network_thread.h"
#include "network/packets/player_sync_packets.h"
#include "platform/clock.h"
#include "testclient/client_swarm.h"

namespace {

// Each client is paired with the next kViewers clients in order, wrapping around; for example,
// with 500 clients, client 498 is paired with 499, 0, 1, …, 6.
constexpr int kViewers = 8;

// Reads the given POSIX clock (thread or process CPU time here) and returns it as seconds in a
// double.
double cpuSeconds(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Copies the stream's used bytes into a vector, so one fixed sync packet outlives the NetStream
// and can be resent unchanged by every client and by the bare relay loop.
std::vector<uint8_t> syncPacket() {
  PacketPlayerSyncClient sync;
  sync.healthGeneration = 1;
  sync.body.syncGeneration = 0;
  sync.body.position = {100, 200, 300};
  sync.body.health = 40;
  sync.body.mana = 10;
  NetStream s;
  packets::writePacket(s, sync);
  return {s.data(), s.data() + s.bytesUsed()};
}

// Sends nothing and only counts the sends asked for, so bareRelay times relay logic without
// sockets; sendToMany counts one send per address.
class NullTransport : public NetTransport {
 public:
  bool send(const uint8_t*, size_t, netkit::PacketPriority, netkit::PacketReliability, uint8_t,
            const netkit::SystemAddress&) override {
    ++sends;
    return true;
  }
  size_t sendToMany(const uint8_t*, size_t, netkit::PacketPriority, netkit::PacketReliability, uint8_t,
                    std::span<const netkit::SystemAddress> to) override {
    sends += to.size();
    return to.size();
  }
  bool closeConnection(const netkit::SystemAddress&) override { return true; }
  int lastPing(const netkit::SystemAddress&) const override { return 10; }
  uint64_t sends = 0;
};

// Drives netthread::preDispatch directly on a NetThreadState whose peers are all connected and
// spawned, each paired with kViewers others.
void bareRelay(int clients) {
  NetThreadState state;
  NullTransport transport;
  state.transport = &transport;
  state.slotCount = static_cast<uint32_t>(clients);
  for (int i = 0; i < clients; ++i) {
    state.peers.emplace_back(i);
    // Each peer gets a distinct loopback address, with port 10000+i and i as its last field.
    state.peers[i].connect({0x7F000001u, static_cast<uint16_t>(10000 + i), static_cast<uint16_t>(i)});
    state.peers[i].spawn();
    for (int k = 1; k <= kViewers; ++k) state.peers[i].streamed.push_back((i + k) % clients);
  }
  const auto bytes = syncPacket();
  // The per-packet figure is the total wall time divided by this count.
  const int packets = 2'000'000;
  const auto t0 = std::chrono::steady_clock::now();
  for (int n = 0; n < packets; ++n) {
    // Round-robin sender: packet n comes from slot n % clients, so with 500 clients packet 1203
    // comes from slot 203.
    const int slot = n % clients;
    netthread::preDispatch(state, state.peers[slot].address, bytes.data(), bytes.size());
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("bare relay (pre-dispatch + 153 relay to %d viewers, no sockets): %.0f ns per packet (%llu sends)\n",
              kViewers, s * 1e9 / packets, static_cast<unsigned long long>(transport.sends));
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 500;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int intervalMs = argc > 3 ? std::atoi(argv[3]) : 100;
  const int tickRate = argc > 4 ? std::atoi(argv[4]) : 60;

  // Runs before the Network starts, so the socket-free timing competes with no network or client
  // threads.
  bareRelay(clients);

  Network net;
  std::atomic<uint64_t> dispatched{0};
  // Filled by the ready handler with each sender's address; its order later gives the slots to
  // spawn and the viewer pairings.
  std::vector<netkit::SystemAddress> readyFrom;
  net.registry().add(packets::kConnectionReady, [&](NetStream&, NetPacketContext& ctx) {
    readyFrom.push_back(ctx.sender);
    return true;
  });
  // Decodes each sync, so parsing cost is part of the main-thread per-packet figure; the handler
  // returns whether the read succeeded.
  net.registry().add(packets::kPlayerSync, [&](NetStream& s, NetPacketContext&) {
    PacketPlayerSyncClient r;
    dispatched.fetch_add(1, std::memory_order_relaxed);
    return r.read(s);
  });
  NetworkConfig config;
  config.maxSlots = static_cast<uint32_t>(clients);
  config.tickRate = static_cast<uint32_t>(tickRate);
  if (!net.start(config)) return 1;
  const uint16_t port = net.boundPort();

  // The swarm thread sets 1 after connecting and sending ready packets; main sets 2 once spawn and
  // streamed commands are posted, and 3 to stop.
  std::atomic<int> phase{0};  // 0 connect, 1 wait for spawn, 2 send, 3 stop
  std::atomic<double> clientCpu{0};
  std::atomic<size_t> connected{0};
  std::thread swarmThread([&] {
    // All at once: the server's drain takes a burst of handshakes in.
    testclient::ClientSwarm swarm(static_cast<size_t>(clients), testclient::ClientSwarm::Options{});
    // Stored before phase becomes 1, so once main sees a non-zero phase this count is final.
    connected = swarm.connectAll("127.0.0.1", port, 30000);
    const uint8_t ready[] = {packets::kConnectionReady};
    for (size_t i = 0; i < swarm.size(); ++i)
      swarm.send(i, ready, 1, netkit::HIGH_PRIORITY, netkit::RELIABLE_ORDERED);
    phase = 1;
    const auto bytes = syncPacket();
    uint32_t next = platform::nowMs();
    // A negative value means the send phase has not begun; on the first poll in phase 2 the
    // thread's CPU clock is sampled and the schedule restarts, so connection work stays out of
    // clientCpu.
    double cpu0 = -1;
    while (phase != 3) {
      swarm.pollAll();
      if (phase == 2 && cpu0 < 0) {
        cpu0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        next = platform::nowMs();
      }
      // next advances by intervalMs rather than being reset to now, so polls that run late are
      // followed by catch-up bursts and the average rate holds.
      if (phase == 2 && !platform::stampBefore(platform::nowMs(), next)) {
        for (size_t i = 0; i < swarm.size(); ++i)
          swarm.send(i, bytes.data(), bytes.size(), netkit::IMMEDIATE_PRIORITY, netkit::UNRELIABLE_SEQUENCED);
        next += static_cast<uint32_t>(intervalMs);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // If phase 2 never began, the client CPU is reported as 0.
    clientCpu = cpu0 < 0 ? 0 : cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    swarm.disconnectAll();
  });

  // Main thread: the tick loop, joining and spawning everybody first.
  const uint32_t deadline = platform::nowMs() + 120000;
  // Waits up to 120 s until connecting is done and a ready packet has arrived from every connected
  // client; processPackets runs the handler that fills readyFrom.
  while ((phase == 0 || readyFrom.size() < connected.load()) && platform::stampBefore(platform::nowMs(), deadline)) {
    net.processPackets();
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  std::printf("clients connected %zu, joined %zu\n", connected.load(), readyFrom.size());
  // A single command carries every pair: for each joined client, its slot and the addresses of the
  // next kViewers joined clients.
  auto streamed = std::make_shared<NetUpdateStreamedCommand>();
  for (size_t i = 0; i < readyFrom.size(); ++i) {
    const int32_t slot = readyFrom[i].systemIndex;
    net.postCommand(std::make_shared<NetSpawnPlayerCommand>(slot));
    for (int k = 1; k <= kViewers; ++k)
      streamed->updates.push_back({slot, StreamedUpdate::kAdd, readyFrom[(i + k) % readyFrom.size()]});
  }
  net.postCommand(std::move(streamed));
  // Gives the network thread 100 ms to apply the commands; dispatched is then reset, so earlier
  // packets stay out of the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  dispatched = 0;
  phase = 2;

  // The network thread's CPU is estimated over this window as process CPU minus main-thread CPU
  // minus client-thread CPU.
  const double proc0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const double main0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  double inProcess = 0;
  const uint32_t end = platform::nowMs() + static_cast<uint32_t>(seconds) * 1000;
  while (platform::stampBefore(platform::nowMs(), end)) {
    const auto t0 = std::chrono::steady_clock::now();
    net.processPackets();
    // Only time inside processPackets is summed; the 16 ms sleeps are excluded.
    inProcess += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  phase = 3;
  const double mainCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - main0;
  swarmThread.join();
  // Read after the join, so it also covers the swarm thread's disconnectAll, which clientCpu does
  // not.
  const double procCpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - proc0;
  // Drains the packets still queued; their handlers add to dispatched before it is read.
  net.processPackets();
  const uint64_t packets = dispatched.load();
  // Whatever is left goes to the network thread, which is why the printed figure is marked
  // approximate.
  const double networkCpu = procCpu - mainCpu - clientCpu.load();
  std::printf("player-sync packets received: %llu in %d s (%.0f/s), each relayed to %d viewers\n",
              static_cast<unsigned long long>(packets), seconds, packets / double(seconds), kViewers);
  // Skipped when nothing was dispatched, avoiding a division by zero.
  if (packets) {
    std::printf("main thread processPackets: %.0f ns per packet (wall, inside the call)\n",
                inProcess * 1e9 / packets);
    std::printf("network thread: %.0f ns CPU per received packet (receive + relay + queue; approx.)\n",
                networkCpu * 1e9 / packets);
  }
  net.stop();
  return 0;
}
