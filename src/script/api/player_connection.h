#pragma once
// Removing a player from the server: its client is told why, then the
// connection closes after what was queued for it.
#include "network/packets/connection_packets.h"

class RemotePlayer;

// Sends kConnectionResult (low priority, reliable, channel 0), then
// disconnects; the disconnection goes ahead even when the packet cannot be
// queued.
void dropPlayer(const RemotePlayer& player, const PacketConnectionResult& result);
PacketConnectionResult kickedResult(const std::string& reason);
PacketConnectionResult bannedResult(uint32_t expiry, const std::string& reason);
