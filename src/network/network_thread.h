#pragma once
// The network thread's per-packet and per-period work on its state, apart
// from the thread itself so that it can be driven directly.
#include <cstddef>
#include <cstdint>

#include "netkit/system_address.h"
#include "network/net_thread_state.h"

namespace netthread {

// The rate divisor of the player-sync relay for a recipient `distance` cm
// away: 1 within one zone, 3 within two, ... (kept in a byte, always odd).
// Distances that are not finite or beyond 2^30 zones get kFarDivisor.
inline constexpr uint8_t kFarDivisor = 255;
uint8_t syncDivisor(float distance, uint32_t zoneDistance);

// Keeps the slot state up to date from one received packet and relays the
// high-rate player packets. Packets of connections outside the player slots
// change nothing here.
void preDispatch(NetThreadState& state, const netkit::SystemAddress& from, const uint8_t* bytes, size_t length);

void relayPlayerSync(NetThreadState& state, NetPeerState& sender, const uint8_t* bytes, size_t length);
void relayCamera(NetThreadState& state, NetPeerState& sender, const uint8_t* bytes, size_t length);
void relayAniId(NetThreadState& state, NetPeerState& sender, const uint8_t* bytes, size_t length);
void relayFaceAni(NetThreadState& state, NetPeerState& sender, const uint8_t* bytes, size_t length);
void relayShoot(NetThreadState& state, NetPeerState& sender, const uint8_t* bytes, size_t length);
void relayNpcSync(NetThreadState& state, NetPeerState& sender, const uint8_t* bytes, size_t length);

// Sends each due connected player the ping list (kPingList) and reports its own
// ping to the main thread.
void sendPings(NetThreadState& state, uint32_t now);

// Client lengths of the relayed records that have a fixed size.
inline constexpr size_t kFaceAniLength = 7;
inline constexpr size_t kShootLength = 16;

}  // namespace netthread
