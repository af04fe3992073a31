#include "netkit/peer.h"

#include <arpa/inet.h>
#include <enet/enet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "netkit/datagram_batch.h"
#include "netkit/handshake_message.h"
#include "platform/clock.h"

namespace netkit {
namespace {

// ENet channel 0 is the kit's handshake; ordering channel c owns a reliable
// and an unreliable ENet channel of its own.
constexpr size_t kEnetChannels = kEnetChannelCount;
constexpr uint8_t reliableLane(uint8_t channel) { return static_cast<uint8_t>(1 + 2 * channel); }
constexpr uint8_t unreliableLane(uint8_t channel) { return static_cast<uint8_t>(2 + 2 * channel); }

constexpr uint32_t kKitMagic = kKitConnectData;

// Disconnect codes carried in ENet's disconnect data.
enum DisconnectCode : uint32_t {
  kCodeTimeout = 0,  // ENet's own: silence
  kCodeNotify = 1,
  kCodeIncompatible = 2,
  kCodeNoFreeConnections = 3,
  kCodeInvalidPassword = 4,
  kCodeIpRecentlyConnected = 5,
  kCodeKeyMismatch = 6,
  kCodeServerFailure = 7,  // the server could not complete the handshake (e.g. out of memory)
};

// A refused remote that does not acknowledge the notice is let go after this.
constexpr uint32_t kRefusalTimeoutMs = 2000;
// How often begun and unproven handshakes are checked against their deadline.
constexpr uint32_t kSweepIntervalMs = 100;

// Datagram framing. ENet's header starts with the peer id word; its
// "compressed" flag is never used by the kit (no compressor), so it marks a
// sealed datagram: the word in clear, then the sealed rest of the datagram.
// Every datagram carries ENet's 4-byte check field after the header, which
// the kit fills with the connection's ENet connect id, so that a datagram of
// another connection is refused.
constexpr uint16_t kSealedFlag = ENET_PROTOCOL_HEADER_FLAG_COMPRESSED;
constexpr size_t kPeerIdBytes = 2;
constexpr uint16_t kPeerIdMask = ENET_PROTOCOL_MAXIMUM_PEER_ID;
constexpr size_t kCheckFieldBytes = 4;
// Where ENet's connect command keeps its connect id.
constexpr size_t kConnectIdOffset = offsetof(ENetProtocolConnect, connectID);

uint16_t peerIdWord(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]); }

size_t headerBytes(uint16_t word) {
  return (word & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) ? sizeof(ENetProtocolHeader) : offsetof(ENetProtocolHeader, sentTime);
}

bool sameKey(const Key& a, const Key& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

void randomBytes(uint8_t* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    // Nonces only need to be unpredictable per handshake; fall back to the
    // clock mixed with the address of the buffer rather than fail to connect.
    uint64_t x = platform::nowUs() ^ reinterpret_cast<uintptr_t>(out);
    for (size_t i = 0; i < n; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      out[i] = static_cast<uint8_t>(x);
    }
  }
}

std::once_flag g_enetInit;

thread_local Peer* t_servicing = nullptr;

SystemAddress toAddress(const ENetAddress& a, uint16_t index) { return SystemAddress(ntohl(a.host), a.port, index); }

// Milliseconds from `since` to `now`; 0 for a moment not yet reached.
uint32_t elapsedMs(uint32_t since, uint32_t now) {
  return static_cast<int32_t>(now - since) > 0 ? now - since : 0;
}

// ENet has begun an incoming transport handshake that has not completed.
bool transportHandshaking(const ENetPeer& peer) {
  return peer.state >= ENET_PEER_STATE_ACKNOWLEDGING_CONNECT && peer.state <= ENET_PEER_STATE_CONNECTION_SUCCEEDED;
}

}  // namespace

enum class Peer::State : uint8_t {
  kFree,
  kConnecting,      // client: ENet connect under way
  kAwaitChallenge,  // client: connected, waiting for the challenge
  kAwaitAccept,     // client: proof sent
  kChallenged,      // server: challenge sent, waiting for the proof
  kReady,           // accepted; data flows
  kClosing,         // we closed it; waiting for ENet to finish
  kRefused,         // being turned away; reports nothing
};

struct Peer::Conn {
  State state = State::kFree;
  SystemAddress address;
  bool counted = false;  // holds one of the incoming places
  bool roomed = false;   // holds a place in the room of unproven connections
  uint32_t since = 0;
  // A transport handshake that ENet began for this slot and that has not
  // reached us yet: when it was first seen (0: none seen), and its connect id.
  uint32_t halfOpenSince = 0;
  uint32_t halfOpenId = 0;
  // Dates the begun handshake `connectId` at now unless it is dated
  // already; true when it was.
  bool dateHalfOpen(uint32_t connectId, uint32_t now) {
    if (halfOpenSince != 0 && halfOpenId == connectId) return true;
    halfOpenSince = now ? now : 1;  // 0 means none
    halfOpenId = connectId;
    return false;
  }
  HandshakeNonce serverNonce{};
  HandshakeNonce clientNonce{};
  // The handshake's transcript hash, and the key proving the agreement.
  Key transcript{};
  Key confirm{};
  // Seals and opens this connection's datagrams once keys are agreed. Sends
  // are sealed once the remote is known to hold the keys; after the first
  // sealed datagram from the remote, clear ones are refused.
  std::unique_ptr<SecureChannel> channel;
  bool sealSends = false;
  bool requireSealed = false;
  // Client side: the notice for an attempt we gave up ourselves (0: none).
  uint8_t abandonNotice = 0;
  std::vector<uint8_t> password;  // client side: what we prove
  // Client side: data that overtook the server's accept on another ENet
  // channel (its accept datagram was lost and resent); delivered after it.
  std::vector<Packet> early;
};

