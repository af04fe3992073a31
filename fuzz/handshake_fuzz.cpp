// The kit's secure handshake on arbitrary bytes: the handshake message reader
// (what is read writes back to the same bytes), and the datagram opener of a
// secured connection, which must refuse everything it did not seal itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "netkit/handshake_message.h"
#include "netkit/secure_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  if (const auto message = netkit::parseHandshakeMessage(bytes)) {
    const std::vector<uint8_t> written = netkit::writeHandshakeMessage(*message);
    if (written.size() != size || !std::equal(written.begin(), written.end(), data)) std::abort();
  }

  // One fixed pair of session keys; the input as a sealed datagram body with
  // the first two bytes as its clear prefix.
  static const netkit::Key kKey = netkit::builtInServerPublicKey();
  static netkit::SecureChannel channel(kKey, kKey);
  if (size >= 2) {
    std::vector<uint8_t> out(size);
    const long opened = channel.open(bytes.first(2), bytes.subspan(2), out.data());
    // Forging a tag by chance is out of reach; an opened input means the
    // opener does not check it.
    if (opened >= 0) std::abort();
  }
  return 0;
}
