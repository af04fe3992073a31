#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "netkit/bit_stream.h"
#include "netkit/protocol.h"
#include "netkit/rate_limiter.h"
#include "netkit/secure_channel.h"
#include "netkit/system_address.h"

struct _ENetHost;
struct _ENetPeer;
struct _ENetEvent;

namespace netkit {

struct HandshakeMessage;
class DatagramBatch;

// Result of Peer::startup; the numbers are stable (the server logs by them).
enum class StartupResult : int {
  kStarted = 0,
  kAlreadyStarted = 1,
  kInvalidSocketDescriptors = 2,
  kInvalidMaxConnections = 3,
  kPortAlreadyInUse = 5,
  kSocketFailedToBind = 6,
  kPortCannotBeZero = 8,
  kGuidGenerationFailed = 10,
  kOtherFailure = 11,
};

// The peer's UDP socket, for answering raw datagrams outside the protocol.
struct RawSocket {
  int handle = -1;
  bool sendTo(const SystemAddress& to, const void* bytes, size_t length) const;
};

// Sees every datagram the socket receives before the protocol does; returning
// true consumes it. Runs on the thread that calls Peer::receive.
using RawDatagramHook =
    std::function<bool(const RawSocket& socket, const uint8_t* bytes, size_t length, const SystemAddress& sender)>;

// One received packet: remote data (first byte >= kFirstUserMessage) or a
// one-byte notice of the kit (kNewIncomingConnection, ...). Move-only; the
// bytes are released with it.
class Packet {
 public:
  Packet() = default;
  ~Packet() { release(); }
  Packet(Packet&& other) noexcept { take(other); }
  Packet& operator=(Packet&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  SystemAddress address;
  const uint8_t* data() const { return bytes_; }
  uint32_t size() const { return length_; }
  uint8_t id() const { return length_ ? bytes_[0] : 0; }
  void release();

 private:
  friend class Peer;
  void take(Packet& other);

  void* enetPacket_ = nullptr;
  const uint8_t* bytes_ = nullptr;
  uint32_t length_ = 0;
  uint8_t notice_ = 0;
};

// Our reliable-UDP peer over ENet. One thread alone drives a Peer.
//
// Delivery: ordering channel c (0..31) owns a reliable ENet channel and an
// unreliable one; ENet channel 0 carries the kit's own handshake.
//  - UNRELIABLE: unsequenced on the unreliable channel (may be lost);
//  - UNRELIABLE_SEQUENCED: sequenced on the unreliable channel (older never
//    arrives after newer);
//  - RELIABLE, RELIABLE_ORDERED, RELIABLE_SEQUENCED: reliable and in order per
//    channel (exactly once, never stale).
// IMMEDIATE_PRIORITY sends leave by the end of the current drain (see
// receive; a send between drains leaves with the next one); the other
// priorities go out with the next socket service. What one service or flush
// sends leaves in one system call, and a drain reads datagrams in batches.
//
// Connections: a connection's system index (its ENet peer slot) is fixed for
// its lifetime and reused after it ends. Sends and closes name the full
// address; when the slot now belongs to another address they are refused.
// An incoming connection is reported (kNewIncomingConnection) only after the
// client proved it knows the incoming password (challenge and HMAC).
//
// Connections that have not proved the password yet live in a room of their
// own (kHandshakeRoom places, at most kUnprovenPerAddress from one address,
// each for at most the handshake time-out): they never take a system index
// and never count against maxConnections, so silent or slow connectors
// cannot keep proven clients out. Transport handshakes that were begun and
// not finished take places of the room too. When the room is full, a
// newcomer evicts the oldest place: an honest client proves itself within a
// round trip, so whoever has waited longest is the likeliest to be silent.
// An address that failed its handshakes (wrong proofs, silence past the
// deadline, evicted) more than FailureBudget allows has its connection
// attempts dropped unseen for a while, before anything is allocated for
// them, so that forged handshakes cannot make the server agree keys at will.
// Loopback addresses are exempt from the per-address limits unless
// setLimitLoopback.
//
// Security: a server with a key pair (initializeSecurity) announces it in its
// challenge; the client answers with an ephemeral X25519 key and proves it
// derived the same session keys (HKDF over the agreement, bound to both
// nonces and both keys) as well as the password. From then on every datagram
// of the connection is sealed with ChaCha20-Poly1305 under a per-direction
// key and counter; a datagram that fails to open, repeats or is too old is
// dropped without a word. A client that expects a server key
// (setServerPublicKey) connects only to a server proving that key.
class Peer {
 public:
  static constexpr uint32_t kDefaultTimeoutMs = 10000;
  static constexpr uint32_t kHandshakeRoom = 1024;
  // Receive buffer asked for a server's socket by default; the system caps it.
  static constexpr int kServerReceiveBufferBytes = 4 << 20;
  static constexpr uint32_t kUnprovenPerAddress = 4;
  static constexpr uint32_t kDefaultHandshakeTimeoutMs = 5000;
  static constexpr size_t kDefaultMaximumPacketSize = 16u * 1024 * 1024;
  static constexpr uint32_t kDrainMaxDatagrams = 4096;
  static constexpr uint64_t kDrainBudgetUs = 3000;