// ---- Packet ------------------------------------------------------------------

void Packet::release() {
  if (enetPacket_) enet_packet_destroy(static_cast<ENetPacket*>(enetPacket_));
  enetPacket_ = nullptr;
  bytes_ = nullptr;
  length_ = 0;
}

void Packet::take(Packet& other) {
  address = other.address;
  enetPacket_ = other.enetPacket_;
  notice_ = other.notice_;
  length_ = other.length_;
  bytes_ = other.bytes_ == &other.notice_ ? &notice_ : other.bytes_;
  other.enetPacket_ = nullptr;
  other.bytes_ = nullptr;
  other.length_ = 0;
}

bool RawSocket::sendTo(const SystemAddress& to, const void* bytes, size_t length) const {
  ENetAddress address;
  address.host = htonl(to.ip);
  address.port = to.port;
  ENetBuffer buffer;
  buffer.data = const_cast<void*>(bytes);
  buffer.dataLength = length;
  return enet_socket_send(handle, &address, &buffer, 1) == static_cast<int>(length);
}

// ---- Peer --------------------------------------------------------------------

Peer::Peer() : batch_(std::make_unique<DatagramBatch>()) {
  std::call_once(g_enetInit, [] {
    enet_initialize();
    std::atexit(enet_deinitialize);
  });
}

Peer::~Peer() { shutdown(0); }

bool Peer::initializeSecurity(std::span<const uint8_t> publicKey, std::span<const uint8_t> privateKey,
                              bool requireClientKey) {
  if (requireClientKey || privateKey.size() != kKeyBytes || (!publicKey.empty() && publicKey.size() != kKeyBytes))
    return false;
  KeyPair pair;
  std::copy(privateKey.begin(), privateKey.end(), pair.privateKey.begin());
  if (!derivePublicKey(pair.privateKey, pair.publicKey)) return false;
  if (!publicKey.empty() && CRYPTO_memcmp(publicKey.data(), pair.publicKey.data(), kKeyBytes) != 0) return false;
  PreparedKey prepared(pair.privateKey);
  if (!prepared.valid()) return false;
  serverKey_ = pair;
  serverAgreement_ = std::move(prepared);
  secured_ = true;
  return true;
}

bool Peer::setServerPublicKey(std::span<const uint8_t> publicKey) {
  if (publicKey.empty()) {
    expectedServerKey_.reset();
    return true;
  }
  if (publicKey.size() != kKeyBytes) return false;
  Key key;
  std::copy(publicKey.begin(), publicKey.end(), key.begin());
  expectedServerKey_ = key;
  return true;
}

void Peer::useKitFraming(_ENetHost* host) {
  host->checksum = [](const ENetBuffer* buffers, size_t count) -> enet_uint32 { return framingThunk(buffers, count); };
}

StartupResult Peer::startup(uint32_t maxConnections, uint16_t port, const std::string& bindIp) {
  if (host_) return StartupResult::kAlreadyStarted;
  if (maxConnections == 0 || maxConnections + kHandshakeRoom >= ENET_PROTOCOL_MAXIMUM_PEER_ID) {
    return StartupResult::kInvalidMaxConnections;
  }
  ENetAddress address{};
  address.host = ENET_HOST_ANY;
  address.port = port;
  if (!bindIp.empty()) {
    SystemAddress parsed;
    if (!SystemAddress::fromText(bindIp, port, parsed)) return StartupResult::kInvalidSocketDescriptors;
    address.host = htonl(parsed.ip);
  }

  // Probe the port first: ENet only says "failed", we want to tell "in use".
  const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (probe < 0) return StartupResult::kSocketFailedToBind;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = address.host;
  const int bound = ::bind(probe, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  const int bindError = errno;
  ::close(probe);
  if (bound != 0) {
    return bindError == EADDRINUSE ? StartupResult::kPortAlreadyInUse : StartupResult::kSocketFailedToBind;
  }

  // The room for unproven connections comes on top of the connections, so
  // that a newcomer beyond the limit can still be told "no free connections".
  host_ = enet_host_create(&address, maxConnections + kHandshakeRoom, kEnetChannels, 0, 0);
  if (!host_) return StartupResult::kSocketFailedToBind;
  host_->intercept = &Peer::interceptThunk;
  // A server reads its many clients' datagrams in batches; a client's few
  // are not worth the buffers.
  batch_->attach(host_->socket, maxConnections > 1);
  // A server's socket takes every client's datagrams: a deeper receive
  // buffer (as deep as the system allows) rides out bursts between drains.
  receiveBufferAskedNow_ = receiveBufferAsked_.value_or(maxConnections > 1 ? kServerReceiveBufferBytes : 0);
  if (receiveBufferAskedNow_ > 0) enet_socket_set_option(host_->socket, ENET_SOCKOPT_RCVBUF, receiveBufferAskedNow_);
  useKitFraming(host_);
  // The framing finds the kit peer of a datagram through its ENet peers.
  for (size_t i = 0; i < host_->peerCount; ++i) host_->peers[i].data = this;
  sealBuffer_.assign(ENET_PROTOCOL_MAXIMUM_MTU + kPeerIdBytes + SecureChannel::kOverhead, 0);
  openBuffer_.assign(ENET_PROTOCOL_MAXIMUM_MTU, 0);
  sealedSlots_.clear();
  host_->maximumPacketSize = maxPacketSize_;
  host_->maximumWaitingData = maxPacketSize_ * 2;
  maxConnections_ = maxConnections;
  conns_.clear();
  conns_.resize(host_->peerCount);
  slotOf_.assign(maxConnections, -1);
  incomingCount_ = 0;
  unproven_ = 0;
  localAddresses_ = localIpv4Addresses();
  return StartupResult::kStarted;
}

uint16_t Peer::boundPort() const {
  if (!host_) return 0;
  ENetAddress a{};
  if (enet_socket_get_address(host_->socket, &a) != 0) return 0;
  return a.port;
}

int Peer::receiveBufferGranted() const {
  if (!host_) return 0;
  int reported = 0;
  socklen_t length = sizeof reported;
  if (::getsockopt(host_->socket, SOL_SOCKET, SO_RCVBUF, &reported, &length) != 0) return 0;
  // Linux reports twice the size granted (the other half is its bookkeeping).
  return reported / 2;
}

RawSocket Peer::socket() const { return RawSocket{host_ ? host_->socket : -1}; }

void Peer::setIncomingPassword(const void* bytes, size_t length) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  password_.assign(p, p + length);
}

