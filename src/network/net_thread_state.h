#pragma once
// What the network thread works on: one entry per player slot and per NPC,
// the transport it sends through, and its settings. Owned by the network
// thread once it runs; the main thread changes it only through commands.
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "foundation/vector.h"
#include "netkit/peer.h"
#include "netkit/protocol.h"
#include "netkit/system_address.h"
#include "network/net_stream.h"
#include "network/packets/npc_packets.h"
#include "readerwriterqueue.h"

// An NPC action id; -1 means none. Increments never become negative.
class NpcActionId {
 public:
  constexpr NpcActionId() = default;
  constexpr explicit NpcActionId(int32_t value) : value_(value) {}

  constexpr int32_t value() const { return value_; }
  constexpr bool isValid() const { return value_ != -1; }
  constexpr void reset() { value_ = -1; }
  // After 2147483647 (and after -1) comes 0.
  constexpr NpcActionId& operator++() {
    value_ = value_ < 0 || value_ == INT32_MAX ? 0 : value_ + 1;
    return *this;
  }
  constexpr NpcActionId operator++(int) {
    NpcActionId old = *this;
    ++*this;
    return old;
  }
  friend constexpr bool operator==(NpcActionId a, NpcActionId b) = default;

 private:
  int32_t value_ = -1;
};

// What the network thread sends through; the kit's peer in production, a
// recorder in tests.
class NetTransport {
 public:
  virtual ~NetTransport() = default;
  virtual bool send(const uint8_t* bytes, size_t length, netkit::PacketPriority priority,
                    netkit::PacketReliability reliability, uint8_t channel, const netkit::SystemAddress& to) = 0;
  virtual size_t sendToMany(const uint8_t* bytes, size_t length, netkit::PacketPriority priority,
                            netkit::PacketReliability reliability, uint8_t channel,
                            std::span<const netkit::SystemAddress> to) = 0;
  // Closes with a notice after what was queued for the connection.
  virtual bool closeConnection(const netkit::SystemAddress& address) = 0;
  // Round-trip time in ms, -1 when none is known.
  virtual int lastPing(const netkit::SystemAddress& address) const = 0;
};

// The transport over our kit's peer.
class KitTransport final : public NetTransport {
 public:
  explicit KitTransport(netkit::Peer& peer) : peer_(peer) {}
  bool send(const uint8_t* bytes, size_t length, netkit::PacketPriority priority,
            netkit::PacketReliability reliability, uint8_t channel, const netkit::SystemAddress& to) override {
    return peer_.send(bytes, length, priority, reliability, channel, to);
  }
  size_t sendToMany(const uint8_t* bytes, size_t length, netkit::PacketPriority priority,
                    netkit::PacketReliability reliability, uint8_t channel,
                    std::span<const netkit::SystemAddress> to) override {
    return peer_.sendToMany(bytes, length, priority, reliability, channel, to);
  }
  bool closeConnection(const netkit::SystemAddress& address) override { return peer_.closeConnection(address, true); }
  int lastPing(const netkit::SystemAddress& address) const override { return peer_.lastPing(address); }

 private:
  netkit::Peer& peer_;
};

// One player's ping as measured by the network thread, for the main thread.
struct SyncEvent {
  int32_t id = -1;
  uint32_t value = 0;
};

// The network thread's view of one slot: a player connection or an NPC.
struct NetPeerState {
  uint32_t nextPingTime = 0;
  uint8_t syncCounter = 1;   // 1..255
  uint8_t syncContext = 0;
  std::vector<int32_t> streamed;  // player slots that see this character
  zVEC3 viewPosition{0, 0, 0};
  NpcActionId actionId;
  int32_t id = 0;
  // For an NPC: the player slot whose kNPCSync entries move it; -1 none.
  int32_t hostSlot = -1;
  bool connected = false;
  bool spawned = false;
  netkit::SystemAddress address;

  NetPeerState() = default;
  explicit NetPeerState(int32_t ownId) : id(ownId) {}

  void connect(const netkit::SystemAddress& from) {
    connected = true;
    address = from;
  }
  // Address, view position and next ping time stay.
  void disconnect() {
    syncCounter = 1;
    syncContext = 0;
    connected = false;
    spawned = false;
    streamed.clear();
    actionId.reset();
    hostSlot = -1;
  }
  void spawn() { spawned = true; }
  void unspawn() {
    spawned = false;
    streamed.clear();
  }
};

struct NetThreadState {
  static constexpr uint32_t kPingIntervalMs = 2500;
  static constexpr size_t kMaxPingEntries = 32;

  std::vector<NetPeerState> peers;  // players first, NPC ids above slotCount
  uint32_t slotCount = 0;
  NetTransport* transport = nullptr;
  bool running = false;
  uint32_t tickRate = 60;
  uint32_t zoneDistance = 1250;
  // Measured pings for the main thread; may be null (then none are reported).
  moodycamel::ReaderWriterQueue<SyncEvent>* syncEvents = nullptr;

  bool inRange(int32_t slot) const { return slot >= 0 && static_cast<size_t>(slot) < peers.size(); }

  // Scratch storage of the relays and the ping pass, kept across calls.
  std::unordered_map<int32_t, std::vector<NpcSyncEntry>> npcSyncByRecipient;
  std::vector<int32_t> npcSyncRecipients;  // the map's keys that the packet under way reaches
  std::vector<std::pair<int32_t, int32_t>> pingList;
  std::vector<netkit::SystemAddress> recipients;
  // The player-sync relay's recipients of one record, by divisor.
  struct SyncGroup {
    uint8_t divisor = 1;
    std::vector<netkit::SystemAddress> to;
  };
  std::vector<SyncGroup> syncGroups;
  std::vector<uint8_t> relayBytes;
  NetStream relayStream;
};
