#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "netkit/peer.h"

// The values a server query reports, as the main thread last published them.
struct QuerySnapshot {
  std::string hostName;     // at most 32 bytes (configuration)
  std::string world;        // at most 32 bytes
  std::string description;  // at most 400 bytes
  uint16_t maxSlots = 0;
};

// Answers the three-byte "VQ" query datagrams that arrive on the game port,
// outside the game protocol: "VQp" (ping), "VQi" (info) and "VQd" (details).
// At most 29 queries are answered per one-second window for all senders
// together, and at most kAddressShare of them per sender address, so that one
// flooding sender cannot hide the server from everybody else (its queries
// beyond its share do not count toward the window's limit). Anything not
// answered goes on to the kit.
//
// Threads: publish() and setPlayerCount() are called by the main thread;
// handleDatagram() runs on the thread that drives the kit's peer, and reads
// only the published copy (under a short lock) and the atomic count.
class QueryResponder {
 public:
  static constexpr uint32_t kWindowMs = 1000;
  static constexpr uint32_t kWindowLimit = 30;  // the 30th query of a window is not answered
  static constexpr uint32_t kAddressShare = 5;  // queries of one address a window counts

  void publish(const QuerySnapshot& snapshot);
  // Main thread, once per tick: publishes only when a value differs from the
  // last publication, so an unchanged server costs a few comparisons.
  void publishIfChanged(const std::string& hostName, const std::string& world, const std::string& description,
                        uint16_t maxSlots);
  void setPlayerCount(uint32_t players) { players_.store(players, std::memory_order_relaxed); }

  // True when the datagram was a query that was answered (consumed).
  bool handleDatagram(const netkit::RawSocket& socket, const uint8_t* bytes, size_t length,
                      const netkit::SystemAddress& sender);
  // The same with the clock's time given; the decision and window logic.
  bool handleDatagramAt(const netkit::RawSocket& socket, const uint8_t* bytes, size_t length,
                        const netkit::SystemAddress& sender, uint32_t nowMs);

  // The kit's raw-datagram hook bound to this responder (which must outlive it).
  netkit::RawDatagramHook hook();

  static std::vector<uint8_t> pingReply();
  static std::vector<uint8_t> infoReply(const QuerySnapshot& snapshot, uint32_t players);
  static std::vector<uint8_t> detailsReply(const QuerySnapshot& snapshot);

 private:
  std::shared_ptr<const QuerySnapshot> current() const;

  mutable std::mutex mutex_;
  std::shared_ptr<const QuerySnapshot> snapshot_ = std::make_shared<QuerySnapshot>();
  std::atomic<uint32_t> players_{0};
  QuerySnapshot lastPublished_;  // main thread only
  bool published_ = false;

  // Receive-thread state.
  bool windowOpen_ = false;
  uint32_t windowStart_ = 0;
  uint32_t count_ = 0;
  // The addresses counted in this window with their queries; only counted
  // queries add an address, so kWindowLimit entries are enough.
  struct AddressCount {
    uint32_t ip = 0;
    uint32_t count = 0;
  };
  AddressCount addresses_[kWindowLimit];
  uint32_t addressCount_ = 0;
};
