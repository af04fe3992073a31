#pragma once
#include <cstdint>

// Message ids, priorities and reliabilities of the kit. The numeric values are
// part of the game protocol: packet handlers and the packet table rely on them.
namespace netkit {

enum MessageId : uint8_t {
  // Client side: reported to a peer that connected out.
  kPublicKeyMismatch = 12,
  kConnectionRequestAccepted = 16,
  kConnectionAttemptFailed = 17,
  kNoFreeIncomingConnections = 20,
  kInvalidPassword = 24,
  kIpRecentlyConnected = 26,
  // Both sides.
  kNewIncomingConnection = 19,
  kDisconnectionNotification = 21,
  kConnectionLost = 22,
  // Everything below this id belongs to the kit; a remote packet starting
  // with such a byte is dropped so that notices cannot be forged.
  kFirstUserMessage = 134,
};

enum PacketPriority : uint8_t {
  IMMEDIATE_PRIORITY = 0,
  HIGH_PRIORITY = 1,
  MEDIUM_PRIORITY = 2,
  LOW_PRIORITY = 3,
};

enum PacketReliability : uint8_t {
  UNRELIABLE = 0,
  UNRELIABLE_SEQUENCED = 1,
  RELIABLE = 2,
  RELIABLE_ORDERED = 3,
  RELIABLE_SEQUENCED = 4,
  // The forms that ask for a receipt: the kit sends no receipts, so they go
  // as their plain forms.
  UNRELIABLE_WITH_ACK_RECEIPT = 5,
  RELIABLE_WITH_ACK_RECEIPT = 6,
  RELIABLE_ORDERED_WITH_ACK_RECEIPT = 7,
};

// Ordering channels a sender may name (0..kOrderingChannels-1).
inline constexpr uint8_t kOrderingChannels = 32;

// What a kit client states in ENet's connect: its channel count (channel 0
// for the kit's handshake, then a reliable and an unreliable one for every
// ordering channel) and this number; anything else is not speaking the kit.
inline constexpr uint32_t kEnetChannelCount = 1 + 2 * kOrderingChannels;
inline constexpr uint32_t kKitConnectData = 0x484B4E31;  // "HKN1"

}  // namespace netkit
