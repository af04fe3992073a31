#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "netkit/admission.h"
#include "netkit/bit_stream.h"
#include "netkit/framing.h"
#include "netkit/handshake.h"
#include "netkit/protocol.h"
#include "netkit/secure_channel.h"
#include "netkit/system_address.h"

struct _ENetHost;
struct _ENetPeer;
struct _ENetEvent;

namespace netkit {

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
  // Holds the kit's one-byte notice `id` (no memory asked for).
  void becomeNotice(uint8_t id, const SystemAddress& from);

  void* enetPacket_ = nullptr;
  const uint8_t* bytes_ = nullptr;
  uint32_t length_ = 0;
  uint8_t notice_ = 0;
};

// Our reliable-UDP peer over ENet: the transport of the kit, binding its
// handshake (netkit/handshake.h), its admission of strangers
// (netkit/admission.h) and its datagram framing (netkit/framing.h) to ENet's
// host. One thread alone drives a Peer.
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
// Connections that have not proved the password yet wait in the room of the
// Admission (kHandshakeRoom places, each for at most the handshake time-out):
// they never take a system index and never count against the incoming
// connections, so silent or slow connectors cannot keep proven clients out.
// When the room or an address's share of it is full, a connect is answered
// with a retry instead (framing.h): a cookie that costs the server nothing,
// which the client's next connect must carry. So is a connect whose connect
// id another connection holds (the framing finds a connection's keys by it):
// the client's next connect draws a new one. What the Admission charges an
// address, and when, is its own.
//
// Security: a server with a key pair (initializeSecurity) announces it in its
// challenge; the client answers with an ephemeral X25519 key and proves it
// derived the same session keys (HKDF over the agreement, bound to both
// nonces and both keys) as well as the password. From then on every datagram
// of the connection is sealed with ChaCha20-Poly1305 under a per-direction
// key and counter; a datagram that fails to open, repeats or is too old is
// dropped without a word. A client that expects a server key
// (setServerPublicKey) connects only to a server proving that key.
//
// Memory running out costs the step under way: a connect, event or message
// whose handling fails for it is dropped (a connection in its handshake is
// let go, told the server failed), the admission's tables are left as they
// were, and the failure (std::bad_alloc) is thrown from receive, so that the
// caller can say so. ENet's own failed allocations are reported the same
// way; ENet drops what it could not make room for. The end of a connection
// (kDisconnectionNotification, kConnectionLost, and on a client's side the
// failure of its attempt) is always reported, exactly once: its notice needs
// no memory.
class Peer {
 public:
  static constexpr uint32_t kDefaultTimeoutMs = 10000;
  static constexpr uint32_t kHandshakeRoom = Admission::kRoom;
  static constexpr uint32_t kUnprovenPerAddress = Admission::kPerAddress;
  static constexpr uint32_t kDefaultHandshakeTimeoutMs = Admission::kDefaultTimeoutMs;
  // Receive buffer asked for a server's socket by default; the system caps it.
  static constexpr int kServerReceiveBufferBytes = 4 << 20;
  static constexpr size_t kDefaultMaximumPacketSize = 16u * 1024 * 1024;
  static constexpr uint32_t kDrainMaxDatagrams = 4096;
  static constexpr uint64_t kDrainBudgetUs = 3000;