void Peer::setMaximumPacketSize(size_t bytes) {
  maxPacketSize_ = bytes;
  if (host_) {
    host_->maximumPacketSize = bytes;
    host_->maximumWaitingData = bytes * 2;
  }
}

std::vector<std::string> Peer::localIpv4Addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  freeifaddrs(list);
  return out;
}

bool Peer::connect(const std::string& ip, uint16_t port, const void* password, size_t passwordLength) {
  if (!host_) return false;
  SystemAddress target;
  if (!SystemAddress::fromText(ip, port, target)) return false;
  ENetAddress address;
  address.host = htonl(target.ip);
  address.port = port;
  if (std::find(slotOf_.begin(), slotOf_.end(), -1) == slotOf_.end()) return false;
  ENetPeer* peer = enet_host_connect(host_, &address, kEnetChannels, kKitMagic);
  if (!peer) return false;
  enet_peer_timeout(peer, 0, timeoutMs_, timeoutMs_);
  const auto slot = static_cast<size_t>(peer - host_->peers);
  Conn& conn = conns_[slot];
  conn = Conn{};
  conn.state = State::kConnecting;
  conn.address = toAddress(peer->address, takeSystemIndex(slot));
  conn.since = platform::nowMs();
  const auto* p = static_cast<const uint8_t*>(password);
  conn.password.assign(p, p + passwordLength);
  return true;
}

int Peer::interceptThunk(_ENetHost* host, _ENetEvent*) {
  Peer* self = t_servicing;
  if (!self || host->receivedDataLength == 0) return 0;
  const uint32_t ip = ntohl(host->receivedAddress.host);
  if (self->refuseConnectDatagram(host->receivedData, host->receivedDataLength, ip)) return 1;
  if (self->rawHook_) {
    try {
      const SystemAddress sender(ip, host->receivedAddress.port);
      if (self->rawHook_(RawSocket{host->socket}, host->receivedData, host->receivedDataLength, sender)) return 1;
    } catch (...) {
      // never let an exception cross ENet's C frames; the kit parses it
    }
  }
  if (self->openIncoming(host)) return 0;
  ++self->refusedDatagrams_;
  return 1;
}

bool Peer::openIncoming(_ENetHost* host) {
  if (host->receivedDataLength < kPeerIdBytes) return true;  // ENet ignores it
  const uint16_t word = peerIdWord(host->receivedData);
  const size_t slot = word & kPeerIdMask;
  const bool sealed = (word & kSealedFlag) != 0;
  if (slot >= conns_.size()) return !sealed;
  Conn& conn = conns_[slot];
  if (!conn.channel) return !sealed;
  if (!sealed) return !conn.requireSealed;
  const ENetPeer& peer = host->peers[slot];
  if (peer.address.host != host->receivedAddress.host || peer.address.port != host->receivedAddress.port) return false;
  const long opened = conn.channel->open(
      {host->receivedData, kPeerIdBytes},
      {host->receivedData + kPeerIdBytes, host->receivedDataLength - kPeerIdBytes}, openBuffer_.data() + kPeerIdBytes);
  if (opened < 0) return false;
  const uint16_t clear = word & ~kSealedFlag;
  openBuffer_[0] = static_cast<uint8_t>(clear >> 8);
  openBuffer_[1] = static_cast<uint8_t>(clear);
  host->receivedData = openBuffer_.data();
  host->receivedDataLength = kPeerIdBytes + static_cast<size_t>(opened);
  // The remote holds the keys: from now on both directions are sealed.
  conn.requireSealed = true;
  conn.sealSends = true;
  return true;
}

uint32_t Peer::framingThunk(const void* bufferArray, size_t count) {
  const auto* buffers = static_cast<const ENetBuffer*>(bufferArray);
  // ENet asks for the check field of a datagram it received (one buffer:
  // the whole datagram, its field already set to the connection's connect
  // id) or of one it is about to send (its header first, the field last in
  // it and set to the connect id, the commands after). The field is the
  // connect id itself, so the receiver's comparison checks the connection.
  const auto* header = static_cast<const uint8_t*>(buffers[0].data);
  if (count == 1) {
    if (buffers[0].dataLength < kPeerIdBytes) return 0;
    const size_t at = headerBytes(peerIdWord(header));
    uint32_t field = 0;
    if (buffers[0].dataLength >= at + kCheckFieldBytes) std::memcpy(&field, header + at, kCheckFieldBytes);
    return field;
  }
  uint32_t connectId = 0;
  std::memcpy(&connectId, header + buffers[0].dataLength - kCheckFieldBytes, kCheckFieldBytes);
  // Sending: the buffers are the host's own.
  auto* host = reinterpret_cast<ENetHost*>(reinterpret_cast<uintptr_t>(buffers) - offsetof(ENetHost, buffers));
  if (host->peerCount > 0 && host->peers[0].data) static_cast<Peer*>(host->peers[0].data)->sealOutgoing(host, connectId);
  return connectId;
}

