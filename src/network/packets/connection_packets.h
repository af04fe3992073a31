#pragma once
// Connection handshake and answer, initial state, world-state broadcasts
// (game time, tick rate, weather), chat, ping list and heartbeat.
#include <cstdint>
#include <string>
#include <vector>

#include "network/net_stream.h"
#include "network/packets/packet_table.h"

using PacketConnectionReady = packets::EmptyPacket<packets::kConnectionReady>;
using PacketInitStateClient = packets::EmptyPacket<packets::kInitState>;
using PacketCrashReportClient = packets::EmptyPacket<packets::kCrashReport>;
using PacketHeartbeatClient = packets::EmptyPacket<packets::kHeartbeat>;

// kConnectionHandshake, client to server.
struct PacketConnectionHandshake {
  static constexpr uint8_t id = packets::kConnectionHandshake;
  static constexpr uint32_t kProtocolVersion = 770;

  uint32_t protocolVersion = kProtocolVersion;
  uint8_t clientBuild = 0;
  std::string name;    // at most 32 characters
  std::string mac;     // 32
  std::string serial;  // 40
  std::string uid;     // 16

  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// Body of result 0. The flags say which downloader strings follow.
struct PacketConnectionAccepted {
  static constexpr uint8_t kHasDownloaderUrl = 1;
  static constexpr uint8_t kHasDownloaderGroup = 2;

  uint8_t flags = 0;
  std::string hostName;         // 32
  std::string downloadToken;    // 32
  std::string downloaderUrl;    // 128, when flag 1
  std::string downloaderGroup;  // 64, when flag 2

  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// Body of result 1.
struct PacketConnectionKicked {
  std::string reason;  // 255
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// Body of result 2.
struct PacketConnectionBanned {
  uint32_t expiry = 0;  // as kept by the ban list; 0 = permanent
  std::string reason;   // 255
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// kConnectionResult, server to client: a result byte and the body of that
// result.
struct PacketConnectionResult {
  static constexpr uint8_t id = packets::kConnectionResult;
  enum Result : uint8_t { kAccepted = 0, kKicked = 1, kBanned = 2, kRefused = 4, kWrongVersion = 5 };

  uint8_t result = kAccepted;
  PacketConnectionAccepted accepted;  // result 0
  PacketConnectionKicked kicked;      // result 1
  PacketConnectionBanned banned;      // result 2
  // Results 3, 4, 5 and above carry nothing after the result byte.

  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// The weather values; the delta form of kWeather sends only those of its mask.
struct WeatherValues {
  uint8_t weather = 1;  // 0 snow, 1 rain
  uint8_t rainStartHour = 16;
  uint8_t rainStartMinute = 30;
  uint8_t rainStopHour = 18;
  uint8_t rainStopMinute = 0;
  float windScale = 0.003f;
  bool renderLightning = false;
  bool dontRain = false;
  bool operator==(const WeatherValues&) const = default;
};

// kWeather. The delta form (the packet) carries a mask and the values of its
// bits; the full form (inside kInitState) carries every value and no mask.
struct PacketWeather {
  static constexpr uint8_t id = packets::kWeather;
  enum Mask : uint8_t {
    kWeather = 1,
    kRainStart = 2,
    kRainStop = 4,
    kWindScale = 8,
    kRenderLightning = 16,
    kDontRain = 32,
  };
  static constexpr uint8_t kAll = 63;

  uint8_t mask = 0;
  WeatherValues values;

  bool read(NetStream& s);  // delta form
  void write(NetStream& s) const;
  bool readFull(NetStream& s);
  void writeFull(NetStream& s) const;

 private:
  bool readValues(NetStream& s, uint8_t fields);
  void writeValues(NetStream& s, uint8_t fields) const;
};

struct SyncIntervals {
  uint16_t player = 0;
  uint16_t npc = 0;
  uint16_t camera = 0;
  uint16_t wear = 0;
  bool operator==(const SyncIntervals&) const = default;
};

// kInitState, server to client: the answer to PacketInitStateClient.
struct PacketInitState {
  static constexpr uint8_t id = packets::kInitState;

  int32_t playerId = -1;
  uint32_t maxSlots = 0;
  std::string hostName;    // 32
  std::string world;       // 32
  std::string archiveKey;  // 32
  uint8_t day = 0, hour = 0, minute = 0;
  float minuteDuration = 0;
  SyncIntervals syncIntervals;
  WeatherValues weather;
  bool debugMode = false;
  int32_t codePage = 0;  // the debug settings' console code page
  bool ikarus = false;

  bool read(NetStream& s);
  void write(NetStream& s) const;
};

struct PacketGameTime {
  static constexpr uint8_t id = packets::kGameTime;
  uint8_t day = 0, hour = 0, minute = 0;
  float minuteDuration = 0;  // real milliseconds per game minute
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// kServerFps: main-loop ticks completed in the last second.
struct PacketServerFps {
  static constexpr uint8_t id = packets::kServerFps;
  int16_t ticks = 0;
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// kChatMessage, client to server.
struct PacketChatMessageClient {
  static constexpr uint8_t id = packets::kChatMessage;
  std::string text;  // 255
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// kChatMessage, server to client.
struct PacketChatMessage {
  static constexpr uint8_t id = packets::kChatMessage;
  int32_t senderId = -1;  // -1: the server or a script
  uint8_t r = 0, g = 0, b = 0;
  std::string text;  // 255
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// kChatCommand, client to server.
struct PacketChatCommand {
  static constexpr uint8_t id = packets::kChatCommand;
  std::string command;  // 255
  bool hasParameters = false;
  std::string parameters;  // 255, only with hasParameters
  bool read(NetStream& s);
  void write(NetStream& s) const;
};

// kPingList, built by the network thread in parts of at most 32 entries.
struct PacketPingList {
  static constexpr uint8_t id = packets::kPingList;
  struct Entry {
    int32_t playerId = -1;
    uint16_t ping = 0;  // milliseconds
    bool operator==(const Entry&) const = default;
  };
  std::vector<Entry> entries;  // at most 255 are written
  bool read(NetStream& s);
  void write(NetStream& s) const;
};
