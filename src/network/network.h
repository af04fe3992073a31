#pragma once
// The server's game-traffic endpoint: one peer of our kit on the game port,
// driven by a network thread of its own. The main thread hands it commands
// and sends (copied into commands) and takes the received packets once per
// tick, dispatching them by id to the registered handlers.
#include <cstdint>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "netkit/peer.h"
#include "network/admissions_report.h"
#include "network/failure_report.h"
#include "network/net_commands.h"
#include "network/net_packet_buffer.h"
#include "network/net_stream.h"
#include "network/net_thread_state.h"
#include "network/packet_registry.h"
#include "readerwriterqueue.h"

struct NetworkConfig {
  uint32_t maxSlots = 0;       // player slots (1..512)
  uint16_t port = 0;
  uint32_t tickRate = 60;      // periods per second of the network thread
  uint32_t zoneDistance = 1250;  // cm, the distance step of the player-sync relay
  // Receive buffer asked for the game socket; a smaller grant is warned about.
  int receiveBufferBytes = netkit::Peer::kServerReceiveBufferBytes;
};

struct NetClientInfo {
  std::string name;
  std::string downloadToken;
  std::string mac;
  std::string serial;
  std::string uid;
  // The client scripts' revision of the content it downloaded, once it is
  // done patching (0: the scripts as at start).
  uint64_t contentRevision = 0;
};

// What the send functions need to know about the characters; the game world
// implements it. Player ids are the connection slots 0..playerSlots()-1.
class NetCharacterDirectory {
 public:
  virtual ~NetCharacterDirectory() = default;
  virtual uint32_t playerSlots() const = 0;
  // The player with this id: its address and whether it is spawned; false
  // when no player has the id.
  virtual bool findPlayer(int32_t id, netkit::SystemAddress& address, bool& spawned) const = 0;
};

class Network {
 public:
  using Priority = netkit::PacketPriority;
  using Reliability = netkit::PacketReliability;
  // The commands the queue holds before it must grow.
  static constexpr size_t kCommandRoom = 512;
  // The received packets the main thread's queue holds before it must grow.
  static constexpr size_t kReceivedRoom = 512;
  // Connections the kit takes beyond the player slots (each told there is
  // no room for it, by the handshake's handler).
  static constexpr uint32_t kExtraConnections = 2;

  Network();
  // Stops a running network thread first.
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Before start: the hook that sees raw datagrams (server queries), the
  // incoming password (default: the kit's) and the characters for sends.
  void setRawDatagramHook(netkit::RawDatagramHook hook) { rawDatagramHook_ = std::move(hook); }
  void setIncomingPassword(std::string password) { password_ = std::move(password); }
  // Whether loopback addresses count toward the kit's per-address limits
  // (they are exempt by default, for local tools).
  void setLimitLoopback(bool on) { peer_->setLimitLoopback(on); }
  void setCharacterDirectory(const NetCharacterDirectory* directory) { directory_ = directory; }

  // Opens the game port for maxSlots + kExtraConnections connections, sizes
  // the slot tables (openSlots) and starts the thread;
  // false after the error line when the kit cannot start (startError() then
  // says in short why: the loaded ENet, the server key or the game port).
  bool start(const NetworkConfig& config);
  const std::string& startError() const { return startError_; }
  // Asks the thread to end once the commands queued before have run (it
  // closes the peer first), once; needs no memory, however many commands
  // wait. stop() asks, if not asked yet, and waits for the end.
  void requestStop() noexcept;
  // Stops the thread; false when none runs.
  bool stop() noexcept;
  bool running() const { return thread_.joinable(); }
  // The port actually bound (useful when started on port 0).
  uint16_t boundPort() const { return boundPort_; }

  // The error line of a kit start-up result (without the "[error] " prefix).
  static std::string startupErrorText(netkit::StartupResult result);

  // Sizes the main thread's tables by slot for `slots` player slots: the
  // clients' information and the closes due. start() does it; a test that
  // never starts the network does it itself.
  void openSlots(uint32_t slots);

  // One entry per player slot, by the address's system index.
  bool setClientInfo(const netkit::SystemAddress& address, const NetClientInfo& info);
  NetClientInfo* getClientInfo(const netkit::SystemAddress& address);
  void clearClientInfo(const netkit::SystemAddress& address);

  // Closes the connection after what was queued for it, with a notice. A
  // close that finds no memory is due: it is asked for again at each
  // processPackets until it goes or the connection has ended.
  void disconnect(const netkit::SystemAddress& address);

  PacketHandlerRegistry& registry() { return handlers; }
  // The main loop's network step: the closes due, then every packet
  // received so far to its handlers.
  void processPackets();