void Peer::sealOutgoing(_ENetHost* host, uint32_t connectId) {
  const uint16_t word = peerIdWord(static_cast<const uint8_t*>(host->buffers[0].data));
  if ((word & kPeerIdMask) == ENET_PROTOCOL_MAXIMUM_PEER_ID || sealedSlots_.empty()) return;
  const auto found = sealedSlots_.find(connectId);
  if (found == sealedSlots_.end()) return;
  Conn& conn = conns_[found->second];
  const ENetPeer& peer = host->peers[found->second];
  if (!conn.channel || !conn.sealSends || peer.connectID != connectId ||
      peer.outgoingPeerID != (word & kPeerIdMask))
    return;
  std::span<const uint8_t> parts[ENET_BUFFER_MAXIMUM];
  const auto* first = static_cast<const uint8_t*>(host->buffers[0].data);
  parts[0] = {first + kPeerIdBytes, host->buffers[0].dataLength - kPeerIdBytes};
  for (size_t i = 1; i < host->bufferCount; ++i)
    parts[i] = {static_cast<const uint8_t*>(host->buffers[i].data), host->buffers[i].dataLength};
  const uint16_t sealedWord = word | kSealedFlag;
  sealBuffer_[0] = static_cast<uint8_t>(sealedWord >> 8);
  sealBuffer_[1] = static_cast<uint8_t>(sealedWord);
  const size_t sealed = conn.channel->seal({sealBuffer_.data(), kPeerIdBytes}, {parts, host->bufferCount},
                                           sealBuffer_.data() + kPeerIdBytes);
  // Should sealing ever fail, an empty datagram goes out rather than clear
  // text; the remote ignores it and ENet sends again.
  host->buffers[0].data = sealBuffer_.data();
  host->buffers[0].dataLength = sealed ? kPeerIdBytes + sealed : 0;
  host->bufferCount = 1;
}

bool Peer::refuseConnectDatagram(const uint8_t* bytes, size_t length, uint32_t ip) {
  // ENet's header: the peer id (the unassigned id for a connect, with the
  // flag bits above it), the sending time when flagged, the check field,
  // then the commands.
  if (length < kPeerIdBytes) return false;
  const uint16_t peerId = peerIdWord(bytes);
  if ((peerId & kPeerIdMask) != ENET_PROTOCOL_MAXIMUM_PEER_ID) return false;
  const size_t command = headerBytes(peerId) + kCheckFieldBytes;
  if (length <= command || (bytes[command] & ENET_PROTOCOL_COMMAND_MASK) != ENET_PROTOCOL_COMMAND_CONNECT) return false;
  // A connect id must be unique among our connections: the framing finds a
  // connection's keys by it.
  if (length < command + sizeof(ENetProtocolConnect)) return true;
  uint32_t connectId = 0;
  std::memcpy(&connectId, bytes + command + kConnectIdOffset, sizeof connectId);
  if (maxIncoming_ == 0) return surveyRoom(ip, connectId).connectIdTaken;
  // An address that keeps failing its handshakes waits, at no cost to us.
  if (!failures_.allows(ip, platform::nowMs())) {
    ++admissions_.turnedAway;
    return true;
  }
  const RoomSurvey room = surveyRoom(ip, connectId);
  if (room.connectIdTaken) return true;  // a repeat of a connect under way
  // An address holding its share of the room has its attempts dropped
  // unseen; the remote repeats them and gets in once a place of its own is
  // free (honest handshakes take milliseconds).
  if (limitsAddress(ip) && room.fromAddress >= kUnprovenPerAddress) {
    ++admissions_.turnedAway;
    return true;
  }
  if (room.places < kHandshakeRoom) return false;
  if (room.oldest == SIZE_MAX) {
    ++admissions_.turnedAway;
    return true;
  }
  evict(room.oldest);  // ENet gives the newcomer the place freed here
  return false;
}

void Peer::evict(size_t slot) {
  ++admissions_.evicted;
  chargeFailure(ntohl(host_->peers[slot].address.host));
  drop(conns_[slot], &host_->peers[slot], kCodeNoFreeConnections);
}

void Peer::chargeFailure(uint32_t ip) { failures_.charge(ip, platform::nowMs()); }

void Peer::setLimitLoopback(bool on) {
  limitLoopback_ = on;
  limiter_.setExemptLoopback(!on);
  failures_.setExemptLoopback(!on);
}

bool Peer::limitsAddress(uint32_t ip) const { return limitLoopback_ || (ip >> 24) != 127; }

Peer::RoomSurvey Peer::surveyRoom(uint32_t ip, std::optional<uint32_t> connectId) {
  RoomSurvey out;
  const uint32_t now = platform::nowMs();
  uint32_t oldestAge = 0;
  for (size_t i = 0; i < conns_.size(); ++i) {
    const ENetPeer& peer = host_->peers[i];
    if (peer.state == ENET_PEER_STATE_DISCONNECTED) continue;
    if (connectId && peer.connectID == *connectId) out.connectIdTaken = true;
    Conn& conn = conns_[i];
    const bool halfOpen = conn.state == State::kFree && transportHandshaking(peer);
    if (!halfOpen && !conn.roomed) continue;
    ++out.places;
    if (ntohl(peer.address.host) == ip) ++out.fromAddress;
    // A begun handshake is dated by the first survey or sweep that sees it
    // (every connect datagram surveys: under a flood that is within
    // moments). Those already turned away go first.
    if (halfOpen) conn.dateHalfOpen(peer.connectID, now);
    const uint32_t age = conn.state == State::kRefused ? UINT32_MAX
                                                       : elapsedMs(halfOpen ? conn.halfOpenSince : conn.since, now);
    if (out.oldest == SIZE_MAX || age > oldestAge) {
      out.oldest = i;
      oldestAge = age;
    }
  }
  return out;
}

