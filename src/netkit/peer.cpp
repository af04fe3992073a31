#include "netkit/peer.h"

#include <arpa/inet.h>
#include <enet/enet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "netkit/datagram_batch.h"
#include "netkit/enet_contract.h"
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

// A refused remote that does not acknowledge the notice is let go after this.
constexpr uint32_t kRefusalTimeoutMs = 2000;
// How often the room's places are checked against their deadline.
constexpr uint32_t kSweepIntervalMs = 100;
// Retries a client follows for one connection attempt (a server asks again
// only when a cookie has gone stale, as after its restart, or when the new
// connect id is in use too).
constexpr uint8_t kMaxRetries = 3;

using framing::kCheckFieldBytes;
using framing::kPeerIdBytes;
using framing::kPeerIdMask;
using framing::kSealedFlag;
using framing::peerIdWord;

std::once_flag g_enetInit;

thread_local Peer* t_servicing = nullptr;
// ENet found no memory since its last service on this thread.
thread_local bool t_enetShort = false;

// ENet's own answer to a failed allocation ends the process; it copes with
// the null itself (it drops what it could not make room for), and the
// failure is reported as the kit's own (see Peer::service).
void enetNoMemory() { t_enetShort = true; }

SystemAddress toAddress(const ENetAddress& a, uint16_t index) { return SystemAddress(ntohl(a.host), a.port, index); }

// ENet has begun an incoming transport handshake that has not completed.
bool transportHandshaking(const ENetPeer& peer) {
  return peer.state >= ENET_PEER_STATE_ACKNOWLEDGING_CONNECT && peer.state <= ENET_PEER_STATE_CONNECTION_SUCCEEDED;
}

// The round trips of a handshake are as slow and uneven as the two ends'
// key agreement and their threads make them; ENet reads that as congestion
// and drops a share of the connection's unreliable data from then on (it
// moves the throttle again only when reliable data is acknowledged, which
// a stream of unreliable data never is). Once the handshake is over, the
// throttle starts from its limit and measures against the round trip now.
void settleThrottle(ENetPeer& peer) {
  peer.packetThrottle = peer.packetThrottleLimit;
  peer.lastRoundTripTime = peer.lowestRoundTripTime = peer.roundTripTime;
  peer.lastRoundTripTimeVariance = peer.highestRoundTripTimeVariance = std::max<enet_uint32>(peer.roundTripTimeVariance, 1);
  peer.packetThrottleEpoch = 0;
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
  bool counted = false;  // holds one of the incoming connections
  HandshakeState handshake;
  // Seals and opens this connection's datagrams once keys are agreed. Sends
  // are sealed once the remote is known to hold the keys; after the first
  // sealed datagram from the remote, clear ones are refused.
  std::unique_ptr<SecureChannel> channel;
  uint32_t sealedId = 0;  // its key in sealedSlots_
  bool sealSends = false;
  bool requireSealed = false;
  // Ready, and the remote's first data (which follows its acknowledgement
  // of the handshake's last message) is yet to come: see settleThrottle.
  bool throttleUnsettled = false;
  // Client side: the notice for an attempt we gave up ourselves (0: none),
  // and the retries followed.
  uint8_t abandonNotice = 0;
  uint8_t retries = 0;
  std::vector<uint8_t> password;  // client side: what we prove
  // Client side: data that overtook the server's accept on another ENet
  // channel (its accept datagram was lost and resent); delivered after it.
  std::vector<Packet> early;
};

size_t Peer::slotOf(const Conn& conn) const { return static_cast<size_t>(&conn - conns_.data()); }

// ---- Packet ------------------------------------------------------------------

void Packet::release() {
  if (enetPacket_) enet_packet_destroy(static_cast<ENetPacket*>(enetPacket_));
  enetPacket_ = nullptr;
  bytes_ = nullptr;
  length_ = 0;
}

void Packet::becomeNotice(uint8_t id, const SystemAddress& from) {
  release();
  address = from;
  notice_ = id;
  bytes_ = &notice_;
  length_ = 1;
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
    ENetCallbacks callbacks{};
    callbacks.no_memory = &enetNoMemory;
    enet_initialize_with_callbacks(ENET_VERSION, &callbacks);
    std::atexit(enet_deinitialize);
  });
}

Peer::~Peer() { shutdown(0); }

