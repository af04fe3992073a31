/*
 * Holds the process's single services record and the world clock built on it.
 */
#include "world/world_services.h"

#include "platform/clock.h"

WorldServices& worldServices() {
  static WorldServices services;
  return services;
}

uint64_t worldNow() {
  const auto clock = worldServices().clock;
  return clock ? clock() : platform::nowMs64();
}
