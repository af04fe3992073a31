/*
 * Executes each queued command on the network thread against NetThreadState. Slot commands touch
 * state.peers only after a range check, where slots below slotCount are players and slots at or
 * above it are NPCs. Send and disconnect commands go to the transport and are dropped when there
 * is none. The remaining commands update per-slot fields such as streamed, actionId, syncContext
 * and hostSlot.
 */
#include "network/net_commands.h"

#include <algorithm>

void NetActivateNPCCommand::execute(NetThreadState& state) {
  // A negative slot is ignored, since it cannot index the table.
  if (slot < 0) return;
  // The table only grows: reused NPC ids find their entry still there.
  while (state.peers.size() <= static_cast<size_t>(slot))
    state.peers.emplace_back(static_cast<int32_t>(state.peers.size()));
  // An NPC has no network endpoint, so its entry is connected under the address that names no
  // connection.
  state.peers[slot].connect(netkit::kUnassignedAddress);
}

void NetDeactivateNPCCommand::execute(NetThreadState& state) {
  if (state.inRange(slot)) state.peers[slot].disconnect();
}

void NetDisconnectCommand::execute(NetThreadState& state) {
  if (state.transport) state.transport->closeConnection(target);
}

void NetSendBroadcastCommand::execute(NetThreadState& state) {
  // Nothing is sent without a transport or when the target list is empty.
  if (!state.transport || targets.empty()) return;
  state.transport->sendToMany(payload.data(), payload.size(), static_cast<netkit::PacketPriority>(priority),
                              static_cast<netkit::PacketReliability>(reliability), channel, targets);
}

void NetSendPacketCommand::execute(NetThreadState& state) {
  if (!state.transport) return;
  state.transport->send(payload.data(), payload.size(), static_cast<netkit::PacketPriority>(priority),
                        static_cast<netkit::PacketReliability>(reliability), channel, target);
}

void NetSpawnPlayerCommand::execute(NetThreadState& state) {
  if (state.inRange(slot)) state.peers[slot].spawn();
}

void NetUnspawnPlayerCommand::execute(NetThreadState& state) {
  if (state.inRange(slot)) state.peers[slot].unspawn();
}

void NetUpdateActionHandlesCommand::execute(NetThreadState& state) {
  for (const auto& [slot, id] : handles) {
    // Handles for entries that are not connected are dropped.
    if (state.inRange(slot) && state.peers[slot].connected) state.peers[slot].actionId = id;
  }
}

void NetUpdateStreamedCommand::execute(NetThreadState& state) {
  for (const StreamedUpdate& u : updates) {
    // A slot outside the table, or a viewer that is no player slot, is skipped.
    if (!state.inRange(u.slot) || u.viewer.systemIndex >= state.slotCount) continue;
    NetPeerState& entry = state.peers[u.slot];
    // Recipient changes for a character that is not spawned are ignored.
    if (!entry.spawned) continue;
    const int32_t player = u.viewer.systemIndex;
    if (u.operation == StreamedUpdate::kAdd) {
      entry.streamed.push_back(player);
    } else if (u.operation == StreamedUpdate::kRemove) {
      auto it = std::find(entry.streamed.begin(), entry.streamed.end(), player);
      if (it != entry.streamed.end()) {
        *it = entry.streamed.back();
        entry.streamed.pop_back();
      }
    }
  }
}

void NetUpdateSyncContextCommand::execute(NetThreadState& state) {
  if (state.inRange(slot) && state.peers[slot].connected) state.peers[slot].syncContext = context;
}

void NetUpdateNpcHostCommand::execute(NetThreadState& state) {
  // Only NPC entries have a host, and only a player slot can be one.
  if (!state.inRange(slot) || static_cast<uint32_t>(slot) < state.slotCount) return;
  // A host outside the player slots is stored as -1, so no player's NPC sync is accepted for this
  // NPC.
  const bool validHost = hostSlot >= 0 && static_cast<uint32_t>(hostSlot) < state.slotCount;
  state.peers[slot].hostSlot = validHost ? hostSlot : -1;
}