bool Peer::initializeSecurity(std::span<const uint8_t> publicKey, std::span<const uint8_t> privateKey) {
  if (privateKey.size() != kKeyBytes || (!publicKey.empty() && publicKey.size() != kKeyBytes)) return false;
  ServerIdentity identity;
  std::copy(privateKey.begin(), privateKey.end(), identity.keys.privateKey.begin());
  if (!derivePublicKey(identity.keys.privateKey, identity.keys.publicKey)) return false;
  if (!publicKey.empty() && CRYPTO_memcmp(publicKey.data(), identity.keys.publicKey.data(), kKeyBytes) != 0)
    return false;
  identity.agreement = PreparedKey(identity.keys.privateKey);
  if (!identity.agreement.valid()) return false;
  identity_ = std::move(identity);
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
  host->intercept = &framing::bareIntercept;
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
  // Cookies an attacker could predict would prove nothing.
  if (!cookies_.renew()) return StartupResult::kGuidGenerationFailed;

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
  // ENet draws a host's connect ids from its memory address and the time: a
  // host made where another was, within the same second, would repeat its
  // ids, which a server holds while their connections last (a client asked
  // again draws the next, a few times at most). Ours are drawn at random.
  if (uint32_t seed = 0; systemRandom(reinterpret_cast<uint8_t*>(&seed), sizeof seed)) host_->randomSeed = seed;
  // A server reads its many clients' datagrams in batches; a client's few
  // are not worth the buffers.
  batch_->attach(host_->socket, maxConnections > 1);
  // A server's socket takes every client's datagrams: a deeper receive
  // buffer (as deep as the system allows) rides out bursts between drains.
  receiveBufferAskedNow_ = receiveBufferAsked_.value_or(maxConnections > 1 ? kServerReceiveBufferBytes : 0);
  if (receiveBufferAskedNow_ > 0) enet_socket_set_option(host_->socket, ENET_SOCKOPT_RCVBUF, receiveBufferAskedNow_);
  useKitFraming(host_);
  host_->intercept = &Peer::interceptThunk;
  // The framing finds the kit peer of a datagram through its ENet peers.
  for (size_t i = 0; i < host_->peerCount; ++i) host_->peers[i].data = this;
  sealBuffer_.assign(ENET_PROTOCOL_MAXIMUM_MTU + kPeerIdBytes + SecureChannel::kOverhead, 0);
  openBuffer_.assign(ENET_PROTOCOL_MAXIMUM_MTU, 0);
  sealedSlots_.clear();
  host_->maximumPacketSize = maxPacketSize_;
  host_->maximumWaitingData = maxPacketSize_ * 2;
  conns_.clear();
  conns_.resize(host_->peerCount);
  peerTable_ = host_->peerCount;
  peersInUse_ = 0;
  lastSealed_ = 0;
  slotOf_.assign(maxConnections, -1);
  admission_.reset(host_->peerCount);
  expired_.clear();
  expired_.reserve(host_->peerCount);  // a sweep then asks for no memory
  ends_.assign(host_->peerCount, End{});
  firstEnd_ = endsWaiting_ = 0;
  failure_ = nullptr;
  incomingCount_ = 0;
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
  // What may fail for memory comes before the attempt is made.
  const auto* p = static_cast<const uint8_t*>(password);
  std::vector<uint8_t> proof(p, p + passwordLength);
  admission_.prepare();
  ENetPeer* peer = enet_host_connect(host_, &address, kEnetChannels, kKitMagic);
  if (!peer) return false;
  enet_peer_timeout(peer, 0, timeoutMs_, timeoutMs_);
  const auto slot = static_cast<size_t>(peer - host_->peers);
  takePeer(slot);
  admission_.seat(slot, target.ip, port, peer->connectID);
  Conn& conn = conns_[slot];
  conn = Conn{};
  conn.state = State::kConnecting;
  conn.address = toAddress(peer->address, takeSystemIndex(slot));
  conn.password = std::move(proof);
  return true;
}

int Peer::interceptThunk(_ENetHost* host, _ENetEvent*) {
  // Never let an exception cross ENet's C frames: a datagram whose handling
  // failed (memory short) is dropped, the next one is taken as usual, and
  // the failure is thrown from receive once ENet has returned.
  try {
    return interceptDatagram(host);
  } catch (...) {
    if (t_servicing && !t_servicing->failure_) t_servicing->failure_ = std::current_exception();
    return 1;
  }
}

