/*
 * Holds the constant table that describes each packet id: its direction, the record names that
 * encode it, whether it has fields, and for sent packets the priority, reliability, channel and
 * recipient kind. packetInfo finds an id through a 256-slot index built at compile time, and
 * packetTable exposes the whole table. A new packet needs one row made with in, out or both.
 */
#include "network/packets/packet_table.h"

#include <array>

namespace packets {
namespace {

using namespace netkit;
using D = Direction;
using R = Recipients;

// kNone fills the delivery of rows made by in(), which the server does not send.
constexpr Delivery kNone{LOW_PRIORITY, UNRELIABLE, 0};
// The shared deliveries all use low priority on kChannelGame. Rows that need another priority,
// sequencing, or the chat or animation channel spell out their delivery inline.
constexpr Delivery lowOrdered{LOW_PRIORITY, RELIABLE_ORDERED, kChannelGame};
constexpr Delivery lowReliable{LOW_PRIORITY, RELIABLE, kChannelGame};
constexpr Delivery lowUnreliable{LOW_PRIORITY, UNRELIABLE, kChannelGame};

// in() rows get kNone and R::None, and pass false where out() and both() pass true next to the
// delivery. hasFields is passed false for bodiless packets such as the connection events, ready
// and heartbeat.
constexpr PacketInfo in(uint8_t id, const char* record, bool hasFields = true) {
  return {id, D::In, record, hasFields, false, kNone, R::None};
}
// out() takes hasFields so that an empty sent packet such as kItemGroundClear can be marked as
// having no body.
constexpr PacketInfo out(uint8_t id, const char* record, Delivery d, Recipients r, bool hasFields = true) {
  return {id, D::Out, record, hasFields, true, d, r};
}
// both() has no hasFields parameter: every both row counts as having fields, kInitState included,
// whose client record is an empty packet.
constexpr PacketInfo both(uint8_t id, const char* record, Delivery d, Recipients r) {
  return {id, D::Both, record, true, true, d, r};
}

constexpr std::array kTable{
    in(kNewIncomingConnection, "ID_NEW_INCOMING_CONNECTION", false),
    in(kDisconnectionNotification, "ID_DISCONNECTION_NOTIFICATION", false),
    in(kConnectionLost, "ID_CONNECTION_LOST", false),
    in(kConnectionHandshake, "PacketConnectionHandshake"),
    // Refusals, kicks and bans; the accepting answer is delivery::kConnectionAccepted.
    out(kConnectionResult, "PacketConnectionResult", lowReliable, R::Address),
    in(kConnectionReady, "PacketConnectionReady", false),
    both(kInitState, "PacketInitStateClient / PacketInitState", lowReliable, R::Address),
    in(kCrashReport, "PacketCrashReportClient", false),
    out(kGameTime, "PacketGameTime", {LOW_PRIORITY, RELIABLE_SEQUENCED, kChannelGame}, R::All),
    out(kServerFps, "PacketServerFps", lowUnreliable, R::All),
    out(kWeather, "PacketWeather", lowReliable, R::All),
    both(kChatMessage, "PacketChatMessageClient / PacketChatMessage", {LOW_PRIORITY, RELIABLE_ORDERED, kChannelChat},
         R::AllOrOne),
    in(kChatCommand, "PacketChatCommand"),
    out(kCharacterCreate, "PacketCharacterCreate", lowOrdered, R::AllOrOne),
    out(kCharacterDestroy, "PacketCharacterDestroy", lowOrdered, R::All),
    out(kCharacterUnstream, "PacketCharacterUnstream", lowOrdered, R::Address),
    out(kCharacterPosition, "PacketCharacterPosition", lowOrdered, R::Streamed),
    out(kPlayerWeapon, "PacketPlayerWeapon", lowOrdered, R::Address),
    out(kPlayerSpell, "PacketPlayerSpell", lowOrdered, R::Streamed),
    out(kPlayerHit, "PacketPlayerHit", lowReliable, R::Address),
    both(kCharacterHit, "PacketCharacterHitClient / PacketCharacterHit", {HIGH_PRIORITY, RELIABLE_ORDERED, kChannelGame},
         R::Address),
    out(kPlayerSpawn, "PacketPlayerSpawn", lowOrdered, R::Address),
    both(kPlayerSync, "PacketPlayerSyncClient / PacketPlayerSync", {IMMEDIATE_PRIORITY, UNRELIABLE_SEQUENCED, kChannelGame},
         R::Relayed),
    out(kPlayerState, "PacketPlayerState", lowOrdered, R::Streamed),
    out(kPlayerRespawn, "PacketPlayerRespawn", lowOrdered, R::Address),
    in(kPlayerCamera, "PacketPlayerCamera"),
    in(kPlayerEquipment, "PacketPlayerEquipment"),
    both(kPlayerAniId, "PacketPlayerAniId", {IMMEDIATE_PRIORITY, RELIABLE_SEQUENCED, kChannelAni}, R::Relayed),
    both(kPlayerFaceAni, "PacketPlayerFaceAni / PacketPlayerFaceAniRelay", lowOrdered, R::Relayed),
    out(kStreamerInfo, "PacketStreamerInfo", lowUnreliable, R::Address),
    out(kCharacterInfo, "PacketCharacterInfo", lowReliable, R::All),
    both(kPlayerShoot, "PacketPlayerShootClient / PacketPlayerShoot", {MEDIUM_PRIORITY, UNRELIABLE, kChannelGame},
         R::Relayed),
    in(kPlayerChangeWorld, "PacketPlayerChangeWorld"),
    in(kPlayerEnterWorld, "PacketPlayerEnterWorld", false),
    in(kPlayerOverlay, "PacketPlayerOverlay"),
    out(kPingList, "PacketPingList", lowUnreliable, R::Relayed),
    both(kPlayerMagicCast, "PacketPlayerMagicCastClient / PacketPlayerMagicCast", lowReliable, R::Streamed),
    both(kPlayerUseMob, "PacketPlayerUseMobClient / PacketPlayerUseMob", lowReliable, R::Streamed),
    // To the player itself and to the players that have it streamed in.
    both(kPlayerTeleport, "PacketPlayerTeleportClient / PacketPlayerTeleport", lowOrdered, R::Streamed),
    out(kNPCActions, "PacketNPCActions", lowOrdered, R::Streamed),
    out(kNPCSpawn, "PacketNPCSpawn", lowOrdered, R::Address),
    both(kNPCState, "PacketNPCStateClient / PacketNPCState", lowOrdered, R::Streamed),
    out(kNPCHost, "PacketNPCHost", lowOrdered, R::Address),
    both(kNPCSync, "PacketNPCSyncClient / PacketNPCSync", {IMMEDIATE_PRIORITY, UNRELIABLE_SEQUENCED, kChannelGame},
         R::Relayed),
    out(kCharacterRotation, "PacketCharacterRotation", lowOrdered, R::Streamed),
    out(kItemGroundCreate, "PacketItemGroundCreate", lowOrdered, R::Address),
    out(kItemGroundClear, "PacketItemGroundClear", lowOrdered, R::Address, false),
    out(kItemGroundDestroy, "PacketItemGroundDestroy", lowOrdered, R::Address),
    in(kItemGroundTake, "PacketItemGroundTake"),
    in(kItemGroundDrop, "PacketItemGroundDrop"),
    out(kItemGroundUpdate, "PacketItemGroundUpdate", lowOrdered, R::Address),
    in(kHeartbeat, "PacketHeartbeatClient", false),
    // Subtypes 2 to 29; subtype 0 and 1 use delivery::scriptPacket and
    // delivery::kScriptReload.
    both(kScriptChannel, "PacketScriptChannel", lowOrdered, R::Address),
};

// Index by id for a constant-time lookup.
constexpr auto kIndex = [] {
  // Slots start at -1 so that packetInfo returns null for ids missing from the table. If two rows
  // shared an id, the later row would win.
  std::array<int16_t, 256> index{};
  index.fill(-1);
  // For example, the handshake is the fourth row, so index[kConnectionHandshake] becomes 3.
  for (size_t i = 0; i < kTable.size(); ++i) index[kTable[i].id] = static_cast<int16_t>(i);
  return index;
}();

}  // namespace

const PacketInfo* packetInfo(uint8_t id) {
  // id is uint8_t, so it always falls within the 256 slots of kIndex.
  int16_t i = kIndex[id];
  return i < 0 ? nullptr : &kTable[static_cast<size_t>(i)];
}

// The span views the namespace-scope constexpr table, so it stays valid for the whole run.
std::span<const PacketInfo> packetTable() { return kTable; }

}  // namespace packets
