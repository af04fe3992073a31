#pragma once
// The kit's datagram framing over ENet's.
//
// ENet's header starts with the peer id word; its "compressed" flag is never
// used by the kit (no compressor), so it marks a sealed datagram: the word in
// clear, then the sealed rest of the datagram. Every datagram carries ENet's
// 4-byte check field after the header, which the kit fills with the
// connection's ENet connect id, so that a datagram of another connection is
// refused.
//
// A connect datagram (before the server gave the client a peer id) has no
// connection yet; its check field carries the cookie of a retry instead, or
// zero. A server that holds no place for a connect, or whose connect id
// another connection holds, answers it with a retry:
//   peer id word 0x0FFF, the connect's connect id in the check field, a zero
//   command byte (ENet stops reading there), "HKR1", the cookie (4 bytes)
// which costs it nothing to make and nothing to keep. A client connects
// again at once, under a new connect id, with the cookie in its connect's
// check field, and so shows that it receives what is sent to its address.
// The retry is smaller than the connect it answers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "netkit/handshake.h"

struct _ENetHost;
struct _ENetPeer;
struct _ENetEvent;

namespace netkit {

class SecureChannel;

namespace framing {

constexpr size_t kPeerIdBytes = 2;
constexpr size_t kCheckFieldBytes = 4;
constexpr uint16_t kPeerIdMask = 0x0FFF;  // ENET_PROTOCOL_MAXIMUM_PEER_ID: no peer id yet
constexpr uint16_t kSealedFlag = 1 << 14;  // ENET_PROTOCOL_HEADER_FLAG_COMPRESSED

inline uint16_t peerIdWord(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]); }
// Bytes of ENet's header before the check field.
size_t headerBytes(uint16_t word);

// What the kit reads of a connect datagram.
struct Connect {
  size_t checkAt = 0;  // where its check field is
  uint32_t cookie = 0;
  uint32_t connectId = 0;
  uint32_t channelCount = 0;
  uint32_t data = 0;
  bool complete = false;  // long enough to hold the whole connect command
};
// Nothing when the datagram is not a connect.
std::optional<Connect> readConnect(const uint8_t* bytes, size_t length);

constexpr size_t kRetryBytes = 15;
struct Retry {
  uint32_t connectId = 0;
  uint32_t cookie = 0;
};
void writeRetry(uint8_t (&out)[kRetryBytes], uint32_t connectId, uint32_t cookie);
std::optional<Retry> readRetry(const uint8_t* bytes, size_t length);

// SipHash-2-4 of `bytes` under the key (k0, k1).
uint64_t sipHash24(uint64_t k0, uint64_t k1, const uint8_t* bytes, size_t length);

// A server's cookies: a keyed hash of the sender's address, port and the
// time, good for one to two kEpochMs. Nothing is kept per sender.
class CookieJar {
 public:
  // A power of two, so that the clock's wrap ends an epoch: a cookie made
  // just before it still holds just after.
  static constexpr uint32_t kEpochMs = 8192;
  // A fresh secret; false when no randomness could be had.
  bool renew(RandomSource random = systemRandom);
  uint32_t make(uint32_t ip, uint16_t port, uint32_t now) const;
  bool check(uint32_t cookie, uint32_t ip, uint16_t port, uint32_t now) const;

 private:
  uint32_t at(uint32_t ip, uint16_t port, uint32_t epoch) const;
  uint64_t k0_ = 0;
  uint64_t k1_ = 0;
};

// ---- over ENet ----

// The check field of a datagram `host` is about to send whose header has no
// peer id yet: the cookie presented for its connect, or 0.
uint32_t connectCheckField(const _ENetHost* host, const void* buffers, size_t count);
// Connects `peer` (connecting, answered with a retry) again with the cookie;
// the new peer (the slot may differ), null when it could not.
_ENetPeer* reconnectWithCookie(_ENetHost* host, _ENetPeer* peer, uint32_t cookie);
// A bare ENet host's intercept with the kit's framing: takes the retries of
// its connects.
int bareIntercept(_ENetHost* host, _ENetEvent* event);

// Replaces the datagram ENet is about to send (its buffers) with its form
// sealed by `channel`, built at `out` (room for the longest datagram sealed).
void sealDatagram(_ENetHost* host, SecureChannel& channel, uint8_t* out);
// Opens a sealed datagram into `out` (its peer id word in clear first); the
// datagram's length, or -1 to drop it.
long openDatagram(SecureChannel& channel, const uint8_t* bytes, size_t length, uint8_t* out);

}  // namespace framing
}  // namespace netkit
