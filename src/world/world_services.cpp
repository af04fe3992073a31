#include "world/world_services.h"

#include "platform/clock.h"

WorldServices& worldServices() {
  static WorldServices services;
  return services;
}

uint32_t worldNow() {
  const auto clock = worldServices().clock;
  return clock ? clock() : platform::nowMs();
}