uint16_t Peer::takeSystemIndex(size_t slot) {
  for (size_t i = 0; i < slotOf_.size(); ++i) {
    if (slotOf_[i] < 0) {
      slotOf_[i] = static_cast<int32_t>(slot);
      return static_cast<uint16_t>(i);
    }
  }
  return SystemAddress::kUnassignedIndex;
}

int Peer::service(_ENetEvent& event, uint32_t waitMs) {
  // A service that may wait must not hold back what it sent before waiting.
  std::optional<DatagramBatch::Scope> batched;
  if (waitMs == 0) batched.emplace(*batch_);
  t_servicing = this;
  const int r = enet_host_service(host_, &event, waitMs);
  t_servicing = nullptr;
  return r;
}

bool Peer::waitForDatagram(uint32_t ms) {
  if (!host_) return false;
  if (batch_->holdsReceived()) return true;
  enet_uint32 condition = ENET_SOCKET_WAIT_RECEIVE | ENET_SOCKET_WAIT_INTERRUPT;
  return enet_socket_wait(host_->socket, &condition, ms) == 0 && (condition & ENET_SOCKET_WAIT_RECEIVE) != 0;
}

void Peer::flush() {
  if (!host_) return;
  flushPending_ = false;
  DatagramBatch::Scope batched(*batch_);
  enet_host_flush(host_);
}

bool Peer::drainMayService() const {
  if (!draining_) return true;
  if (drainDry_) return false;
  return host_->totalReceivedPackets - drainFirstDatagram_ < kDrainMaxDatagrams &&
         platform::nowUs() - drainStartUs_ < kDrainBudgetUs;
}

int Peer::serviceForDrain(_ENetEvent& event) {
  if (!draining_) {
    draining_ = true;
    drainDry_ = false;
    drainStartUs_ = platform::nowUs();
    drainFirstDatagram_ = host_->totalReceivedPackets;
    expireHandshakes();
  }
  const uint32_t before = host_->totalReceivedPackets;
  const int r = service(event);
  // Nothing read and nothing to report: the socket is empty for this drain.
  drainDry_ = r < 0 || (r == 0 && host_->totalReceivedPackets == before);
  return r;
}

bool Peer::receive(Packet& out) {
  out.release();
  if (!host_) return false;
  for (;;) {
    if (!notices_.empty()) {
      out = std::move(notices_.front());
      notices_.pop_front();
      return true;
    }
    ENetEvent event;
    int r = enet_host_check_events(host_, &event);
    // The socket is serviced as long as datagrams are waiting, so that a
    // burst does not overflow its receive buffer between drains; within a
    // bounded number of datagrams and a small time budget, so that a flood
    // cannot hold the caller. What is left waits for the next drain.
    if (r == 0 && drainMayService()) {
      r = serviceForDrain(event);
      if (r == 0 && !drainDry_) continue;  // datagrams read, none reported: maybe more waiting
    }
    if (r <= 0) {
      if (!notices_.empty()) continue;
      draining_ = false;  // the drain is over
      if (flushPending_) flush();
      return false;
    }
    if (handleEvent(event, out)) return true;
  }
}

void Peer::pushNotice(uint8_t id, const SystemAddress& address) {
  Packet p;
  p.address = address;
  p.notice_ = id;
  p.bytes_ = &p.notice_;
  p.length_ = 1;
  notices_.push_back(std::move(p));
}

bool Peer::handleEvent(_ENetEvent& event, Packet& out) {
  ENetPeer* peer = event.peer;
  const auto index = static_cast<uint16_t>(peer - host_->peers);
  Conn& conn = conns_[index];
  switch (event.type) {
    case ENET_EVENT_TYPE_CONNECT:
      if (conn.state == State::kConnecting) {
        conn.state = State::kAwaitChallenge;
        conn.since = platform::nowMs();
      } else {
        acceptIncoming(conn, peer, event.data);
      }
      return false;

    case ENET_EVENT_TYPE_RECEIVE: {
      ENetPacket* packet = event.packet;
      if (event.channelID == 0) {
        handleControl(conn, peer, packet->data, packet->dataLength);
        enet_packet_destroy(packet);
        return false;
      }
      // Only accepted connections deliver data, and never a kit id: a remote
      // must not be able to forge our notices.
      const bool early = conn.state == State::kAwaitAccept;
      if ((conn.state != State::kReady && !early) || packet->dataLength == 0 ||
          packet->data[0] < kFirstUserMessage) {
        enet_packet_destroy(packet);
        return false;
      }
      Packet& target = early ? conn.early.emplace_back() : out;
      target.address = conn.address;
      target.enetPacket_ = packet;
      target.bytes_ = packet->data;
      target.length_ = static_cast<uint32_t>(packet->dataLength);
      return !early;
    }

    case ENET_EVENT_TYPE_DISCONNECT: {
      const SystemAddress address = conn.address;
      const State was = conn.state;
      const uint8_t abandonNotice = conn.abandonNotice;
      const uint32_t code = event.data;
      endConnection(conn);
      switch (was) {
        case State::kReady:
          pushNotice(code == kCodeTimeout ? kConnectionLost : kDisconnectionNotification, address);
          break;
        case State::kClosing:
          pushNotice(kDisconnectionNotification, address);
          break;
        case State::kConnecting:
        case State::kAwaitChallenge:
        case State::kAwaitAccept:
          pushNotice(abandonNotice                        ? static_cast<MessageId>(abandonNotice)
                     : code == kCodeNoFreeConnections   ? kNoFreeIncomingConnections
                     : code == kCodeInvalidPassword     ? kInvalidPassword
                     : code == kCodeIpRecentlyConnected ? kIpRecentlyConnected
                     : code == kCodeKeyMismatch         ? kPublicKeyMismatch
                                                        : kConnectionAttemptFailed,
                     address);
          break;
        default:
          break;
      }
      return false;
    }

    default:
      return false;
  }
}