int Peer::interceptDatagram(_ENetHost* host) {
  Peer* self = t_servicing;
  if (!self || host->receivedDataLength == 0) return 0;
  const uint32_t ip = ntohl(host->receivedAddress.host);
  if (const auto connect = framing::readConnect(host->receivedData, host->receivedDataLength))
    return self->admitConnect(host, *connect, ip) ? 0 : 1;
  if (const auto retry = framing::readRetry(host->receivedData, host->receivedDataLength)) {
    self->takeRetry(*retry, ip, host->receivedAddress.port);
    return 1;
  }
  if (self->rawHook_) {
    try {
      const SystemAddress sender(ip, host->receivedAddress.port);
      if (self->rawHook_(RawSocket{host->socket}, host->receivedData, host->receivedDataLength, sender)) return 1;
    } catch (...) {
      // the hook's failure leaves the datagram to the kit, which parses it
    }
  }
  if (self->openIncoming(host)) return 0;
  ++self->refusedDatagrams_;
  return 1;
}

bool Peer::admitConnect(_ENetHost* host, const framing::Connect& connect, uint32_t ip) {
  if (!connect.complete || connect.channelCount < ENET_PROTOCOL_MINIMUM_CHANNEL_COUNT ||
      connect.channelCount > ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT)
    return false;
  const uint16_t port = host->receivedAddress.port;
  const uint32_t now = platform::nowMs();
  const bool proven = connect.cookie != 0 && cookies_.check(connect.cookie, ip, port, now);
  // ENet takes a connect's check field for zero.
  if (connect.cookie != 0) std::memset(host->receivedData + connect.checkAt, 0, kCheckFieldBytes);
  const Admission::Decision decision = admission_.consider(ip, port, connect.connectId, proven, now);
  if (decision.verdict == Admission::Verdict::kAskProof || decision.verdict == Admission::Verdict::kAskAgain) {
    uint8_t retry[framing::kRetryBytes];
    framing::writeRetry(retry, connect.connectId, cookies_.make(ip, port, now));
    RawSocket{host->socket}.sendTo(SystemAddress(ip, port), retry, sizeof retry);
    return false;
  }
  if (decision.verdict != Admission::Verdict::kAdmit) return false;
  // What its place needs is made first: memory running short costs this
  // connect before anyone's place is given up for it.
  admission_.prepare();
  if (decision.evict != Admission::kNone) finish(conns_[decision.evict], &host_->peers[decision.evict], Ending::kEvicted);
  // ENet gives the connect the first free slot; its place is kept there.
  const size_t slot = freeSlot();
  if (slot == Admission::kNone) return false;
  takePeer(slot);
  admission_.begin(slot, ip, port, connect.connectId, proven, now);
  return true;
}

size_t Peer::freeSlot() const {
  for (size_t i = 0; i < host_->peerCount; ++i)
    if (host_->peers[i].state == ENET_PEER_STATE_DISCONNECTED) return i;
  return Admission::kNone;
}