  // --- sends (main thread); true when queued -----------------------------------
  bool send(const netkit::BitStream& stream, Priority p, Reliability r, uint8_t channel,
            const netkit::SystemAddress& to);
  template <class Character>
    requires requires(const Character& c) { c.getSystemAddress(); }
  bool sendToPlayer(const netkit::BitStream& stream, Priority p, Reliability r, uint8_t channel,
                    const Character& character) {
    return send(stream, p, r, channel, character.getSystemAddress());
  }
  // Every existing player (spawned or not); false when there is none.
  bool sendToAll(const netkit::BitStream& stream, Priority p, Reliability r, uint8_t channel);
  bool broadcast(const netkit::BitStream& stream, Priority p, Reliability r, uint8_t channel) {
    return sendToAll(stream, p, r, channel);
  }
  // Every existing player but the one with this address.
  bool sendToAllExcept(const netkit::BitStream& stream, Priority p, Reliability r, uint8_t channel,
                       const netkit::SystemAddress& except);
  template <class Character>
    requires requires(const Character& c) { c.getSystemAddress(); }
  bool sendToAllExcept(const netkit::BitStream& stream, Priority p, Reliability r, uint8_t channel,
                       const Character& except) {
    return sendToAllExcept(stream, p, r, channel, except.getSystemAddress());
  }
  // The spawned players among the ids that see a character.
  template <std::ranges::input_range Ids>
  bool sendToStreamedIds(const netkit::BitStream& stream, Priority p, Reliability r, uint8_t channel,
                         const Ids& visibleTo) {
    std::vector<netkit::SystemAddress> targets;
    for (const auto id : visibleTo) addSpawnedPlayer(static_cast<int32_t>(id), targets);
    return queueBroadcast(stream, p, r, channel, std::move(targets));
  }
  template <class Character>
    requires requires(const Character& c) { c.getVisibleTo(); }
  bool sendToStreamed(const netkit::BitStream& stream, Priority p, Reliability r, uint8_t channel,
                      const Character& character) {
    return sendToStreamedIds(stream, p, r, channel, character.getVisibleTo());
  }

  bool postCommand(std::shared_ptr<INetCommand>&& command);
  bool updateSyncContext(int32_t slot, uint8_t context);
  // The next ping the network thread measured; false when none is waiting.
  bool pollSyncEvent(SyncEvent& out) { return syncEvents_.try_dequeue(out); }

  // Main-thread data.
  std::vector<std::optional<NetClientInfo>> clientInfo;
  std::vector<std::string> localAddresses;
  PacketHandlerRegistry handlers;

  // The network thread's state; only for the thread and, before start or
  // after stop, for tests.
  NetThreadState& threadState() { return state_; }
  // Executes the queued commands in order, stopping after a destroy command.
  // The network thread's step; callable directly only while no thread runs.
  void runCommands();

 private:
  void threadMain();
  // Hands a packet to the main thread; false when the queue had no room
  // and no memory to grow: the packet is then held, and forwardHeld hands
  // it over before anything else.
  bool forward(NetPacketBuffer&& packet);
  bool forwardHeld();
  void postClosesDue();
  void reportAdmissions(uint32_t now);
  void addSpawnedPlayer(int32_t id, std::vector<netkit::SystemAddress>& targets) const;
  bool queueBroadcast(const netkit::BitStream& stream, Priority p, Reliability r, uint8_t channel,
                      std::vector<netkit::SystemAddress>&& targets);

  std::unique_ptr<netkit::Peer> peer_;
  KitTransport transport_;
  std::thread thread_;
  NetThreadState state_;
  moodycamel::ReaderWriterQueue<std::shared_ptr<INetCommand>> commands_{kCommandRoom};
  // Made with the thread, so that stopping it needs no memory; whether it
  // was queued.
  std::shared_ptr<INetCommand> destroyCommand_;
  bool stopRequested_ = false;
  moodycamel::ReaderWriterQueue<SyncEvent> syncEvents_{1024};
  moodycamel::ReaderWriterQueue<NetPacketBuffer> received_{kReceivedRoom};
  // Network thread: the packet the queue could not take. While one is held
  // the kit is not read, so that nothing is lost and nothing overtakes it
  // (a connection's end above all: the main thread must hear of it).
  NetPacketBuffer held_;
  bool holding_ = false;
  NetworkFailureReport failureReport_;
  // Main thread: by system index, the address of a connection whose close
  // found no memory (unassigned: none), and how many there are.
  std::vector<netkit::SystemAddress> closesDue_;
  size_t closesDueCount_ = 0;
  netkit::RawDatagramHook rawDatagramHook_;
  std::string password_;
  const NetCharacterDirectory* directory_ = nullptr;
  uint16_t boundPort_ = 0;
  std::string startError_;
  AdmissionsReport admissionsReport_;
};
