#pragma once
// What a joined player's client reports while it plays: movement, camera,
// equipment, animations, shots, world changes, overlays, spells, mobs and
// teleports, plus the script packets of its client scripts (kScriptChannel).
// Each handler brings the server's model of the player up to date, raises the
// packet's script event and sends what follows from it. The network thread
// already relays kPlayerSync, kPlayerAniId, kPlayerFaceAni and kPlayerShoot to
// the viewers: these handlers never relay them. Packets from connections
// without a player are ignored.
#include "network/packet_registry.h"
#include "network/packets/player_sync_packets.h"

void handlePlayerSync(const PacketPlayerSyncClient& sync, NetPacketContext& ctx);
void handlePlayerCamera(const PacketPlayerCamera& camera, NetPacketContext& ctx);
void handlePlayerAniId(const PacketPlayerAniId& ani, NetPacketContext& ctx);
void handlePlayerEquipment(const PacketPlayerEquipment& equipment, NetPacketContext& ctx);
void handlePlayerFaceAni(const PacketPlayerFaceAni& faceAni, NetPacketContext& ctx);
void handlePlayerMagicCast(const PacketPlayerMagicCastClient& cast, NetPacketContext& ctx);
void handlePlayerOverlay(const PacketPlayerOverlay& overlay, NetPacketContext& ctx);
void handlePlayerChangeWorld(const PacketPlayerChangeWorld& change, NetPacketContext& ctx);
void handlePlayerEnterWorld(const PacketPlayerEnterWorld& enter, NetPacketContext& ctx);
void handlePlayerUseMob(const PacketPlayerUseMobClient& mob, NetPacketContext& ctx);
void handlePlayerShoot(const PacketPlayerShootClient& shot, NetPacketContext& ctx);
void handlePlayerTeleport(const PacketPlayerTeleportClient& teleport, NetPacketContext& ctx);

// kScriptChannel from a client: only subtype kScriptPacket (a script packet) is
// for the server. Always true: the channel reads its own bytes.
bool handleScriptChannel(NetStream& stream, NetPacketContext& ctx);

// Registers kPlayerSync, kPlayerCamera, kPlayerAniId, kPlayerEquipment,
// kPlayerFaceAni, kPlayerMagicCast, kPlayerOverlay, kPlayerChangeWorld,
// kPlayerEnterWorld, kPlayerUseMob, kPlayerShoot, kPlayerTeleport.
void registerPlayerHandlers(PacketHandlerRegistry& registry);
// Registers kScriptChannel.
void registerScriptPacketHandler(PacketHandlerRegistry& registry);
