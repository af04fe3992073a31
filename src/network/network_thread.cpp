#include "network/network_thread.h"

#include <algorithm>
#include <cmath>

#include "network/packets/connection_packets.h"
#include "network/packets/packet_table.h"
#include "network/packets/player_sync_packets.h"
#include "platform/clock.h"

namespace netthread {
namespace {

void putLe32(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
  at[2] = static_cast<uint8_t>(v >> 16);
  at[3] = static_cast<uint8_t>(v >> 24);
}

bool isPlayerSlot(const NetThreadState& state, int32_t slot) {
  return slot >= 0 && static_cast<uint32_t>(slot) < state.slotCount && static_cast<size_t>(slot) < state.peers.size();
}

// The addresses of the sender's recipients (player slots only), but `skip`.
std::vector<netkit::SystemAddress>& recipientsOf(NetThreadState& state, const NetPeerState& sender,
                                                 int32_t skip = -1) {
  auto& out = state.recipients;
  out.clear();
  for (int32_t r : sender.streamed) {
    if (r != skip && isPlayerSlot(state, r)) out.push_back(state.peers[r].address);
  }
  return out;
}

// The sender's id, then the client's bytes behind the id byte.
void relayWithSenderId(NetThreadState& state, const NetPeerState& sender, const uint8_t* bytes, size_t length,
                       netkit::PacketPriority priority, netkit::PacketReliability reliability) {
  auto& targets = recipientsOf(state, sender);
  if (targets.empty()) return;
  auto& out = state.relayBytes;
  out.resize(length + 4);
  out[0] = bytes[0];
  putLe32(&out[1], static_cast<uint32_t>(sender.id) + 1u);
  std::copy(bytes + 1, bytes + length, out.begin() + 5);
  state.transport->sendToMany(out.data(), out.size(), priority, reliability, packets::kChannelGame, targets);
}

// A client's coordinates must be finite numbers; a record with any other is
// malformed and is not relayed (the main thread drops it as well).
bool finite(const zVEC3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

}  // namespace

uint8_t syncDivisor(float distance, uint32_t zoneDistance) {
  const float zones = distance / static_cast<float>(zoneDistance);
  // NaN, infinities and absurd distances never reach the integer conversion.
  if (!(zones >= 0.0f) || zones >= 1073741824.0f) return kFarDivisor;
  const auto whole = static_cast<uint32_t>(static_cast<int32_t>(zones));
  return static_cast<uint8_t>(2u * whole + 1u);
}

void preDispatch(NetThreadState& state, const netkit::SystemAddress& from, const uint8_t* bytes, size_t length) {
  const uint32_t slot = from.systemIndex;
  // The two extra connections and anything else outside the player slots
  // must never act through an NPC's entry.
  if (length == 0 || slot >= state.slotCount || slot >= state.peers.size()) return;
  NetPeerState& peer = state.peers[slot];
  const uint8_t id = bytes[0];
  if (peer.spawned) {
    switch (id) {
      case packets::kPlayerSync: return relayPlayerSync(state, peer, bytes, length);
      case packets::kPlayerCamera: return relayCamera(state, peer, bytes, length);
      case packets::kPlayerAniId: return relayAniId(state, peer, bytes, length);
      case packets::kPlayerFaceAni: return relayFaceAni(state, peer, bytes, length);
      case packets::kPlayerShoot: return relayShoot(state, peer, bytes, length);
      case packets::kNPCSync: return relayNpcSync(state, peer, bytes, length);
      default: break;
    }
  } else if (id == packets::kConnectionReady) {
    peer.connect(from);
    peer.nextPingTime = platform::nowMs();  // the first list goes out at once
    return;
  }
  if (id == netkit::kDisconnectionNotification || id == netkit::kConnectionLost) {
    peer.disconnect();
    // Its NPCs wait for a new host from the main thread, and nothing is
    // relayed to the slot any more, whatever the main thread's own changes
    // to the relays say (they may not find the memory to say it).
    for (size_t i = 0; i < state.peers.size(); ++i) {
      NetPeerState& other = state.peers[i];
      if (i >= state.slotCount && other.hostSlot == static_cast<int32_t>(slot)) other.hostSlot = -1;
      std::erase(other.streamed, static_cast<int32_t>(slot));
    }
  }
}

void relayPlayerSync(NetThreadState& state, NetPeerState& sender, const uint8_t* bytes, size_t length) {
  if (length < 3 || bytes[2] != sender.syncContext) return;
  // Only a whole record is relayed, and nothing behind it.
  NetStream in(bytes + 1, length - 1, false);
  PacketPlayerSyncClient record;
  if (!record.read(in) || (!record.body.dead() && !finite(record.body.position))) return;
  const size_t end = 1 + (in.readOffset() + 7) / 8;
  auto& out = state.relayBytes;
  out.resize(end + 4);  // id, id32, divisor, then the client's bytes from its third on
  out[0] = packets::kPlayerSync;
  putLe32(&out[1], static_cast<uint32_t>(sender.id) + 1u);
  out[5] = 0;
  std::copy(bytes + 2, bytes + end, out.begin() + 6);
  // Recipients at the same divisor get the same bytes: one copy is sent to
  // all of them.
  auto& groups = state.syncGroups;  // the first `used` are this record's
  size_t used = 0;
  for (int32_t r : sender.streamed) {
    if (!isPlayerSlot(state, r)) continue;
    const NetPeerState& to = state.peers[r];
    const uint8_t divisor = syncDivisor((sender.viewPosition - to.viewPosition).lenApprox(), state.zoneDistance);
    if (sender.syncCounter % divisor != 0) continue;
    size_t g = 0;
    while (g < used && groups[g].divisor != divisor) ++g;
    if (g == used) {
      if (used == groups.size()) groups.emplace_back();
      groups[g].divisor = divisor;
      groups[g].to.clear();
      ++used;
    }
    groups[g].to.push_back(to.address);
  }
  for (size_t g = 0; g < used; ++g) {
    out[5] = groups[g].divisor;
    state.transport->sendToMany(out.data(), out.size(), netkit::IMMEDIATE_PRIORITY, netkit::UNRELIABLE_SEQUENCED,
                                packets::kChannelGame, groups[g].to);
  }
  if (++sender.syncCounter == 0) sender.syncCounter = 1;
}

void relayCamera(NetThreadState&, NetPeerState& sender, const uint8_t* bytes, size_t length) {
  if (length < 2 || bytes[1] != sender.syncContext) return;
  NetStream in(bytes + 2, length - 2, false);
  // A cut record sets the components it holds; one holding a value that is
  // not finite sets none.
  float v[3];
  int read = 0;
  while (read < 3 && in.readF32(v[read])) {
    if (!std::isfinite(v[read])) return;
    ++read;
  }
  float* to[3] = {&sender.viewPosition.x, &sender.viewPosition.y, &sender.viewPosition.z};
  for (int i = 0; i < read; ++i) *to[i] = v[i];
}

void relayAniId(NetThreadState& state, NetPeerState& sender, const uint8_t* bytes, size_t length) {
  PacketPlayerAniId record;
  NetStream in(bytes + 1, length - 1, false);
  if (!record.read(in) || in.bitsUnread() >= 8) return;
  record.playerId = sender.id;  // never the id the client claims
  auto& targets = recipientsOf(state, sender, sender.id);
  if (targets.empty()) return;
  NetStream& out = state.relayStream;
  out.reset();
  packets::writePacket(out, record);
  state.transport->sendToMany(out.data(), out.bytesUsed(), netkit::IMMEDIATE_PRIORITY, netkit::RELIABLE_SEQUENCED,
                              packets::kChannelAni, targets);
}

void relayFaceAni(NetThreadState& state, NetPeerState& sender, const uint8_t* bytes, size_t length) {
  if (length != kFaceAniLength) return;
  relayWithSenderId(state, sender, bytes, length, netkit::LOW_PRIORITY, netkit::RELIABLE_ORDERED);
}

void relayShoot(NetThreadState& state, NetPeerState& sender, const uint8_t* bytes, size_t length) {
  if (length != kShootLength) return;
  NetStream in(bytes + 1, length - 1, false);
  PacketPlayerShootClient record;
  if (!record.read(in) || !finite(record.position)) return;
  relayWithSenderId(state, sender, bytes, length, netkit::MEDIUM_PRIORITY, netkit::UNRELIABLE);
}

void relayNpcSync(NetThreadState& state, NetPeerState& sender, const uint8_t* bytes, size_t length) {
  NetStream in(bytes + 1, length - 1, false);
  PacketNPCSyncClient record;
  if (!record.read(in) || in.bitsUnread() >= 8) return;
  // One entry without a defined position makes the whole report malformed.
  // (An angle is a 16-bit fraction of a turn: every value read is finite.)
  for (const NpcSyncEntry& e : record.entries)
    if (!finite(e.position)) return;
  auto& byRecipient = state.npcSyncByRecipient;
  // Only the recipients this packet reaches are visited, not every player
  // the map ever held.
  auto& reached = state.npcSyncRecipients;
  reached.clear();
  for (const NpcSyncEntry& e : record.entries) {
    // Only NPC entries, and only from the player that is their host.
    if (e.npcId < 0 || static_cast<uint32_t>(e.npcId) < state.slotCount || !state.inRange(e.npcId)) continue;
    NetPeerState& npc = state.peers[e.npcId];
    if (!npc.spawned || npc.hostSlot != sender.id) continue;
    npc.viewPosition = e.position;
    NpcSyncEntry out = e;
    out.actionId = npc.actionId.value();
    for (int32_t r : npc.streamed) {
      if (r != sender.id && isPlayerSlot(state, r)) {
        auto& entries = byRecipient[r];
        if (entries.empty()) reached.push_back(r);
        entries.push_back(out);
      }
    }
  }
  PacketNPCSync packet;
  for (const int32_t r : reached) {
    auto& entries = byRecipient[r];
    packet.entries.swap(entries);
    NetStream& out = state.relayStream;
    out.reset();
    packets::writePacket(out, packet);
    state.transport->send(out.data(), out.bytesUsed(), netkit::IMMEDIATE_PRIORITY, netkit::UNRELIABLE_SEQUENCED,
                          packets::kChannelGame, state.peers[r].address);
    packet.entries.swap(entries);
    entries.clear();  // storage kept for the next packet
  }
}

void sendPings(NetThreadState& state, uint32_t now) {
  auto& list = state.pingList;
  auto& due = state.recipients;
  due.clear();
  const uint32_t players = std::min<uint32_t>(state.slotCount, static_cast<uint32_t>(state.peers.size()));
  for (uint32_t i = 0; i < players; ++i) {
    NetPeerState& peer = state.peers[i];
    if (!peer.connected || platform::stampBefore(now, peer.nextPingTime)) continue;
    if (due.empty()) {  // the same list serves every slot due in this pass
      list.clear();
      for (uint32_t j = 0; j < players; ++j) {
        if (!state.peers[j].connected) continue;
        const int ping = state.transport->lastPing(state.peers[j].address);
        if (ping != -1) list.emplace_back(state.peers[j].id, ping);
      }
    }
    due.push_back(peer.address);
    if (state.syncEvents) {
      for (const auto& [id, ping] : list) {
        // Bounded: when the main thread falls behind, older reports are dropped.
        if (id == peer.id) state.syncEvents->try_enqueue(SyncEvent{id, static_cast<uint32_t>(ping)});
      }
    }
    peer.nextPingTime = now + NetThreadState::kPingIntervalMs;
  }
  if (due.empty()) return;
  // Every slot due gets the same packets: each is written once and shared.
  PacketPingList packet;
  size_t n = list.size();
  while (n > 0) {
    const size_t count = std::min(n, NetThreadState::kMaxPingEntries);
    packet.entries.clear();
    for (size_t k = 0; k < count; ++k) {
      const auto& [id, ping] = list[n - 1 - k];
      packet.entries.push_back({id, static_cast<uint16_t>(ping)});
    }
    NetStream& out = state.relayStream;
    out.reset();
    packets::writePacket(out, packet);
    state.transport->sendToMany(out.data(), out.bytesUsed(), netkit::LOW_PRIORITY, netkit::UNRELIABLE,
                                packets::kChannelGame, due);
    n -= count;
  }
}

}  // namespace netthread