void Peer::acceptIncoming(Conn& conn, _ENetPeer* peer, uint32_t connectData) {
  const uint32_t begun = conn.halfOpenId == peer->connectID ? conn.halfOpenSince : 0;
  conn = Conn{};
  // No system index until the password is proved.
  conn.address = toAddress(peer->address, SystemAddress::kUnassignedIndex);
  conn.since = platform::nowMs();
  // Its place in the room dates from its transport handshake.
  if (begun && conn.since - begun < handshakeTimeoutMs_) conn.since = begun;
  // Whoever is turned away before proving anything is dropped at once, so
  // that a flood of attempts holds no places.
  if (connectData != kKitMagic) {
    chargeFailure(conn.address.ip);
    return drop(conn, peer, kCodeIncompatible);
  }
  if (limitFrequency_ && !limiter_.allow(conn.address.ip, conn.since)) {
    return drop(conn, peer, kCodeIpRecentlyConnected);
  }
  if (incomingCount_ >= maxIncoming_ || unproven_ >= kHandshakeRoom) {
    return drop(conn, peer, kCodeNoFreeConnections);
  }
  // This connection itself counts in neither: ENet calls it connected now.
  if (limitsAddress(conn.address.ip) && surveyRoom(conn.address.ip, std::nullopt).fromAddress >= kUnprovenPerAddress) {
    return drop(conn, peer, kCodeIpRecentlyConnected);
  }
  enet_peer_timeout(peer, 0, timeoutMs_, timeoutMs_);
  conn.state = State::kChallenged;
  conn.roomed = true;
  ++unproven_;
  randomBytes(conn.serverNonce.data(), conn.serverNonce.size());
  HandshakeMessage challenge;
  challenge.type = HandshakeType::kChallenge;
  challenge.version = kHandshakeVersion;
  challenge.security = static_cast<uint8_t>(secured_ ? SecurityMode::kKeyPair : SecurityMode::kPasswordOnly);
  challenge.nonce = conn.serverNonce;
  sendControl(peer, writeHandshakeMessage(challenge));
}

void Peer::refuse(Conn& conn, _ENetPeer* peer, uint32_t code) {
  conn.state = State::kRefused;
  // A remote that never acknowledges the notice is let go soon.
  enet_peer_timeout(peer, 0, kRefusalTimeoutMs, kRefusalTimeoutMs);
  enet_peer_disconnect(peer, code);
}

void Peer::refuseProof(Conn& conn, _ENetPeer* peer, uint32_t code) {
  chargeFailure(conn.address.ip);
  refuse(conn, peer, code);
}

void Peer::drop(Conn& conn, _ENetPeer* peer, uint32_t code) {
  enet_peer_disconnect_now(peer, code);
  endConnection(conn);
}

void Peer::endConnection(Conn& conn) {
  if (conn.channel && host_) sealedSlots_.erase(host_->peers[&conn - conns_.data()].connectID);
  if (conn.roomed) --unproven_;
  if (conn.counted) --incomingCount_;
  const uint16_t index = conn.address.systemIndex;
  const auto slot = static_cast<int32_t>(&conn - conns_.data());
  if (index < slotOf_.size() && slotOf_[index] == slot) slotOf_[index] = -1;
  conn = Conn{};
}

void Peer::sendControl(_ENetPeer* peer, const std::vector<uint8_t>& bytes) {
  ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
  if (packet && enet_peer_send(peer, 0, packet) != 0) enet_packet_destroy(packet);
  flushPending_ = true;
}

void Peer::installChannel(Conn& conn, _ENetPeer* peer, const Key& sendKey, const Key& receiveKey, bool sealSends) {
  conn.channel = std::make_unique<SecureChannel>(sendKey, receiveKey);
  conn.sealSends = sealSends;
  conn.requireSealed = false;
  sealedSlots_[peer->connectID] = static_cast<uint32_t>(peer - host_->peers);
}

void Peer::handleControl(Conn& conn, _ENetPeer* peer, const uint8_t* bytes, size_t length) {
  const std::optional<HandshakeMessage> message = parseHandshakeMessage({bytes, length});
  if (!message) return;
  switch (message->type) {
    case HandshakeType::kAuth: return handleAuth(conn, peer, *message);
    case HandshakeType::kChallenge: return answerChallenge(conn, peer, *message);
    case HandshakeType::kAccept: return handleAccept(conn, peer, *message);
  }
}

