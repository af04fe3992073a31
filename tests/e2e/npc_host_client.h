#pragma once
// A test client standing in as an NPC's host: it reports as a game client
// does (at least every 2 s, or it loses the NPC) while it waits for packets.
#include <functional>
#include <optional>

#include "network/packets/npc_packets.h"
#include "platform/clock.h"
#include "testclient/game_client.h"

namespace npchost {

constexpr uint32_t kWaitMs = 5000;

// An NPC state entry without changes: what a hosting client sends meanwhile.
inline void keepHosting(testclient::GameClient& host, int32_t npcId) {
  PacketNPCStateClient report;
  report.entries.emplace_back();
  report.entries[0].npcId = npcId;
  host.sendRecord(report);
}

// Waits for a packet of this record that `accept` takes; others are dropped.
// `meanwhile` runs about every 100 ms: a hosting client keeps reporting.
template <class R, class Accept>
std::optional<R> waitForMatching(testclient::GameClient& client, Accept accept,
                                 const std::function<void()>& meanwhile = nullptr) {
  const uint32_t start = platform::nowMs();
  while (platform::nowMs() - start < kWaitMs) {
    if (meanwhile) meanwhile();
    auto record = client.waitForRecord<R>(100);
    if (record && accept(*record)) return record;
  }
  return std::nullopt;
}

}  // namespace npchost