void Peer::takeRetry(const framing::Retry& retry, uint32_t ip, uint16_t port) {
  for (size_t slot = 0; slot < peersInUse_; ++slot) {
    ENetPeer* peer = &host_->peers[slot];
    if (conns_[slot].state != State::kConnecting || peer->state != ENET_PEER_STATE_CONNECTING ||
        peer->connectID != retry.connectId || ntohl(peer->address.host) != ip || peer->address.port != port)
      continue;
    admission_.prepare();  // the fresh attempt's place then needs no memory
    Conn conn = std::move(conns_[slot]);
    admission_.release(slot);
    conns_[slot] = Conn{};
    ENetPeer* fresh = nullptr;
    try {
      if (++conn.retries <= kMaxRetries) fresh = framing::reconnectWithCookie(host_, peer, retry.cookie);
    } catch (...) {
      // No cookie could be kept for it: the attempt ends here.
      if (slotOf_[conn.address.systemIndex] == static_cast<int32_t>(slot)) slotOf_[conn.address.systemIndex] = -1;
      sayEnd(kConnectionAttemptFailed, conn.address);
      throw;
    }
    if (!fresh) {
      enet_peer_reset(peer);
      if (slotOf_[conn.address.systemIndex] == static_cast<int32_t>(slot)) slotOf_[conn.address.systemIndex] = -1;
      sayEnd(kConnectionAttemptFailed, conn.address);
      return;
    }
    enet_peer_timeout(fresh, 0, timeoutMs_, timeoutMs_);
    const auto to = static_cast<size_t>(fresh - host_->peers);
    takePeer(to);
    slotOf_[conn.address.systemIndex] = static_cast<int32_t>(to);
    admission_.seat(to, ip, port, fresh->connectID);
    conns_[to] = std::move(conn);
    return;
  }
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
  const long length =
      framing::openDatagram(*conn.channel, host->receivedData, host->receivedDataLength, openBuffer_.data());
  if (length < 0) return false;
  host->receivedData = openBuffer_.data();
  host->receivedDataLength = static_cast<size_t>(length);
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
    const size_t at = framing::headerBytes(peerIdWord(header));
    uint32_t field = 0;
    if (buffers[0].dataLength >= at + kCheckFieldBytes) std::memcpy(&field, header + at, kCheckFieldBytes);
    return field;
  }
  // Sending: the buffers are the host's own.
  auto* host = reinterpret_cast<ENetHost*>(reinterpret_cast<uintptr_t>(buffers) - offsetof(ENetHost, buffers));
  if ((peerIdWord(header) & kPeerIdMask) == kPeerIdMask) return framing::connectCheckField(host, buffers, count);
  uint32_t connectId = 0;
  std::memcpy(&connectId, header + buffers[0].dataLength - kCheckFieldBytes, kCheckFieldBytes);
  if (host->peerCount > 0 && host->peers[0].data) static_cast<Peer*>(host->peers[0].data)->sealOutgoing(host, connectId);
  return connectId;
}

void Peer::sealOutgoing(_ENetHost* host, uint32_t connectId) {
  if (sealedSlots_.empty()) return;
  // The connection of the last datagram, or the next one, before the map.
  uint32_t slot = lastSealed_;
  if (conns_[slot].sealedId != connectId || !conns_[slot].channel) {
    slot = lastSealed_ + 1 < conns_.size() ? lastSealed_ + 1 : 0;
    if (conns_[slot].sealedId != connectId || !conns_[slot].channel) {
      const auto found = sealedSlots_.find(connectId);
      if (found == sealedSlots_.end()) return;
      slot = found->second;
    }
  }
  lastSealed_ = slot;
  Conn& conn = conns_[slot];
  const ENetPeer& peer = host->peers[slot];
  const uint16_t word = peerIdWord(static_cast<const uint8_t*>(host->buffers[0].data));
  if (!conn.channel || !conn.sealSends || peer.connectID != connectId || peer.outgoingPeerID != (word & kPeerIdMask))
    return;
  // Sealed where the batch would copy it to, when the batch sends it (and
  // has the memory for it).
  DatagramBatch* batch = DatagramBatch::current();
  uint8_t* out = batch && batch->socket() == host->socket ? batch->nextSlot(sealBuffer_.size()) : nullptr;
  if (!out) out = sealBuffer_.data();
  framing::sealDatagram(host, *conn.channel, out);
}

void Peer::pushNotice(uint8_t id, const SystemAddress& address) {
  Packet p;
  p.becomeNotice(id, address);
  notices_.push_back(std::move(p));
}

void Peer::sayEnd(uint8_t id, const SystemAddress& address) {
  // The ring has a place for every peer (see ends_); should it ever be
  // full, the notice queue takes the end.
  if (endsWaiting_ == ends_.size()) return pushNotice(id, address);
  ends_[(firstEnd_ + endsWaiting_) % ends_.size()] = End{id, address};
  ++endsWaiting_;
}

