#pragma once
// The road of a connection: the kit's notice of a new connection
// (kNewIncomingConnection), the handshake (kConnectionHandshake), the
// initial-state request after the download (kInitState), the ready message that
// makes the player (kConnectionReady), and the end of a connection
// (kDisconnectionNotification, kConnectionLost, kCrashReport); plus the
// heartbeat speed check (kHeartbeat).
#include <cstdint>
#include <string>
#include <string_view>

#include "network/network.h"
#include "network/packets/connection_packets.h"
#include "world/connection_services.h"

class Logger;
class RemotePlayer;

// Client-chosen text as it may be logged: control bytes (0x00-0x1F, 0x7F)
// become '?', so a name cannot forge log lines or drive the terminal.
std::string loggable(std::string_view text);

// Queues kConnectionResult to one address; true when queued.
bool sendConnectionResult(Network& network, const PacketConnectionResult& result, Network::Priority priority,
                          Network::Reliability reliability, uint8_t channel, const netkit::SystemAddress& to);

// Disconnect reasons as scripts see them.
enum DisconnectReason : int32_t { DISCONNECTED = 0, LOST_CONNECTION = 1, HAS_CRASHED = 2 };
// Cheat types raised by onPlayerUseCheat.
enum CheatType : int32_t { AC_SPEED_HACK = 0 };

class ConnectionHandlers {
 public:
  ConnectionHandlers(Network& network, ConnectionServices& services, Logger& log);

  void handleNewIncomingConnection(NetPacketContext& ctx);
  // Reads the handshake and handles it; false when it cannot be read. One
  // whose reading finds no memory closes the connection with a line.
  bool receiveConnectionHandshake(NetStream& stream, NetPacketContext& ctx);
  void handleConnectionHandshake(const PacketConnectionHandshake& handshake, NetPacketContext& ctx);
  void handleInitStateRequest(const PacketInitStateClient&, NetPacketContext& ctx);
  void handleConnectionReady(const PacketConnectionReady&, NetPacketContext& ctx);
  void handleDisconnect(NetPacketContext& ctx);
  void handleHeartbeat(NetPacketContext& ctx);

 private:
  // Whether the answer was queued.
  bool reply(const PacketConnectionResult& result, const packets::Delivery& delivery, const NetPacketContext& ctx);
  void answerHandshake(const PacketConnectionHandshake& handshake, const NetPacketContext& ctx);
  // A join that failed (inside a catch block, whose exception the line
  // names): the line, with the client named by the two texts, and the close.
  void giveUp(std::string_view before, std::string_view name, const NetPacketContext& ctx);
  // Answers with a bare result and closes the connection.
  void refuse(uint8_t result, const NetPacketContext& ctx);
  // A line of the client-chosen name (made loggable) between two texts, in
  // the colour; a fixed line when it cannot be made (memory short).
  void printNamed(const char* before, const std::string& name, const char* after, int32_t colour);
  // Takes the player out of the streamer and the manager, the others told.
  // It is out even when this throws (memory short): what could not be told
  // then is not.
  void takeOut(RemotePlayer& player);

  Network& network_;
  ConnectionServices& services_;
  Logger& log_;
};

// Registers kNewIncomingConnection, kDisconnectionNotification,
// kConnectionLost, kCrashReport, kConnectionHandshake, kInitState,
// kConnectionReady, in this order.
void registerConnectionHandlers(PacketHandlerRegistry& registry, ConnectionHandlers& handlers);
// Registers kHeartbeat.
void registerCheatHandler(PacketHandlerRegistry& registry, ConnectionHandlers& handlers);