  Peer();
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Server side: the X25519 key pair (32-byte keys; an empty public key is
  // derived from the private one) that every incoming connection agrees its
  // session keys with. False, changing nothing, for keys of the wrong size or
  // a public key that does not belong to the private one.
  bool initializeSecurity(std::span<const uint8_t> publicKey, std::span<const uint8_t> privateKey);
  bool secured() const { return identity_.has_value(); }
  // Datagrams of secured connections dropped unread: forged, damaged,
  // replayed, too old, or clear where sealed ones are due.
  uint64_t refusedDatagrams() const { return refusedDatagrams_; }
  // Client side: the server's public key (32 bytes) that connections made
  // from now on expect; empty: the server must not announce one.
  bool setServerPublicKey(std::span<const uint8_t> publicKey);
  // Gives a bare ENet host the kit's datagram framing (tools that speak
  // ENet directly to a kit peer need it), retries included.
  static void useKitFraming(_ENetHost* host);

  // Opens the socket (port 0: any free port) for up to maxConnections;
  // kGuidGenerationFailed when the system has no randomness for its cookies.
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
  void setLimitIpConnectionFrequency(bool on) { admission_.setLimitFrequency(on); }
  // Silence after which a connection is lost.
  void setTimeoutMs(uint32_t ms) { timeoutMs_ = ms; }
  // Time an incoming connection has from its transport handshake to its
  // proof of the password.
  void setHandshakeTimeoutMs(uint32_t ms) { admission_.setTimeoutMs(ms); }
  // Whether loopback addresses count toward the per-address limits.
  void setLimitLoopback(bool on) { admission_.setLimitLoopback(on); }
  // Places of the handshake room (1 to kHandshakeRoom).
  void setHandshakeRoom(uint32_t places) { admission_.setRoom(std::clamp<uint32_t>(places, 1, kHandshakeRoom)); }
  // Places of the handshake room in use.
  uint32_t unprovenCount() const { return admission_.roomPlaces(); }
  // Peers ENet took while it worked that the kit had not foreseen (see
  // narrowTable); 0 with the ENet the kit was built for.
  uint64_t unforeseenPeers() const { return unforeseenPeers_; }
  // Unproven connections kept out in this peer's life (Admission::Counts).
  using Admissions = Admission::Counts;
  const Admissions& admissions() const { return admission_.counts(); }
  // Largest packet sent or accepted; bigger incoming packets are refused by ENet.
  void setMaximumPacketSize(size_t bytes);

  // Connects out (client side); the outcome arrives through receive():
  // kConnectionRequestAccepted, or kConnectionAttemptFailed,
  // kNoFreeIncomingConnections, kInvalidPassword, kIpRecentlyConnected,
  // kPublicKeyMismatch.
  bool connect(const std::string& ip, uint16_t port, const void* password, size_t passwordLength);

  // The next packet or notice; false when nothing is waiting; throws what a
  // step of its handling failed with (see the class comment). A drain (the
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
  // The drain under way: when it began, the datagram count then, and
  // whether the socket was found empty.
  struct Drain {
    bool active = false;
    bool dry = false;
    uint64_t startUs = 0;
    uint32_t firstDatagram = 0;
  };

  static int interceptThunk(_ENetHost* host, _ENetEvent* event);
  static int interceptDatagram(_ENetHost* host);
  // buffers: ENet's buffer array (an unnamed type ENet does not let us name here).
  static uint32_t framingThunk(const void* buffers, size_t count);
  // Seals the datagram ENet is about to send when its connection sends sealed.
  void sealOutgoing(_ENetHost* host, uint32_t connectId);
  // Opens a sealed datagram in place of the received one; false: drop it.
  bool openIncoming(_ENetHost* host);
  void installChannel(Conn& conn, _ENetPeer* peer, const Key& sendKey, const Key& receiveKey, bool sealSends);
  // A connect datagram: true to let ENet begin its transport handshake.
  bool admitConnect(_ENetHost* host, const framing::Connect& connect, uint32_t ip);
  // Client side: the server asked a connect of ours for a cookie.
  void takeRetry(const framing::Retry& retry, uint32_t ip, uint16_t port);
  bool handleEvent(_ENetEvent& event, Packet& out);
  void handleControl(Conn& conn, _ENetPeer* peer, const uint8_t* bytes, size_t length);
  void acceptIncoming(Conn& conn, _ENetPeer* peer, uint32_t connectData);
  void handleAuth(Conn& conn, _ENetPeer* peer, const HandshakeMessage& message);
  void answerChallenge(Conn& conn, _ENetPeer* peer, const HandshakeMessage& message);
  void handleAccept(Conn& conn, _ENetPeer* peer, const HandshakeMessage& message);
  // Client side: gives up on a connection attempt, reporting `notice`.
  void abandon(Conn& conn, _ENetPeer* peer, uint8_t notice);
  // After a step of the connection's own failed: a handshake under way is
  // given up (ours) or let go at once (theirs); a connection the caller
  // knows of loses only the message.
  void dropFailed(Conn& conn, _ENetPeer* peer);
  // Throws the failure kept from within ENet's service, if any.
  void rethrowFailure();
  bool receiveNext(Packet& out);
  // Ends an incoming handshake that failed: the client is told as its ending
  // says, and the Admission charges its address or not.
  void finish(Conn& conn, _ENetPeer* peer, Ending ending);
  void endConnection(Conn& conn);
  void pushNotice(uint8_t id, const SystemAddress& address);
  // Reports the end of a connection: waits in ends_, which needs no memory.
  void sayEnd(uint8_t id, const SystemAddress& address);
  void sweep();
  size_t slotOf(const Conn& conn) const;
  // The slot ENet gives its next incoming connection, or Admission::kNone.
  size_t freeSlot() const;
  // A free system index (taking it for `slot`), or kUnassignedIndex.
  uint16_t takeSystemIndex(size_t slot);
  // ENet walks its whole peer table (the connections and the handshake
  // room, mostly free) twice in each service and once in each flush. For
  // their time the table ends after the last peer that may be in use and
  // one free peer, the one ENet gives the next connect.
  void narrowTable();
  void restoreTable();
  // ENet takes (or is about to take) the peer of `slot`; within a service,
  // the table then reaches one free peer past it again.
  void takePeer(size_t slot);
  int service(_ENetEvent& event);
  bool drainMayService() const;
  int serviceForDrain(_ENetEvent& event);
  _ENetPeer* verified(const SystemAddress& address) const;
  void sendControl(_ENetPeer* peer, const std::vector<uint8_t>& bytes);

  _ENetHost* host_ = nullptr;
  std::unique_ptr<DatagramBatch> batch_;
  std::vector<Conn> conns_;
  // System index -> ENet peer slot of the connection holding it, -1 for none.
  std::vector<int32_t> slotOf_;
  std::deque<Packet> notices_;
  // Ends of connections not yet reported, oldest first: a ring made at
  // startup with a place for each ENet peer. An end is said only for a
  // connection that has just ended, and waiting ends are reported (after
  // the notices before them) before receive takes another event, so no
  // more than one waits for any peer.
  struct End {
    uint8_t id = 0;
    SystemAddress address;
  };
  std::vector<End> ends_;
  size_t firstEnd_ = 0;
  size_t endsWaiting_ = 0;
  Admission admission_;
  framing::CookieJar cookies_;
  std::vector<std::pair<size_t, Ending>> expired_;
  // A failure within ENet's service, where no exception may pass: thrown
  // from receive once ENet has returned.
  std::exception_ptr failure_;
  uint32_t lastSweepMs_ = 0;
  std::vector<uint8_t> password_;
  std::optional<ServerIdentity> identity_;
  std::optional<Key> expectedServerKey_;
  // Connections that send sealed, by ENet connect id (unique among the
  // host's connections) -> ENet peer slot.
  std::unordered_map<uint32_t, uint32_t> sealedSlots_;
  // The slot of the connection sealed for last: ENet sends a connection's
  // datagrams one after another, and the connections in slot order.
  uint32_t lastSealed_ = 0;
  std::vector<uint8_t> sealBuffer_;
  std::vector<uint8_t> openBuffer_;
  uint64_t refusedDatagrams_ = 0;
  uint64_t unforeseenPeers_ = 0;
  RawDatagramHook rawHook_;
  std::vector<std::string> localAddresses_;
  std::optional<int> receiveBufferAsked_;
  int receiveBufferAskedNow_ = 0;
  uint32_t timeoutMs_ = kDefaultTimeoutMs;
  size_t maxPacketSize_ = kDefaultMaximumPacketSize;
  // ENet's peer table: its size, and one past the last peer that may be in use.
  size_t peerTable_ = 0;
  size_t peersInUse_ = 0;
  uint16_t maxIncoming_ = 0;
  uint16_t incomingCount_ = 0;
  bool flushPending_ = false;
  Drain drain_;
};

}  // namespace netkit