  Peer();
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Server side: the X25519 key pair (32-byte keys; an empty public key is
  // derived from the private one) that every incoming connection agrees its
  // session keys with. False, changing nothing, for keys of the wrong size, a
  // public key that does not belong to the private one, or a demand for
  // client keys (clients have none).
  bool initializeSecurity(std::span<const uint8_t> publicKey, std::span<const uint8_t> privateKey,
                          bool requireClientKey);
  bool secured() const { return secured_; }
  // Datagrams of secured connections dropped unread: forged, damaged,
  // replayed, too old, or clear where sealed ones are due.
  uint64_t refusedDatagrams() const { return refusedDatagrams_; }
  // Client side: the server's public key (32 bytes) that connections made
  // from now on expect; empty: the server must not announce one.
  bool setServerPublicKey(std::span<const uint8_t> publicKey);
  // Gives a bare ENet host the kit's datagram framing (tools that speak
  // ENet directly to a kit peer need it).
  static void useKitFraming(_ENetHost* host);

  // Opens the socket (port 0: any free port) for up to maxConnections.
  StartupResult startup(uint32_t maxConnections, uint16_t port, const std::string& bindIp = {});
  // Before startup: the socket's receive buffer to ask for (bytes; 0: the
  // system's default). A server (maxConnections > 1) asks for
  // kServerReceiveBufferBytes unless told otherwise.
  void setReceiveBufferBytes(int bytes) { receiveBufferAsked_ = bytes; }
  // After startup: what was asked for (0: nothing) and what the system
  // granted, in bytes usable for datagrams (the system caps requests at its
  // limit, net.core.rmem_max on Linux).
  int receiveBufferAsked() const { return host_ ? receiveBufferAskedNow_ : 0; }
  int receiveBufferGranted() const;
  bool isActive() const { return host_ != nullptr; }
  uint16_t boundPort() const;

  void setIncomingPassword(const void* bytes, size_t length);
  // Incoming connections accepted at once (0 after startup: none).
  void setMaximumIncomingConnections(uint16_t count) { maxIncoming_ = count; }
  uint16_t maximumIncomingConnections() const { return maxIncoming_; }
  // ENet pings every connection by itself; kept for the caller's intent.
  void setOccasionalPing(bool on) { occasionalPing_ = on; }
  void setLimitIpConnectionFrequency(bool on) { limitFrequency_ = on; }
  // Silence after which a connection is lost.
  void setTimeoutMs(uint32_t ms) { timeoutMs_ = ms; }
  // Time an incoming connection has from its transport handshake to its
  // proof of the password.
  void setHandshakeTimeoutMs(uint32_t ms) { handshakeTimeoutMs_ = ms; }
  // Whether loopback addresses count toward the per-address limits.
  void setLimitLoopback(bool on);
  // Incoming connections that have not proved the password yet.
  uint32_t unprovenCount() const { return unproven_; }
  // Unproven connections kept out in this peer's life: connection attempts dropped
  // unseen (room or address share full, address over its failure budget),
  // and connections evicted from a full room.
  struct Admissions {
    uint64_t turnedAway = 0;
    uint64_t evicted = 0;
  };
  const Admissions& admissions() const { return admissions_; }
  // Largest packet sent or accepted; bigger incoming packets are refused by ENet.
  void setMaximumPacketSize(size_t bytes);

  // Connects out (client side); the outcome arrives through receive():
  // kConnectionRequestAccepted, or kConnectionAttemptFailed,
  // kNoFreeIncomingConnections, kInvalidPassword, kIpRecentlyConnected.
  bool connect(const std::string& ip, uint16_t port, const void* password, size_t passwordLength);

  // The next packet or notice; false when nothing is waiting. A drain (the
  // calls up to the one that returns false) reads the socket while datagrams
  // are waiting, up to kDrainMaxDatagrams of them or for about kDrainBudgetUs
  // (at least once); the rest waits for the next drain. Sends made during a
  // drain wait for its next socket service or its end, so that what one
  // connection is sent in a drain shares datagrams.
  bool receive(Packet& out);

  bool send(const uint8_t* bytes, size_t length, PacketPriority priority, PacketReliability reliability,
            uint8_t channel, const SystemAddress& to);
  bool send(const BitStream& stream, PacketPriority priority, PacketReliability reliability, uint8_t channel,
            const SystemAddress& to) {
    return send(stream.data(), stream.bytesUsed(), priority, reliability, channel, to);
  }
  // One copy of the bytes shared by every recipient; returns how many took it.
  size_t sendToMany(const uint8_t* bytes, size_t length, PacketPriority priority, PacketReliability reliability,
                    uint8_t channel, std::span<const SystemAddress> to);

  // Ends a connection. With notify, the packets queued for it are delivered
  // first, then the remote is told; kDisconnectionNotification is reported
  // here when the close completes. Without notify it is dropped at once and
  // reported at the next receive.
  bool closeConnection(const SystemAddress& address, bool notify = true);

  // Round-trip time in ms, -1 for an unknown or not yet accepted connection.
  int lastPing(const SystemAddress& address) const;
  size_t connectionCount() const;
  void flush();
  // Waits up to ms for a datagram on the socket; true when one is waiting.
  // A thread that waits with it between drains takes datagrams in as they
  // come instead of once a period, before a burst can fill the socket.
  bool waitForDatagram(uint32_t ms);

  // Tells every connection goodbye, waits up to blockMs for them, closes.
  void shutdown(uint32_t blockMs);

  void setRawDatagramHook(RawDatagramHook hook) { rawHook_ = std::move(hook); }
  RawSocket socket() const;

  static std::vector<std::string> localIpv4Addresses();
  unsigned numberOfAddresses() const { return static_cast<unsigned>(localAddresses_.size()); }
  std::string localIp(unsigned index) const { return index < localAddresses_.size() ? localAddresses_[index] : ""; }

 private:
  struct Conn;
  enum class State : uint8_t;

  static int interceptThunk(_ENetHost* host, _ENetEvent* event);
  // buffers: ENet's buffer array (an unnamed type ENet does not let us name here).
  static uint32_t framingThunk(const void* buffers, size_t count);
  // Replaces the datagram ENet is about to send with its sealed form when
  // the connection sends sealed.
  void sealOutgoing(_ENetHost* host, uint32_t connectId);
  // Opens a sealed datagram in place of the received one; false: drop it.
  bool openIncoming(_ENetHost* host);
  void installChannel(Conn& conn, _ENetPeer* peer, const Key& sendKey, const Key& receiveKey, bool sealSends);
  void handleAuth(Conn& conn, _ENetPeer* peer, const HandshakeMessage& message);
  void answerChallenge(Conn& conn, _ENetPeer* peer, const HandshakeMessage& message);
  void handleAccept(Conn& conn, _ENetPeer* peer, const HandshakeMessage& message);
  // Client side: gives up on a connection attempt, reporting `notice`.
  void abandon(Conn& conn, _ENetPeer* peer, uint8_t notice);
  bool handleEvent(_ENetEvent& event, Packet& out);
  void handleControl(Conn& conn, _ENetPeer* peer, const uint8_t* bytes, size_t length);
  void acceptIncoming(Conn& conn, _ENetPeer* peer, uint32_t connectData);
  // Turns away with a reliable notice (the connection ends when it is
  // acknowledged, or within a short time-out).
  void refuse(Conn& conn, _ENetPeer* peer, uint32_t code);
  // Turns away a client whose handshake failed, counting it against its address.
  void refuseProof(Conn& conn, _ENetPeer* peer, uint32_t code);
  // Turns away at once: one unreliable notice, and the place is free again.
  void drop(Conn& conn, _ENetPeer* peer, uint32_t code);
  void endConnection(Conn& conn);
  void pushNotice(uint8_t id, const SystemAddress& address);
  void expireHandshakes();
  bool limitsAddress(uint32_t ip) const;
  // The places of the room (unproven connections and begun transport
  // handshakes): all of them, those of one address, the one to evict first,
  // and whether a connect id is in use.
  struct RoomSurvey {
    uint32_t places = 0;
    uint32_t fromAddress = 0;
    size_t oldest = SIZE_MAX;  // ENet peer slot; SIZE_MAX: none
    bool connectIdTaken = false;
  };
  RoomSurvey surveyRoom(uint32_t ip, std::optional<uint32_t> connectId);
  // Drops the unproven connection (or begun handshake) of a slot to make room.
  void evict(size_t slot);
  void chargeFailure(uint32_t ip);
  bool refuseConnectDatagram(const uint8_t* bytes, size_t length, uint32_t ip);
  // A free system index (taking it for `slot`), or kUnassignedIndex.
  uint16_t takeSystemIndex(size_t slot);
  int service(_ENetEvent& event, uint32_t waitMs = 0);
  bool drainMayService() const;
  int serviceForDrain(_ENetEvent& event);
  _ENetPeer* verified(const SystemAddress& address) const;
  void sendControl(_ENetPeer* peer, const std::vector<uint8_t>& bytes);

  _ENetHost* host_ = nullptr;
  std::unique_ptr<DatagramBatch> batch_;
  std::vector<Conn> conns_;
  std::deque<Packet> notices_;
  std::vector<uint8_t> password_;
  std::vector<std::string> localAddresses_;
  ConnectionRateLimiter limiter_;
  FailureBudget failures_;
  Admissions admissions_;
  RawDatagramHook rawHook_;
  bool secured_ = false;
  uint64_t refusedDatagrams_ = 0;
  KeyPair serverKey_;
  PreparedKey serverAgreement_;
  std::optional<Key> expectedServerKey_;
  // Connections that send sealed, by ENet connect id (unique among the
  // host's connections) -> ENet peer slot.
  std::unordered_map<uint32_t, uint32_t> sealedSlots_;
  std::vector<uint8_t> sealBuffer_;
  std::vector<uint8_t> openBuffer_;
  // System index -> ENet peer slot of the connection holding it, -1 for none.
  std::vector<int32_t> slotOf_;
  uint32_t maxConnections_ = 0;
  std::optional<int> receiveBufferAsked_;
  int receiveBufferAskedNow_ = 0;
  uint32_t timeoutMs_ = kDefaultTimeoutMs;
  uint32_t handshakeTimeoutMs_ = kDefaultHandshakeTimeoutMs;
  uint32_t unproven_ = 0;
  uint32_t lastSweepMs_ = 0;
  bool limitLoopback_ = false;
  size_t maxPacketSize_ = kDefaultMaximumPacketSize;
  uint16_t maxIncoming_ = 0;
  uint16_t incomingCount_ = 0;
  bool occasionalPing_ = true;
  bool limitFrequency_ = false;
  bool flushPending_ = false;
  // The drain under way: when it began, the datagram count then, and
  // whether the socket was found empty.
  bool draining_ = false;
  bool drainDry_ = false;
  uint64_t drainStartUs_ = 0;
  uint32_t drainFirstDatagram_ = 0;
};

}  // namespace netkit
