/*
 * Builds and reads the raw ENet datagrams the kit handles itself. It parses connect commands to
 * extract the cookie carried in the check field, writes and reads a small retry datagram, and
 * seals or opens whole datagrams with a SecureChannel while leaving the peer id word in the clear.
 * Cookies come from CookieJar, a keyed SipHash-2-4 over the sender's address and a time epoch. On
 * the connecting side, bareIntercept answers a retry by restarting the matching connect, present
 * records the cookie under the new connect id, and connectCheckField later returns that cookie for
 * the outgoing connect.
 */
#include "netkit/framing.h"

#include <arpa/inet.h>
#include <enet/enet.h>
#include <openssl/crypto.h>

#include <cstring>
#include <map>
#include <span>
#include <utility>

#include "netkit/protocol.h"
#include "netkit/secure_channel.h"
#include "platform/clock.h"

namespace netkit::framing {
namespace {

static_assert(kPeerIdMask == ENET_PROTOCOL_MAXIMUM_PEER_ID);
static_assert(kSealedFlag == ENET_PROTOCOL_HEADER_FLAG_COMPRESSED);

constexpr uint8_t kRetryMarker[4] = {'H', 'K', 'R', '1'};

// b here is only ever 13, 16, 17, 21 or 32, so the 64 - b shift stays defined.
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sipRound(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

uint64_t littleEndian64(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  // Reads n bytes, at most 8, least significant first; bytes beyond n stay zero, which pads the
  // hash's last block.
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

void putBigEndian(uint8_t* out, uint32_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

// Cookies this thread's hosts present in their connects, by host and
// connect id (a connect may be sent again when lost).
struct Presented {
  uint32_t cookie = 0;
  uint32_t at = 0;
};
constexpr size_t kPresentedPruneAbove = 4096;
// Entries are dropped only once they are two epochs old, and only after the map passes 4096
// entries; unsigned subtraction keeps ages right across clock wraparound.
constexpr uint32_t kPresentedForMs = 2 * CookieJar::kEpochMs;
thread_local std::map<std::pair<const void*, uint32_t>, Presented> t_presented;

void present(const void* host, uint32_t connectId, uint32_t cookie) {
  const uint32_t now = platform::nowMs();
  if (t_presented.size() > kPresentedPruneAbove)
    std::erase_if(t_presented, [now](const auto& e) { return now - e.second.at >= kPresentedForMs; });
  t_presented[{host, connectId}] = {cookie, now};
}

}  // namespace

size_t headerBytes(uint16_t word) {
  // With the sent-time flag the header is 4 bytes, otherwise 2, so the check field starts at byte
  // 4 or byte 2.
  return (word & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) ? sizeof(ENetProtocolHeader)
                                                     : offsetof(ENetProtocolHeader, sentTime);
}

std::optional<Connect> readConnect(const uint8_t* bytes, size_t length) {
  // ENet's header: the peer id (the unassigned id for a connect, with the
  // flag bits above it), the sending time when flagged, the check field,
  // then the commands.
  if (length < kPeerIdBytes) return std::nullopt;
  const uint16_t word = peerIdWord(bytes);
  // A connect has no assigned peer yet, so its id bits must be the maximum id; the flag bits above
  // them are ignored.
  if ((word & kPeerIdMask) != ENET_PROTOCOL_MAXIMUM_PEER_ID) return std::nullopt;
  Connect c;
  c.checkAt = headerBytes(word);
  const size_t command = c.checkAt + kCheckFieldBytes;
  if (length <= command || (bytes[command] & ENET_PROTOCOL_COMMAND_MASK) != ENET_PROTOCOL_COMMAND_CONNECT)
    return std::nullopt;
  std::memcpy(&c.cookie, bytes + c.checkAt, kCheckFieldBytes);
  // A datagram long enough for the cookie but not for the whole connect still yields the cookie,
  // with complete left false.
  if (length < command + sizeof(ENetProtocolConnect)) return c;
  c.complete = true;
  ENetProtocolConnect connect;
  std::memcpy(&connect, bytes + command, sizeof connect);
  c.connectId = connect.connectID;  // as ENet keeps it: never byte-swapped
  c.channelCount = ntohl(connect.channelCount);
  c.data = ntohl(connect.data);
  return c;
}

void writeRetry(uint8_t (&out)[kRetryBytes], uint32_t connectId, uint32_t cookie) {
  out[0] = static_cast<uint8_t>(ENET_PROTOCOL_MAXIMUM_PEER_ID >> 8);
  out[1] = static_cast<uint8_t>(ENET_PROTOCOL_MAXIMUM_PEER_ID);
  // The connect id and cookie are copied in host byte order, matching how readRetry copies them
  // back.
  std::memcpy(out + 2, &connectId, 4);
  out[6] = ENET_PROTOCOL_COMMAND_NONE;
  std::memcpy(out + 7, kRetryMarker, sizeof kRetryMarker);
  std::memcpy(out + 11, &cookie, 4);
}

std::optional<Retry> readRetry(const uint8_t* bytes, size_t length) {
  // Requiring the exact length and an exact peer id word with no flag bits keeps ordinary ENet
  // datagrams from being taken for a retry.
  if (length != kRetryBytes || peerIdWord(bytes) != ENET_PROTOCOL_MAXIMUM_PEER_ID ||
      bytes[6] != ENET_PROTOCOL_COMMAND_NONE || std::memcmp(bytes + 7, kRetryMarker, sizeof kRetryMarker) != 0)
    return std::nullopt;
  Retry r;
  std::memcpy(&r.connectId, bytes + 2, 4);
  std::memcpy(&r.cookie, bytes + 11, 4);
  return r;
}

uint64_t sipHash24(uint64_t k0, uint64_t k1, const uint8_t* bytes, size_t length) {
  uint64_t v0 = k0 ^ 0x736f6d6570736575ull;
  uint64_t v1 = k1 ^ 0x646f72616e646f6dull;
  uint64_t v2 = k0 ^ 0x6c7967656e657261ull;
  uint64_t v3 = k1 ^ 0x7465646279746573ull;
  // For example, length 10 gives whole = 8. One 8-byte word goes through two rounds, and the final
  // block holds the 2 remaining bytes with 10 in its top byte.
  const size_t whole = length & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) {
    const uint64_t m = littleEndian64(bytes + i, 8);
    v3 ^= m;
    sipRound(v0, v1, v2, v3);
    sipRound(v0, v1, v2, v3);
    v0 ^= m;
  }
  const uint64_t last = littleEndian64(bytes + whole, length - whole) | static_cast<uint64_t>(length) << 56;
  v3 ^= last;
  sipRound(v0, v1, v2, v3);
  sipRound(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) sipRound(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

bool CookieJar::renew(RandomSource random) {
  uint8_t key[16];
  if (!random(key, sizeof key)) return false;
  k0_ = littleEndian64(key, 8);
  k1_ = littleEndian64(key + 8, 8);
  // If the random source fails, the old key stays in place.
  OPENSSL_cleanse(key, sizeof key);
  return true;
}

uint32_t CookieJar::at(uint32_t ip, uint16_t port, uint32_t epoch) const {
  // The 10 bytes hashed are the IPv4 address, the port and the epoch, each big-endian, which ties
  // each cookie to one address and one epoch.
  uint8_t input[10];
  putBigEndian(input, ip, 4);
  putBigEndian(input + 4, port, 2);
  putBigEndian(input + 6, epoch, 4);
  const auto cookie = static_cast<uint32_t>(sipHash24(k0_, k1_, input, sizeof input));
  return cookie ? cookie : 1;  // 0 means none
}

uint32_t CookieJar::make(uint32_t ip, uint16_t port, uint32_t now) const { return at(ip, port, now / kEpochMs); }

bool CookieJar::check(uint32_t cookie, uint32_t ip, uint16_t port, uint32_t now) const {
  // Both the current and the previous epoch are accepted, so a cookie made near the end of an
  // epoch still passes once that epoch is over.
  return cookie != 0 &&
         (cookie == at(ip, port, now / kEpochMs) || cookie == at(ip, port, (now - kEpochMs) / kEpochMs));
}

uint32_t connectCheckField(const _ENetHost* host, const void* bufferArray, size_t count) {
  const auto* buffers = static_cast<const ENetBuffer*>(bufferArray);
  // buffers[0] holds the header, so the connect command is expected in the second buffer; anything
  // else keeps a check field of 0.
  if (count < 2 || buffers[1].dataLength < sizeof(ENetProtocolConnect) || t_presented.empty()) return 0;
  const auto* command = static_cast<const uint8_t*>(buffers[1].data);
  if ((command[0] & ENET_PROTOCOL_COMMAND_MASK) != ENET_PROTOCOL_COMMAND_CONNECT) return 0;
  uint32_t connectId = 0;
  std::memcpy(&connectId, command + offsetof(ENetProtocolConnect, connectID), sizeof connectId);
  const auto found = t_presented.find({host, connectId});
  return found == t_presented.end() ? 0 : found->second.cookie;
}

_ENetPeer* reconnectWithCookie(_ENetHost* host, _ENetPeer* peer, uint32_t cookie) {
  const ENetAddress address = peer->address;
  // ENet gives the new attempt a fresh connect id, and the cookie is recorded under that id.
  enet_peer_reset(peer);
  ENetPeer* fresh = enet_host_connect(host, &address, kEnetChannelCount, kKitConnectData);
  if (!fresh) return nullptr;
  try {
    present(host, fresh->connectID, cookie);
  } catch (...) {
    enet_peer_reset(fresh);  // no attempt goes out without its cookie
    throw;
  }
  return fresh;
}

int bareIntercept(_ENetHost* host, _ENetEvent*) {
  const std::optional<Retry> retry = readRetry(host->receivedData, host->receivedDataLength);
  // Returning 0 lets ENet parse the datagram. Any valid retry returns 1, so ENet never parses it,
  // whether or not a peer matches.
  if (!retry) return 0;
  for (size_t i = 0; i < host->peerCount; ++i) {
    ENetPeer& peer = host->peers[i];
    // Only a peer that is still connecting, with the same connect id and the same address the
    // retry came from, is restarted.
    if (peer.state == ENET_PEER_STATE_CONNECTING && peer.connectID == retry->connectId &&
        peer.address.host == host->receivedAddress.host && peer.address.port == host->receivedAddress.port) {
      // No exception may cross ENet's frames: without memory for its
      // cookie, the attempt ends without a word.
      try {
        reconnectWithCookie(host, &peer, retry->cookie);
      } catch (...) {
      }
      break;
    }
  }
  return 1;
}

void sealDatagram(_ENetHost* host, SecureChannel& channel, uint8_t* out) {
  const auto* first = static_cast<const uint8_t*>(host->buffers[0].data);
  const uint16_t word = peerIdWord(first);
  // The first span drops the peer id word, which goes out in the clear as the authenticated
  // prefix.
  std::span<const uint8_t> parts[ENET_BUFFER_MAXIMUM];
  parts[0] = {first + kPeerIdBytes, host->buffers[0].dataLength - kPeerIdBytes};
  for (size_t i = 1; i < host->bufferCount; ++i)
    parts[i] = {static_cast<const uint8_t*>(host->buffers[i].data), host->buffers[i].dataLength};
  const uint16_t sealedWord = word | kSealedFlag;
  out[0] = static_cast<uint8_t>(sealedWord >> 8);
  out[1] = static_cast<uint8_t>(sealedWord);
  const size_t sealed = channel.seal({out, kPeerIdBytes}, {parts, host->bufferCount}, out + kPeerIdBytes);
  // Should sealing ever fail, an empty datagram goes out rather than clear
  // text; the remote ignores it and ENet sends again.
  host->buffers[0].data = out;
  host->buffers[0].dataLength = sealed ? kPeerIdBytes + sealed : 0;
  host->bufferCount = 1;
}

long openDatagram(SecureChannel& channel, const uint8_t* bytes, size_t length, uint8_t* out) {
  const long opened =
      channel.open({bytes, kPeerIdBytes}, {bytes + kPeerIdBytes, length - kPeerIdBytes}, out + kPeerIdBytes);
  if (opened < 0) return -1;
  // The word as received, with the flag set, is what was authenticated; only the copy handed to
  // ENet has bit 1 << 14 cleared.
  const uint16_t clear = peerIdWord(bytes) & ~kSealedFlag;
  out[0] = static_cast<uint8_t>(clear >> 8);
  out[1] = static_cast<uint8_t>(clear);
  return static_cast<long>(kPeerIdBytes) + opened;
}

}  // namespace netkit::framing
