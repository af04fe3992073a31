#pragma once
// Every packet of the game protocol: its id, direction and how the server
// sends it. A packet is one id byte followed by one record; the records live
// in the *_packets.h headers of this folder, each with
//   static constexpr uint8_t id;            (and `subtype` for kScriptChannel)
//   bool read(NetStream&);          false when the data ends early
//   void write(NetStream&) const;   never fails
#include <concepts>
#include <cstdint>
#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>

#include "network/net_stream.h"
#include "netkit/protocol.h"

namespace packets {

enum PacketId : uint8_t {
  // Kit notices, no record.
  kNewIncomingConnection = 19,
  kDisconnectionNotification = 21,
  kConnectionLost = 22,

  kConnectionHandshake = 134,
  kConnectionResult = 135,
  kConnectionReady = 136,
  kInitState = 137,
  kCrashReport = 138,
  kGameTime = 139,
  kServerFps = 140,
  kWeather = 141,
  kChatMessage = 142,
  kChatCommand = 143,
  kCharacterCreate = 144,
  kCharacterDestroy = 145,
  kCharacterUnstream = 146,
  kCharacterPosition = 147,
  kPlayerWeapon = 148,
  kPlayerSpell = 149,
  kPlayerHit = 150,
  kCharacterHit = 151,
  kPlayerSpawn = 152,
  kPlayerSync = 153,
  kPlayerState = 154,
  kPlayerRespawn = 155,
  kPlayerCamera = 156,
  kPlayerEquipment = 157,
  kPlayerAniId = 158,
  kPlayerFaceAni = 159,
  kStreamerInfo = 160,
  kCharacterInfo = 161,
  kPlayerShoot = 163,
  kPlayerChangeWorld = 164,
  kPlayerEnterWorld = 165,
  kPlayerOverlay = 167,
  kPingList = 168,
  kPlayerMagicCast = 169,
  kPlayerUseMob = 170,
  kPlayerTeleport = 171,
  kNPCActions = 173,
  kNPCSpawn = 175,
  kNPCState = 176,
  kNPCHost = 177,
  kNPCSync = 178,
  kCharacterRotation = 179,
  kItemGroundCreate = 180,
  kItemGroundClear = 181,
  kItemGroundDestroy = 182,
  kItemGroundTake = 183,
  kItemGroundDrop = 184,
  kItemGroundUpdate = 185,
  kHeartbeat = 186,
  kScriptChannel = 187,
};

// Who sends a packet id: in = client to server, out = server to client.
enum class Direction : uint8_t { In, Out, Both };

// Priority, reliability and ordering channel of one server send.
struct Delivery {
  netkit::PacketPriority priority;
  netkit::PacketReliability reliability;
  uint8_t channel;
  bool operator==(const Delivery&) const = default;
};

// String limits of the records, in characters.
inline constexpr uint32_t kNameChars = 32;  // names, worlds, models, keys, tokens
inline constexpr uint32_t kCreateNameChars = 33;  // the name in PacketCharacterCreate
inline constexpr uint32_t kSerialChars = 40;
inline constexpr uint32_t kUidChars = 16;
inline constexpr uint32_t kTeleportChars = 64;
inline constexpr uint32_t kDownloaderGroupChars = 64;
inline constexpr uint32_t kDownloaderUrlChars = 128;
inline constexpr uint32_t kLongTextChars = 255;  // chat, commands, reasons
// Lists carry a one-byte count; writers send at most this many entries.
inline constexpr size_t kMaxListEntries = 255;

// Ordering channels in use.
inline constexpr uint8_t kChannelGame = 0;
inline constexpr uint8_t kChannelChat = 1;
inline constexpr uint8_t kChannelScript = 2;
inline constexpr uint8_t kChannelAni = 4;

// Recipients, by the send function the server uses.
enum class Recipients : uint8_t {
  None,        // not sent by the server
  Address,     // one address (a player's own connection)
  All,         // every player
  AllOrOne,    // every player, all but one, or one player
  Streamed,    // the players that have a character streamed in
  Relayed,     // built and sent by the network thread
};

struct PacketInfo {
  uint8_t id;
  Direction direction;
  const char* record;  // the record name(s), client form first
  bool hasFields;      // false for the records without fields (both forms)
  bool serverSends;
  Delivery delivery;   // the server's usual delivery when serverSends
  Recipients recipients;
};

// The table entry of an id, or nullptr for ids that are not used
// (162, 166, 172, 174, anything outside 134..187 but the kit notices).
const PacketInfo* packetInfo(uint8_t id);
std::span<const PacketInfo> packetTable();

// Deliveries that depend on the situation rather than on the id alone.
namespace delivery {
using namespace netkit;
// kConnectionResult answering a handshake that passed every check (result 0, or
// 4 when registering the slot failed).
inline constexpr Delivery kConnectionAccepted{IMMEDIATE_PRIORITY, RELIABLE, kChannelGame};
// kConnectionResult for every refusal, kick and ban.
inline constexpr Delivery kConnectionRefused{LOW_PRIORITY, RELIABLE, kChannelGame};
// kScriptChannel subtype kScriptPacket: the reliability is the script's.
constexpr Delivery scriptPacket(PacketReliability reliability) { return {LOW_PRIORITY, reliability, kChannelScript}; }
// kScriptChannel subtype kScriptReload, client-script reload.
inline constexpr Delivery kScriptReload{LOW_PRIORITY, RELIABLE, kChannelScript};
// kScriptChannel subtypes 2 to 29, commands to a player's own client.
inline constexpr Delivery kPlayerCommand{LOW_PRIORITY, RELIABLE_ORDERED, kChannelGame};
}  // namespace delivery

// Records without fields.
template <uint8_t Id>
struct EmptyPacket {
  static constexpr uint8_t id = Id;
  bool read(NetStream&) { return true; }
  void write(NetStream&) const {}
};

// A packet record as the table's functions expect it.
template <class R>
concept PacketRecord = requires(R r, const R cr, NetStream& s) {
  { R::id } -> std::convertible_to<uint8_t>;
  { r.read(s) } -> std::same_as<bool>;
  cr.write(s);
};

// A record with a constant subtype (the typed kScriptChannel records); a
// `subtype` field of the generic kScriptChannel record does not count.
template <class R>
concept ScriptChannelRecord = PacketRecord<R> && requires { &R::subtype; } &&
                              !std::is_member_object_pointer_v<decltype(&R::subtype)>;

// Appends the id byte (and for kScriptChannel the subtype byte) and the record.
template <PacketRecord R>
void writePacket(NetStream& s, const R& record) {
  s.writeU8(R::id);
  if constexpr (ScriptChannelRecord<R>) s.writeU8(R::subtype);
  record.write(s);
}

// The server's usual delivery of a record: the table's, or the record's own
// `delivery` constant where it has one (the script-channel commands).
template <PacketRecord R>
Delivery deliveryOf() {
  if constexpr (requires { R::delivery; }) {
    return R::delivery;
  } else {
    const PacketInfo* info = packetInfo(R::id);
    return info ? info->delivery : Delivery{netkit::LOW_PRIORITY, netkit::RELIABLE_ORDERED, kChannelGame};
  }
}

// Builds a fresh stream with the packet and hands it to one send function
// with the delivery; `send` is any of the network's send functions with its
// target bound, called as send(stream, priority, reliability, channel).
// The result is the send function's (true when the packet was queued).
template <PacketRecord R, class SendFn>
bool sendPacket(const R& record, const Delivery& d, SendFn&& send) {
  NetStream s;
  writePacket(s, record);
  return send(s, d.priority, d.reliability, d.channel);
}

// The same with the record's usual delivery.
template <PacketRecord R, class SendFn>
bool sendPacket(const R& record, SendFn&& send) {
  return sendPacket(record, deliveryOf<R>(), std::forward<SendFn>(send));
}

}  // namespace packets