bool Peer::handleEvent(_ENetEvent& event, Packet& out) {
  ENetPeer* peer = event.peer;
  const auto index = static_cast<uint16_t>(peer - host_->peers);
  Conn& conn = conns_[index];
  switch (event.type) {
    case ENET_EVENT_TYPE_CONNECT:
      if (conn.state == State::kConnecting) {
        conn.state = State::kAwaitChallenge;
        return false;
      }
      try {
        acceptIncoming(conn, peer, event.data);
      } catch (...) {
        dropFailed(conn, peer);
        throw;
      }
      return false;

    case ENET_EVENT_TYPE_RECEIVE: {
      ENetPacket* packet = event.packet;
      if (event.channelID == 0) {
        try {
          handleControl(conn, peer, packet->data, packet->dataLength);
        } catch (...) {
          enet_packet_destroy(packet);
          dropFailed(conn, peer);
          throw;
        }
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
      if (conn.throttleUnsettled && !early) {
        settleThrottle(*peer);
        conn.throttleUnsettled = false;
      }
      if (early) {
        try {
          conn.early.emplace_back();
        } catch (...) {
          enet_packet_destroy(packet);
          throw;
        }
      }
      Packet& target = early ? conn.early.back() : out;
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
          sayEnd(code == kCodeTimeout ? kConnectionLost : kDisconnectionNotification, address);
          break;
        case State::kClosing:
          sayEnd(kDisconnectionNotification, address);
          break;
        case State::kConnecting:
        case State::kAwaitChallenge:
        case State::kAwaitAccept:
          sayEnd(abandonNotice ? abandonNotice : static_cast<uint8_t>(noticeForRefusal(code)), address);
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
  const uint32_t now = platform::nowMs();
  conn = Conn{};
  // No system index until the password is proved.
  conn.address = toAddress(peer->address, SystemAddress::kUnassignedIndex);
  // Its place in the room dates from its transport handshake.
  const bool proven =
      admission_.finishTransport(slotOf(conn), conn.address.ip, conn.address.port, peer->connectID, now).proven;
  if (connectData != kKitMagic) return finish(conn, peer, Ending::kNotTheKit);
  // A transport handshake can be finished blind, by acknowledgements sent
  // without reading our answer: the address's connection frequency is spent
  // only by a sender that receives our replies, here by its cookie, else
  // when it echoes the challenge.
  if (proven && admission_.tooSoon(conn.address.ip, now)) return finish(conn, peer, Ending::kTooSoon);
  if (incomingCount_ >= maxIncoming_) return finish(conn, peer, Ending::kNoPlace);
  enet_peer_timeout(peer, 0, timeoutMs_, timeoutMs_);
  conn.state = State::kChallenged;
  const std::optional<std::vector<uint8_t>> challenge =
      makeChallenge(conn.handshake, identity_ ? &*identity_ : nullptr);
  if (!challenge) return finish(conn, peer, Ending::kServerFailure);
  sendControl(peer, *challenge);
}

void Peer::finish(Conn& conn, _ENetPeer* peer, Ending ending) {
  const size_t slot = slotOf(conn);
  admission_.end(slot, ending, platform::nowMs());
  const Refusal refusal = refusalFor(ending);
  switch (refusal.told) {
    case Refusal::Told::kNot:
      enet_peer_reset(peer);
      endConnection(conn);
      return;
    case Refusal::Told::kOnce:
      // The place is free again at once, so that a flood of attempts holds none.
      enet_peer_disconnect_now(peer, refusal.code);
      endConnection(conn);
      return;
    case Refusal::Told::kReliably:
      conn.state = State::kRefused;
      admission_.refuse(slot);
      // The connection ends when the notice is acknowledged; a remote that
      // never acknowledges it is let go soon.
      enet_peer_timeout(peer, 0, kRefusalTimeoutMs, kRefusalTimeoutMs);
      enet_peer_disconnect(peer, refusal.code);
      return;
  }
}

void Peer::endConnection(Conn& conn) {
  const size_t slot = slotOf(conn);
  if (conn.channel) sealedSlots_.erase(conn.sealedId);
  if (conn.counted) --incomingCount_;
  const uint16_t index = conn.address.systemIndex;
  if (index < slotOf_.size() && slotOf_[index] == static_cast<int32_t>(slot)) slotOf_[index] = -1;
  admission_.release(slot);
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
  conn.sealedId = peer->connectID;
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
  const size_t slot = slotOf(conn);
  // It echoed our challenge: whatever it proves now counts for its address,
  // and so does its connection frequency (unless its cookie did).
  if (!admission_.place(slot).proven && echoesChallenge(conn.handshake, message)) {
    admission_.prove(slot);
    if (admission_.tooSoon(conn.address.ip, platform::nowMs())) return finish(conn, peer, Ending::kTooSoon);
  }
  Acceptance acceptance;
  const std::optional<Ending> failed =
      checkAuth(conn.handshake, message, identity_ ? &*identity_ : nullptr, password_, acceptance);
  if (failed) return finish(conn, peer, *failed);
  // Proved: now it may take one of the connections, if one is free.
  const uint16_t index = incomingCount_ < maxIncoming_ ? takeSystemIndex(slot) : SystemAddress::kUnassignedIndex;
  if (index == SystemAddress::kUnassignedIndex) return finish(conn, peer, Ending::kNoFreeConnection);
  conn.address.systemIndex = index;
  admission_.seat(slot, conn.address.ip, conn.address.port, peer->connectID);
  conn.counted = true;
  ++incomingCount_;
  // The client derived the keys before it answered: seal from now on, the
  // accept itself included.
  if (acceptance.keys) installChannel(conn, peer, acceptance.keys->serverToClient, acceptance.keys->clientToServer, true);
  sendControl(peer, acceptance.accept);
  // The caller is told before the connection is ready: should that find no
  // memory, the handshake fails with it.
  pushNotice(kNewIncomingConnection, conn.address);
  conn.state = State::kReady;
  settleThrottle(*peer);
  conn.throttleUnsettled = true;
}

void Peer::answerChallenge(Conn& conn, _ENetPeer* peer, const HandshakeMessage& message) {
  // Client: agree keys when the server has a key pair, and prove the password.
  if (conn.state != State::kAwaitChallenge) return;
  const ChallengeAnswer answer = netkit::answerChallenge(conn.handshake, message, expectedServerKey_, conn.password);
  if (answer.giveUp) return abandon(conn, peer, answer.giveUp);
  // Sealed from our side once the server shows it holds the keys too.
  if (answer.keys) installChannel(conn, peer, answer.keys->clientToServer, answer.keys->serverToClient, false);
  sendControl(peer, answer.auth);
  conn.state = State::kAwaitAccept;
}

void Peer::handleAccept(Conn& conn, _ENetPeer* peer, const HandshakeMessage& message) {
  // Client: the server proves it knows the password, and its key.
  if (conn.state != State::kAwaitAccept) return;
  if (!acceptProves(conn.handshake, message, conn.channel != nullptr, conn.password))
    return abandon(conn, peer, kConnectionAttemptFailed);
  // Told before it is ready, as on the server's side.
  pushNotice(kConnectionRequestAccepted, conn.address);
  conn.state = State::kReady;
  settleThrottle(*peer);
  conn.throttleUnsettled = true;
  for (Packet& p : conn.early) notices_.push_back(std::move(p));
  conn.early.clear();
}

void Peer::abandon(Conn& conn, _ENetPeer* peer, uint8_t notice) {
  conn.state = State::kConnecting;  // reported when the disconnect completes
  conn.abandonNotice = notice;
  enet_peer_disconnect(peer, kCodeIncompatible);
}

void Peer::dropFailed(Conn& conn, _ENetPeer* peer) {
  switch (conn.state) {
    case State::kConnecting:
    case State::kAwaitChallenge:
    case State::kAwaitAccept:
      return abandon(conn, peer, kConnectionAttemptFailed);
    case State::kFree:
    case State::kChallenged:
      // Nothing of it was reported: it goes as if it never came.
      enet_peer_disconnect_now(peer, kCodeServerFailure);
      return endConnection(conn);
    default:
      return;
  }
}

void Peer::rethrowFailure() {
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void Peer::sweep() {
  const uint32_t now = platform::nowMs();
  if (now - lastSweepMs_ < kSweepIntervalMs) return;
  lastSweepMs_ = now;
  admission_.advance(now);
  // A transport handshake that ENet let go of by itself (its own time-out,
  // or the remote's disconnect) holds no place any more.
  for (size_t i = 0; i < admission_.bound(); ++i) {
    const Admission::Place& place = admission_.place(i);
    if (place.stage == Admission::Stage::kBegun &&
        (!transportHandshaking(host_->peers[i]) || host_->peers[i].connectID != place.connectId))
      admission_.release(i);
  }
  expired_.clear();
  admission_.expired(now, expired_);
  if (expired_.empty()) return;
  // Some endings send at once, which walks ENet's table. A place whose
  // ending finds no memory is as it was, and ends in a later sweep.
  narrowTable();
  try {
    for (const auto& [slot, ending] : expired_) finish(conns_[slot], &host_->peers[slot], ending);
  } catch (...) {
    restoreTable();
    throw;
  }
  restoreTable();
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
    case UNRELIABLE_WITH_ACK_RECEIPT:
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
    sayEnd(kDisconnectionNotification, address);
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
    // What a service sends leaves as it returns, before the wait for answers.
    ENetEvent event;
    const int r = service(event);
    if (r > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
    if (r <= 0) waitForDatagram(5);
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
  peerTable_ = peersInUse_ = 0;
  lastSealed_ = 0;
  slotOf_.clear();
  sealedSlots_.clear();
  notices_.clear();
  ends_.clear();
  firstEnd_ = endsWaiting_ = 0;
  admission_.reset(0);
  failure_ = nullptr;
  t_enetShort = false;
  incomingCount_ = 0;
  flushPending_ = false;
  drain_.active = false;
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

void Peer::narrowTable() {
  while (peersInUse_ > 0 && host_->peers[peersInUse_ - 1].state == ENET_PEER_STATE_DISCONNECTED) --peersInUse_;
  host_->peerCount = std::min(peerTable_, peersInUse_ + 1);
}

void Peer::restoreTable() {
  // ENet takes no peer the kit did not foresee; should it ever, it took the
  // first free one, the one past those in use.
  const size_t last = host_->peerCount;
  if (last > peersInUse_ && host_->peers[last - 1].state != ENET_PEER_STATE_DISCONNECTED) {
    ++unforeseenPeers_;
    peersInUse_ = last;
  }
  host_->peerCount = peerTable_;
}

void Peer::takePeer(size_t slot) {
  peersInUse_ = std::max(peersInUse_, slot + 1);
  if (t_servicing == this) host_->peerCount = std::min(peerTable_, peersInUse_ + 1);
}

int Peer::service(_ENetEvent& event) {
  // What ENet sends while servicing leaves in one call as the service ends.
  DatagramBatch::Scope batched(*batch_);
  narrowTable();
  // A service that reports nothing, or data (ENet hands data over only
  // after both of its sending passes), sent everything queued before it.
  const bool nothingToDispatch = enet_list_empty(&host_->dispatchQueue);
  t_servicing = this;
  const int r = enet_host_service(host_, &event, 0);
  t_servicing = nullptr;
  restoreTable();
  if (t_enetShort) {
    t_enetShort = false;
    if (!failure_) failure_ = std::make_exception_ptr(std::bad_alloc());
  }
  if (r == 0 || (r > 0 && event.type == ENET_EVENT_TYPE_RECEIVE && nothingToDispatch)) flushPending_ = false;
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
  narrowTable();
  enet_host_flush(host_);
  restoreTable();
}

bool Peer::drainMayService() const {
  if (!drain_.active) return true;
  if (drain_.dry) return false;
  return host_->totalReceivedPackets - drain_.firstDatagram < kDrainMaxDatagrams &&
         platform::nowUs() - drain_.startUs < kDrainBudgetUs;
}

int Peer::serviceForDrain(_ENetEvent& event) {
  if (!drain_.active) {
    drain_.active = true;
    drain_.dry = false;
    drain_.startUs = platform::nowUs();
    drain_.firstDatagram = host_->totalReceivedPackets;
    sweep();
  }
  const uint32_t before = host_->totalReceivedPackets;
  const int r = service(event);
  // The socket is empty for this drain when the service's last read found
  // nothing (or it read nothing and has nothing to report): a further
  // service would only send what the drain's flush sends.
  drain_.dry = r < 0 || (r == 0 && host_->totalReceivedPackets == before) || batch_->foundEmpty();
  return r;
}

bool Peer::receive(Packet& out) {
  out.release();
  if (!host_) return false;
  try {
    return receiveNext(out);
  } catch (...) {
    drain_.active = false;  // the drain ends with its failure
    throw;
  }
}

bool Peer::receiveNext(Packet& out) {
  for (;;) {
    // A failure within a service is thrown once the event it came with (if
    // any) is taken.
    rethrowFailure();
    if (!notices_.empty()) {
      out = std::move(notices_.front());
      notices_.pop_front();
      return true;
    }
    // Ends come after the notices said before them, and before anything
    // that follows them.
    if (endsWaiting_ != 0) {
      const End& end = ends_[firstEnd_];
      out.becomeNotice(end.id, end.address);
      firstEnd_ = (firstEnd_ + 1) % ends_.size();
      --endsWaiting_;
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
      if (r == 0 && !drain_.dry) continue;  // datagrams read, none reported: maybe more waiting
    }
    if (r <= 0) {
      if (!notices_.empty() || endsWaiting_ != 0 || failure_) continue;
      drain_.active = false;  // the drain is over
      if (flushPending_) flush();
      return false;
    }
    if (handleEvent(event, out)) return true;
  }
}

}  // namespace netkit
