/* Preloaded into the server, it claims that the ENet library loaded is a
   patch release newer than the one the server was built against. */
#include <enet/enet.h>

ENetVersion enet_linked_version(void) {
  return ENET_VERSION_CREATE(ENET_VERSION_MAJOR, ENET_VERSION_MINOR, ENET_VERSION_PATCH + 1);
}