void Peer::handleAuth(Conn& conn, _ENetPeer* peer, const HandshakeMessage& message) {
  // Server: the client's key agreement and proof of the password.
  if (conn.state != State::kChallenged) return;
  if (message.keyed != secured_) return refuseProof(conn, peer, kCodeIncompatible);
  conn.clientNonce = message.nonce;
  const Key none{};
  conn.transcript = handshakeTranscript(conn.serverNonce, conn.clientNonce, secured_ ? message.ephemeral : none,
                                        secured_ ? serverKey_.publicKey : none);
  SessionKeys keys;
  if (secured_) {
    Key shared;
    const bool agreed = serverAgreement_.agree(message.ephemeral, shared) &&
                        deriveSessionKeys(shared, conn.transcript, keys);
    OPENSSL_cleanse(shared.data(), shared.size());
    // Keys that could not be computed (no memory, or a degenerate key from
    // the client) are a failure, not a sign of another server; a degenerate
    // key still spends its address's budget.
    if (!agreed) return refuseProof(conn, peer, kCodeServerFailure);
    Key proof;
    if (!computeHandshakeProof(keys.confirm, kKeyLabel, conn.transcript, proof))
      return refuse(conn, peer, kCodeServerFailure);
    // A client that agreed with another key expected another server.
    if (!sameKey(proof, message.keyProof)) return refuseProof(conn, peer, kCodeKeyMismatch);
  }
  Key proof;
  if (!computeHandshakeProof(password_, kAuthLabel, conn.transcript, proof))
    return refuse(conn, peer, kCodeServerFailure);
  if (!sameKey(proof, message.passwordProof)) return refuseProof(conn, peer, kCodeInvalidPassword);
  // Proved: now it may take one of the connections, if one is free.
  const auto slot = static_cast<size_t>(peer - host_->peers);
  const uint16_t index = incomingCount_ < maxIncoming_ ? takeSystemIndex(slot) : SystemAddress::kUnassignedIndex;
  if (index == SystemAddress::kUnassignedIndex) return refuse(conn, peer, kCodeNoFreeConnections);
  conn.address.systemIndex = index;
  conn.roomed = false;
  --unproven_;
  conn.counted = true;
  ++incomingCount_;
  HandshakeMessage accept;
  accept.type = HandshakeType::kAccept;
  accept.keyed = secured_;
  accept.passwordProof = handshakeProof(password_, kAcceptLabel, conn.transcript);
  if (secured_) {
    accept.keyProof = handshakeProof(keys.confirm, kAcceptLabel, conn.transcript);
    // The client derived the keys before it answered: seal from now on,
    // the accept itself included.
    installChannel(conn, peer, keys.serverToClient, keys.clientToServer, true);
  }
  sendControl(peer, writeHandshakeMessage(accept));
  conn.state = State::kReady;
  pushNotice(kNewIncomingConnection, conn.address);
}

void Peer::answerChallenge(Conn& conn, _ENetPeer* peer, const HandshakeMessage& message) {
  // Client: agree keys when the server has a key pair, and prove the password.
  if (conn.state != State::kAwaitChallenge) return;
  const bool keyPair = message.security == static_cast<uint8_t>(SecurityMode::kKeyPair);
  if (message.version != kHandshakeVersion ||
      (!keyPair && message.security != static_cast<uint8_t>(SecurityMode::kPasswordOnly)))
    return abandon(conn, peer, kConnectionAttemptFailed);
  // Either side expecting a key the other lacks is a mismatch; a server that
  // drops its key never talks a client expecting one into clear text.
  if (keyPair != expectedServerKey_.has_value()) return abandon(conn, peer, kPublicKeyMismatch);
  conn.serverNonce = message.nonce;
  randomBytes(conn.clientNonce.data(), conn.clientNonce.size());
  HandshakeMessage auth;
  auth.type = HandshakeType::kAuth;
  auth.nonce = conn.clientNonce;
  auth.keyed = keyPair;
  if (keyPair) {
    KeyPair ephemeral;
    SessionKeys keys;
    Key shared;
    if (!generateKeyPair(ephemeral)) return abandon(conn, peer, kConnectionAttemptFailed);
    conn.transcript = handshakeTranscript(conn.serverNonce, conn.clientNonce, ephemeral.publicKey, *expectedServerKey_);
    const bool agreed = agree(ephemeral.privateKey, *expectedServerKey_, shared) &&
                        deriveSessionKeys(shared, conn.transcript, keys);
    OPENSSL_cleanse(shared.data(), shared.size());
    OPENSSL_cleanse(ephemeral.privateKey.data(), ephemeral.privateKey.size());
    if (!agreed) return abandon(conn, peer, kPublicKeyMismatch);
    auth.ephemeral = ephemeral.publicKey;
    auth.keyProof = handshakeProof(keys.confirm, kKeyLabel, conn.transcript);
    conn.confirm = keys.confirm;
    // Sealed from our side once the server shows it holds the keys too.
    installChannel(conn, peer, keys.clientToServer, keys.serverToClient, false);
  } else {
    const Key none{};
    conn.transcript = handshakeTranscript(conn.serverNonce, conn.clientNonce, none, none);
  }
  auth.passwordProof = handshakeProof(conn.password, kAuthLabel, conn.transcript);
  sendControl(peer, writeHandshakeMessage(auth));
  conn.state = State::kAwaitAccept;
}

void Peer::handleAccept(Conn& conn, _ENetPeer* peer, const HandshakeMessage& message) {
  // Client: the server proves it knows the password, and its key.
  if (conn.state != State::kAwaitAccept) return;
  const bool keyed = conn.channel != nullptr;
  if (message.keyed != keyed ||
      !sameKey(handshakeProof(conn.password, kAcceptLabel, conn.transcript), message.passwordProof) ||
      (keyed && !sameKey(handshakeProof(conn.confirm, kAcceptLabel, conn.transcript), message.keyProof)))
    return abandon(conn, peer, kConnectionAttemptFailed);
  conn.state = State::kReady;
  pushNotice(kConnectionRequestAccepted, conn.address);
  for (Packet& p : conn.early) notices_.push_back(std::move(p));
  conn.early.clear();
}

void Peer::abandon(Conn& conn, _ENetPeer* peer, uint8_t notice) {
  conn.state = State::kConnecting;  // reported when the disconnect completes
  conn.abandonNotice = notice;
  enet_peer_disconnect(peer, kCodeIncompatible);
}

