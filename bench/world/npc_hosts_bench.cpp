// NPC benchmark: 1,000 spawned NPCs among 500 spawned players in one 2 km
// square, each NPC seen by the players within 100 m of it. Per tick:
//  - the host step (updateNpcHosts) with every host reporting on time, and
//    with every 4th host silent (those NPCs change host each step);
//  - the action flush: each NPC queues one action and its sync pass sends
//    it to its viewers (173) and moves it to pending (NPCRemoteSync::tick).
// Sends are queued as commands and drained outside the timed sections.
//
//   npc_hosts_bench [ticks=400]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "bench_support.h"
#include "network/network.h"
#include "world/character_manager.h"
#include "world/daedalus_records.h"
#include "world/npc_actions.h"
#include "world/npc_hosts.h"
#include "world/world_services.h"

namespace {

constexpr uint32_t kPlayers = 500;
constexpr uint32_t kNpcs = 1000;
constexpr float kSide = 200000.0f;   // cm
constexpr float kViewRange = 10000.0f;  // cm

using worldbench::Clock;
using worldbench::median;
using worldbench::microseconds;
using worldbench::connectWorld;
using worldbench::NullTransport;

template <class Step>
std::vector<double> timeTicks(int ticks, Network& net, Step&& step) {
  std::vector<double> times;
  for (int t = 0; t < ticks; ++t) {
    const auto start = Clock::now();
    step(t);
    times.push_back(microseconds(Clock::now() - start));
    net.runCommands();
  }
  return times;
}

void print(const char* what, std::vector<double> times) {
  const double mid = median(times);
  std::printf("%-44s median %8.1f us  min %8.1f  max %8.1f\n", what, mid, times.front(), times.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int ticks = std::max(1, argc > 1 ? std::atoi(argv[1]) : 400);

  Network net;
  NullTransport transport;
  CharacterManager& manager = connectWorld(net, transport, kPlayers, kNpcs);

  jvx::DaedalusNPC hero;
  hero.name = "PC_HERO";
  std::mt19937 random(7);
  std::uniform_real_distribution<float> coordinate(0.0f, kSide);
  for (uint32_t i = 0; i < kPlayers; ++i) {
    netkit::SystemAddress address;
    address.systemIndex = static_cast<uint16_t>(i);
    address.port = static_cast<uint16_t>(10000 + i);
    auto player = manager.createPlayer(address, &hero);
    player->spawned = true;
    player->position = {coordinate(random), 0, coordinate(random)};
  }
  size_t views = 0;
  for (uint32_t i = 0; i < kNpcs; ++i) {
    auto npc = manager.createNpc(&hero);
    npc->spawned = true;
    npc->position = {coordinate(random), 0, coordinate(random)};
    for (const auto& player : manager.players)
      if (zVEC3::distance2d(npc->position, player->position) <= kViewRange) npc->visibleTo.insert(player->id);
    views += npc->visibleTo.size();
  }
  std::printf("%u players, %u NPCs, %.1f viewers per NPC on average\n", kPlayers, kNpcs,
              static_cast<double>(views) / kNpcs);

  NpcHostTimeouts timeouts;
  uint64_t now = 10000;  // worldNow() time; a silent host's report 3 s before it is no wrap
  updateNpcHosts(timeouts, now, net, manager);  // first choice for every NPC
  net.runCommands();

  // Steady: every host reports, no decision is due.
  print("host step, hosts reporting", timeTicks(ticks, net, [&](int) {
          now += 16;
          for (const auto& npc : manager.npcs) npc->hostUpdateTime = now;
          updateNpcHosts(timeouts, now, net, manager);
        }));
  // Every 4th NPC's host fell silent: those change host each step.
  print("host step, every 4th host silent", timeTicks(ticks, net, [&](int) {
          now += 16;
          size_t i = 0;
          for (const auto& npc : manager.npcs) npc->hostUpdateTime = (i++ % 4 == 0) ? now - 3000 : now;
          updateNpcHosts(timeouts, now, net, manager);
        }));
  // Each NPC queues one action; its sync pass (every 250 ms) sends it.
  print("queue one action per NPC and flush", timeTicks(ticks, net, [&](int) {
          now += 250;
          for (const auto& npc : manager.npcs) {
            auto action = std::make_shared<NPCPlayAniAction>();
            action->animation = 12;
            npc->actions.push(std::move(action));
            npc->sync.tick(now);
            npc->actions.pending.clear();  // the host's reports, not timed here
          }
        }));
  manager.clear();
  worldServices() = WorldServices{};
  return 0;
}
