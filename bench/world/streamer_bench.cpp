// Streamer benchmark: 500 spawned players and 1,000 spawned NPCs spread
// evenly over a square (20 km by default) in one world, every character
// walking a little between passes (up to 3 m, a run's distance in one
// refresh interval of 500 ms).
//
// Prints:
//  - the first pass (everyone spawns everyone in range: packets, events);
//  - a steady pass (Streamer::refresh: grid moves and every player's drop and
//    add passes), median and extremes of the timed passes;
//  - the info step (Streamer::sendInfo) with the default radius;
//  - a nearby-players query with a radius of 2e9 cm.
// Sends are queued as commands and drained outside the timed sections.
//
//   streamer_bench [side-km=20] [passes=400]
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
#include "world/streamer.h"
#include "world/world_services.h"

namespace {

constexpr uint32_t kPlayers = 500;
constexpr uint32_t kNpcs = 1000;

using worldbench::Clock;
using worldbench::median;
using worldbench::microseconds;
using worldbench::connectWorld;
using worldbench::NullTransport;

}  // namespace

int main(int argc, char** argv) {
  const float sideKm = argc > 1 ? static_cast<float>(std::atof(argv[1])) : 20.0f;
  const int passes = std::max(1, argc > 2 ? std::atoi(argv[2]) : 400);
  const float half = sideKm * 100000.0f / 2.0f;  // cm

  Network net;
  NullTransport transport;
  CharacterManager& manager = connectWorld(net, transport, kPlayers, kNpcs);
  Streamer streamer(kPlayers + kNpcs);
  worldServices().streamer = &streamer;

  jvx::DaedalusNPC hero;
  hero.name = "PC_HERO";
  hero.max_health = 40;
  std::mt19937 rng(14);
  std::uniform_real_distribution<float> coordinate(-half, half);
  auto place = [&](NPC& c) {
    c.world = "WORLD";
    c.position = zVEC3(coordinate(rng), 0.0f, coordinate(rng));
    c.spawned = true;
  };
  for (uint16_t slot = 0; slot < kPlayers; ++slot) {
    auto p = manager.createPlayer({0x7F000001u, static_cast<uint16_t>(10000 + slot), slot}, &hero);
    place(*p);
    p->cameraPosition = p->position;
    streamer.add(p);
  }
  for (uint32_t i = 0; i < kNpcs; ++i) {
    auto n = manager.createNpc(&hero);
    place(*n);
    streamer.add(n);
  }

  auto timed = [&](auto&& step) {
    const auto t0 = Clock::now();
    step();
    const auto t1 = Clock::now();
    net.runCommands();  // the network thread's share, not timed
    return microseconds(t1 - t0);
  };

  const double first = timed([&] { streamer.refresh(net); });

  std::uniform_real_distribution<float> walk(-300.0f, 300.0f);
  std::vector<double> times;
  for (int i = 0; i < passes; ++i) {
    for (const auto& c : streamer.characters) {
      c->position.x = std::clamp(c->position.x + walk(rng), -half, half);
      c->position.z = std::clamp(c->position.z + walk(rng), -half, half);
      if (c->kind() == CharacterKind::kPlayer) static_cast<RemotePlayer&>(*c).cameraPosition = c->position;
    }
    times.push_back(timed([&] { streamer.refresh(net); }));
  }
  size_t pairs = 0;
  for (const auto& p : streamer.players) pairs += p->visibleList.size();
  const double steady = median(times);

  std::vector<double> infos;
  for (int i = 0; i < 20; ++i) infos.push_back(timed([&] { streamer.sendInfo(net); }));

  StreamerQuery query;
  query.radius = 2000000000;
  query.world = "WORLD";
  size_t found = 0;
  std::vector<double> queries;
  for (int i = 0; i < 50; ++i) queries.push_back(timed([&] { found = streamer.findNearbyPlayers(query).size(); }));

  std::printf("streamer: %u players, %u NPCs over a %.1f km square; %zu streamed-in pairs at the end\n", kPlayers,
              kNpcs, sideKm, pairs);
  std::printf("first pass (everyone spawns):  %9.1f us\n", first);
  std::printf("steady pass, median of %d:    %9.1f us (fastest %.1f, slowest %.1f)\n", passes, steady, times.front(),
              times.back());
  std::printf("info step, median of 20:       %9.1f us\n", median(infos));
  std::printf("nearby query, radius 2e9 cm:   %9.1f us median of 50 (%zu characters found)\n", median(queries), found);

  worldServices() = WorldServices{};
  manager.clear();
  return 0;
}
