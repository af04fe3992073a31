// The server-query responder on arbitrary datagrams from a few senders.
#include <cstddef>
#include <cstdint>

#include "netkit/peer.h"
#include "server/query_responder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QueryResponder& responder = *[] {
    auto* r = new QueryResponder;
    r->publish(QuerySnapshot{"fuzz host", "WORLD.ZEN", "a description", 32});
    return r;
  }();
  if (size == 0) return 0;
  const netkit::RawSocket socket;  // no socket: replies go nowhere
  const netkit::SystemAddress sender(0x7F000001u + data[0] % 4, 40000);
  static uint32_t now = 0;
  now += 37;
  responder.handleDatagramAt(socket, data + 1, size - 1, sender, now);
  return 0;
}