void Peer::expireHandshakes() {
  const uint32_t now = platform::nowMs();
  if (now - lastSweepMs_ < kSweepIntervalMs) return;
  lastSweepMs_ = now;
  for (size_t i = 0; i < conns_.size(); ++i) {
    Conn& conn = conns_[i];
    ENetPeer* peer = &host_->peers[i];
    if (conn.state == State::kChallenged) {
      // Silent after the challenge: the place goes to the next newcomer.
      if (now - conn.since >= handshakeTimeoutMs_) {
        chargeFailure(conn.address.ip);
        drop(conn, peer, kCodeIncompatible);
      }
      continue;
    }
    if (conn.state != State::kFree) continue;
    if (!transportHandshaking(*peer)) {
      conn.halfOpenSince = 0;
    } else if (conn.dateHalfOpen(peer->connectID, now) && elapsedMs(conn.halfOpenSince, now) >= handshakeTimeoutMs_) {
      chargeFailure(ntohl(peer->address.host));
      enet_peer_reset(peer);  // a transport handshake begun and never finished
      conn.halfOpenSince = 0;
    }
  }
}

_ENetPeer* Peer::verified(const SystemAddress& address) const {
  if (!host_ || address.systemIndex >= slotOf_.size()) return nullptr;
  const int32_t slot = slotOf_[address.systemIndex];
  if (slot < 0) return nullptr;
  const Conn& conn = conns_[static_cast<size_t>(slot)];
  if (conn.state != State::kReady || !(conn.address == address)) return nullptr;
  return &host_->peers[slot];
}

namespace {

bool laneFor(PacketReliability reliability, uint8_t channel, uint8_t& lane, uint32_t& flags) {
  if (channel >= kOrderingChannels) return false;
  switch (static_cast<int>(reliability)) {
    case UNRELIABLE:
    case 5:  // unreliable with receipt: no receipts here
      lane = unreliableLane(channel);
      flags = ENET_PACKET_FLAG_UNSEQUENCED;
      return true;
    case UNRELIABLE_SEQUENCED:
      lane = unreliableLane(channel);
      flags = 0;
      return true;
    default:  // the reliable kinds, and anything unknown as the safest of them
      lane = reliableLane(channel);
      flags = ENET_PACKET_FLAG_RELIABLE;
      return true;
  }
}

}  // namespace

bool Peer::send(const uint8_t* bytes, size_t length, PacketPriority priority, PacketReliability reliability,
                uint8_t channel, const SystemAddress& to) {
  return sendToMany(bytes, length, priority, reliability, channel, std::span<const SystemAddress>(&to, 1)) == 1;
}

size_t Peer::sendToMany(const uint8_t* bytes, size_t length, PacketPriority priority, PacketReliability reliability,
                        uint8_t channel, std::span<const SystemAddress> to) {
  uint8_t lane;
  uint32_t flags;
  if (!host_ || length == 0 || length > maxPacketSize_ || !laneFor(reliability, channel, lane, flags)) return 0;
  ENetPacket* packet = nullptr;
  size_t sent = 0;
  for (const SystemAddress& address : to) {
    ENetPeer* peer = verified(address);
    if (!peer) continue;
    if (!packet) {
      packet = enet_packet_create(bytes, length, flags);
      if (!packet) return sent;
    }
    if (enet_peer_send(peer, lane, packet) == 0) ++sent;
  }
  if (packet && packet->referenceCount == 0) enet_packet_destroy(packet);
  if (sent && priority == IMMEDIATE_PRIORITY) flushPending_ = true;
  return sent;
}

bool Peer::closeConnection(const SystemAddress& address, bool notify) {
  ENetPeer* peer = verified(address);
  if (!peer) return false;
  Conn& conn = conns_[static_cast<size_t>(peer - host_->peers)];
  if (notify) {
    conn.state = State::kClosing;
    enet_peer_disconnect_later(peer, kCodeNotify);
  } else {
    endConnection(conn);
    enet_peer_reset(peer);
    pushNotice(kDisconnectionNotification, address);
  }
  return true;
}

int Peer::lastPing(const SystemAddress& address) const {
  const ENetPeer* peer = verified(address);
  return peer ? static_cast<int>(peer->roundTripTime) : -1;
}

size_t Peer::connectionCount() const {
  return static_cast<size_t>(std::count_if(conns_.begin(), conns_.end(), [](const Conn& c) {
    return c.state == State::kReady;
  }));
}

void Peer::shutdown(uint32_t blockMs) {
  if (!host_) return;
  bool waiting = false;
  for (size_t i = 0; i < host_->peerCount; ++i) {
    ENetPeer* peer = &host_->peers[i];
    if (peer->state == ENET_PEER_STATE_DISCONNECTED) continue;
    if (blockMs == 0) {
      enet_peer_disconnect_now(peer, kCodeNotify);
    } else {
      enet_peer_disconnect_later(peer, kCodeNotify);
      waiting = true;
    }
  }
  const uint32_t start = platform::nowMs();
  while (waiting && platform::nowMs() - start < blockMs) {
    ENetEvent event;
    const int r = service(event, 5);
    if (r > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
    waiting = false;
    for (size_t i = 0; i < host_->peerCount; ++i) {
      if (host_->peers[i].state != ENET_PEER_STATE_DISCONNECTED) waiting = true;
    }
  }
  // Whoever did not finish in time (it did not acknowledge what was queued
  // for it) still gets the notice, unreliably, as the socket closes.
  for (size_t i = 0; i < host_->peerCount; ++i) {
    if (host_->peers[i].state != ENET_PEER_STATE_DISCONNECTED) enet_peer_disconnect_now(&host_->peers[i], kCodeNotify);
  }
  flush();
  batch_->detach();
  enet_host_destroy(host_);
  host_ = nullptr;
  conns_.clear();
  slotOf_.clear();
  sealedSlots_.clear();
  notices_.clear();
  incomingCount_ = 0;
  unproven_ = 0;
  flushPending_ = false;
  draining_ = false;
}

}  // namespace netkit
