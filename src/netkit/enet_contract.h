#pragma once
// What the kit relies on in ENet beyond its documented calls, checked where
// the compiler can and stated where it cannot. The configuration takes only
// the ENet versions listed in cmake/EnetVersion.cmake and hands the one it
// found to the kit (HARROWMERE_ENET_VERSION_*); this header stops a build
// whose header is another one, and pins the fields the kit touches at the
// places they hold in the known version (LP64 Linux), so that a library
// laid out differently fails to compile instead of sealing or serving the
// wrong thing. The library loaded at start must be that version too
// (netkit/enet_version.h).
//
// Behaviour the kit relies on (the tests in tests/netkit/enet_contract_test.cpp
// fail when it changes):
//  - host->checksum is called once per datagram sent, with host->buffers
//    (the header first, ending in the check field set to the connect id),
//    just before the datagram is sent from those buffers; and once per
//    datagram received, with a single buffer of its own. The kit finds the
//    host from the buffer array (offsetof) and replaces the buffers with the
//    sealed datagram there.
//  - host->intercept sees each received datagram before ENet parses it, and
//    ENet parses host->receivedData / receivedDataLength afterwards, so the
//    kit may point them at the opened datagram.
//  - ENet gives an incoming or outgoing connection the first disconnected
//    peer of host->peers[0..peerCount), and services, flushes and checks
//    timeouts only within that range; the kit narrows peerCount to the peers
//    in use and one free one while ENet works.
//  - Every ENet peer's data points at the kit's Peer (set at start-up and
//    never changed by ENet).
//  - ENet drops a share of a peer's unreliable data while packetThrottle is
//    below packetThrottleLimit, and moves the throttle only when a reliable
//    command is acknowledged, judging each round trip against those of the
//    last throttle interval (lastRoundTripTime, lastRoundTripTimeVariance).
//    The kit sets these back once a handshake is over (Peer::settleThrottle).
//  - The shared library calls its own enet_socket_send and
//    enet_socket_receive through the symbol table, so the kit's definitions
//    (datagram_batch.cpp) take their place.
#include <enet/enet.h>

#include <cstddef>

namespace netkit::enet_contract {

#if !defined(HARROWMERE_ENET_VERSION_MAJOR) || !defined(HARROWMERE_ENET_VERSION_MINOR) || \
    !defined(HARROWMERE_ENET_VERSION_PATCH)
#error "The kit is built through its CMake configuration, which checks the ENet found (cmake/EnetVersion.cmake)"
#endif

constexpr unsigned kKnownVersion =
    ENET_VERSION_CREATE(HARROWMERE_ENET_VERSION_MAJOR, HARROWMERE_ENET_VERSION_MINOR, HARROWMERE_ENET_VERSION_PATCH);
static_assert(ENET_VERSION == kKnownVersion,
              "enet/enet.h is not the ENet the configuration checked; see cmake/EnetVersion.cmake");

// The buffer array the checksum hook is given is host->buffers.
static_assert(ENET_BUFFER_MAXIMUM == 65);
static_assert(sizeof(ENetBuffer) == 2 * sizeof(void*));
static_assert(offsetof(ENetBuffer, data) == 0 && offsetof(ENetBuffer, dataLength) == sizeof(void*));

// The header the kit reads and rewrites: peer id word, sent time, then the
// check field.
static_assert(sizeof(ENetProtocolHeader) == 4);
static_assert(offsetof(ENetProtocolHeader, peerID) == 0 && offsetof(ENetProtocolHeader, sentTime) == 2);
static_assert(ENET_PROTOCOL_MAXIMUM_PEER_ID == 0x0FFF);
static_assert(ENET_PROTOCOL_HEADER_FLAG_COMPRESSED == 1 << 14 && ENET_PROTOCOL_HEADER_FLAG_SENT_TIME == 1 << 15);
static_assert(ENET_PROTOCOL_MAXIMUM_MTU == 4096);
static_assert(sizeof(ENetProtocolConnect) == 48);
static_assert(offsetof(ENetProtocolConnect, channelCount) == 16);
static_assert(offsetof(ENetProtocolConnect, connectID) == 40 && offsetof(ENetProtocolConnect, data) == 44);
static_assert(ENET_PROTOCOL_COMMAND_CONNECT == 2 && ENET_PROTOCOL_COMMAND_MASK == 0x0F);
static_assert(ENET_PEER_STATE_DISCONNECTED == 0 && ENET_PEER_STATE_ACKNOWLEDGING_CONNECT == 2 &&
              ENET_PEER_STATE_CONNECTION_SUCCEEDED == 4);

#if defined(__linux__) && defined(__LP64__)
// The fields of ENetHost and ENetPeer the kit uses, where the known version
// keeps them.
static_assert(sizeof(ENetHost) == 11024);
static_assert(offsetof(ENetHost, socket) == 0);
static_assert(offsetof(ENetHost, peers) == 40);
static_assert(offsetof(ENetHost, peerCount) == 48);
static_assert(offsetof(ENetHost, dispatchQueue) == 72);
static_assert(offsetof(ENetHost, buffers) == 1656);
static_assert(offsetof(ENetHost, bufferCount) == 2696);
static_assert(offsetof(ENetHost, checksum) == 2704);
static_assert(offsetof(ENetHost, receivedAddress) == 10936);
static_assert(offsetof(ENetHost, receivedData) == 10944);
static_assert(offsetof(ENetHost, receivedDataLength) == 10952);
static_assert(offsetof(ENetHost, totalReceivedPackets) == 10972);
static_assert(offsetof(ENetHost, intercept) == 10976);
static_assert(offsetof(ENetHost, maximumPacketSize) == 11008);
static_assert(offsetof(ENetHost, maximumWaitingData) == 11016);
static_assert(sizeof(ENetPeer) == 456);
static_assert(offsetof(ENetPeer, outgoingPeerID) == 24);
static_assert(offsetof(ENetPeer, connectID) == 28);
static_assert(offsetof(ENetPeer, address) == 36);
static_assert(offsetof(ENetPeer, data) == 48);
static_assert(offsetof(ENetPeer, state) == 56);
static_assert(offsetof(ENetPeer, packetThrottle) == 140);
static_assert(offsetof(ENetPeer, packetThrottleLimit) == 144);
static_assert(offsetof(ENetPeer, packetThrottleEpoch) == 152);
static_assert(offsetof(ENetPeer, lastRoundTripTime) == 184);
static_assert(offsetof(ENetPeer, lowestRoundTripTime) == 188);
static_assert(offsetof(ENetPeer, lastRoundTripTimeVariance) == 192);
static_assert(offsetof(ENetPeer, highestRoundTripTimeVariance) == 196);
static_assert(offsetof(ENetPeer, roundTripTime) == 200);
static_assert(offsetof(ENetPeer, roundTripTimeVariance) == 204);
static_assert(sizeof(ENetPacket) == 48);
static_assert(offsetof(ENetPacket, referenceCount) == 0);
static_assert(offsetof(ENetPacket, data) == 16 && offsetof(ENetPacket, dataLength) == 24);
#endif

}  // namespace netkit::enet_contract
